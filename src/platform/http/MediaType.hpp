#pragma once
#include <string>
#include <string_view>

namespace orv::platform {

// The media type of a Content-Type header value. Pure and thread-safe.
class MediaType {
public:
    MediaType() = delete;

    // The optional white space around header values and their parameters: space and tab.
    static bool isHeaderBlank(char c) { return c == ' ' || c == '\t'; }
    static std::string_view trimHeaderBlanks(std::string_view s);
    // The media type without parameters, lower case and trimmed.
    static std::string of(std::string_view contentType);
};

}  // namespace orv::platform
