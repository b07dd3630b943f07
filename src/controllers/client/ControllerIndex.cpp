/*
 * Builds look-up tables over one configuration snapshot and answers address, hostname and time-out
 * questions from them. The tables point into the snapshot's own controller list, so the index
 * holds the snapshot, and a pointer it hands out is good only while that snapshot lives. Callers
 * enter through of(), which tries the index its thread used last, then the one shared by the
 * process, and builds a new one only when neither fits.
 */
#include "controllers/client/ControllerIndex.hpp"

#include "controllers/client/ControllerTimeouts.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigKeys.hpp"
#include "core/IpUtils.hpp"

#include <mutex>

namespace orv::controllers {

// snapshot_ is declared before the two time-outs and so is set first; they read through it because
// the parameter has been moved from by then.
ControllerIndex::ControllerIndex(std::shared_ptr<const core::ConfigDTO> snapshot)
    : snapshot_(std::move(snapshot)),
      // Read as the store reads them (AppConfig::getTimeoutMs).
      ethTimeoutMs_(core::ConfigKeys::controllerEthTimeoutMs.get(*snapshot_)),
      wifiTimeoutMs_(core::ConfigKeys::controllerWifiTimeoutMs.get(*snapshot_)) {
    const auto& list = snapshot_->controllerList();
    byIp_.reserve(list.size() * 2);
    // In list order and never replacing: the first entry wins, its ethIp before its wifiIp.
    for (const auto& c : list) {
        // An entry with the same address in both fields is found as Ethernet. Text that
        // normalizeIp gives no value for gets no table entry.
        if (c.ethIp)
            if (auto n = core::IpUtils::normalizeIp(std::string_view(*c.ethIp))) byIp_.try_emplace(std::move(*n), AddressEntry{&c, true});
        if (c.wifiIp)
            if (auto n = core::IpUtils::normalizeIp(std::string_view(*c.wifiIp))) byIp_.try_emplace(std::move(*n), AddressEntry{&c, false});
        if (!c.hostname.empty()) byHostname_.try_emplace(c.hostname, &c);
    }
}

std::shared_ptr<const ControllerIndex> ControllerIndex::shared(std::shared_ptr<const core::ConfigDTO> snapshot) {
    // An index holds its snapshot, so while an entry's index lives its key names that snapshot.
    static std::mutex mutex;
    // Weak, so this map keeps no replaced snapshot in memory; an index goes when its last holder
    // lets go.
    static std::unordered_map<const core::ConfigDTO*, std::weak_ptr<const ControllerIndex>> built;
    // Held through the build as well, so threads that ask together after a swap wait for one index
    // and do not each build their own.
    std::lock_guard lock(mutex);
    if (auto it = built.find(snapshot.get()); it != built.end())
        if (auto index = it->second.lock()) return index;
    std::erase_if(built, [](const auto& e) { return e.second.expired(); });
    // Taken before the next line moves the pointer away.
    const core::ConfigDTO* key = snapshot.get();
    auto index = std::make_shared<const ControllerIndex>(std::move(snapshot));
    built[key] = index;
    return index;
}

std::shared_ptr<const ControllerIndex> ControllerIndex::of(const core::AppConfig& config) {
    // Each thread keeps the index it used last; only a swapped snapshot goes to the shared one.
    thread_local std::shared_ptr<const ControllerIndex> cached;
    auto current = config.getConfig();
    // Comparing pointers is enough: the cached index holds its snapshot, so a new one cannot have
    // the same address. A thread that stops asking keeps its old snapshot alive.
    if (!cached || cached->snapshot_ != current) cached = shared(std::move(current));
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

// An unknown address counts as Wi-Fi. With a configured Wi-Fi value of 0 it gets kDefaultWifiMs
// here, while configuredTimeoutMs returns the 0.
std::int64_t ControllerIndex::timeoutMs(std::optional<std::string_view> ip) const {
    const AddressEntry* e = findByIp(ip);
    const bool ethernet = e && e->ethernet;
    const std::int64_t configured = ethernet ? ethTimeoutMs_ : wifiTimeoutMs_;
    if (configured >= 1) return configured;
    return ethernet ? ControllerTimeouts::kDefaultEthMs : ControllerTimeouts::kDefaultWifiMs;
}

}  // namespace orv::controllers
