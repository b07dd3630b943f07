#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "controllers/client/ConnectsUnderWay.hpp"

namespace orv::controllers {

// Bounds the connections to controllers: at most maxTotal open in all and maxPerRoute to one
// route (address and port). Idle keep-alive connections are kept for reuse; a request that
// finds no free connection waits in line for its connection-request time-out.
//
// Every operation is O(1) under one short lock: each route keeps its own queue of waiters, a
// reusable connection goes straight to the head of its route's queue, a slot freed in the total
// goes to the route that has waited longest for room in it (a route joins that line when its
// head waits only for the total), and a waiter that expires or is withdrawn leaves its queue
// without a search. So a pool full of waiters never delays
// the timers of the event loops that use it.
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
    // Returns a leased connection. A reusable open socket goes to the next waiter of its route
    // or stays idle; anything else is closed and frees its slot.
    void release(const std::string& route, int fd, bool reusable);

    Totals totals() const;
    const Limits& limits() const { return limits_; }
    // Connections of this pool whose TCP connect is under way.
    ConnectsUnderWay& connects() { return connects_; }
    const ConnectsUnderWay& connects() const { return connects_; }
    // Closes idle connections and fails every waiter; later leases fail. Leased connections
    // finish and are closed when returned.
    void close();

private:
    explicit ControllerConnectionPool(Limits limits);

    struct Waiter;
    struct RouteState;
    struct IdleConnection {
        RouteState* route;
        int fd;
    };
    using WaiterList = std::list<std::shared_ptr<Waiter>>;
    using IdleList = std::list<IdleConnection>;
    using RouteList = std::list<RouteState*>;
    struct RouteState {
        std::string name;
        int allocated = 0;                       // leased + idle
        std::vector<IdleList::iterator> idle;    // newest last
        WaiterList waiters;                      // arrival order
        bool waitsForTotal = false;              // in roomWaiters_
        RouteList::iterator roomPosition;
    };
    struct Grant {
        std::shared_ptr<Waiter> waiter;
        int fd;
    };

    RouteState& route(const std::string& name);
    // Under the lock: a connection for the route now, or false.
    bool tryGrant(RouteState& rs, int& fd);
    bool evictOldestIdle();
    // Under the lock: a slot freed in the total to the route that has waited longest for one.
    void serve(std::vector<Grant>& grants);
    void grantHead(RouteState& rs, int fd, std::vector<Grant>& grants);
    void updateRoomWaiting(RouteState& rs);
    std::shared_ptr<Waiter> unlink(std::uint64_t ticket);
    void dropRouteIfUnused(RouteState& rs);
    void deliver(std::vector<Grant>& grants);
    void onWaitExpired(std::uint64_t ticket);
    static bool isStale(int fd);
    static void closeFd(int fd);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RouteState> routes_;
    struct TicketEntry {
        RouteState* route;
        WaiterList::iterator position;
    };
    std::unordered_map<std::uint64_t, TicketEntry> tickets_;
    IdleList idleConnections_;  // oldest first, all routes
    RouteList roomWaiters_;     // routes whose head waits only for room in the total
    int allocatedTotal_ = 0;
    int leased_ = 0;
    int pending_ = 0;
    std::uint64_t nextTicket_ = 1;
    bool closed_ = false;
    ConnectsUnderWay connects_;
};

}  // namespace orv::controllers
