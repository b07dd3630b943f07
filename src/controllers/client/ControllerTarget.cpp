/*
 * Parses controller addresses, reads registry facts through the target's entry, and makes copies
 * of a target that carry a body.
 */
#include "controllers/client/ControllerTarget.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <charconv>

namespace orv::controllers {

bool ControllerTarget::parseAddress(std::string_view text, std::string& host, std::uint16_t& port) {
    std::string_view h = text;
    // Stands when the text has no colon: "a.b.c.d" gives port 80, "a.b.c.d:8080" gives 8080.
    unsigned value = 80;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        h = text.substr(0, colon);
        const std::string_view digits = text.substr(colon + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character that is not a digit, so without the check on end
        // "80x" would pass as 80.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
            return false;
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(h), ec);
    if (ec) return false;
    // The outputs are written only after every check has passed; targetAt relies on that when it
    // gets false.
    host = std::string(h);
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::optional<std::string> ControllerTarget::hostname() const {
    if (!spec) return std::nullopt;
    return spec->hostname;
}

std::optional<std::string> ControllerTarget::firmwareVersion() const {
    if (!spec) return std::nullopt;
    return spec->lastFirmwareVersion;
}

ControllerTarget ControllerTarget::carrying(std::shared_ptr<const Body> written) const {
    // Works on a copy, so one target can be given different bodies in turn.
    ControllerTarget t = *this;
    t.body = std::move(written);
    return t;
}

ControllerTarget ControllerTarget::carrying(const ControllerPayload& payload) const {
    return carrying(std::make_shared<const Body>(HttpJsonHelper::serialize(payload)));
}

}  // namespace orv::controllers
