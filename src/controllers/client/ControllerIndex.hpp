#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ConfigDTO.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

// The registry of one configuration snapshot by normalised address and by hostname. A fan-out
// looks up every target several times; scanning the list for each would grow with the square
// of the registry. Answers as the store's own lookups do on the same snapshot.
class ControllerIndex {
public:
    using Spec = core::ConfigDTO::ControllerSpec;

    // The entry an address belongs to, and whether it is that entry's Ethernet address.
    struct AddressEntry {
        const Spec* spec = nullptr;
        bool ethernet = false;
    };

    explicit ControllerIndex(std::shared_ptr<const core::ConfigDTO> snapshot);

    // The index of the store's current snapshot: built once per snapshot for the whole process
    // by the first thread that asks after the swap, then shared read-only.
    static std::shared_ptr<const ControllerIndex> of(const core::AppConfig& config);

    const std::shared_ptr<const core::ConfigDTO>& snapshot() const { return snapshot_; }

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

private:
    static std::shared_ptr<const ControllerIndex> shared(std::shared_ptr<const core::ConfigDTO> snapshot);

    std::shared_ptr<const core::ConfigDTO> snapshot_;
    std::unordered_map<std::string, AddressEntry> byIp_;
    std::map<std::string, const Spec*, std::less<>> byHostname_;
    std::int64_t ethTimeoutMs_;
    std::int64_t wifiTimeoutMs_;
};

}  // namespace orv::controllers
