#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/NetworkInterfaces.hpp"

namespace orv::platform {

// Our own mDNS/DNS-SD querier (RFC 6762, 6763) for one local IPv4 address; no system daemon.
//
// One UDP socket on port 5353, shared with other responders of the host (SO_REUSEADDR and
// SO_REUSEPORT), the group 224.0.0.251 joined on that address only, IP_MULTICAST_IF on it,
// IP_MULTICAST_ALL off so groups joined by other sockets stay out, and IP_PKTINFO so that a
// datagram that came in on another interface is dropped. Only answers from port 5353 are read.
// The socket is also bound to its device (SO_BINDTODEVICE): port-sharing sockets of one user
// form a group in which Linux hands each datagram, multicast too, to one member only, so two
// browsers of one process would otherwise take each other's answers. Where binding to the
// device is refused, the socket shares the port by SO_REUSEADDR alone.
//
// browse() asks for the service type's PTR records at once and again after `requeryAfter`.
// Every instance found is resolved within `resolveWait` of being seen: SRV and TXT, then the
// target's A records (IPv4 only), asked for by follow-up queries when the answers did not
// carry them. Each resolved instance is reported once.
//
// Everything runs on the executor given (one thread: no locks inside); the handler runs there
// and must not block. browse() and close() are called on that thread, or while it does not run.
class MdnsBrowser {
public:
    static constexpr std::uint16_t kPort = 5353;
    static boost::asio::ip::address_v4 group();

    struct ServiceDetails {
        std::string type;  // as browsed
        std::string instanceName;  // the instance label, raw bytes as announced
        std::string host;  // SRV target, "name.local."
        std::uint16_t port = 0;
        std::vector<boost::asio::ip::address_v4> addresses;  // in arrival order, never empty
        std::vector<std::string> txt;
    };
    using ResolvedHandler = std::function<void(const ServiceDetails&)>;

    struct Options {
        std::chrono::milliseconds requeryAfter{1000};
        std::chrono::milliseconds resolveWait{1000};
        // Pause before a missing record is asked for, and between two asks.
        std::chrono::milliseconds followUpDelay{50};
        std::chrono::milliseconds followUpInterval{250};
    };

    // Opens and sets up the socket; throws (std::system_error or boost::system::system_error)
    // when it cannot. An interface index of 0 reads datagrams of every interface.
    MdnsBrowser(const boost::asio::any_io_executor& executor, const NetworkInterfaces::Ipv4Address& local, Options options);
    MdnsBrowser(const boost::asio::any_io_executor& executor, const NetworkInterfaces::Ipv4Address& local);
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Once per browser. serviceType like "_orventis._tcp.local.".
    void browse(std::string_view serviceType, ResolvedHandler onResolved);
    // Stops sending and reading and closes the socket; no handler runs afterwards. Idempotent.
    void close() noexcept;

    // A socket on port 5353 set up as above, joined and sending on the local address.
    static boost::asio::ip::udp::socket openSocket(const boost::asio::any_io_executor& executor,
                                                   const NetworkInterfaces::Ipv4Address& local);

private:
    class Session;
    std::shared_ptr<Session> session_;
};

}  // namespace orv::platform
