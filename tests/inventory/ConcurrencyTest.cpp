/*
 * Sends registry changes, adoptions, version records and health requests from many threads at once
 * and checks that no update overwrites another. Each test starts its threads through inParallel(),
 * waits for them all, and only then looks at the registry and the file. Most threads work on
 * values made from their own index, so a lost write shows as a missing or wrong value; where
 * threads compete for one address, the number of winners is checked.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "InventoryTestSupport.hpp"

namespace orv::inventory_test {
namespace {

using http::verb;

// Runs f(0) to f(n-1), each on a thread of its own, and returns when they have finished. Capturing
// `f` by reference is sound because of that wait, while `i` must be copied since the loop goes on
// changing it. get() also passes on an exception thrown in a thread.
template <typename F>
void inParallel(int n, F f) {
    std::vector<std::future<void>> all;
    for (int i = 0; i < n; ++i) all.push_back(std::async(std::launch::async, [&f, i] { f(i); }));
    for (auto& a : all) a.get();
}

TEST(Concurrency, ParallelRegistryWritesLoseNothing) {
    LogCapture logs;
    RawConfig cfg(R"([{"hostname":"base","ethIp":"10.1.0.1"}])");
    Inventory inv(cfg.config());
    constexpr int kWriters = 12;
    std::atomic<int> claimed{0};
    inParallel(kWriters, [&](int i) {
        const std::string n = std::to_string(i);
        // Each writer creates its entry before it patches it, so its own requests must all
        // succeed; only the mixing with the other writers is left to chance.
        EXPECT_EQ(
            inv(verb::post, "api/v2/management/controllers", R"({"hostname":"c)" + n + R"(","ethIp":"10.1.1.)" + n + "\"}")
                .status,
            200u);
        EXPECT_EQ(inv(verb::patch, "api/v2/management/controllers/c" + n,
                      R"({"alias":"a)" + n + R"(","wifiIp":"10.1.2.)" + n + "\"}")
                      .status,
                  200u);
        // Every writer wants the same address; exactly one may have it.
        const auto r = inv(verb::patch, "api/v2/management/controllers/c" + n, R"({"ethIp":"10.1.9.9"})");
        if (r.status == 200) {
            ++claimed;
        } else {
            // Losing the race must be a conflict, not some other error.
            EXPECT_EQ(r.status, 409u) << r.body;
        }
    });
    EXPECT_EQ(claimed.load(), 1);
    const auto list = cfg.config().getControllers();
    // The twelve new entries and "base", so 13.
    ASSERT_EQ(list.size(), kWriters + 1u);
    for (int i = 0; i < kWriters; ++i) {
        const auto e = cfg.config().findControllerByHostname("c" + std::to_string(i));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->alias, "a" + std::to_string(i));
        EXPECT_EQ(e->wifiIp, "10.1.2." + std::to_string(i));
    }
    EXPECT_EQ(cfg.fileRefusal(), std::nullopt);
}

TEST(Concurrency, ParallelAdoptionsAndVersionRecordingLoseNothing) {
    LogCapture logs;
    FakeController fakes(3);
    constexpr int kControllers = 10;
    std::vector<std::string> addresses;
    for (int i = 0; i < kControllers; ++i) {
        FakeController::Options o;
        o.hostname = "dev-" + std::to_string(i);
        addresses.push_back(fakes.add(o).address());
    }
    RawConfig cfg("[]");
    Inventory inv(cfg.config());
    // The same controller adopted twice at once: one adds it, the other is refused.
    inParallel(2 * kControllers, [&](int i) {
        // With 20 calls for 10 addresses, calls 3 and 13 name the same controller.
        const auto r = inv(verb::post, "api/v2/management/mdns/addcontroller?ip=" + addresses[i % kControllers]);
        EXPECT_TRUE(r.status == 200 || r.status == 409) << r.body;
    });
    auto list = cfg.config().getControllers();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kControllers));
    // A set drops repeats, so ten names left means that no controller was entered twice.
    std::set<std::string> names;
    for (const auto& c : list) names.insert(c.hostname);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kControllers));
    EXPECT_EQ(cfg.fileRefusal(), std::nullopt);

    // Versions recorded from many threads at once, each its own.
    inParallel(kControllers, [&](int i) {
        // The adoptions stored another version before this, so every record is a real change and
        // has to report true.
        EXPECT_TRUE(inv.detection.recordDetectedVersions({{addresses[i], "3.0." + std::to_string(i)}}));
    });
    for (int i = 0; i < kControllers; ++i)
        EXPECT_EQ(cfg.config().findControllerByHostname("dev-" + std::to_string(i))->lastFirmwareVersion,
                  "3.0." + std::to_string(i));
    EXPECT_EQ(cfg.fileRefusal(), std::nullopt);

    // Health requests at once for controllers without a stored version share their detections.
    RawConfig fresh([&] {
        // Builds a registry with the same addresses under new names and with no version, which
        // gives the health requests something to detect.
        std::string s = "[";
        for (int i = 0; i < kControllers; ++i)
            s += std::string(i ? "," : "") + R"({"hostname":"h)" + std::to_string(i) + R"(","ethIp":")" + addresses[i] +
                 "\"}";
        return s + "]";
    }());
    Inventory inv2(fresh.config());
    inParallel(6, [&](int) { EXPECT_EQ(inv2(verb::get, "api/v2/management/health", "", "led").status, 200u); });
    // The detected version has to be in the registry by the time the requests have been answered.
    for (int i = 0; i < kControllers; ++i)
        EXPECT_EQ(fresh.config().findControllerByHostname("h" + std::to_string(i))->lastFirmwareVersion, "2.1.0");
    EXPECT_EQ(fresh.fileRefusal(), std::nullopt);
}

}  // namespace
}  // namespace orv::inventory_test
