/*
 * Answers two stateless questions about a request: whether a forwarding header is filled in, and
 * whether an address is loopback.
 */
#include "security/AutologinPolicy.hpp"

#include <boost/asio/ip/address.hpp>

#include "security/AuthTextUtils.hpp"

namespace orv::security {

bool AutologinPolicy::isForwarded(const HeaderLookup& firstValue) {
    for (std::string_view name : kForwardingHeaders) {
        auto v = firstValue(name);
        if (v && !AuthTextUtils::isBlank(*v)) return true;
    }
    return false;
}

bool AutologinPolicy::isLoopback(std::string_view address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(address), ec);
    // Text that is no address literal, such as "localhost", counts as not loopback.
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

}  // namespace orv::security
