#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerIndex.hpp"

namespace orv::controllers {

// One controller as one request sees it: the address the request goes to and what the registry
// of ONE configuration snapshot says about that address (entry, connectivity, firmware,
// time-out). It keeps that snapshot alive, so the reply describes the controller the request
// was resolved against even when a reload swaps the configuration meanwhile.
struct ControllerTarget {
    std::string address;  // dotted quad as the request uses it
    std::uint16_t port = 80;
    bool valid = false;   // false: the address forms no URL; the exchange fails without traffic
    std::shared_ptr<const ControllerIndex> index;
    const ControllerIndex::Spec* spec = nullptr;  // null: no registered controller has the address
    std::optional<std::string> connectivity;      // "ETH" / "WIFI": which of the entry's addresses
    std::int64_t timeoutMs = 0;                   // connect and response time-out of the controller

    // The target for an address in the given snapshot ("a.b.c.d" or "a.b.c.d:port").
    static ControllerTarget resolve(std::shared_ptr<const ControllerIndex> index, std::string_view address);

    std::optional<std::string> hostname() const;
    std::optional<std::string> firmwareVersion() const;
    // The pool's route: address and port.
    std::string route() const { return address + ":" + std::to_string(port); }
};

}  // namespace orv::controllers
