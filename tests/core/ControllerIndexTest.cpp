/*
 * Checks that the controller index carried by a configuration snapshot gives the same answers as
 * the lookups of the configuration store itself. A helper writes a small registry to a temporary
 * file and starts a store on it; a comparison routine then runs fixed lists of addresses and
 * hostnames through both sides. The timeout is worked out a second time here, as a reference for
 * the index. The last test changes the store and checks that the old and the new snapshot each
 * keep to their own configuration.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <thread>

#include "core/AppConfig.hpp"
#include "core/ConfigKeys.hpp"
#include "core/ControllerIndex.hpp"
#include "core/IpUtils.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/TempDir.hpp"

namespace orv::core {
namespace {

namespace json = boost::json;

// A store loaded from a file with the three test controllers and `extra` settings; no watcher.
class Store {
public:
    // The controller list and the reload switch are assigned after extra is taken over, so the
    // same keys in extra would be overwritten. Without controllers the key is still written, as an
    // empty array.
    explicit Store(json::object extra = {}, bool withControllers = true) {
        json::object root = std::move(extra);
        json::array list;
        if (withControllers) {
            list.push_back(json::object{{"hostname", "eth"}, {"ethIp", "127.0.60.1"}, {"lastFirmwareVersion", "1.2.3"}});
            list.push_back(json::object{{"hostname", "wifi"}, {"wifiIp", "127.0.60.2"}, {"connectivity", "WIFI"}});
            list.push_back(json::object{
                {"hostname", "both"}, {"ethIp", "127.0.60.3"}, {"wifiIp", "127.0.60.4"}, {"connectivity", "wifi"}});
        }
        root["controllers"] = std::move(list);
        root["autoReloadConfigFile"] = false;
        const auto file = dir_.path() / "config.json";
        test::writeFile(file, json::serialize(root));
        config_ = std::make_unique<AppConfig>(file);
        config_->start();
    }
    // Stops the store before its members go away. Members are destroyed in reverse order, so
    // config_ goes before dir_, whose path it was given.
    ~Store() { config_->stop(); }
    AppConfig& config() { return *config_; }

private:
    test::TempDir dir_{"orv-index"};
    std::unique_ptr<AppConfig> config_;
};

// The time-out as the command path took it from the store's own lookups.
std::int64_t timeoutFromStore(const AppConfig& c, std::optional<std::string_view> ip) {
    const std::int64_t configured = c.getTimeoutMs(ip);
    if (configured >= 1) return configured;
    const auto n = IpUtils::normalizeIp(ip);
    if (n)
        if (auto spec = c.findControllerByIp(*n); spec && IpUtils::normalizeIp(spec->ethIp) == n)
            return ConfigKeys::controllerEthTimeoutMs.defaultValue;
    return ConfigKeys::controllerWifiTimeoutMs.defaultValue;
}

const std::optional<std::string_view> kProbes[] = {
    std::nullopt,    "",           " ",           "127.0.60.1", " 127.0.60.1\t",
    "127.0.60.1:80", "127.0.60.2", "127.0.60.3",  "127.0.60.4", "127.0.60.4:8080",
    "127.0.60.9",    "127.0.60",   "127.0.60.01", "x",          ":80",
};

// Every lookup of the current snapshot's index answers as the store's scan of the same registry.
void expectSameAnswersAsTheStore(AppConfig& c) {
    // Held for the whole function, because index and the entries it returns belong to this
    // snapshot.
    const auto snapshot = c.getSnapshot();
    const ControllerIndex& index = snapshot->controllers();
    for (const auto& ip : kProbes) {
        SCOPED_TRACE(ip ? std::string(*ip) : std::string("(none)"));
        const auto spec = c.findControllerByIp(ip);
        const auto* entry = index.findByIp(ip);
        // Must be fatal: the comparison below dereferences entry whenever the store found
        // something.
        ASSERT_EQ(entry != nullptr, spec.has_value());
        if (spec) {
            EXPECT_EQ(*entry->spec, *spec);
        }
        EXPECT_EQ(index.configuredTimeoutMs(ip), c.getTimeoutMs(ip));
        EXPECT_EQ(index.timeoutMs(ip), timeoutFromStore(c, ip));
    }
    // The padded and upper-case names make both sides agree on spacing and letter case too.
    for (std::string_view name : {"", "eth", "wifi", "both", " eth", "ETH", "nobody"}) {
        const auto spec = c.findControllerByHostname(name);
        const auto* found = index.findByHostname(name);
        ASSERT_EQ(found != nullptr, spec.has_value()) << name;
        if (spec) {
            EXPECT_EQ(*found, *spec) << name;
        }
    }
}

}  // namespace

TEST(ControllerIndexTest, AnswersAsTheStoresLookups) {
    test::LogCapture logs;
    const json::object settings[] = {
        {},
        {{"controllerEthTimeoutMs", 250}, {"controllerWifiTimeoutMs", 750}},
        {{"controllerEthTimeoutMs", 0}, {"controllerWifiTimeoutMs", -5}},  // below 1: the kind's default
    };
    for (const auto& extra : settings) {
        SCOPED_TRACE(json::serialize(extra));
        Store store(extra);
        expectSameAnswersAsTheStore(store.config());
    }
    // With an empty registry the probes exercise the path where nothing is found.
    Store empty({}, false);
    expectSameAnswersAsTheStore(empty.config());
}

// Which of its entry's addresses an address is: the rule, after normalising.
TEST(ControllerIndexTest, AddressKindTable) {
    test::LogCapture logs;
    Store store;
    const auto snapshot = store.config().getSnapshot();
    const struct {
        const char* ip;
        const char* hostname;  // nullptr: no entry has the address
        bool ethernet;
    } rows[] = {
        {"127.0.60.1", "eth", true},    {" 127.0.60.1\t", "eth", true},  {"127.0.60.1:80", "eth", true},
        {"127.0.60.2", "wifi", false},  {"127.0.60.3", "both", true},    {"127.0.60.4:8080", "both", false},
        {"127.0.60.9", nullptr, false}, {"127.0.60.01", nullptr, false}, {"x", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ip);
        const auto* entry = snapshot->controllers().findByIp(row.ip);
        ASSERT_EQ(entry != nullptr, row.hostname != nullptr);
        if (!entry) continue;
        EXPECT_EQ(entry->spec->hostname, row.hostname);
        EXPECT_EQ(entry->ethernet, row.ethernet);
    }
}

// The index is built in the swap beside its configuration: one snapshot until the next swap,
// the same on every thread, and an earlier one still answers for its own configuration.
TEST(ControllerIndexTest, BuiltOncePerSwappedSnapshot) {
    test::LogCapture logs;
    Store store;
    auto& c = store.config();
    const auto before = c.getSnapshot();
    // Compares pointers, so a rebuilt snapshot with equal content would fail.
    EXPECT_EQ(c.getSnapshot(), before);
    EXPECT_EQ(c.getConfig(), before->sharedConfig());
    ASSERT_NE(before->controllers().findByHostname("eth"), nullptr);

    c.update([](ConfigDTO& m) {
        (*m.controllers)[0].ethIp = "127.0.60.7";
        m.controllerEthTimeoutMs = 300;
    });
    const auto after = c.getSnapshot();
    EXPECT_NE(after, before);
    // The changed address must leave the new index, while before, still held here, goes on finding
    // it below.
    EXPECT_EQ(after->controllers().findByIp("127.0.60.1"), nullptr);
    ASSERT_NE(after->controllers().findByIp("127.0.60.7"), nullptr);
    EXPECT_EQ(after->controllers().findByIp("127.0.60.7")->spec->hostname, "eth");
    EXPECT_EQ(after->controllers().timeoutMs("127.0.60.7"), 300);
    ASSERT_NE(before->controllers().findByIp("127.0.60.1"), nullptr);

    // The thread uses the locals by reference, so it has to be joined before they go out of scope.
    std::thread other([&] {
        EXPECT_EQ(c.getSnapshot(), after);
        expectSameAnswersAsTheStore(c);
    });
    other.join();
    expectSameAnswersAsTheStore(c);
}

}  // namespace orv::core
