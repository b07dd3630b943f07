#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "controllers/client/ControllerConnectionPool.hpp"
#include "controllers/client/ControllerHttpError.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"

namespace {

using orv::controllers::ControllerConnectionPool;
using orv::controllers::ControllerHttpError;
using namespace std::chrono_literals;
using orv::test::eventually;

// The pool's handlers run on a loop thread of its own, as on an event loop.
struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// Each request's outcome as its handler saw it.
struct Ledger {
    enum State { Waiting, Granted, TimedOut, Shed, Failed, Withdrawn };
    std::mutex mutex;
    std::vector<State> state;
    std::vector<int> calls;
    std::vector<ControllerConnectionPool::Lease> leases;
    std::vector<std::size_t> held;  // granted, not yet released
    std::map<std::string, int> perRoute;
    int active = 0;
    int maxActive = 0;
    int maxPerRoute = 0;

    explicit Ledger(std::size_t n) : state(n, Waiting), calls(n, 0), leases(n) {}

    ControllerConnectionPool::LeaseHandler handler(std::size_t i) {
        return [this, i](boost::system::error_code ec, ControllerConnectionPool::Lease l) {
            std::lock_guard lock(mutex);
            ++calls[i];
            if (!ec) {
                state[i] = Granted;
                leases[i] = l;
                held.push_back(i);
                maxActive = std::max(maxActive, ++active);
                maxPerRoute = std::max(maxPerRoute, ++perRoute[l.route]);
            } else {
                state[i] = ec == ControllerHttpError::connectionRequestTimeout ? TimedOut
                           : ec == ControllerHttpError::deadlineExceeded       ? Shed
                                                                               : Failed;
            }
        };
    }
    int settled() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (int c : calls) n += c;
        return n;
    }
    // Takes one held lease (random), or nothing.
    std::optional<std::size_t> takeHeld(std::mt19937& rng) {
        std::lock_guard lock(mutex);
        if (held.empty()) return std::nullopt;
        std::uniform_int_distribution<std::size_t> pick(0, held.size() - 1);
        const std::size_t k = pick(rng);
        const std::size_t i = held[k];
        held[k] = held.back();
        held.pop_back();
        --active;
        --perRoute[leases[i].route];
        return i;
    }
};

// A socket that stays quiet, as an idle keep-alive connection does.
int quietSocket(std::vector<int>& peers) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    peers.push_back(sv[1]);
    return sv[0];
}

TEST(ControllerConnectionPoolTest, ThousandsOfWaitersExpireCancelAndAreServedWithExactCounts) {
    Loop loop;
    auto pool = ControllerConnectionPool::create({100, 4});
    std::mt19937 rng(20261219);
    constexpr std::size_t kRequests = 4000;
    constexpr int kRoutes = 60;  // 60 x 4 > 100: some wait for their route, some for the total
    Ledger ledger(kRequests);
    std::vector<std::uint64_t> tickets(kRequests);
    std::vector<bool> withdrawn(kRequests, false);
    std::vector<int> peers;

    std::uniform_int_distribution<int> route(0, kRoutes - 1);
    std::uniform_int_distribution<int> wait(0, 9);
    for (std::size_t i = 0; i < kRequests; ++i) {
        // A third expires soon, the rest wait without limit.
        const int w = wait(rng);
        const auto limit = w < 3 ? std::chrono::milliseconds(1 + w * 15) : 0ms;
        tickets[i] =
            pool->lease("10.0.0." + std::to_string(route(rng)) + ":80", limit, loop.io.get_executor(), ledger.handler(i));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(ledger.mutex);
        return ledger.held.size() == 100;
    }));

    // Withdraw a quarter in random order (some already served or expired: those say false),
    // while leases go back in random order, some for reuse.
    std::vector<std::size_t> order(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::bernoulli_distribution reuse(0.4);
    std::size_t next = 0;
    auto releaseSome = [&](int n) {
        for (int k = 0; k < n; ++k) {
            auto i = ledger.takeHeld(rng);
            if (!i) return;
            const bool keep = reuse(rng);
            pool->release(ledger.leases[*i].route, keep ? quietSocket(peers) : -1, keep);
        }
    };
    while (next < kRequests / 4) {
        for (int k = 0; k < 10 && next < kRequests / 4; ++k, ++next) {
            const std::size_t i = order[next];
            if (pool->cancel(tickets[i])) withdrawn[i] = true;
        }
        releaseSome(7);
        const auto t = pool->totals();
        EXPECT_LE(t.leased + t.available, 100);
    }
    // Serve the rest to the end.
    ASSERT_TRUE(eventually([&] {
        releaseSome(50);
        std::lock_guard lock(ledger.mutex);
        std::size_t settled = 0;
        for (std::size_t i = 0; i < kRequests; ++i) settled += ledger.calls[i] > 0 || withdrawn[i];
        return settled == kRequests && ledger.held.empty();
    })) << pool->totals().pending;

    std::lock_guard lock(ledger.mutex);
    std::size_t granted = 0, expired = 0, cancelled = 0;
    for (std::size_t i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        // Exactly once: a handler, or a successful withdrawal, never both.
        ASSERT_EQ(ledger.calls[i] + (withdrawn[i] ? 1 : 0), 1);
        granted += ledger.state[i] == Ledger::Granted;
        expired += ledger.state[i] == Ledger::TimedOut;
        cancelled += withdrawn[i];
        EXPECT_NE(ledger.state[i], Ledger::Failed);
    }
    EXPECT_EQ(granted + expired + cancelled, kRequests);
    EXPECT_GT(expired, 0u);
    EXPECT_GT(cancelled, 0u);
    EXPECT_EQ(ledger.maxActive, 100);
    EXPECT_LE(ledger.maxPerRoute, 4);
    const auto t = pool->totals();
    EXPECT_EQ(t.leased, 0);
    EXPECT_EQ(t.pending, 0);
    EXPECT_EQ(t.max, 100);
    EXPECT_LE(t.available, 100);
    pool->close();
    EXPECT_EQ(pool->totals().available, 0);
    for (int p : peers) ::close(p);
}

