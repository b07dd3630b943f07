#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/DnsMessage.hpp"

namespace orv::tools {

// Answers mDNS queries for the service instances it is given, on port 5353 of each local
// address (group joined there), as a controller's responder does: PTR for the service type,
// SRV and TXT for an instance, A for its host. Tests run it only inside a network namespace.
class FakeMdnsResponder {
public:
    struct Instance {
        std::string name;  // the instance label; may be blank (not empty)
        std::string host;  // SRV target "<host>.local."
        std::uint16_t port = 80;
        std::vector<std::string> txt;
        // A records; none: the address of the link the query came in on.
        std::vector<std::string> addresses;
    };

    struct Options {
        std::string serviceType = "_orventis._tcp.local.";
        std::vector<Instance> instances;
        // Each record in a datagram of its own and only what was asked for, no additional
        // records: the querier must ask for SRV, TXT and A itself.
        bool splitAnswers = false;
        std::uint32_t ttl = 120;
    };

    struct Query {
        std::chrono::steady_clock::time_point at;
        std::string from;
        std::uint16_t fromPort = 0;
        std::string link;  // the local address whose socket read it
        platform::DnsMessage message;
    };

    // Opens the sockets on the calling thread (so in its network namespace) and answers on a
    // thread of its own. A query from a port other than 5353 (a legacy unicast querier) is
    // always answered to that address and port, with its id and questions repeated.
    // Throws when a socket cannot be opened.
    FakeMdnsResponder(const std::vector<std::string>& localAddresses, Options options);
    ~FakeMdnsResponder();
    FakeMdnsResponder(const FakeMdnsResponder&) = delete;
    FakeMdnsResponder& operator=(const FakeMdnsResponder&) = delete;

    void stop();
    // The queries read so far, in arrival order.
    std::vector<Query> queries() const;
    // How many questions of that type were read.
    std::size_t questionsOfType(std::uint16_t type) const;

private:
    struct Link {
        explicit Link(boost::asio::ip::udp::socket s, std::string a) : socket(std::move(s)), address(std::move(a)) {}
        boost::asio::ip::udp::socket socket;
        std::string address;
        std::array<std::uint8_t, 9000> buffer{};
        boost::asio::ip::udp::endpoint sender;
    };

    void receive(Link& link);
    void answer(Link& link, const platform::DnsMessage& query);
    std::vector<platform::DnsMessage::Record> recordsFor(const Link& link, const platform::DnsMessage::Question& q,
                                                         std::vector<platform::DnsMessage::Record>& extra) const;
    std::vector<platform::DnsMessage::Record> addressRecords(const Link& link, const Instance& i) const;

    Options options_;
    platform::DnsMessage::Name type_;
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<Link>> links_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Query> queries_;
    bool stopped_ = false;
};

}  // namespace orv::tools
