/*
 * Checks which addresses count as reachable only on the host or its link, whether an address is in
 * a subnet, and how a socket address turns into an IP address.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net/IpAddressScope.hpp"

namespace orv::test {
namespace {

using platform::IpAddressScope;
namespace ip = boost::asio::ip;

TEST(IpAddressScopeTest, AddressesOnlyTheHostOrItsLinkAnswer) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"169.254.0.1", true},
        {"fe80::1", true},
        {"::ffff:169.254.1.1", true},
        {"0.0.0.0", true},
        {"0.1.2.3", true},
        {"::", true},
        {"192.168.1.17", false},
        {"10.0.0.1", false},
        {"8.8.8.8", false},
        {"169.253.255.255", false},
        {"128.0.0.1", false},
        {"::ffff:192.168.1.17", false},
        {"2001:db8::1", false},
        {"fec0::1", false},
    };
    for (const auto& [text, local] : cases)
        EXPECT_EQ(IpAddressScope::isHostOrLinkOnly(ip::make_address(text)), local) << text;
}

TEST(IpAddressScopeTest, SubnetsAndSocketAddresses) {
    const auto local = ip::make_address_v4("192.168.77.1");
    EXPECT_TRUE(IpAddressScope::inSubnet(ip::make_address_v4("192.168.77.200"), local, 24));
    EXPECT_FALSE(IpAddressScope::inSubnet(ip::make_address_v4("192.168.78.2"), local, 24));
    EXPECT_TRUE(IpAddressScope::inSubnet(ip::make_address_v4("192.168.78.2"), local, 16));
    // With a prefix of 32 only the address itself matches, and with 0 every address does. Shifting
    // a 32-bit value by 32 is undefined in C++, so a mask for 0 cannot come from a plain shift.
    EXPECT_FALSE(IpAddressScope::inSubnet(ip::make_address_v4("192.168.77.2"), local, 32));
    EXPECT_TRUE(IpAddressScope::inSubnet(ip::make_address_v4("8.8.8.8"), local, 0));

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7f000001);
    EXPECT_EQ(IpAddressScope::fromSockaddr(reinterpret_cast<sockaddr*>(&in)), ip::make_address("127.0.0.1"));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // The bytes are in network order, so the last one being 1 makes ::1.
    in6.sin6_addr.s6_addr[15] = 1;
    EXPECT_EQ(IpAddressScope::fromSockaddr(reinterpret_cast<sockaddr*>(&in6)), ip::make_address("::1"));
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(IpAddressScope::fromSockaddr(&other), std::nullopt);
}

}  // namespace
}  // namespace orv::test
