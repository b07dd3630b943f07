#include "controllers/client/ControllerConnectionPool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <unistd.h>

#include "controllers/client/ControllerHttpError.hpp"

namespace orv::controllers {

namespace asio = boost::asio;

struct ControllerConnectionPool::Waiter {
    std::uint64_t ticket = 0;
    std::string route;
    asio::any_io_executor executor;
    LeaseHandler handler;
    std::shared_ptr<asio::steady_timer> timer;

    // On the waiter's executor: the timer is not thread-safe.
    void run(boost::system::error_code ec, int fd) {
        if (timer) timer->cancel();
        auto h = std::move(handler);
        h(ec, Lease{route, fd});
    }
};

std::shared_ptr<ControllerConnectionPool> ControllerConnectionPool::create(Limits limits) {
    return std::shared_ptr<ControllerConnectionPool>(new ControllerConnectionPool(limits));
}

ControllerConnectionPool::ControllerConnectionPool(Limits limits) : limits_(limits) {}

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
    if (rs.allocated == 0 && rs.idle.empty() && rs.waiters.empty() && !rs.waitsForTotal)
        routes_.erase(std::string(rs.name));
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

bool ControllerConnectionPool::tryGrant(RouteState& rs, int& fd) {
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
        return true;
    }
    if (rs.allocated >= limits_.maxPerRoute) return false;
    if (allocatedTotal_ >= limits_.maxTotal && !evictOldestIdle()) return false;
    ++rs.allocated;
    ++allocatedTotal_;
    ++leased_;
    fd = -1;
    return true;
}

void ControllerConnectionPool::grantHead(RouteState& rs, int fd, std::vector<Grant>& grants) {
    auto w = std::move(rs.waiters.front());
    rs.waiters.pop_front();
    tickets_.erase(w->ticket);
    --pending_;
    grants.push_back(Grant{std::move(w), fd});
    updateRoomWaiting(rs);
}

void ControllerConnectionPool::serve(std::vector<Grant>& grants) {
    // A slot freed in the total goes to the route that has waited longest for room in it; the
    // route that freed it queues behind, so routes that keep handing their slots on to their own
    // waiters cannot starve the others.
    if (roomWaiters_.empty()) return;
    RouteState* next = roomWaiters_.front();
    ++next->allocated;
    ++allocatedTotal_;
    ++leased_;
    grantHead(*next, -1, grants);
    // Still waiting for more: behind the routes that waited meanwhile.
    if (next->waitsForTotal) roomWaiters_.splice(roomWaiters_.end(), roomWaiters_, next->roomPosition);
}

void ControllerConnectionPool::deliver(std::vector<Grant>& grants) {
    for (auto& g : grants) {
        const auto executor = g.waiter->executor;
        asio::post(executor, [w = std::move(g.waiter), fd = g.fd] { w->run({}, fd); });
    }
}

std::uint64_t ControllerConnectionPool::lease(const std::string& routeName, std::chrono::milliseconds wait,
                                              const asio::any_io_executor& executor, LeaseHandler handler) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    if (closed_) {
        lock.unlock();
        asio::post(executor, [h = std::move(handler), routeName] { h(ControllerHttpError::clientClosed, Lease{routeName, -1}); });
        return ticket;
    }
    RouteState& rs = route(routeName);
    int fd = -1;
    // Those already waiting for this route go first.
    if (rs.waiters.empty() && tryGrant(rs, fd)) {
        lock.unlock();
        asio::post(executor, [h = std::move(handler), routeName, fd] { h({}, Lease{routeName, fd}); });
        return ticket;
    }
    auto w = std::make_shared<Waiter>();
    w->ticket = ticket;
    w->route = routeName;
    w->executor = executor;
    w->handler = std::move(handler);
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
    {
        std::lock_guard lock(mutex_);
        auto rit = routes_.find(routeName);
        if (rit == routes_.end()) {
            closeFd(fd);
            return;
        }
        RouteState& rs = rit->second;
        --leased_;
        if (reusable && fd >= 0 && !closed_ && !rs.waiters.empty()) {
            // Straight to the next waiter of the same controller.
            ++leased_;
            grantHead(rs, fd, grants);
        } else if (reusable && fd >= 0 && !closed_ && roomWaiters_.empty()) {
            rs.idle.push_back(idleConnections_.insert(idleConnections_.end(), IdleConnection{&rs, fd}));
        } else {
            closeFd(fd);
            --rs.allocated;
            --allocatedTotal_;
            updateRoomWaiting(rs);
            if (!closed_) serve(grants);
            dropRouteIfUnused(rs);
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
    for (auto& w : failed)
        asio::post(w->executor, [w] { w->run(ControllerHttpError::clientClosed, -1); });
}

}  // namespace orv::controllers
