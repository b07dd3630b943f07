/*
 * Checks that the registry index, and the time-outs chosen through it, answer as the configuration
 * store does when asked directly. expectSameAnswersAsTheStore takes the index of the current
 * snapshot, puts a fixed list of addresses and hostnames to both sides and compares presence
 * first, then content. timeoutFromStore is the separate reference for the chosen time-out. The
 * tests run this comparison over several settings and an empty registry, then again after an
 * update, from a second thread and from the updating one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/ControllerFixtures.hpp"
#include "controllers/client/ControllerIndex.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "core/IpUtils.hpp"

using namespace orv::test;
using orv::controllers::ControllerIndex;
using orv::controllers::ControllerTimeouts;

namespace {

// The time-out as the command path took it from the store's own lookups.
std::int64_t timeoutFromStore(const orv::core::AppConfig& c, std::optional<std::string_view> ip) {
    const std::int64_t configured = c.getTimeoutMs(ip);
    // A result below 1 counts as unset and goes on to the defaults; a setting of 750 is returned
    // as it is.
    if (configured >= 1) return configured;
    const auto n = orv::core::IpUtils::normalizeIp(ip);
    // An address that normalizes to nothing, matches no entry, or matches an entry only by its
    // Wi-Fi address ends in the Wi-Fi default. Both sides are normalized, so a mere difference in
    // spelling does not cost an Ethernet address its own default.
    if (n)
        if (auto spec = c.findControllerByIp(*n); spec && orv::core::IpUtils::normalizeIp(spec->ethIp) == n)
            return ControllerTimeouts::kDefaultEthMs;
    return ControllerTimeouts::kDefaultWifiMs;
}

// Every lookup of the index answers as the store's scan of the same registry.
void expectSameAnswersAsTheStore(orv::core::AppConfig& c) {
    const auto index = ControllerIndex::of(c);
    const std::optional<std::string_view> probes[] = {
        std::nullopt, "", " ", "127.0.60.1", " 127.0.60.1\t", "127.0.60.1:80", "127.0.60.2", "127.0.60.3",
        "127.0.60.4", "127.0.60.4:8080", "127.0.60.9", "127.0.60", "127.0.60.01", "x", ":80",
    };
    for (const auto& ip : probes) {
        SCOPED_TRACE(ip ? std::string(*ip) : std::string("(none)"));
        const auto spec = c.findControllerByIp(ip);
        const auto* entry = index->findByIp(ip);
        // Stops before the dereference below when only one side found an entry. The assertion
        // returns from this helper only, so the calling test goes on.
        ASSERT_EQ(entry != nullptr, spec.has_value());
        if (spec) {
            EXPECT_EQ(*entry->spec, *spec);
            EXPECT_EQ(std::optional<std::string>(entry->ethernet ? "ETH" : "WIFI"),
                      orv::controllers::ApiV2Service::resolveControllerConnectivity(spec, ip));
        }
        EXPECT_EQ(index->configuredTimeoutMs(ip), c.getTimeoutMs(ip));
        EXPECT_EQ(ControllerTimeouts::forAddress(c, ip), timeoutFromStore(c, ip));
    }
    for (std::string_view name : {"", "eth", "wifi", "both", " eth", "ETH", "nobody"}) {
        const auto spec = c.findControllerByHostname(name);
        const auto* found = index->findByHostname(name);
        ASSERT_EQ(found != nullptr, spec.has_value()) << name;
        if (spec) {
            EXPECT_EQ(*found, *spec) << name;
        }
    }
}

const std::vector<ControllerEntry> kRegistry = {
    {"eth", "127.0.60.1", std::nullopt, std::nullopt, "1.2.3"},
    {"wifi", std::nullopt, "127.0.60.2", "WIFI", std::nullopt},
    {"both", "127.0.60.3", "127.0.60.4", "wifi", std::nullopt},
};

}  // namespace

TEST(ControllerIndexTest, AnswersAsTheStoresLookups) {
    LogCapture logs;
    const json::object settings[] = {
        {},
        {{"controllerEthTimeoutMs", 250}, {"controllerWifiTimeoutMs", 750}},
        {{"controllerEthTimeoutMs", 0}, {"controllerWifiTimeoutMs", -5}},  // below 1: the kind's default
    };
    for (const auto& extra : settings) {
        SCOPED_TRACE(json::serialize(extra));
        TestConfig config(kRegistry, extra);
        expectSameAnswersAsTheStore(config.config());
    }
    TestConfig empty({});
    expectSameAnswersAsTheStore(empty.config());
}

TEST(ControllerIndexTest, FollowsEveryNewSnapshotOnEveryThread) {
    LogCapture logs;
    TestConfig config(kRegistry);
    auto& c = config.config();
    const auto before = ControllerIndex::of(c);
    EXPECT_EQ(ControllerIndex::of(c), before);  // the same snapshot: built once
    ASSERT_NE(before->findByHostname("eth"), nullptr);

    // Address and time-out change in one update, so an index kept from the old snapshot would fail
    // both checks below.
    c.update([](orv::core::ConfigDTO& m) {
        (*m.controllers)[0].ethIp = "127.0.60.7";
        m.controllerEthTimeoutMs = 300;
    });
    const auto after = ControllerIndex::of(c);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->findByIp("127.0.60.1"), nullptr);
    ASSERT_NE(after->findByIp("127.0.60.7"), nullptr);
    EXPECT_EQ(after->findByIp("127.0.60.7")->spec->hostname, "eth");
    EXPECT_EQ(ControllerTimeouts::forAddress(c, "127.0.60.7"), 300);
    // The earlier index still answers for its own snapshot.
    ASSERT_NE(before->findByIp("127.0.60.1"), nullptr);

    // This thread has asked for no index before, so anything remembered per thread starts out
    // empty here; it must still see the new address and 300 ms.
    std::thread other([&] {
        EXPECT_EQ(ControllerTimeouts::forAddress(c, "127.0.60.7"), 300);
        expectSameAnswersAsTheStore(c);
    });
    other.join();
    expectSameAnswersAsTheStore(c);
}
