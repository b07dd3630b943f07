/*
 * Checks how the discover endpoint queues its work: one discovery at a time, in order of arrival,
 * on a named thread apart from the callers. A stub takes the place of the network search and
 * blocks inside the call until the test releases it, which lets a test hold one request in
 * progress while it sends others. Requests that block are sent through std::async, and waitCalls()
 * tells the test when the stub has really been entered.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "InventoryTestSupport.hpp"
#include "platform/log/ThreadName.hpp"

namespace orv::inventory_test {
namespace {

using http::verb;

const std::string kDiscover = "api/v2/management/mdns/discover";

// A discovery that waits until released, and records who called it, when and on which thread.
struct StubDiscovery {
    std::mutex mutex;
    std::condition_variable cv;
    // Number of calls allowed to finish. Call 0 goes on once this is 1 and call 1 once it is 2, so
    // one release() frees one call, the earliest still held.
    int released = 0;
    int running = 0;
    int maxRunning = 0;
    int calls = 0;
    std::vector<std::string> threads;
    std::vector<std::int64_t> limits;
    bool hold = false;
    // When not empty, the call throws this text after its wait.
    std::string failWith;

    // The function keeps a pointer to this stub, so the stub must outlive the Inventory it is
    // given to; the tests declare it first.
    inventory::MdnsResource::Discover fn() {
        return [this](std::int64_t ms) {
            std::unique_lock lock(mutex);
            // The number also ends the address in the result, so an answer shows which call
            // produced it.
            const int me = calls++;
            threads.push_back(platform::ThreadName::get());
            limits.push_back(ms);
            // Keeps the highest number of calls inside at once; two overlapping calls would leave
            // 2 here.
            maxRunning = std::max(maxRunning, ++running);
            cv.notify_all();
            // Waiting gives up the mutex, so release() and waitCalls() can get in meanwhile.
            cv.wait(lock, [&] { return !hold || released > me; });
            --running;
            if (!failWith.empty()) throw std::runtime_error(failWith);
            return json::array{json::object{{"ip", "192.168.1." + std::to_string(me)}, {"port", 80}}};
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        ++released;
        // Held calls and waitCalls() share this condition variable, so waking a single waiter
        // could pick the wrong one.
        cv.notify_all();
    }
    bool waitCalls(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return calls >= n; });
    }
};

TEST(DiscoveryEndpoint, RunsOneAtATimeInArrivalOrderOnItsOwnThread) {
    LogCapture logs;
    TestConfig cfg{{}};
    StubDiscovery stub;
    stub.hold = true;
    Inventory inv(cfg.config(), stub.fn());
    auto first = std::async(std::launch::async, [&] { return inv(verb::get, kDiscover); });
    // The first request is inside the stub before the second is sent, which fixes the order of
    // arrival.
    ASSERT_TRUE(stub.waitCalls(1));
    auto second = std::async(std::launch::async, [&] { return inv(verb::get, kDiscover); });
    // The event loops stay free while discovery runs.
    EXPECT_EQ(inv(verb::get, "api/v2/management/controllers").status, 200u);
    // Still unanswered after 200 ms, as the first discovery holds the only place.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    stub.release();
    EXPECT_EQ(first.get().body, R"([{"ip":"192.168.1.0","port":80}])");
    ASSERT_TRUE(stub.waitCalls(2));
    stub.release();
    EXPECT_EQ(second.get().body, R"([{"ip":"192.168.1.1","port":80}])");
    EXPECT_EQ(stub.maxRunning, 1);
    EXPECT_EQ(stub.threads, (std::vector<std::string>{"mdns-discovery", "mdns-discovery"}));
    EXPECT_EQ(stub.limits, (std::vector<std::int64_t>{2000, 2000}));
}

TEST(DiscoveryEndpoint, AFailureIsAnswered500WithItsMessage) {
    LogCapture logs;
    TestConfig cfg{{}};
    StubDiscovery stub;
    stub.failWith = "no socket";
    Inventory inv(cfg.config(), stub.fn());
    const auto r = inv(verb::get, kDiscover);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(errorOf(r), "mDNS discovery failed: no socket");
    EXPECT_TRUE(logs.contains("ERROR [orv.inv.MdnsResource]"));
    EXPECT_TRUE(logs.contains("mDNS discovery failed"));
}

TEST(DiscoveryEndpoint, StoppingAnswersEveryWaitingRequestAtOnce) {
    LogCapture logs;
    TestConfig cfg{{}};
    StubDiscovery stub;
    stub.hold = true;
    Inventory inv(cfg.config(), stub.fn());
    auto running = std::async(std::launch::async, [&] { return inv(verb::get, kDiscover); });
    ASSERT_TRUE(stub.waitCalls(1));
    auto queued = std::async(std::launch::async, [&] { return inv(verb::get, kDiscover); });
    EXPECT_EQ(queued.wait_for(200ms), std::future_status::timeout);
    // The stub still holds the first call here, so both answers must come from the shutdown and
    // not from a finished discovery.
    inv.mdns.shutdownExecutor();
    for (auto* f : {&running, &queued}) {
        const auto r = f->get();
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(errorOf(r), "mDNS discovery failed: stopped");
    }
    const auto late = inv(verb::get, kDiscover);
    EXPECT_EQ(errorOf(late), "mDNS discovery failed: stopped");
    // Lets the held call leave the stub; without this it would go on waiting there.
    stub.release();
    // Neither the queued request nor the late one got as far as a discovery.
    EXPECT_EQ(stub.calls, 1);
}

}  // namespace
}  // namespace orv::inventory_test
