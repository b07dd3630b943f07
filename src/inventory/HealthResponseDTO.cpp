/*
 * Converts a controller's health document between JSON and a record of optional members. Text is
 * parsed to a JSON value, then bound to the record, and malformed text, a non-object or a member
 * of the wrong kind surfaces as DecodeError. Reading and writing both walk forEachMember, where
 * the member's type, text or bool, picks the overload of read or put.
 */
#include "inventory/HealthResponseDTO.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

namespace orv::inventory {

namespace json = boost::json;

namespace {

void put(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o.emplace(key, json::string_view(*v));
    else o.emplace(key, nullptr);
}

void put(json::object& o, std::string_view key, const std::optional<bool>& v) {
    if (v) o.emplace(key, *v);
    else o.emplace(key, nullptr);
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested: 12 becomes
// "12", and a value above the int64 range arrives as uint64.
void read(const json::value& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) return;
    if (v.is_string()) out = std::string(v.get_string());
    else if (v.is_int64()) out = std::to_string(v.get_int64());
    else if (v.is_uint64()) out = std::to_string(v.get_uint64());
    else if (v.is_double()) out = fmt::format("{}", v.get_double());
    else throw HealthResponseDTO::DecodeError("expected text for '" + std::string(key) + "'");
}

void read(const json::value& v, std::string_view key, std::optional<bool>& out) {
    if (v.is_null()) return;
    if (!v.is_bool()) throw HealthResponseDTO::DecodeError("expected true or false for '" + std::string(key) + "'");
    out = v.get_bool();
}

// One table drives both directions, so the order cannot drift apart.
template <typename F>
void forEachMember(HealthResponseDTO& d, F&& f) {
    f("status", d.status);
    f("hwVersion", d.hwVersion);
    f("fwVersion", d.fwVersion);
    f("ttd", d.ttd);
    f("ethConnected", d.ethConnected);
    f("ethIp", d.ethIp);
    f("ethMac", d.ethMac);
    f("wifiConnected", d.wifiConnected);
    f("wifiIp", d.wifiIp);
    f("wifiMac", d.wifiMac);
    f("hostname", d.hostname);
    f("alias", d.alias);
    f("ethIsDhcp", d.ethIsDhcp);
    f("wifiIsDhcp", d.wifiIsDhcp);
}

}  // namespace

json::object HealthResponseDTO::toJson() const {
    json::object o;
    // forEachMember takes a mutable reference because fromJson writes through it, so the const
    // record is walked through a copy.
    HealthResponseDTO copy = *this;
    forEachMember(copy, [&](std::string_view key, const auto& member) { put(o, key, member); });
    return o;
}

HealthResponseDTO HealthResponseDTO::fromJson(const json::value& v) {
    if (!v.is_object()) throw DecodeError("expected a JSON object");
    const json::object& o = v.get_object();
    HealthResponseDTO d;
    forEachMember(d, [&](std::string_view key, auto& member) {
        if (const json::value* m = o.if_contains(key)) read(*m, key, member);
    });
    return d;
}

std::optional<HealthResponseDTO> HealthResponseDTO::parse(std::string_view text) {
    boost::system::error_code ec;
    // The error_code overload reports bad text through ec instead of throwing, which lets it be
    // turned into a DecodeError.
    const json::value v = json::parse(text, ec);
    if (ec) throw DecodeError("malformed JSON: " + ec.message());
    if (v.is_null()) return std::nullopt;
    return fromJson(v);
}

}  // namespace orv::inventory
