#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orv::controllers {

// Bounds the connections to controllers: at most maxTotal open in all and maxPerRoute to one
// route (address and port). Idle keep-alive connections are kept for reuse; a request that
// finds no free connection waits in line for its connection-request time-out.
// Thread-safe; handlers run on the executor given with the request, outside the lock.
class ControllerConnectionPool : public std::enable_shared_from_this<ControllerConnectionPool> {
public:
    struct Limits {
        int maxTotal = 100;
        int maxPerRoute = 4;
    };
    struct Totals {
        int leased = 0;
        int available = 0;
        int pending = 0;
        int max = 0;
    };
    // A granted connection: an idle socket to reuse (fd >= 0) or leave to open a new one (fd -1).
    struct Lease {
        std::string route;
        int fd = -1;
    };
    using LeaseHandler = std::function<void(boost::system::error_code, Lease)>;

    static std::shared_ptr<ControllerConnectionPool> create(Limits limits);
    ~ControllerConnectionPool();
    ControllerConnectionPool(const ControllerConnectionPool&) = delete;
    ControllerConnectionPool& operator=(const ControllerConnectionPool&) = delete;

    // The handler runs exactly once on `executor`: granted, timed out
    // (ControllerHttpError::connectionRequestTimeout) or pool closed; never after cancel()
    // returned true. wait <= 0 waits without limit. Returns a ticket for cancel().
    std::uint64_t lease(const std::string& route, std::chrono::milliseconds wait,
                        const boost::asio::any_io_executor& executor, LeaseHandler handler);
    // Withdraws a waiting request. False when it was already granted or failed.
    bool cancel(std::uint64_t ticket);
    // Returns a leased connection. A reusable open socket stays idle for its route; anything
    // else is closed and frees its slot.
    void release(const std::string& route, int fd, bool reusable);

    Totals totals() const;
    const Limits& limits() const { return limits_; }
    // Closes idle connections and fails every waiter; later leases fail. Leased connections
    // finish and are closed when returned.
    void close();

private:
    explicit ControllerConnectionPool(Limits limits);

    struct Idle {
        int fd;
        std::chrono::steady_clock::time_point since;
    };
    struct RouteState {
        int allocated = 0;  // leased + idle
        std::deque<Idle> idle;
    };
    struct Waiter;
    using Delivery = std::function<void()>;

    // Under the lock: grants a connection for the route when one can be had now.
    bool tryGrant(const std::string& route, Lease& out);
    bool evictOldestIdleElsewhere(const std::string& route);
    void serveWaiters(std::vector<Delivery>& deliveries);
    void onWaitExpired(std::uint64_t ticket);
    void dropRouteIfUnused(const std::string& route);
    static bool isStale(int fd);
    static void closeFd(int fd);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RouteState> routes_;
    std::list<std::shared_ptr<Waiter>> waiters_;
    int allocatedTotal_ = 0;
    int leased_ = 0;
    int idleTotal_ = 0;
    std::uint64_t nextTicket_ = 1;
    bool closed_ = false;
};

}  // namespace orv::controllers
