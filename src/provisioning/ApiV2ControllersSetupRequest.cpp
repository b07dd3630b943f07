/*
 * Reads the request's list of controllers from JSON into optionals, so that a member left out
 * stays distinguishable from one that was sent. fromJson hands the list to ControllerListBody,
 * which gets itemFromJson for the elements, and that in turn calls dataFromJson for a nested
 * config. Validation goes through the same list helper.
 */
#include "provisioning/ApiV2ControllersSetupRequest.hpp"

#include <limits>

#include "controllers/fanout/ControllerListBody.hpp"
#include "core/JsonObjectReader.hpp"

namespace orv::provisioning {

namespace json = boost::json;
using Item = ApiV2ControllersSetupRequest::ApiV2ControllerSetupDTO;
using Data = ApiV2ControllersSetupRequest::ConfigDataItem;

namespace {

// The range is checked before narrowing: 2147483648 throws instead of turning into a negative
// number. An absent value passes through as absent.
std::optional<std::int32_t> int32(core::JsonObjectReader& r, const char* key) {
    auto v = r.integer(key);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        throw core::JsonTypeException(std::string("number out of range for '") + key + "'");
    return static_cast<std::int32_t>(*v);
}

Data dataFromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ConfigDataItem");
    Data d;
    d.segments = r.string("segments");
    d.brightness = int32(r, "brightness");
    d.ip = r.string("ip");
    d.factoryIp = r.string("factoryIp");
    d.factorySegments = r.string("factorySegments");
    d.factoryBrightness = int32(r, "factoryBrightness");
    r.finish();
    return d;
}

Item itemFromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ApiV2ControllerSetupDTO");
    Item item;
    item.hostname = r.string("hostname");
    // A missing config and a JSON null both leave item.config empty.
    if (const json::value* c = r.raw("config"); c && !c->is_null()) item.config = dataFromJson(*c);
    r.finish();
    return item;
}

}  // namespace

std::vector<std::optional<std::string>> ApiV2ControllersSetupRequest::getHostnames() const {
    std::vector<std::optional<std::string>> out;
    if (!controllers) return out;
    // An absent element and an element without a hostname both give nullopt, so the result is as
    // long as the list.
    for (const auto& item : *controllers) out.push_back(item ? item->hostname : std::nullopt);
    return out;
}

ApiV2ControllersSetupRequest ApiV2ControllersSetupRequest::fromJson(const json::value& v) {
    core::JsonObjectReader r(v, "ApiV2ControllersSetupRequest");
    ApiV2ControllersSetupRequest req;
    req.controllers = controllers::ControllerListBody<Item>::read(r, itemFromJson);
    r.finish();
    return req;
}

std::vector<platform::ConstraintViolation> ApiV2ControllersSetupRequest::validate() const {
    return controllers::ControllerListBody<Item>::validate(controllers);
}

}  // namespace orv::provisioning
