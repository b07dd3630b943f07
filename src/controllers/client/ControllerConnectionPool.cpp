#include "controllers/client/ControllerConnectionPool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <unistd.h>

#include <vector>

#include "controllers/client/ControllerHttpError.hpp"

namespace orv::controllers {

namespace asio = boost::asio;

struct ControllerConnectionPool::Waiter {
    std::uint64_t ticket = 0;
    std::string route;
    asio::any_io_executor executor;
    LeaseHandler handler;
    std::shared_ptr<asio::steady_timer> timer;
};

namespace {
void stopTimer(const asio::any_io_executor& ex, const std::shared_ptr<asio::steady_timer>& timer) {
    // The timer belongs to the waiter's executor; cancel it there.
    if (timer) asio::post(ex, [timer] { timer->cancel(); });
}
}  // namespace

std::shared_ptr<ControllerConnectionPool> ControllerConnectionPool::create(Limits limits) {
    return std::shared_ptr<ControllerConnectionPool>(new ControllerConnectionPool(limits));
}

ControllerConnectionPool::ControllerConnectionPool(Limits limits) : limits_(limits) {}

ControllerConnectionPool::~ControllerConnectionPool() {
    for (auto& [route, rs] : routes_)
        for (const auto& i : rs.idle) closeFd(i.fd);
}

void ControllerConnectionPool::closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool ControllerConnectionPool::isStale(int fd) {
    // An idle connection that is readable has been closed by the peer (or sent something
    // unasked): either way it cannot carry a new request.
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int r = ::poll(&p, 1, 0);
    return r != 0;
}

bool ControllerConnectionPool::evictOldestIdleElsewhere(const std::string& route) {
    RouteState* victim = nullptr;
    std::string victimRoute;
    for (auto& [r, rs] : routes_) {
        if (r == route || rs.idle.empty()) continue;
        if (!victim || rs.idle.front().since < victim->idle.front().since) {
            victim = &rs;
            victimRoute = r;
        }
    }
    if (!victim) return false;
    closeFd(victim->idle.front().fd);
    victim->idle.pop_front();
    --victim->allocated;
    --idleTotal_;
    --allocatedTotal_;
    dropRouteIfUnused(victimRoute);
    return true;
}

void ControllerConnectionPool::dropRouteIfUnused(const std::string& route) {
    auto it = routes_.find(route);
    if (it != routes_.end() && it->second.allocated == 0 && it->second.idle.empty()) routes_.erase(it);
}

bool ControllerConnectionPool::tryGrant(const std::string& route, Lease& out) {
    RouteState& rs = routes_[route];
    while (!rs.idle.empty()) {
        const Idle idle = rs.idle.back();
        rs.idle.pop_back();
        --idleTotal_;
        if (isStale(idle.fd)) {
            closeFd(idle.fd);
            --rs.allocated;
            --allocatedTotal_;
            continue;
        }
        ++leased_;
        out = Lease{route, idle.fd};
        return true;
    }
    if (rs.allocated >= limits_.maxPerRoute) return false;
    if (allocatedTotal_ >= limits_.maxTotal && !evictOldestIdleElsewhere(route)) return false;
    ++rs.allocated;
    ++allocatedTotal_;
    ++leased_;
    out = Lease{route, -1};
    return true;
}

std::uint64_t ControllerConnectionPool::lease(const std::string& route, std::chrono::milliseconds wait,
                                              const asio::any_io_executor& executor, LeaseHandler handler) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    if (closed_) {
        lock.unlock();
        asio::post(executor, [h = std::move(handler)] { h(ControllerHttpError::clientClosed, Lease{}); });
        return ticket;
    }
    Lease granted;
    if (waiters_.empty() && tryGrant(route, granted)) {
        lock.unlock();
        asio::post(executor, [h = std::move(handler), granted = std::move(granted)] { h({}, granted); });
        return ticket;
    }
    if (!waiters_.empty()) {
        // Others wait already; serve in arrival order unless this route has room of its own.
        bool ahead = false;
        for (const auto& w : waiters_)
            if (w->route == route) { ahead = true; break; }
        if (!ahead && tryGrant(route, granted)) {
            lock.unlock();
            asio::post(executor, [h = std::move(handler), granted = std::move(granted)] { h({}, granted); });
            return ticket;
        }
    }
    dropRouteIfUnused(route);
    auto w = std::make_shared<Waiter>();
    w->ticket = ticket;
    w->route = route;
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
    waiters_.push_back(std::move(w));
    return ticket;
}

void ControllerConnectionPool::onWaitExpired(std::uint64_t ticket) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->ticket == ticket) {
                w = *it;
                waiters_.erase(it);
                break;
            }
        }
    }
    // Runs on the waiter's executor already.
    if (w) w->handler(ControllerHttpError::connectionRequestTimeout, Lease{w->route, -1});
}

bool ControllerConnectionPool::cancel(std::uint64_t ticket) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->ticket == ticket) {
                w = *it;
                waiters_.erase(it);
                break;
            }
        }
    }
    if (!w) return false;
    stopTimer(w->executor, w->timer);
    return true;
}

void ControllerConnectionPool::serveWaiters(std::vector<Delivery>& deliveries) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (allocatedTotal_ >= limits_.maxTotal && idleTotal_ == 0) break;
        Lease granted;
        if (tryGrant((*it)->route, granted)) {
            auto w = *it;
            it = waiters_.erase(it);
            stopTimer(w->executor, w->timer);
            deliveries.emplace_back([w, granted = std::move(granted)] {
                asio::post(w->executor, [w, granted] { w->handler({}, granted); });
            });
        } else {
            dropRouteIfUnused((*it)->route);
            ++it;
        }
    }
}

void ControllerConnectionPool::release(const std::string& route, int fd, bool reusable) {
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(mutex_);
        auto rit = routes_.find(route);
        if (rit == routes_.end()) {
            closeFd(fd);
            return;
        }
        RouteState& rs = rit->second;
        --leased_;
        if (reusable && fd >= 0 && !closed_) {
            rs.idle.push_back(Idle{fd, std::chrono::steady_clock::now()});
            ++idleTotal_;
        } else {
            closeFd(fd);
            --rs.allocated;
            --allocatedTotal_;
            dropRouteIfUnused(route);
        }
        serveWaiters(deliveries);
    }
    for (auto& d : deliveries) d();
}

ControllerConnectionPool::Totals ControllerConnectionPool::totals() const {
    std::lock_guard lock(mutex_);
    return Totals{leased_, idleTotal_, static_cast<int>(waiters_.size()), limits_.maxTotal};
}

void ControllerConnectionPool::close() {
    std::list<std::shared_ptr<Waiter>> failed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [route, rs] : routes_) {
            for (const auto& i : rs.idle) closeFd(i.fd);
            rs.allocated -= static_cast<int>(rs.idle.size());
            allocatedTotal_ -= static_cast<int>(rs.idle.size());
            idleTotal_ -= static_cast<int>(rs.idle.size());
            rs.idle.clear();
        }
        for (auto it = routes_.begin(); it != routes_.end();) {
            if (it->second.allocated == 0) it = routes_.erase(it);
            else ++it;
        }
        failed.swap(waiters_);
    }
    for (auto& w : failed) {
        stopTimer(w->executor, w->timer);
        asio::post(w->executor, [w] { w->handler(ControllerHttpError::clientClosed, Lease{w->route, -1}); });
    }
}

}  // namespace orv::controllers
