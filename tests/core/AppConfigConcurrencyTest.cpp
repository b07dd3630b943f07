/*
 * Stress test of one configuration store used by eight writing and four reading threads while its
 * file watcher runs. Writers add, duplicate, remove and update controllers under names and
 * addresses of their own, which makes the final counts exact. Readers check every snapshot they
 * take for duplicates. At the end the live model, the file text and a second store loaded from
 * that file must agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using orv::core::ConfigFileUtil;
using orv::core::ConfigValidationException;
using namespace orv::config_test;

namespace {
class AppConfigConcurrency : public ConfigFixture {};
}  // namespace

TEST_F(AppConfigConcurrency, ManyEditorsAndReaders) {
    AppConfig store(path_);
    store.start();  // default file, watcher running: reloads of our own saves interleave
    ASSERT_TRUE(store.isWatcherRunning());

    constexpr int kWriters = 8;
    constexpr int kPerWriter = 16;
    std::atomic<bool> done{false};
    // The threads only count; the expectations on these numbers run on the main thread after the
    // joins.
    std::atomic<int> refused{0};
    std::atomic<int> badReads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // The shared pointer keeps this snapshot alive and unchanged through the loop
                // below, even when a writer publishes a newer one.
                auto cfg = store.getConfig();
                std::size_t n = cfg->controllerList().size();
                // A snapshot is whole: its list never holds a duplicate name or address.
                std::set<std::string> names, ips;
                for (const auto& c : cfg->controllerList()) {
                    if (!names.insert(c.hostname).second) ++badReads;
                    if (c.ethIp && !ips.insert(*c.ethIp).second) ++badReads;
                }
                if (names.size() != n) ++badReads;
                // The results are not looked at: these calls only have to run beside the updates.
                store.getAllowedIps();
                store.findControllerByIp("10.1.0.1");
                store.findControllerByHostname("w0-0");
                store.getTimeoutMs("10.1.0.2");
                store.getControllers();
                store.isV1ApiEnabled();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is copied because the loop variable changes while the thread runs; the
        // captured references stay valid until the joins.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                const std::string host = "w" + std::to_string(w) + "-" + std::to_string(i);
                const std::string ip = "10.1." + std::to_string(w) + "." + std::to_string(i + 1);
                store.update([&](ConfigDTO& m) {
                    ConfigDTO::ControllerSpec c;
                    c.hostname = host;
                    c.ethIp = ip;
                    m.controllers->push_back(c);
                });
                // The same address again, under another name: refused.
                try {
                    // The clash is between this entry's wifiIp and the ethIp saved just before, so
                    // uniqueness has to hold across both address fields.
                    store.update([&](ConfigDTO& m) {
                        ConfigDTO::ControllerSpec c;
                        c.hostname = host + "-dup";
                        c.wifiIp = ip;
                        m.controllers->push_back(c);
                    });
                } catch (const ConfigValidationException&) {
                    ++refused;
                }
                if (i % 2 == 1) {
                    store.update([&](ConfigDTO& m) { ConfigFileUtil::removeController(m, host); });
                }
                // For odd i the controller was removed just above, so an address without a match
                // must not throw: an exception leaving a thread ends the process.
                store.update(
                    [&](ConfigDTO& m) { ConfigFileUtil::updateFirmwareVersion(m, ip, "2.0." + std::to_string(i)); });
            }
        });
    }
    // The writers are joined before the flag is set, so that the readers keep checking until the
    // last edit is through.
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(refused, kWriters * kPerWriter);
    EXPECT_EQ(badReads, 0);
    // 8 * 16 = 128 controllers were added and those with odd i removed, which leaves 64.
    EXPECT_EQ(store.getControllers().size(), static_cast<std::size_t>(kWriters * kPerWriter / 2));
    // Let the reloads of the last saves pass, then compare with a fresh load of the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // With the watcher stopped, no reload can replace the model between reading the file and
    // reading the store.
    store.stop();
    EXPECT_EQ(readFile(path_), ConfigFileUtil::toPersistedJson(*store.getConfig()));
    AppConfig fresh(path_);
    fresh.start();
    ASSERT_TRUE(fresh.isLoaded());
    EXPECT_EQ(fresh.getControllers(), store.getControllers());
    // Only controllers with even i are left, and each got its version after it was added.
    for (const auto& c : fresh.getControllers()) EXPECT_TRUE(c.lastFirmwareVersion.has_value()) << c.hostname;
}
