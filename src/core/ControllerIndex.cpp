/*
 * Builds lookup tables from a configuration's controllers, by normalized address and by hostname,
 * and picks the exchange timeout for an address. The entries point into the configuration's own
 * list, so it must outlive the index and its list must not change.
 */
#include "core/ControllerIndex.hpp"

#include "core/ConfigKeys.hpp"
#include "core/IpUtils.hpp"

namespace orv::core {

ControllerIndex::ControllerIndex(const ConfigDTO& config)
    // Read as the store reads them (AppConfig::getTimeoutMs).
    : ethTimeoutMs_(ConfigKeys::controllerEthTimeoutMs.get(config)),
      wifiTimeoutMs_(ConfigKeys::controllerWifiTimeoutMs.get(config)) {
    const auto& list = config.controllerList();
    // Room for two addresses per controller, so filling the map does not rehash.
    byIp_.reserve(list.size() * 2);
    // In list order and never replacing: the first entry wins, its ethIp before its wifiIp.
    for (const auto& c : list) {
        if (c.ethIp)
            if (auto n = IpUtils::normalizeIp(std::string_view(*c.ethIp)))
                byIp_.try_emplace(std::move(*n), AddressEntry{&c, true});
        if (c.wifiIp)
            if (auto n = IpUtils::normalizeIp(std::string_view(*c.wifiIp)))
                byIp_.try_emplace(std::move(*n), AddressEntry{&c, false});
        if (!c.hostname.empty()) byHostname_.try_emplace(c.hostname, &c);
    }
}

// Normalizes as the constructor does, so different spellings of one address can meet; an address
// that does not normalize finds nothing.
const ControllerIndex::AddressEntry* ControllerIndex::findByIp(std::optional<std::string_view> ip) const {
    const auto n = IpUtils::normalizeIp(ip);
    if (!n) return nullptr;
    const auto it = byIp_.find(*n);
    return it == byIp_.end() ? nullptr : &it->second;
}

const ControllerIndex::Spec* ControllerIndex::findByHostname(std::string_view hostname) const {
    const auto it = byHostname_.find(hostname);
    return it == byHostname_.end() ? nullptr : it->second;
}

// Returns the value as configured, even 0 or negative, unlike timeoutMs().
std::int64_t ControllerIndex::configuredTimeoutMs(std::optional<std::string_view> ip) const {
    const AddressEntry* e = findByIp(ip);
    if (!e) return wifiTimeoutMs_;
    return e->ethernet ? ethTimeoutMs_ : wifiTimeoutMs_;
}

std::int64_t ControllerIndex::timeoutMs(std::optional<std::string_view> ip) const {
    const AddressEntry* e = findByIp(ip);
    // An unknown address counts as Wi-Fi.
    return timeoutMs(e && e->ethernet);
}

std::int64_t ControllerIndex::timeoutMs(bool ethernet) const {
    const std::int64_t configured = ethernet ? ethTimeoutMs_ : wifiTimeoutMs_;
    // Values below 1 fall back to the default: a configured Ethernet timeout of 0 gives 500, a
    // Wi-Fi one 1000.
    if (configured >= 1) return configured;
    return ethernet ? ConfigKeys::controllerEthTimeoutMs.defaultValue : ConfigKeys::controllerWifiTimeoutMs.defaultValue;
}

}  // namespace orv::core
