#include "controllers/client/ControllerIndex.hpp"

#include "controllers/client/ControllerTimeouts.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"

namespace orv::controllers {

ControllerIndex::ControllerIndex(std::shared_ptr<const core::ConfigDTO> snapshot)
    : snapshot_(std::move(snapshot)),
      // The store's read-time defaults of the two members.
      ethTimeoutMs_(snapshot_->controllerEthTimeoutMs.value_or(ControllerTimeouts::kDefaultEthMs)),
      wifiTimeoutMs_(snapshot_->controllerWifiTimeoutMs.value_or(ControllerTimeouts::kDefaultWifiMs)) {
    const auto& list = snapshot_->controllerList();
    byIp_.reserve(list.size() * 2);
    // In list order and never replacing: the first entry wins, its ethIp before its wifiIp.
    for (const auto& c : list) {
        if (c.ethIp)
            if (auto n = core::IpUtils::normalizeIp(std::string_view(*c.ethIp))) byIp_.try_emplace(std::move(*n), AddressEntry{&c, true});
        if (c.wifiIp)
            if (auto n = core::IpUtils::normalizeIp(std::string_view(*c.wifiIp))) byIp_.try_emplace(std::move(*n), AddressEntry{&c, false});
        if (!c.hostname.empty()) byHostname_.try_emplace(c.hostname, &c);
    }
}

std::shared_ptr<const ControllerIndex> ControllerIndex::of(const core::AppConfig& config) {
    // The cached index holds its snapshot, so a matching address is the same snapshot.
    thread_local std::shared_ptr<const ControllerIndex> cached;
    auto current = config.getConfig();
    if (!cached || cached->snapshot_ != current) cached = std::make_shared<const ControllerIndex>(std::move(current));
    return cached;
}

const ControllerIndex::AddressEntry* ControllerIndex::findByIp(std::optional<std::string_view> ip) const {
    const auto n = core::IpUtils::normalizeIp(ip);
    if (!n) return nullptr;
    const auto it = byIp_.find(*n);
    return it == byIp_.end() ? nullptr : &it->second;
}

const ControllerIndex::Spec* ControllerIndex::findByHostname(std::string_view hostname) const {
    const auto it = byHostname_.find(hostname);
    return it == byHostname_.end() ? nullptr : it->second;
}

std::int64_t ControllerIndex::configuredTimeoutMs(std::optional<std::string_view> ip) const {
    const AddressEntry* e = findByIp(ip);
    if (!e) return wifiTimeoutMs_;
    return e->ethernet ? ethTimeoutMs_ : wifiTimeoutMs_;
}

}  // namespace orv::controllers
