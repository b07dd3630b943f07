/*
 * Turns a JSON object of hostnames and settings into an ordered list of entries. fromJson converts
 * each member with dtoFromJson and stores it through setController, which keeps hostnames unique.
 * A wrong type throws out of fromJson, so no half-read request is returned.
 */
#include "provisioning/ApiV2SetConfigsRequest.hpp"

#include <limits>

#include "core/JsonObjectReader.hpp"

namespace orv::provisioning {

namespace json = boost::json;
using Dto = ApiV2SetConfigsRequest::ControllerSingleConfigDTO;

namespace {

Dto dtoFromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ControllerSingleConfigDTO");
    Dto d;
    d.segments = r.string("segments");
    if (auto b = r.integer("brightness")) {
        // Checked before the cast, which would otherwise change a value that does not fit in 32
        // bits.
        if (*b < std::numeric_limits<std::int32_t>::min() || *b > std::numeric_limits<std::int32_t>::max())
            throw core::JsonTypeException("number out of range for 'brightness'");
        d.brightness = static_cast<std::int32_t>(*b);
    }
    d.ethEnabled = r.boolean("ethEnabled");
    d.ethIp = r.string("ethIp");
    d.wifiSsid = r.string("wifiSsid");
    d.wifiPassword = r.string("wifiPassword");
    d.wifiEnabled = r.boolean("wifiEnabled");
    d.wifiIp = r.string("wifiIp");
    r.finish();
    return d;
}

}  // namespace

void ApiV2SetConfigsRequest::setController(std::string hostname, std::optional<ControllerSingleConfigDTO> config) {
    // Setting "a", "b" and "a" again leaves two entries: "a" with the last value, still first,
    // then "b".
    for (auto& [name, value] : controllers_)
        if (name == hostname) {
            value = std::move(config);
            return;
        }
    controllers_.emplace_back(std::move(hostname), std::move(config));
}

ApiV2SetConfigsRequest ApiV2SetConfigsRequest::fromJson(const json::value& v) {
    if (!v.is_object()) throw core::JsonTypeException("expected an object of controllers");
    ApiV2SetConfigsRequest req;
    for (const auto& member : v.get_object()) {
        const std::string hostname(member.key());
        // A null member is kept as an entry without settings. An empty object differs from it: it
        // gives settings whose fields are all absent.
        if (member.value().is_null()) req.setController(hostname, std::nullopt);
        else req.setController(hostname, dtoFromJson(member.value()));
    }
    return req;
}

}  // namespace orv::provisioning
