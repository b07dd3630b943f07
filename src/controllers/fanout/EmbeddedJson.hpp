#pragma once
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orv::controllers {

// A JSON value kept as the text boost::json::serialize writes for it, so that a reply embeds it
// as it stands. A controller body in the compact form is kept as it came, without reading it
// into a value; any other body is read into one and written out again.
class EmbeddedJson {
public:
    EmbeddedJson(const boost::json::value& value);

    // A controller's answer body as a broadcast result carries it: its JSON value when it is
    // JSON (null included), else the text as a JSON string; nothing for an absent or empty body.
    static std::optional<EmbeddedJson> ofBody(std::optional<std::string_view> body);

    const std::string& text() const { return text_; }
    boost::json::value value(boost::json::storage_ptr sp = {}) const;

    bool operator==(const EmbeddedJson&) const = default;
    friend bool operator==(const EmbeddedJson& a, const boost::json::value& b) { return a.value() == b; }
    friend std::ostream& operator<<(std::ostream& out, const EmbeddedJson& v);

private:
    struct AsWritten {};
    EmbeddedJson(AsWritten, std::string text) : text_(std::move(text)) {}

    std::string text_;
};

}  // namespace orv::controllers
