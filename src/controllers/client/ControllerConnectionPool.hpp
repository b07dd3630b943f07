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
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "controllers/client/ConnectsUnderWay.hpp"
#include "platform/clock/Clock.hpp"

namespace orv::controllers {

// Bounds the connections to controllers: at most maxTotal open in all and maxPerRoute to one
// route (address and port). Idle keep-alive connections are kept for reuse; a request that
// finds no free connection waits in line for its connection-request time-out.
//
// Every operation is O(1) under one short lock (amortised over the waiters it sheds): each route
// keeps its own queue of waiters, a reusable connection goes straight to a waiter of its route,
// a slot freed in the total goes to the route that has waited longest for room in it (a route
// joins that line when its waiters wait only for the total, and goes to its end once served),
// and a waiter that expires or is withdrawn leaves its queue without a search. So a pool full of
// waiters never delays the timers of the event loops that use it, and no route starves.
//
// Which waiter of a route a connection goes to, when waiters say by when their exchange must be
// finished: a waiter that can no longer finish in time (less time left than the route's recent
// connection hold time) gets no connection and fails at once with deadlineExceeded. Of the rest,
// the oldest goes first while it still has at least half of its time; once it has waited longer,
// the route is overloaded and the newest goes first, so that the connections serve exchanges
// that still finish in time instead of each one just before its deadline. A waiter with more
// than half of its time left always counts as able to finish, so a route whose hold time was
// long (a silent controller, a slow command) keeps serving fresh exchanges and relearns it.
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
    using Clock = std::chrono::steady_clock;

    // `clock` is where the pool reads the time of its grants and of the waiters' deadlines
    // (its monotonic clock); it outlives the pool.
    static std::shared_ptr<ControllerConnectionPool> create(Limits limits,
                                                            const platform::Clock& clock = platform::Clock::system());
    ~ControllerConnectionPool();
    ControllerConnectionPool(const ControllerConnectionPool&) = delete;
    ControllerConnectionPool& operator=(const ControllerConnectionPool&) = delete;

    // The handler runs exactly once on `executor`: granted, timed out
    // (ControllerHttpError::connectionRequestTimeout), unable to finish by `finishBy`
    // (ControllerHttpError::deadlineExceeded) or pool closed; never after cancel() returned true.
    // wait <= 0 waits without limit; finishBy max: no deadline. Returns a ticket for cancel().
    std::uint64_t lease(const std::string& route, std::chrono::milliseconds wait,
                        const boost::asio::any_io_executor& executor, LeaseHandler handler,
                        Clock::time_point finishBy = Clock::time_point::max());
    // A connection for `route` when one can be given at once (nobody waits for the route and
    // the limits leave room), leased as lease() would; nothing otherwise, and nothing changes.
    std::optional<Lease> leaseNow(const std::string& route);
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
    ControllerConnectionPool(Limits limits, const platform::Clock& clock);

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
        int allocated = 0;  // leased + idle
        std::vector<IdleList::iterator> idle;  // newest last
        WaiterList waiters;  // arrival order
        bool waitsForTotal = false;  // in roomWaiters_
        RouteList::iterator roomPosition;
        std::deque<Clock::time_point> grantedAt;  // of the leased connections, oldest first
        Clock::duration holdTime{};  // recent time from grant to release
    };
    // A waiter leaving its queue: granted (fd, no error) or shed.
    struct Grant {
        std::shared_ptr<Waiter> waiter;
        int fd;
        boost::system::error_code error{};
    };

    RouteState& route(const std::string& name);
    // Under the lock: a connection for the route now, or false.
    bool tryGrant(RouteState& rs, int& fd, Clock::time_point now);
    bool evictOldestIdle();
    // Under the lock: a slot freed in the total to the route that has waited longest for one.
    void serve(Clock::time_point now, std::vector<Grant>& grants);
    // Under the lock: the waiter of `rs` a connection goes to now, or end(); those that can no
    // longer finish in time leave on the way (into `grants`, with their error).
    WaiterList::iterator pick(RouteState& rs, Clock::time_point now, std::vector<Grant>& grants);
    bool canFinish(const Waiter& w, const RouteState& rs, Clock::time_point now) const;
    void grant(RouteState& rs, WaiterList::iterator w, int fd, Clock::time_point now, std::vector<Grant>& grants);
    void shed(RouteState& rs, WaiterList::iterator w, std::vector<Grant>& grants);
    void recordRelease(RouteState& rs, Clock::time_point now);
    void updateRoomWaiting(RouteState& rs);
    std::shared_ptr<Waiter> unlink(std::uint64_t ticket);
    void dropRouteIfUnused(RouteState& rs);
    void deliver(std::vector<Grant>& grants);
    void onWaitExpired(std::uint64_t ticket);
    static bool isStale(int fd);
    static void closeFd(int fd);

    const Limits limits_;
    const platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RouteState> routes_;
    struct TicketEntry {
        RouteState* route;
        WaiterList::iterator position;
    };
    std::unordered_map<std::uint64_t, TicketEntry> tickets_;
    IdleList idleConnections_;  // oldest first, all routes
    RouteList roomWaiters_;  // routes whose head waits only for room in the total
    int allocatedTotal_ = 0;
    int leased_ = 0;
    int pending_ = 0;
    std::uint64_t nextTicket_ = 1;
    bool closed_ = false;
    ConnectsUnderWay connects_;
};

}  // namespace orv::controllers
