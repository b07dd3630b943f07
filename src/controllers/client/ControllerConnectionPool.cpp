#include "controllers/client/ControllerConnectionPool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "controllers/client/ControllerHttpError.hpp"

namespace orv::controllers {

namespace asio = boost::asio;

struct ControllerConnectionPool::Waiter {
    std::uint64_t ticket = 0;
    std::string route;
    asio::any_io_executor executor;
    LeaseHandler handler;
    std::shared_ptr<asio::steady_timer> timer;
    Clock::time_point since;  // when it began to wait
    Clock::time_point finishBy;  // max: no deadline

    // On the waiter's executor: the timer is not thread-safe.
    void run(boost::system::error_code ec, int fd) {
        if (timer) timer->cancel();
        auto h = std::move(handler);
        h(ec, Lease{route, fd});
    }
};

std::shared_ptr<ControllerConnectionPool> ControllerConnectionPool::create(Limits limits, const platform::Clock& clock) {
    return std::shared_ptr<ControllerConnectionPool>(new ControllerConnectionPool(limits, clock));
}

ControllerConnectionPool::ControllerConnectionPool(Limits limits, const platform::Clock& clock)
    : limits_(limits), clock_(clock) {}

ControllerConnectionPool::~ControllerConnectionPool() {
    for (const auto& i : idleConnections_) closeFd(i.fd);
}

void ControllerConnectionPool::closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool ControllerConnectionPool::isStale(int fd) {
    // An idle connection that is readable has been closed by the peer (or sent something
    // unasked): either way it cannot carry a new request.
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    return ::poll(&p, 1, 0) != 0;
}

ControllerConnectionPool::RouteState& ControllerConnectionPool::route(const std::string& name) {
    auto [it, inserted] = routes_.try_emplace(name);
    if (inserted) it->second.name = name;
    return it->second;
}

void ControllerConnectionPool::dropRouteIfUnused(RouteState& rs) {
    if (rs.allocated == 0 && rs.idle.empty() && rs.waiters.empty() && !rs.waitsForTotal) routes_.erase(std::string(rs.name));
}

void ControllerConnectionPool::updateRoomWaiting(RouteState& rs) {
    const bool should = !rs.waiters.empty() && rs.allocated < limits_.maxPerRoute;
    if (should == rs.waitsForTotal) return;
    if (should) {
        rs.roomPosition = roomWaiters_.insert(roomWaiters_.end(), &rs);
    } else {
        roomWaiters_.erase(rs.roomPosition);
    }
    rs.waitsForTotal = should;
}

bool ControllerConnectionPool::evictOldestIdle() {
    if (idleConnections_.empty()) return false;
    // The oldest idle connection of all is the oldest of its own route.
    RouteState* owner = idleConnections_.front().route;
    closeFd(idleConnections_.front().fd);
    owner->idle.erase(owner->idle.begin());
    idleConnections_.pop_front();
    --owner->allocated;
    --allocatedTotal_;
    dropRouteIfUnused(*owner);
    return true;
}

bool ControllerConnectionPool::tryGrant(RouteState& rs, int& fd, Clock::time_point now) {
    while (!rs.idle.empty()) {
        const auto it = rs.idle.back();
        rs.idle.pop_back();
        fd = it->fd;
        idleConnections_.erase(it);
        if (isStale(fd)) {
            closeFd(fd);
            --rs.allocated;
            --allocatedTotal_;
            continue;
        }
        ++leased_;
        rs.grantedAt.push_back(now);
        return true;
    }
    if (rs.allocated >= limits_.maxPerRoute) return false;
    if (allocatedTotal_ >= limits_.maxTotal && !evictOldestIdle()) return false;
    ++rs.allocated;
    ++allocatedTotal_;
    ++leased_;
    rs.grantedAt.push_back(now);
    fd = -1;
    return true;
}

bool ControllerConnectionPool::canFinish(const Waiter& w, const RouteState& rs, Clock::time_point now) const {
    if (w.finishBy == Clock::time_point::max()) return true;
    // Up to half of its own time, the route's hold time counts; so a long hold time seen once
    // never keeps a fresh exchange from its connection.
    const Clock::duration need = std::min(rs.holdTime, (w.finishBy - w.since) / 2);
    return now < w.finishBy && w.finishBy - now > need;
}

ControllerConnectionPool::WaiterList::iterator ControllerConnectionPool::pick(RouteState& rs, Clock::time_point now,
                                                                              std::vector<Grant>& grants) {
    while (!rs.waiters.empty()) {
        const auto oldest = rs.waiters.begin();
        if (!canFinish(**oldest, rs, now)) {
            shed(rs, oldest, grants);
            continue;
        }
        const Waiter& o = **oldest;
        // In arrival order while the oldest still has half of its time: the route keeps up.
        if (o.finishBy == Clock::time_point::max() || now - o.since < (o.finishBy - o.since) / 2) return oldest;
        const auto newest = std::prev(rs.waiters.end());
        if (!canFinish(**newest, rs, now)) {
            shed(rs, newest, grants);
            continue;
        }
        return newest;
    }
    return rs.waiters.end();
}

void ControllerConnectionPool::grant(RouteState& rs, WaiterList::iterator w, int fd, Clock::time_point now,
                                     std::vector<Grant>& grants) {
    auto taken = std::move(*w);
    rs.waiters.erase(w);
    tickets_.erase(taken->ticket);
    --pending_;
    rs.grantedAt.push_back(now);
    grants.push_back(Grant{std::move(taken), fd});
    updateRoomWaiting(rs);
}

void ControllerConnectionPool::shed(RouteState& rs, WaiterList::iterator w, std::vector<Grant>& grants) {
    auto taken = std::move(*w);
    rs.waiters.erase(w);
    tickets_.erase(taken->ticket);
    --pending_;
    grants.push_back(Grant{std::move(taken), -1, ControllerHttpError::deadlineExceeded});
    updateRoomWaiting(rs);
}

void ControllerConnectionPool::recordRelease(RouteState& rs, Clock::time_point now) {
    if (rs.grantedAt.empty()) return;
    // Releases come in any order; matched to the oldest grant, the sum of the hold times is still
    // exact, and so is their mean over a few.
    const Clock::duration held = now - rs.grantedAt.front();
    rs.grantedAt.pop_front();
    rs.holdTime = rs.holdTime == Clock::duration::zero() ? held : rs.holdTime + (held - rs.holdTime) / 4;
}

void ControllerConnectionPool::serve(Clock::time_point now, std::vector<Grant>& grants) {
    // A slot freed in the total goes to the route that has waited longest for room in it; the
    // route that freed it queues behind, so routes that keep handing their slots on to their own
    // waiters cannot starve the others. A route whose waiters can no longer finish in time sheds
    // them and leaves the line, and the slot goes on to the next.
    while (!roomWaiters_.empty()) {
        RouteState* next = roomWaiters_.front();
        const auto w = pick(*next, now, grants);
        if (w == next->waiters.end()) {
            dropRouteIfUnused(*next);
            continue;
        }
        ++next->allocated;
        ++allocatedTotal_;
        ++leased_;
        grant(*next, w, -1, now, grants);
        // Still waiting for more: behind the routes that waited meanwhile.
        if (next->waitsForTotal) roomWaiters_.splice(roomWaiters_.end(), roomWaiters_, next->roomPosition);
        return;
    }
}

void ControllerConnectionPool::deliver(std::vector<Grant>& grants) {
    for (auto& g : grants) {
        const auto executor = g.waiter->executor;
        asio::post(executor, [w = std::move(g.waiter), fd = g.fd, ec = g.error] { w->run(ec, fd); });
    }
}

std::uint64_t ControllerConnectionPool::lease(const std::string& routeName, std::chrono::milliseconds wait,
                                              const asio::any_io_executor& executor, LeaseHandler handler,
                                              Clock::time_point finishBy) {
    const Clock::time_point now = clock_.steadyNow();
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    if (closed_) {
        lock.unlock();
        asio::post(executor, [h = std::move(handler), routeName] {
            h(ControllerHttpError::clientClosed, Lease{routeName, -1});
        });
        return ticket;
    }
    RouteState& rs = route(routeName);
    int fd = -1;
    // Those already waiting for this route go first.
    if (rs.waiters.empty() && tryGrant(rs, fd, now)) {
        lock.unlock();
        asio::post(executor, [h = std::move(handler), routeName, fd] { h({}, Lease{routeName, fd}); });
        return ticket;
    }
    auto w = std::make_shared<Waiter>();
    w->ticket = ticket;
    w->route = routeName;
    w->executor = executor;
    w->handler = std::move(handler);
    w->since = now;
    w->finishBy = finishBy;
    if (wait.count() > 0) {
        w->timer = std::make_shared<asio::steady_timer>(executor);
        w->timer->expires_after(wait);
        w->timer->async_wait([weak = weak_from_this(), ticket](boost::system::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->onWaitExpired(ticket);
        });
    }
    rs.waiters.push_back(w);
    tickets_.emplace(ticket, TicketEntry{&rs, std::prev(rs.waiters.end())});
    ++pending_;
    updateRoomWaiting(rs);
    return ticket;
}

std::optional<ControllerConnectionPool::Lease> ControllerConnectionPool::leaseNow(const std::string& routeName) {
    const Clock::time_point now = clock_.steadyNow();
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    RouteState& rs = route(routeName);
    int fd = -1;
    if (rs.waiters.empty() && tryGrant(rs, fd, now)) return Lease{routeName, fd};
    dropRouteIfUnused(rs);
    return std::nullopt;
}

std::shared_ptr<ControllerConnectionPool::Waiter> ControllerConnectionPool::unlink(std::uint64_t ticket) {
    const auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return nullptr;
    RouteState& rs = *it->second.route;
    auto w = std::move(*it->second.position);
    rs.waiters.erase(it->second.position);
    tickets_.erase(it);
    --pending_;
    updateRoomWaiting(rs);
    dropRouteIfUnused(rs);
    return w;
}

void ControllerConnectionPool::onWaitExpired(std::uint64_t ticket) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        w = unlink(ticket);
    }
    // Runs on the waiter's executor already.
    if (w) w->run(ControllerHttpError::connectionRequestTimeout, -1);
}