// A route whose waiters keep coming must not keep every slot it frees: room in the total goes
// round the routes that wait for it, in the order they began to wait.
TEST(ControllerConnectionPoolTest, RoomFreedInTheTotalGoesRoundTheWaitingRoutes) {
    Loop loop;
    auto pool = ControllerConnectionPool::create({2, 2});
    Ledger ledger(7);
    const auto ex = loop.io.get_executor();
    pool->lease("a", 0ms, ex, ledger.handler(0));
    pool->lease("a", 0ms, ex, ledger.handler(1));
    ASSERT_TRUE(eventually([&] { return pool->totals().leased == 2; }));
    pool->lease("a", 0ms, ex, ledger.handler(2));  // its route is full
    pool->lease("a", 0ms, ex, ledger.handler(3));
    pool->lease("b", 0ms, ex, ledger.handler(4));  // the total is full
    pool->lease("c", 0ms, ex, ledger.handler(5));
    pool->lease("b", 0ms, ex, ledger.handler(6));
    auto grantedRoute = [&](std::size_t i) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(ledger.mutex);
            return ledger.calls[i] == 1;
        })) << "request "
            << i;
        std::lock_guard lock(ledger.mutex);
        return ledger.leases[i].route;
    };
    // Each closed connection frees one slot: "b" and "c" waited before "a" could use one again.
    pool->release("a", -1, false);
    EXPECT_EQ(grantedRoute(4), "b");
    pool->release("a", -1, false);
    EXPECT_EQ(grantedRoute(5), "c");
    pool->release("b", -1, false);
    EXPECT_EQ(grantedRoute(2), "a");
    pool->release("c", -1, false);
    EXPECT_EQ(grantedRoute(6), "b");
    pool->release("a", -1, false);
    EXPECT_EQ(grantedRoute(3), "a");
    const auto t = pool->totals();
    EXPECT_EQ(t.leased, 2);
    EXPECT_EQ(t.pending, 0);
    pool->close();
}

// What can be given at once is given as lease() would give it; anything else leaves the pool
// exactly as it was, so a waiter is never passed over.
TEST(ControllerConnectionPoolTest, LeaseNowGivesOnlyWhatALeaseWouldGiveWithoutWaiting) {
    Loop loop;
    auto pool = ControllerConnectionPool::create({3, 2});
    const auto ex = loop.io.get_executor();
    auto first = pool->leaseNow("a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fd, -1);  // a new connection is to be opened
    ASSERT_TRUE(pool->leaseNow("a"));
    EXPECT_FALSE(pool->leaseNow("a"));  // the route is full
    ASSERT_TRUE(pool->leaseNow("b"));
    EXPECT_FALSE(pool->leaseNow("c"));  // the total is full
    EXPECT_EQ(pool->totals().leased, 3);
    EXPECT_EQ(pool->totals().pending, 0);

    // A waiter for "a" goes before a later caller of the same route, even when room comes.
    Ledger ledger(1);
    pool->lease("a", 0ms, ex, ledger.handler(0));
    EXPECT_FALSE(pool->leaseNow("a"));
    pool->release("a", -1, false);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(ledger.mutex);
        return ledger.state[0] == Ledger::Granted;
    }));
    EXPECT_FALSE(pool->leaseNow("a"));

    // A kept connection is handed over as it is.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pool->release("b", fds[0], true);
    auto kept = pool->leaseNow("b");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fd, fds[0]);
    pool->release("b", kept->fd, false);
    ::close(fds[1]);

    pool->close();
    EXPECT_FALSE(pool->leaseNow("b"));
}

