#pragma once
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::controllers {

// Appends JSON text exactly as boost::json::serialize writes it, without building a value
// first: for replies and bodies written on the request's own thread.
class JsonText {
public:
    JsonText() = delete;

    static void appendString(std::string& out, std::string_view s);
    static void appendString(std::string& out, const std::optional<std::string>& s);  // null when absent
    static void appendValue(std::string& out, const boost::json::value& v);

    template <typename Integer>
    static void appendInt(std::string& out, Integer v) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v);
        out.append(digits, r.ptr);
    }
};

}  // namespace orv::controllers
