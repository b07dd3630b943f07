#include "platform/net/IpAddressScope.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace orv::platform {

namespace asio = boost::asio;

namespace {
// An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}
}  // namespace

bool IpAddressScope::isLoopback(const asio::ip::address& a) { return unmapped(a).is_loopback(); }

bool IpAddressScope::isLinkLocal(const asio::ip::address& a) {
    const auto u = unmapped(a);
    if (u.is_v6()) return u.to_v6().is_link_local();
    const auto b = u.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
}

bool IpAddressScope::isUnspecified(const asio::ip::address& a) {
    const auto u = unmapped(a);
    if (u.is_v6()) return u.is_unspecified();
    return u.to_v4().to_bytes()[0] == 0;  // "this network": Linux connects 0.x.x.x to the host itself
}

bool IpAddressScope::isHostOrLinkOnly(const asio::ip::address& a) {
    return isLoopback(a) || isLinkLocal(a) || isUnspecified(a);
}

bool IpAddressScope::inSubnet(const asio::ip::address_v4& a, const asio::ip::address_v4& local, unsigned prefixLength) {
    if (prefixLength == 0) return true;
    // Shifting 32 bits by 32 is undefined, hence the separate all-ones case. For 24 the shift
    // leaves 0xff, and its inverse is the mask 0xffffff00.
    const std::uint32_t mask = prefixLength >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefixLength);
    return (a.to_uint() & mask) == (local.to_uint() & mask);
}

std::optional<asio::ip::address> IpAddressScope::fromSockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied rather than cast, which avoids alignment and aliasing trouble. The caller must
        // pass a full structure of the stated family.
        std::memcpy(&in, sa, sizeof in);
        // The socket structure holds network byte order, address_v4 takes host order.
        return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        // The scope id tells which interface a link-local address belongs to.
        return asio::ip::address_v6(bytes, in6.sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace orv::platform
