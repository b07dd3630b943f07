/*
 * Converts one LED item between a JSON value, JSON text and the struct. Reading tries a direct
 * pass first and falls back to the object reader for whatever that pass declines; both hold
 * numbers to 32 bits. Writing goes through a value or straight to text, and the two must keep the
 * same member order and leave out the same absent members to give equal text.
 */
#include "controllers/fanout/LightDataItem.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

#include "controllers/fanout/JsonText.hpp"
#include "core/JsonObjectReader.hpp"

namespace orv::controllers {

namespace json = boost::json;

namespace {
std::optional<std::int32_t> int32Of(core::JsonObjectReader& r, std::string_view key) {
    // A value outside 32 bits throws instead of being narrowed: 2147483648 is one too many and
    // would otherwise turn negative.
    const auto v = r.integer(key);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        throw core::JsonTypeException("number out of range for '" + std::string(key) + "'");
    return static_cast<std::int32_t>(*v);
}
}  // namespace

namespace {
bool int32Value(const json::value& v, std::int32_t& out) {
    // False only sends the item to the reader: 3.0, for example, is held as a double and is not
    // taken here. `out` is written only on success.
    if (!v.is_int64()) return false;
    const std::int64_t n = v.get_int64();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(n);
    return true;
}

// An item of only known members with values of their plain types, as nearly every item of an LED
// command is: read directly. Anything else takes the reader's way, with its messages and logs.
bool readPlain(const json::value& v, LightDataItem& item) {
    const json::object* o = v.if_object();
    // Keys in a json::object are unique, so a fifth member must be an unknown one. On a later
    // false the item may be half filled and must be dropped.
    if (!o || o->size() > 4) return false;
    for (const auto& kv : *o) {
        const std::string_view key = kv.key();
        const json::value& e = kv.value();
        if (key == "i") {
            if (!int32Value(e, item.i)) return false;
        } else if (key == "c" && e.is_string()) {
            item.c.emplace(e.get_string());
        } else if (key == "f" && e.is_string()) {
            item.f.emplace(e.get_string());
        } else if (key == "fit") {
            std::int32_t fit = 0;
            if (!int32Value(e, fit)) return false;
            item.fit = fit;
        } else {
            return false;
        }
    }
    return true;
}
}  // namespace

LightDataItem LightDataItem::fromJson(const json::value& v) {
    // `plain` lives only in this statement, so a half-filled item never reaches the reader's path,
    // which starts from a fresh one.
    if (LightDataItem plain; readPlain(v, plain)) return plain;
    core::JsonObjectReader r(v, "LightDataItem");
    LightDataItem item;
    // A missing "i" gives 0, the same as the member's default that the direct pass leaves in
    // place.
    item.i = int32Of(r, "i").value_or(0);
    item.c = r.string("c");
    item.f = r.string("f");
    item.fit = int32Of(r, "fit");
    r.finish();
    return item;
}

json::value LightDataItem::toJson() const {
    json::object o;
    o.reserve(4);
    o.emplace("i", i);
    if (c) o.emplace("c", *c);
    if (f) o.emplace("f", *f);
    if (fit) o.emplace("fit", *fit);
    return o;
}

void LightDataItem::appendJson(std::string& out) const {
    // The views point into this item's own strings and are used only during the call below.
    auto view = [](const std::optional<std::string>& s) { return s ? std::optional<std::string_view>(*s) : std::nullopt; };
    appendJson(out, i, view(c), view(f), fit);
}

void LightDataItem::appendJson(std::string& out, std::int32_t i, std::optional<std::string_view> c,
                               std::optional<std::string_view> f, std::optional<std::int32_t> fit) {
    // "i" is always written, so every later member can bring its own leading comma. With i = 3, c
    // = "ff0000" and the rest absent the text is {"i":3,"c":"ff0000"}.
    out += "{\"i\":";
    JsonText::appendInt(out, i);
    if (c) {
        out += ",\"c\":";
        JsonText::appendString(out, *c);
    }
    if (f) {
        out += ",\"f\":";
        JsonText::appendString(out, *f);
    }
    if (fit) {
        out += ",\"fit\":";
        JsonText::appendInt(out, *fit);
    }
    out += '}';
}

std::string LightDataItem::toString() const { return json::serialize(toJson()); }

}  // namespace orv::controllers
