/*
 * Turns a hostname or an address into a ControllerTarget, using the registry of the snapshot the
 * caller passes in. Each target is made by targetAt, which parses the address, attaches the
 * registry entry and picks the time-out. An address that does not parse still yields a target,
 * with valid set to false.
 */
#include "controllers/client/ControllerResolver.hpp"

#include <boost/beast/core/string.hpp>

#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"

namespace orv::controllers {

namespace {

// The target at `address`, which the registry gives to `known` (or to nobody).
ControllerTarget targetAt(const ControllerResolver::Snapshot& snapshot, std::string_view address,
                          const core::ControllerIndex::AddressEntry* known) {
    ControllerTarget t;
    t.valid = ControllerTarget::parseAddress(address, t.address, t.port);
    if (!t.valid) {
        // A failed parse leaves its outputs untouched, so the text is kept here as it was given.
        t.address = std::string(address);
        t.port = 80;
    }
    if (known) {
        t.spec = known->spec;
        t.connectivity = std::string(known->ethernet ? "ETH" : "WIFI");
    }
    // An address without an entry passes false, as a Wi-Fi address does.
    t.timeoutMs = snapshot->controllers().timeoutMs(known && known->ethernet);
    // spec is a plain pointer, so the target carries the snapshot to keep the entry alive; the
    // entry must come from this same snapshot.
    t.snapshot = snapshot;
    return t;
}

// An entry's own address: it belongs to that entry when it is an address at all (a registry
// holds every address once), with no look-up by address.
ControllerTarget entryTarget(const ControllerResolver::Snapshot& snapshot, const core::ConfigDTO::ControllerSpec& spec,
                             const std::string& address, bool ethernet) {
    // A local is enough, since targetAt copies the fields and does not keep the pointer.
    const core::ControllerIndex::AddressEntry own{&spec, ethernet};
    return targetAt(snapshot, address, core::IpUtils::normalizeIp(std::string_view(address)) ? &own : nullptr);
}

}  // namespace

ControllerResolver::Resolution ControllerResolver::resolve(const Snapshot& snapshot,
                                                           std::optional<std::string_view> hostname) {
    Resolution r;
    if (!hostname) return r;
    std::string_view h = *hostname;
    while (!h.empty() && static_cast<unsigned char>(h.front()) <= 0x20) h.remove_prefix(1);
    while (!h.empty() && static_cast<unsigned char>(h.back()) <= 0x20) h.remove_suffix(1);
    if (h.empty()) return r;
    r.spec = snapshot->controllers().findByHostname(h);
    if (!r.spec) return r;
    // An entry with no connectivity recorded counts as Ethernet.
    const bool wifi = r.spec->connectivity && boost::beast::iequals(*r.spec->connectivity, "WIFI");
    const auto& address = wifi ? r.spec->wifiIp : r.spec->ethIp;
    // A "WIFI" entry that has only an ethIp returns its spec with no target, which callers can
    // tell from an unknown name, where both are empty.
    if (address) r.target = entryTarget(snapshot, *r.spec, *address, !wifi);
    return r;
}

ControllerTarget ControllerResolver::resolveAddress(const Snapshot& snapshot, std::string_view address) {
    return targetAt(snapshot, address, snapshot->controllers().findByIp(address));
}

ControllerTarget ControllerResolver::wifiOf(const Snapshot& snapshot, const Spec& spec) {
    // An entry without a wifiIp still gives a target, but one that is not valid.
    return entryTarget(snapshot, spec, spec.wifiIp.value_or(std::string()), false);
}

ControllerResolver::Snapshot ControllerResolver::current() const { return config_.getSnapshot(); }

}  // namespace orv::controllers
