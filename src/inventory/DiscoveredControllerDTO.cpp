/*
 * Writes a discovered controller as JSON, leaving out what the discovery did not learn.
 */
#include "inventory/DiscoveredControllerDTO.hpp"

namespace orv::inventory {

namespace {

template <typename T>
void putIf(boost::json::object& o, const char* name, const std::optional<T>& v) {
    // Tests whether a value is present, not whether it is true: ethConnected set to false is
    // written as false, while an unset one gives no member.
    if (v) o[name] = *v;
}

}  // namespace

DiscoveredControllerDTO::DiscoveredControllerDTO(std::optional<std::string> ip_, std::optional<std::string> hostname_,
                                                 std::int32_t port_, bool alreadyConfigured_)
    : ip(std::move(ip_)), hostname(std::move(hostname_)), port(port_), alreadyConfigured(alreadyConfigured_) {}

boost::json::object DiscoveredControllerDTO::toJson() const {
    boost::json::object o;
    putIf(o, "ip", ip);
    putIf(o, "hostname", hostname);
    // Written even when it is 0, as is a false alreadyConfigured below.
    o["port"] = port;
    o["alreadyConfigured"] = alreadyConfigured;
    putIf(o, "fwVersion", fwVersion);
    putIf(o, "hwVersion", hwVersion);
    putIf(o, "ethConnected", ethConnected);
    putIf(o, "wifiConnected", wifiConnected);
    putIf(o, "ethIp", ethIp);
    putIf(o, "wifiIp", wifiIp);
    return o;
}

}  // namespace orv::inventory
