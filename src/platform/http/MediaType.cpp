/*
 * Reduces a Content-Type header value to a bare media type that can be compared as text.
 */
#include "platform/http/MediaType.hpp"

namespace orv::platform {

std::string_view MediaType::trimHeaderBlanks(std::string_view s) {
    while (!s.empty() && isHeaderBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isHeaderBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string MediaType::of(std::string_view contentType) {
    // Without a ';' find gives npos, and substr keeps the whole value.
    std::string out(trimHeaderBlanks(contentType.substr(0, contentType.find(';'))));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orv::platform
