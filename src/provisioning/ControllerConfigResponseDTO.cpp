/*
 * Converts one controller's configuration between JSON and its typed form. Reading goes through
 * small per-kind helpers that share one rule: an absent key and a JSON null both become an empty
 * optional, while a present value of another kind throws through wrongKind. Writing goes the other
 * way and turns an empty optional back into null, so a key missing on input comes back as an
 * explicit null.
 */
#include "provisioning/ControllerConfigResponseDTO.hpp"

#include <boost/json.hpp>

#include <limits>
#include <stdexcept>

namespace orv::provisioning {

namespace json = boost::json;

namespace {

[[noreturn]] void wrongKind(const char* key) {
    throw std::invalid_argument(std::string("unexpected value kind for '") + key + "'");
}

const json::value* member(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> text(const json::object& o, const char* key) {
    const json::value* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrongKind(key);
    return std::string(v->get_string());
}

std::optional<bool> flag(const json::object& o, const char* key) {
    const json::value* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->is_bool()) wrongKind(key);
    return v->get_bool();
}

// Accepts both integer kinds Boost.JSON can hold and narrows them to 32 bits: 2147483647 passes,
// 2147483648 throws. A number written as 5.0 or 1e2 is held as a double and throws too, since
// nothing is rounded here.
std::int32_t asInt32(const json::value& v, const char* key) {
    if (v.is_int64()) {
        const auto n = v.get_int64();
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(n);
    } else if (v.is_uint64()) {
        if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int32_t>(v.get_uint64());
    }
    wrongKind(key);
}

std::optional<std::int32_t> int32(const json::object& o, const char* key) {
    const json::value* v = member(o, key);
    if (!v) return std::nullopt;
    return asInt32(*v, key);
}

// One bad element refuses the whole list. Elements go straight to asInt32, so a null inside the
// array throws, although a null in place of the array reads as absent.
std::optional<std::vector<std::int32_t>> int32List(const json::object& o, const char* key) {
    const json::value* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) wrongKind(key);
    std::vector<std::int32_t> out;
    for (const auto& e : v->get_array()) out.push_back(asInt32(e, key));
    return out;
}

// An empty optional becomes an explicit JSON null, which keeps the key in the written object.
template <typename T>
json::value valueOf(const std::optional<T>& v) {
    return v ? json::value_from(*v) : json::value(nullptr);
}

}  // namespace

ControllerConfigResponseDTO ControllerConfigResponseDTO::fromJson(const json::value& v) {
    if (!v.is_object()) throw std::invalid_argument("controller configuration is not a JSON object");
    const json::object& o = v.get_object();
    ControllerConfigResponseDTO d;
    d.segments = text(o, "segments");
    d.brightness = int32(o, "brightness");
    d.ethEnabled = flag(o, "ethEnabled");
    d.ethIp = text(o, "ethIp");
    d.wifiEnabled = flag(o, "wifiEnabled");
    d.wifiIp = text(o, "wifiIp");
    d.wifiSsid = text(o, "wifiSsid");
    d.wifiPasswordSet = flag(o, "wifiPasswordSet");
    d.shelvesCount = int32(o, "shelvesCount");
    d.ledsPerShelf = int32List(o, "ledsPerShelf");
    d.segsPerShelf = int32List(o, "segsPerShelf");
    d.totalLeds = int32(o, "totalLeds");
    d.totalSegs = int32(o, "totalSegs");
    d.ignoredLeds = int32(o, "ignoredLeds");
    d.corner = text(o, "corner");
    return d;
}

// The assignments set the order of the keys in the answer, because a json::object keeps insertion
// order; moving a line changes the written document.
json::value ControllerConfigResponseDTO::toJson() const {
    json::object o;
    o["segments"] = valueOf(segments);
    o["brightness"] = valueOf(brightness);
    o["ethEnabled"] = valueOf(ethEnabled);
    o["ethIp"] = valueOf(ethIp);
    o["wifiEnabled"] = valueOf(wifiEnabled);
    o["wifiIp"] = valueOf(wifiIp);
    o["wifiSsid"] = valueOf(wifiSsid);
    o["wifiPasswordSet"] = valueOf(wifiPasswordSet);
    o["shelvesCount"] = valueOf(shelvesCount);
    o["ledsPerShelf"] = valueOf(ledsPerShelf);
    o["segsPerShelf"] = valueOf(segsPerShelf);
    o["totalLeds"] = valueOf(totalLeds);
    o["totalSegs"] = valueOf(totalSegs);
    o["ignoredLeds"] = valueOf(ignoredLeds);
    o["corner"] = valueOf(corner);
    return o;
}

}  // namespace orv::provisioning
