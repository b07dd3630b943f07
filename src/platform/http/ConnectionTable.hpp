#pragma once
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace orv::platform {

// The server's open client connections: how many there are, from which address, and which of
// them wait for a request. A newcomer that would pass a cap (all connections, or those of its
// own address) takes the place of the connection that has waited longest for a request
// instead: kept-alive ones and ones that have not sent their first byte alike. Only when every
// connection concerned is busy with a request is the newcomer refused. Any thread may call.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    using Stream = boost::beast::tcp_stream;

    struct Limits {
        std::size_t total = 1;
        std::size_t perPeer = 1;
    };

    struct Admission {
        enum class Outcome { Admitted, RefusedTotal, RefusedPeer };
        Outcome outcome = Outcome::Admitted;
        std::uint64_t id = 0;
        // Chosen to make room: its session must end it. Counted no more from now on.
        std::shared_ptr<Stream> evicted;
        bool admitted() const { return outcome == Outcome::Admitted; }
    };

    void setLimits(Limits limits);
    Limits limits() const;

    // A new connection from `peer`, waiting for its first byte from `now` on.
    Admission admit(const boost::asio::ip::address& peer, std::weak_ptr<Stream> stream, Clock::time_point now);
    // The connection waits for its next request from `now` on: it may be chosen to make room.
    void waiting(std::uint64_t id, Clock::time_point now);
    // A request began. False when the connection was chosen to make room and must end now.
    bool busy(std::uint64_t id);
    void remove(std::uint64_t id);

    // Connections counted against the caps (those chosen to make room no more).
    std::size_t size() const;
    std::size_t sizeFrom(const boost::asio::ip::address& peer) const;
    std::vector<std::shared_ptr<Stream>> streams() const;
    // True when the table became empty within the timeout.
    bool waitUntilEmpty(std::chrono::milliseconds timeout);

private:
    struct Entry {
        boost::asio::ip::address peer;
        std::weak_ptr<Stream> stream;
        std::optional<Clock::time_point> waitingSince;
        bool evicted = false;
    };
    using Entries = std::unordered_map<std::uint64_t, Entry>;

    // The connection of `peer` (any peer when absent) that has waited longest; end() if none waits.
    Entries::iterator longestWaiting(const std::optional<boost::asio::ip::address>& peer);
    std::shared_ptr<Stream> evict(Entries::iterator it);
    void uncount(const Entry& e);

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    Limits limits_;
    Entries entries_;  // every open connection, the evicted ones until their session ends
    std::unordered_map<boost::asio::ip::address, std::size_t> perPeer_;
    std::size_t counted_ = 0;
    std::uint64_t nextId_ = 0;
};

}  // namespace orv::platform
