#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerTarget.hpp"
#include "core/ConfigSnapshot.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

// The one place where a name or an address becomes a ControllerTarget, in the snapshot the
// request carries; the single place where a controller's connectivity chooses between its
// Ethernet and its Wi-Fi address.
class ControllerResolver {
public:
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;
    using Spec = core::ConfigDTO::ControllerSpec;

    // What a hostname resolved to: the registry entry (null when the name is not registered)
    // and, when the entry has an address for its connectivity, the target at that address.
    struct Resolution {
        const Spec* spec = nullptr;
        std::optional<ControllerTarget> target;
    };

    explicit ControllerResolver(core::AppConfig& config) : config_(config) {}

    // Trims characters at or below U+0020 from both ends, then an exact, case-sensitive match.
    // The Wi-Fi address when connectivity is "WIFI" in any letter case, else the Ethernet one;
    // never the other as a fallback.
    static Resolution resolve(const Snapshot& snapshot, std::optional<std::string_view> hostname);
    // The target at an address as a caller names it ("a.b.c.d", "a.b.c.d:port"), described by
    // the entry that has that address, if any: the relay's and the adoption's form.
    static ControllerTarget resolveAddress(const Snapshot& snapshot, std::string_view address);
    // The target at an entry's Wi-Fi address (a retry of an entry reached first on Ethernet).
    static ControllerTarget wifiOf(const Snapshot& snapshot, const Spec& spec);

    // The store's current snapshot, for callers that are not requests.
    Snapshot current() const;

private:
    core::AppConfig& config_;
};

}  // namespace orv::controllers
