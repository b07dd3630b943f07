#pragma once
#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

// The host's IPv4 interface addresses, read with getifaddrs. Stateless; every call reads anew
// (in the network namespace of the calling thread).
class NetworkInterfaces {
public:
    struct Ipv4Address {
        std::string interfaceName;  // as listed; an alias label looks like "eth0:1"
        std::string deviceName;  // the device itself: "eth0"
        unsigned interfaceIndex = 0;  // 0 when the device vanished while being listed
        boost::asio::ip::address_v4 address;
        unsigned prefixLength = 32;  // of the interface's network (from its netmask)
        bool loopback = false;
        bool up = false;
    };

    NetworkInterfaces() = delete;

    // Every IPv4 address of every interface, in the order the operating system lists them.
    // Throws std::system_error when the list cannot be read.
    static std::vector<Ipv4Address> listIpv4();
    // The entry of that address, or nothing.
    static std::optional<Ipv4Address> find(const boost::asio::ip::address_v4& address);
};

}  // namespace orv::platform
