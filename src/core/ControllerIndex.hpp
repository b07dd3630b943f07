#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ConfigDTO.hpp"

namespace orv::core {

// The registry of one configuration by normalised address and by hostname, built once when the
// store swaps that configuration in (ConfigSnapshot). A fan-out looks up every target; scanning
// the list for each would grow with the square of the registry. Answers as the store's own
// lookups do on the same configuration. Points into the configuration it was built from, which
// must outlive it.
class ControllerIndex {
public:
    using Spec = ConfigDTO::ControllerSpec;

    // The entry an address belongs to, and whether it is that entry's Ethernet address.
    struct AddressEntry {
        const Spec* spec = nullptr;
        bool ethernet = false;
    };

    explicit ControllerIndex(const ConfigDTO& config);
    ControllerIndex(const ControllerIndex&) = delete;
    ControllerIndex& operator=(const ControllerIndex&) = delete;

    // As AppConfig::findControllerByIp: the first entry whose ethIp or wifiIp matches after
    // normalising; null when none does.
    const AddressEntry* findByIp(std::optional<std::string_view> ip) const;
    // As AppConfig::findControllerByHostname: exact, untrimmed, first in list order.
    const Spec* findByHostname(std::string_view hostname) const;
    // As AppConfig::getTimeoutMs.
    std::int64_t configuredTimeoutMs(std::optional<std::string_view> ip) const;
    // The time-out the command path uses: as configured, except that a value below 1 ms takes
    // the default of the address kind (500 ms Ethernet, 1000 ms otherwise).
    std::int64_t timeoutMs(std::optional<std::string_view> ip) const;
    // The same for an address known to be an entry's Ethernet address, or not.
    std::int64_t timeoutMs(bool ethernet) const;

private:
    std::unordered_map<std::string, AddressEntry> byIp_;
    std::map<std::string, const Spec*, std::less<>> byHostname_;
    std::int64_t ethTimeoutMs_;
    std::int64_t wifiTimeoutMs_;
};

}  // namespace orv::core
