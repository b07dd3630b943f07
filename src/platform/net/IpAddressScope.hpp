#pragma once
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <optional>

struct sockaddr;

namespace orv::platform {

// Addresses that never name a remote peer: loopback (127/8, ::1), link-local (169.254/16,
// fe80::/10) and unspecified (0/8, ::), IPv4-mapped IPv6 forms included. A peer on the network
// may name them, but only the bridge's own host or its link answers there. Pure; never throws.
class IpAddressScope {
public:
    IpAddressScope() = delete;

    static bool isLoopback(const boost::asio::ip::address& a);
    static bool isLinkLocal(const boost::asio::ip::address& a);
    static bool isUnspecified(const boost::asio::ip::address& a);
    // Any of the three.
    static bool isHostOrLinkOnly(const boost::asio::ip::address& a);
    // Whether `a` lies in the network of `local` with that many leading bits (0 to 32).
    static bool inSubnet(const boost::asio::ip::address_v4& a, const boost::asio::ip::address_v4& local,
                         unsigned prefixLength);
    // The address of an AF_INET or AF_INET6 socket address; nothing for another family.
    static std::optional<boost::asio::ip::address> fromSockaddr(const sockaddr* sa);
};

}  // namespace orv::platform