TEST(ControllerConnectionPoolTest, FreedConnectionGoesToItsRouteThenToTheOldestRouteWaitingForRoom) {
    Loop loop;
    auto pool = ControllerConnectionPool::create({3, 2});
    Ledger ledger(6);
    std::vector<int> peers;
    const auto ex = loop.io.get_executor();
    pool->lease("a", 0ms, ex, ledger.handler(0));
    pool->lease("a", 0ms, ex, ledger.handler(1));
    pool->lease("b", 0ms, ex, ledger.handler(2));
    ASSERT_TRUE(eventually([&] { return pool->totals().leased == 3; }));
    pool->lease("a", 0ms, ex, ledger.handler(3));  // its route is full
    pool->lease("c", 0ms, ex, ledger.handler(4));  // the total is full
    const auto late = pool->lease("d", 0ms, ex, ledger.handler(5));
    auto t = pool->totals();
    EXPECT_EQ(t.pending, 3);
    // A reusable "a" connection goes straight to the waiter of "a".
    pool->release("a", quietSocket(peers), true);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(ledger.mutex);
        return ledger.calls[3] == 1;
    }));
    EXPECT_EQ(ledger.leases[3].route, "a");
    EXPECT_GE(ledger.leases[3].fd, 0);
    // A closed "b" connection frees room in the total: "c" waited longest for it.
    pool->release("b", -1, false);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(ledger.mutex);
        return ledger.calls[4] == 1;
    }));
    EXPECT_EQ(ledger.leases[4].route, "c");
    EXPECT_TRUE(pool->cancel(late));
    EXPECT_FALSE(pool->cancel(late));
    t = pool->totals();
    EXPECT_EQ(t.leased, 3);
    EXPECT_EQ(t.pending, 0);
    EXPECT_EQ(t.available, 0);
    // Kept idle when nobody waits; evicted for another route once the total is full.
    pool->release("a", quietSocket(peers), true);
    EXPECT_EQ(pool->totals().available, 1);
    pool->lease("e", 0ms, ex, ledger.handler(5));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(ledger.mutex);
        return ledger.calls[5] == 1;
    }));
    EXPECT_EQ(ledger.leases[5].fd, -1);
    t = pool->totals();
    EXPECT_EQ(t.leased, 3);
    EXPECT_EQ(t.available, 0);
    pool->close();
    for (int p : peers) ::close(p);
}

// A pool on a clock the test moves: every decision is taken at the time the test set.
struct ClockedPool {
    Loop loop;
    orv::test::ManualClock clock;
    std::shared_ptr<ControllerConnectionPool> pool;
    int leases = 0;

    explicit ClockedPool(ControllerConnectionPool::Limits limits) : pool(ControllerConnectionPool::create(limits, clock)) {}
    void lease(const std::string& route, std::chrono::milliseconds toFinish, Ledger& ledger, std::size_t i) {
        pool->lease(route, 0ms, loop.io.get_executor(), ledger.handler(i), clock.steadyNow() + toFinish);
        ++leases;
        settle(ledger);
    }
    void release(const std::string& route, Ledger& ledger) {
        pool->release(route, -1, false);
        settle(ledger);
    }
    // Every request that left its queue has been told.
    void settle(Ledger& ledger) {
        const int gone = leases - pool->totals().pending;
        ASSERT_TRUE(eventually([&] { return ledger.settled() == gone; }));
    }
};

