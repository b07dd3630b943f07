#pragma once
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::controllers {

// Appends JSON text exactly as boost::json::serialize writes it, without building a value
// first: for replies and bodies written on the request's own thread.
class JsonText {
public:
    JsonText() = delete;

    static void appendString(std::string& out, std::string_view s);
    static void appendString(std::string& out, const std::optional<std::string>& s);  // null when absent
    static void appendValue(std::string& out, const boost::json::value& v);

    // True when `text` is JSON that boost::json::serialize writes back exactly as it stands, so
    // that it may be embedded in a reply without reading it into a value: no blank outside
    // strings, integers of up to 18 digits (no "-0", fraction or exponent), strings of valid
    // UTF-8 with only the escapes the serializer writes (no \u, no "\/"), no member twice in
    // an object, nested at most 16 deep. False does not mean "not JSON": only "not this form".
    static bool isCompact(std::string_view text);

    template <typename Integer>
    static void appendInt(std::string& out, Integer v) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v);
        out.append(digits, r.ptr);
    }
};

}  // namespace orv::controllers
