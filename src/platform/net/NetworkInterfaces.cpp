/*
 * Turns the linked list from getifaddrs into plain IPv4 records and looks one up by address. A
 * find() builds the whole list again, so its result is a snapshot.
 */
#include "platform/net/NetworkInterfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <memory>
#include <system_error>

namespace orv::platform {

std::vector<NetworkInterfaces::Ipv4Address> NetworkInterfaces::listIpv4() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    // Frees the list on every way out, also when an allocation below throws.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);
    std::vector<Ipv4Address> out;
    for (const ifaddrs* i = head; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr. Other families, such as IPv6, are
        // skipped too, which makes the sockaddr_in cast below valid.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        Ipv4Address a;
        a.interfaceName = i->ifa_name;
        // Alias labels name no device of their own.
        a.deviceName = a.interfaceName.substr(0, a.interfaceName.find(':'));
        a.interfaceIndex = ::if_nametoindex(a.deviceName.c_str());
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        a.address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
            const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
            a.prefixLength = static_cast<unsigned>(std::popcount(ntohl(mask->sin_addr.s_addr)));
        }
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.up = (i->ifa_flags & IFF_UP) != 0;
        out.push_back(std::move(a));
    }
    return out;
}

std::optional<NetworkInterfaces::Ipv4Address> NetworkInterfaces::find(const boost::asio::ip::address_v4& address) {
    for (auto& a : listIpv4())
        if (a.address == address) return a;
    return std::nullopt;
}

}  // namespace orv::platform
