#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orv::controllers {

// Turns an answer body into UTF-8 text by the rules of the controller protocol. Never throws
// for bad input: invalid or unmappable sequences become U+FFFD.
class CharsetDecoder {
public:
    CharsetDecoder() = delete;

    // contentType: the answer's Content-Type header, if any.
    static std::string decode(std::string_view bytes, std::optional<std::string_view> contentType);

    // The charset parameter of a media type, unquoted; nothing when absent or empty.
    static std::optional<std::string> charsetOf(std::string_view contentType);

    static std::string utf8WithReplacement(std::string_view bytes);
    static std::string latin1ToUtf8(std::string_view bytes);
};

}  // namespace orv::controllers
