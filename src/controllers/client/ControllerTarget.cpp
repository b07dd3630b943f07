#include "controllers/client/ControllerTarget.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <charconv>

namespace orv::controllers {

ControllerTarget ControllerTarget::resolve(std::shared_ptr<const ControllerIndex> index, std::string_view address) {
    ControllerTarget t;
    std::string_view host = address;
    std::uint16_t port = 80;
    bool ok = true;
    if (const auto colon = address.find(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        const std::string_view digits = address.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value > 0 && value <= 65535;
        port = static_cast<std::uint16_t>(value);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    t.valid = ok && !ec;
    t.address = t.valid ? std::string(host) : std::string(address);
    t.port = t.valid ? port : 80;
    if (index) {
        if (const auto* entry = index->findByIp(address)) {
            t.spec = entry->spec;
            t.connectivity = std::string(entry->ethernet ? "ETH" : "WIFI");
        }
        t.timeoutMs = index->timeoutMs(address);
    }
    t.index = std::move(index);
    return t;
}

std::optional<std::string> ControllerTarget::hostname() const {
    if (!spec) return std::nullopt;
    return spec->hostname;
}

std::optional<std::string> ControllerTarget::firmwareVersion() const {
    if (!spec) return std::nullopt;
    return spec->lastFirmwareVersion;
}

}  // namespace orv::controllers
