#include "controllers/fanout/JsonText.hpp"

#include <boost/json/serialize.hpp>

namespace orv::controllers {

void JsonText::appendString(std::string& out, std::string_view s) {
    // Plain text goes as it is; anything the serializer escapes is left to the serializer.
    for (const unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\') {
            out += boost::json::serialize(boost::json::string_view(s));
            return;
        }
    out += '"';
    out += s;
    out += '"';
}

void JsonText::appendString(std::string& out, const std::optional<std::string>& s) {
    if (s) appendString(out, std::string_view(*s));
    else out += "null";
}

void JsonText::appendValue(std::string& out, const boost::json::value& v) {
    if (const auto* s = v.if_string()) appendString(out, std::string_view(*s));
    else out += boost::json::serialize(v);
}

}  // namespace orv::controllers