// One connection held 100 ms per exchange; an exchange every 25 ms for a second, each to finish
// within 500 ms. Served in arrival order, the waiters would each get the connection just before
// their deadline: 15 grants of which 6 finish in time. Here a connection goes only to an exchange
// that can still finish, the oldest while it has half its time left, then the newest: 13 grants,
// every one in time (a 14th would end at its deadline), and the other 27 told at once.
TEST(ControllerConnectionPoolTest, UnderOverloadOnlyExchangesThatCanStillFinishGetTheConnection) {
    ClockedPool p({1, 1});
    constexpr std::size_t kExchanges = 40;
    constexpr auto kHold = 100ms, kBudget = 500ms, kEvery = 25ms;
    Ledger ledger(kExchanges);
    std::vector<ControllerConnectionPool::Clock::time_point> deadline(kExchanges), granted(kExchanges);
    std::vector<std::size_t> grantOrder;
    std::optional<std::size_t> held;
    auto noteGrant = [&] {
        std::lock_guard lock(ledger.mutex);
        for (std::size_t i : ledger.held) {
            held = i;
            granted[i] = p.clock.steadyNow();
            grantOrder.push_back(i);
        }
        ledger.held.clear();
    };
    for (std::size_t next = 0;;) {
        if (held && p.clock.steadyNow() - granted[*held] >= kHold) {
            held.reset();
            p.release("a", ledger);
            noteGrant();
        }
        if (next < kExchanges) {
            deadline[next] = p.clock.steadyNow() + kBudget;
            p.lease("a", kBudget, ledger, next++);
            noteGrant();
        }
        if (next == kExchanges && !held && p.pool->totals().pending == 0) break;
        p.clock.advance(kEvery);
    }
    std::size_t shed = 0;
    for (std::size_t i = 0; i < kExchanges; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ledger.calls[i], 1);
        shed += ledger.state[i] == Ledger::Shed;
        if (ledger.state[i] == Ledger::Granted) {
            EXPECT_LT(granted[i] + kHold, deadline[i]);
        }
    }
    EXPECT_EQ(grantOrder, (std::vector<std::size_t>{0, 1, 2, 3, 15, 19, 23, 27, 31, 35, 39, 38, 37}));
    EXPECT_EQ(shed, 27u);
    const auto t = p.pool->totals();
    EXPECT_EQ(t.leased, 0);
    EXPECT_EQ(t.pending, 0);
}

// Overloaded routes still take turns at room in the total, each serving its newest waiter; a
// long hold time seen on a route sheds only an exchange that has used half its time and has less
// left than that, never a fresh one.
TEST(ControllerConnectionPoolTest, OverloadedRoutesTakeTurnsAndALongHoldShedsNoFreshExchange) {
    auto grantedNow = [](Ledger& ledger) -> std::string {
        std::lock_guard lock(ledger.mutex);
        if (ledger.held.size() != 1) return "none";
        const std::size_t i = ledger.held.front();
        ledger.held.clear();
        return ledger.leases[i].route + std::to_string(i);
    };
    {
        ClockedPool p({1, 1});
        Ledger ledger(7);
        p.lease("c", 1000ms, ledger, 0);
        EXPECT_EQ(grantedNow(ledger), "c0");
        for (std::size_t i = 1; i <= 6; ++i) p.lease(i % 2 ? "a" : "b", 1000ms, ledger, i);
        p.clock.advance(600ms);  // every waiter past half its time
        std::vector<std::string> order;
        std::string route = "c";
        for (int k = 0; k < 7; ++k) {
            p.release(route, ledger);
            order.push_back(grantedNow(ledger));
            route = order.back().substr(0, 1);
            p.clock.advance(10ms);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"a5", "b6", "a3", "b4", "a1", "b2", "none"}));
    }
    {
        ClockedPool p({1, 1});
        Ledger ledger(4);
        p.lease("a", 5000ms, ledger, 0);
        EXPECT_EQ(grantedNow(ledger), "a0");
        p.clock.advance(2000ms);
        p.lease("a", 500ms, ledger, 1);
        p.clock.advance(260ms);
        p.lease("a", 500ms, ledger, 2);
        p.release("a", ledger);  // held 2260 ms: "a1" has 240 ms left, "a2" all of its 500
        EXPECT_EQ(grantedNow(ledger), "a2");
        p.lease("a", 500ms, ledger, 3);
        p.clock.advance(100ms);
        p.release("a", ledger);  // the hold time is still long; "a3" is fresh
        EXPECT_EQ(grantedNow(ledger), "a3");
        p.release("a", ledger);
        std::lock_guard lock(ledger.mutex);
        EXPECT_EQ(ledger.state,
                  (std::vector<Ledger::State>{Ledger::Granted, Ledger::Shed, Ledger::Granted, Ledger::Granted}));
        const auto t = p.pool->totals();
        EXPECT_EQ(t.leased, 0);
        EXPECT_EQ(t.pending, 0);
    }
}

}  // namespace
