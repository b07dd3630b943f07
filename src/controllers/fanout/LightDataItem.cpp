#include "controllers/fanout/LightDataItem.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

#include "core/JsonObjectReader.hpp"

namespace orv::controllers {

namespace json = boost::json;

namespace {
std::optional<std::int32_t> int32Of(core::JsonObjectReader& r, std::string_view key) {
    const auto v = r.integer(key);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        throw core::JsonTypeException("number out of range for '" + std::string(key) + "'");
    return static_cast<std::int32_t>(*v);
}
}  // namespace

LightDataItem LightDataItem::fromJson(const json::value& v) {
    core::JsonObjectReader r(v, "LightDataItem");
    LightDataItem item;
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

std::string LightDataItem::toString() const { return json::serialize(toJson()); }

}  // namespace orv::controllers
