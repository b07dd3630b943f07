#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerPayload.hpp"
#include "controllers/client/HttpJsonHelper.hpp"
#include "core/ConfigSnapshot.hpp"

namespace orv::controllers {

// One controller a request goes to: the address it goes to, what the registry of the request's
// snapshot says about that address (entry, connectivity, time-out, recorded firmware) and the
// body that goes with it, if any. It keeps that snapshot alive, so the reply describes the
// controller the request was resolved against even when a reload swaps the configuration
// meanwhile. Made by ControllerResolver; no equality of its own: two targets are two requests.
struct ControllerTarget {
    using Spec = core::ConfigDTO::ControllerSpec;
    using Body = HttpJsonHelper::SerializedPayload;

    std::string address;  // as the registry or the caller wrote it
    std::uint16_t port = 80;
    bool valid = false;  // false: the address forms no URL; the exchange fails without traffic
    std::shared_ptr<const core::ConfigSnapshot> snapshot;
    const Spec* spec = nullptr;  // null: no registered controller has the address
    std::optional<std::string> connectivity;  // "ETH" / "WIFI": which of the entry's addresses
    std::int64_t timeoutMs = 0;  // connect and response time-out of the controller
    // What a POST carries, written as it goes on the wire; targets with one payload share it.
    std::shared_ptr<const Body> body;

    std::optional<std::string> hostname() const;
    std::optional<std::string> firmwareVersion() const;
    // The pool's route: address and port.
    std::string route() const { return address + ":" + std::to_string(port); }

    // The same controller with a body.
    ControllerTarget carrying(std::shared_ptr<const Body> written) const;
    ControllerTarget carrying(const ControllerPayload& payload) const;

    // "a.b.c.d" or "a.b.c.d:port" into host and port; false when it is neither.
    static bool parseAddress(std::string_view text, std::string& host, std::uint16_t& port);
};

}  // namespace orv::controllers