bool ControllerConnectionPool::cancel(std::uint64_t ticket) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        w = unlink(ticket);
    }
    if (!w) return false;
    if (w->timer) asio::post(w->executor, [timer = w->timer] { timer->cancel(); });
    return true;
}

void ControllerConnectionPool::release(const std::string& routeName, int fd, bool reusable) {
    std::vector<Grant> grants;
    const Clock::time_point now = clock_.steadyNow();
    {
        std::lock_guard lock(mutex_);
        auto rit = routes_.find(routeName);
        if (rit == routes_.end()) {
            closeFd(fd);
            return;
        }
        RouteState& rs = rit->second;
        --leased_;
        recordRelease(rs, now);
        const bool keep = reusable && fd >= 0 && !closed_;
        const auto next = keep ? pick(rs, now, grants) : rs.waiters.end();
        if (next != rs.waiters.end()) {
            // Straight to a waiter of the same controller.
            ++leased_;
            grant(rs, next, fd, now, grants);
        } else if (keep && roomWaiters_.empty()) {
            rs.idle.push_back(idleConnections_.insert(idleConnections_.end(), IdleConnection{&rs, fd}));
        } else {
            closeFd(fd);
            --rs.allocated;
            --allocatedTotal_;
            updateRoomWaiting(rs);
            if (!closed_) serve(now, grants);
            // `rs` may have been dropped by serve() when it shed its last waiters.
            if (auto again = routes_.find(routeName); again != routes_.end()) dropRouteIfUnused(again->second);
        }
    }
    deliver(grants);
}

ControllerConnectionPool::Totals ControllerConnectionPool::totals() const {
    std::lock_guard lock(mutex_);
    return Totals{leased_, static_cast<int>(idleConnections_.size()), pending_, limits_.maxTotal};
}

void ControllerConnectionPool::close() {
    std::vector<std::shared_ptr<Waiter>> failed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& i : idleConnections_) {
            closeFd(i.fd);
            i.route->idle.clear();
            --i.route->allocated;
            --allocatedTotal_;
        }
        idleConnections_.clear();
        for (auto& [name, rs] : routes_) {
            for (auto& w : rs.waiters) failed.push_back(std::move(w));
            rs.waiters.clear();
            rs.waitsForTotal = false;
        }
        roomWaiters_.clear();
        tickets_.clear();
        pending_ = 0;
        for (auto it = routes_.begin(); it != routes_.end();) {
            if (it->second.allocated == 0) it = routes_.erase(it);
            else ++it;
        }
    }
    for (auto& w : failed) asio::post(w->executor, [w] { w->run(ControllerHttpError::clientClosed, -1); });
}

}  // namespace orv::controllers
