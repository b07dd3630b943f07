#include <gtest/gtest.h>

#include "support/ControllerFixtures.hpp"

namespace orv::test {
namespace {

using controllers::ControllerResolver;

const std::vector<ControllerEntry> kRegistry = {
    {"eth", "127.0.91.1", "127.0.91.2", std::nullopt, "2.1.0"},
    {"wifi", "127.0.91.3", "127.0.91.4", "wifi", std::nullopt},
    {"nowifi", "127.0.91.5", std::nullopt, "WIFI", "1.4.2"},
};

// The one call of every caller, by hostname (LED, health, setup, OTA, relay) and by address
// (relay, adoption): what it resolves to in the snapshot it is given.
TEST(ControllerResolverTest, ResolutionTable) {
    LogCapture logs;
    TestConfig cfg(kRegistry, json::object{{"controllerEthTimeoutMs", 300}, {"controllerWifiTimeoutMs", 700}});
    const auto snapshot = cfg.config().getSnapshot();
    struct Row {
        const char* name;
        std::optional<std::string> hostname;  // nothing: by address
        std::string address;  // the address asked, or the one expected
        bool registered;  // an entry has the name or the address
        bool target;  // a target comes out
        std::optional<std::string> connectivity;
        std::int64_t timeoutMs;
        std::optional<std::string> firmware;
    };
    const std::vector<Row> rows = {
        {"hostname, Ethernet", "eth", "127.0.91.1", true, true, "ETH", 300, "2.1.0"},
        {"hostname with blanks", " eth\t", "127.0.91.1", true, true, "ETH", 300, "2.1.0"},
        {"hostname, Wi-Fi in any case", "wifi", "127.0.91.4", true, true, "WIFI", 700, std::nullopt},
        {"hostname without its address", "nowifi", "", true, false, std::nullopt, 0, std::nullopt},
        {"hostname in another case", "ETH", "", false, false, std::nullopt, 0, std::nullopt},
        {"unknown hostname", "nobody", "", false, false, std::nullopt, 0, std::nullopt},
        {"blank hostname", "  ", "", false, false, std::nullopt, 0, std::nullopt},
        {"address, Ethernet", std::nullopt, "127.0.91.3", true, true, "ETH", 300, std::nullopt},
        {"address, Wi-Fi, with a port", std::nullopt, "127.0.91.2:8080", true, true, "WIFI", 700, "2.1.0"},
        {"unknown address", std::nullopt, "127.0.91.99", false, true, std::nullopt, 700, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<controllers::ControllerTarget> t;
        if (row.hostname) {
            const auto found = ControllerResolver::resolve(snapshot, *row.hostname);
            EXPECT_EQ(found.spec != nullptr, row.registered);
            t = found.target;
        } else {
            t = ControllerResolver::resolveAddress(snapshot, row.address);
            EXPECT_EQ(t->spec != nullptr, row.registered);
        }
        ASSERT_EQ(t.has_value(), row.target);
        if (!t) continue;
        EXPECT_TRUE(t->valid);
        EXPECT_EQ(t->route(), row.address.find(':') == std::string::npos ? row.address + ":80" : row.address);
        EXPECT_EQ(t->connectivity, row.connectivity);
        EXPECT_EQ(t->timeoutMs, row.timeoutMs);
        EXPECT_EQ(t->firmwareVersion(), row.firmware);
        EXPECT_EQ(t->snapshot, snapshot);
        EXPECT_FALSE(t->body);
    }
}

// Removed mid-request: a target keeps the entry of its snapshot; the next request's snapshot
// no longer has it.
TEST(ControllerResolverTest, RemovedMidRequestKeepsTheResolvedEntry) {
    LogCapture logs;
    TestConfig cfg(kRegistry);
    const auto resolved = ControllerResolver::resolve(cfg.config().getSnapshot(), "eth").target;
    ASSERT_TRUE(resolved);
    cfg.config().update([](core::ConfigDTO& c) { c.controllers->erase(c.controllers->begin()); });
    EXPECT_EQ(resolved->hostname(), "eth");
    EXPECT_EQ(resolved->connectivity, "ETH");
    EXPECT_EQ(resolved->firmwareVersion(), "2.1.0");
    const auto now = cfg.config().getSnapshot();
    EXPECT_FALSE(ControllerResolver::resolve(now, "eth").spec);
    EXPECT_FALSE(ControllerResolver::resolveAddress(now, "127.0.91.1").spec);
}

}  // namespace
}  // namespace orv::test
