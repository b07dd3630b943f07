/*
 * Runs mDNS discovery against fake responders and fake controllers in a peer network namespace,
 * and checks the returned list, the log, the registry and how often each device was asked for its
 * health. The usual path is to build a bench, add devices and responders, call discover() with a
 * time limit, and call finish() before health requests are counted. The fixture's log capture
 * spans a whole test, so a test that runs several discoveries marks a position first where it must
 * tell their lines apart. The address rules and the mapping of the health document need no network
 * and run as plain tests.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "core/ConfigFileUtil.hpp"
#include "inventory/mdns/MdnsTestBench.hpp"

namespace orv::test::mdns {
namespace {

using inventory::DiscoveredControllerDTO;
using inventory::MdnsDiscoveryService;
using platform::DnsMessage;
using Clock = std::chrono::steady_clock;

// The usual limit for discover(). The question goes out at the start and again about a second
// later, so 1500 ms leaves room for both.
constexpr std::int64_t kLimitMs = 1500;

// Skips a test when the namespaces are not set up, and gives it a log capture of its own.
class MdnsDiscoveryTest : public ::testing::Test {
protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so no discovery
    // starts on interfaces other than the two expected ones.
    void SetUp() override {
        if (!peerNetns() || !noInterfaceNetns()) GTEST_SKIP() << "runs only through tests/inventory/netns-run.sh";
        // Never on the host's interfaces: the namespace holds exactly the two test links.
        std::vector<std::string> local;
        for (const auto& a : MdnsDiscoveryService::getLocalIpv4Addresses()) local.push_back(a.address.to_string());
        ASSERT_EQ(local, (std::vector<std::string>{"192.168.77.1", "192.168.78.1"}));
    }
    // The mark is an offset into the captured text; one beyond its end would make substr throw.
    std::string logSince(std::size_t mark) const { return logs.text().substr(mark); }
    // Logged at that level since the mark, the message beginning with `prefix`.
    bool logged(std::size_t mark, std::string_view level, std::string_view prefix) const {
        return !logs.find(mark, level, prefix).empty();
    }

    LogCapture logs;
};

// Fills the entry by position. The fourth member, the connectivity, stays empty, so the firmware
// version comes fifth.
ControllerEntry entry(std::string hostname, std::optional<std::string> ethIp,
                      std::optional<std::string> wifiIp = std::nullopt, std::optional<std::string> firmware = std::nullopt) {
    return ControllerEntry{std::move(hostname), std::move(ethIp), std::move(wifiIp), std::nullopt, std::move(firmware)};
}

// Comparing the serialized text also fixes the order of the members and shows which ones are
// absent, which a comparison of single fields would miss.
std::string json(const DiscoveredControllerDTO& d) { return boost::json::serialize(d.toJson()); }

// Two devices of the same name stand on different links, and one responder announces that name on
// both. Which link resolves first is open, so the test accepts either address and derives the rest
// of its expectations from the one that won.
TEST_F(MdnsDiscoveryTest, OneControllerOnTwoInterfacesIsListedOnce) {
    MdnsTestBench bench;
    auto& onFirst = bench.controller("ctrl-a", "192.168.77.2");
    auto& onSecond = bench.controller("ctrl-a", "192.168.78.2");
    auto& responder = bench.responder({"192.168.77.2", "192.168.78.2"}, announcing({instance("ctrl-a", "ctrl-a")}));

    const auto found = bench.discover(kLimitMs);

    ASSERT_EQ(found.size(), 1u);
    const auto& c = found[0];
    ASSERT_TRUE(c.ip == "192.168.77.2" || c.ip == "192.168.78.2") << json(c);
    EXPECT_EQ(json(c), R"({"ip":")" + *c.ip +
                           R"(","hostname":"ctrl-a","port":80,"alreadyConfigured":false,)"
                           R"("fwVersion":"2.1.0","hwVersion":"HW-1","ethConnected":true,"wifiConnected":false,)"
                           R"("ethIp":")" +
                           *c.ip + R"(","wifiIp":""})");
    bench.finish();
    EXPECT_EQ(MdnsTestBench::healthRequests(onFirst) + MdnsTestBench::healthRequests(onSecond), 1u)
        << "the second resolution finds the name claimed and probes nothing";

    // Both links were asked, each at the start and about a second later.
    for (const std::string link : {"192.168.77.2", "192.168.78.2"}) {
        // Collects the times of the browse questions only. Follow-up questions have another type,
        // and the source port has to be 5353, the mDNS port.
        std::vector<Clock::time_point> ptr;
        for (const auto& q : responder.queries())
            if (q.link == link && q.fromPort == 5353 && !q.message.questions.empty() &&
                q.message.questions[0].type == DnsMessage::kTypePtr)
                ptr.push_back(q.at);
        ASSERT_EQ(ptr.size(), 2u) << link;
        // The repeat is due after about 1000 ms; 900 allows for jitter between sending and
        // recording.
        EXPECT_GE(ptr[1] - ptr[0], std::chrono::milliseconds(900)) << link;
    }

    const std::string log = logs.text();
    EXPECT_TRUE(
        logged(0, "INFO", "[mDNS] Starting discovery on 2 interface(s): [192.168.77.1, 192.168.78.1] (timeout 1500ms)"));
    for (const std::string local : {"192.168.77.1", "192.168.78.1"}) {
        EXPECT_NE(log.find("[mDNS] Scanning on interface " + local + "..."), std::string::npos) << local;
        EXPECT_NE(log.find("[mDNS] Interface " + local + ": scan complete ("), std::string::npos) << local;
    }
    // The newline right after wifiIp= proves that the value is empty and not just cut off by the
    // search text.
    EXPECT_NE(log.find("s: hostname=ctrl-a ip=" + *c.ip + " fw=2.1.0 ethIp=" + *c.ip + " wifiIp=\n"), std::string::npos);
    EXPECT_TRUE(logged(0, "INFO", "[mDNS] Discovered after "));
    EXPECT_TRUE(logged(0, "INFO", "[mDNS] Discovery complete: 1 unique controller(s) found"));
}

// Both instances are announced as ctrl but lead to devices with different names and addresses. The
// first one resolved claims the name, so one device is asked and one entry is listed, whether the
// instances share a link or not.
TEST_F(MdnsDiscoveryTest, OfInstancesWithTheSameNameTheFirstResolvedWins) {
    struct Layout {
        const char* what;
        bool twoLinks;
    };
    for (const Layout layout : {Layout{"one on each link", true}, Layout{"both on one link", false}}) {
        SCOPED_TRACE(layout.what);
        MdnsTestBench bench;
        const std::string xAddress = "192.168.77.2";
        // On one link the second device needs another address of the same network; on two links it
        // takes the responder's address on the other link.
        const std::string yAddress = layout.twoLinks ? "192.168.78.2" : "192.168.77.3";
        auto& x = bench.controller("ctrl-x", xAddress);
        auto& y = bench.controller("ctrl-y", yAddress);
        if (layout.twoLinks) {
            bench.responder({xAddress}, announcing({instance("ctrl", "ctrl-x")}));
            bench.responder({yAddress}, announcing({instance("ctrl", "ctrl-y")}));
        } else {
            // With a shared link a single responder announces both, so each instance must state
            // its address to lead to its own device.
            bench.responder({xAddress},
                            announcing({instance("ctrl", "ctrl-x", {xAddress}), instance("ctrl", "ctrl-y", {yAddress})}));
        }

        const auto found = bench.discover(kLimitMs);

        ASSERT_EQ(found.size(), 1u);
        // Any address other than the first device's is treated as the second's, so an unexpected
        // address fails the next comparison instead of passing unnoticed.
        const bool isX = found[0].ip == xAddress;
        EXPECT_EQ(found[0].ip, isX ? xAddress : yAddress);
        EXPECT_EQ(found[0].hostname, isX ? "ctrl-x" : "ctrl-y") << "listed under the document's name";
        bench.finish();
        EXPECT_EQ(MdnsTestBench::healthRequests(x) + MdnsTestBench::healthRequests(y), 1u);
    }
}

TEST_F(MdnsDiscoveryTest, RegisteredControllersAreNeitherProbedNorListed) {
    MdnsTestBench bench({entry("ctrl-a", "192.168.1.50"),  // same name, other address
                         entry("ctrl-b", std::nullopt, "192.168.77.3")});  // same address, other name
    auto& byName = bench.controller("ctrl-a", "192.168.77.2");
    auto& byAddress = bench.controller("ctrl-b", "192.168.77.3");
    auto& fresh = bench.controller("ctrl-c", "192.168.77.4");
    bench.responder({"192.168.77.2"}, announcing({instance("ctrl-a", "ctrl-a", {"192.168.77.2"}),
                                                  instance("announced-b", "ctrl-b", {"192.168.77.3"}),
                                                  instance("ctrl-c", "ctrl-c", {"192.168.77.4"})}));

    const auto found = bench.discover(kLimitMs);

    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hostname, "ctrl-c");
    EXPECT_EQ(found[0].ip, "192.168.77.4");
    bench.finish();
    EXPECT_EQ(MdnsTestBench::healthRequests(byName), 0u);
    EXPECT_EQ(MdnsTestBench::healthRequests(byAddress), 0u);
    EXPECT_EQ(MdnsTestBench::healthRequests(fresh), 1u);
    ASSERT_EQ(bench.config().getControllers().size(), 2u) << "the registry is left alone";
}

// With a limit of 1000 ms and half a second on top, discover() should return after about 1500 ms.
// The lower bound of 1480 ms tolerates slightly early timers, while the upper bound is wide so
// that a loaded machine does not fail the test.
TEST_F(MdnsDiscoveryTest, NothingAnnouncedGivesAnEmptyListAtTheLimitPlusHalfASecond) {
    MdnsTestBench bench;
    const auto mark = logs.mark();
    const auto start = Clock::now();
    const auto found = bench.discover(1000);
    const auto elapsed = Clock::now() - start;

    EXPECT_TRUE(found.empty());
    EXPECT_GE(elapsed, std::chrono::milliseconds(1480));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500 + 10000));
    const std::string log = logSince(mark);
    EXPECT_TRUE(logged(mark, "INFO", "[mDNS] Discovery complete: 0 unique controller(s) found"));
    // Only the leading 1 of the seconds is checked, so any duration from 1.0 up to just under 2
    // seconds passes.
    EXPECT_NE(log.find("[mDNS] Interface 192.168.77.1: scan complete (1."), std::string::npos) << log;
}

TEST_F(MdnsDiscoveryTest, WithoutAnAdmittedAddressNothingIsScanned) {
    MdnsTestBench bench;
    const auto mark = logs.mark();
    // Starts with one element so that an empty list afterwards can only come from the assignment
    // inside the lambda.
    std::vector<DiscoveredControllerDTO> found{DiscoveredControllerDTO()};
    Clock::duration elapsed{};
    // The call has to be made inside this namespace, because the local addresses are looked up
    // during discover() and not when the bench is built.
    inNetns(noInterfaceNetns(), [&] {
        EXPECT_TRUE(MdnsDiscoveryService::getLocalIpv4Addresses().empty());
        const auto start = Clock::now();
        found = bench.discover(kLimitMs);
        elapsed = Clock::now() - start;
    });
    EXPECT_TRUE(found.empty());
    EXPECT_LT(elapsed, std::chrono::milliseconds(kLimitMs)) << "no scan is started";
    const std::string log = logSince(mark);
    EXPECT_TRUE(logged(mark, "WARN", "[mDNS] No local IPv4 interface found"));
    EXPECT_EQ(log.find("[mDNS] Starting discovery"), std::string::npos);
}

TEST(MdnsAddressRuleTest, AdmitsOnlyUpNonLoopback192168) {
    struct Case {
        const char* address;
        bool loopback;
        bool up;
        bool admitted;
    };
    const Case cases[] = {
        {"192.168.1.17", false, true, true}, {"192.168.1.17", false, false, false}, {"192.168.1.17", true, true, false},
        {"10.77.0.1", false, true, false},   {"172.16.0.1", false, true, false},    {"169.254.3.4", false, true, false},
        {"127.0.0.1", false, true, false},   {"192.169.0.1", false, true, false},
    };
    for (const auto& c : cases) {
        platform::NetworkInterfaces::Ipv4Address a;
        a.address = boost::asio::ip::make_address_v4(c.address);
        a.loopback = c.loopback;
        a.up = c.up;
        EXPECT_EQ(MdnsDiscoveryService::isAdmitted(a), c.admitted) << c.address << " " << c.loopback << c.up;
    }
}

TEST(MdnsAddressRuleTest, TakesAnnouncedAddressesOnlyFromTheLinksNetwork) {
    platform::NetworkInterfaces::Ipv4Address link;
    link.address = boost::asio::ip::make_address_v4("192.168.77.1");
    link.prefixLength = 24;
    const std::pair<const char*, bool> cases[] = {
        {"192.168.77.2", true}, {"192.168.77.254", true}, {"192.168.78.2", false}, {"10.0.0.7", false},
        {"127.0.0.1", false},   {"127.1.2.3", false},     {"169.254.77.2", false}, {"0.0.0.0", false},
    };
    for (const auto& [address, taken] : cases)
        EXPECT_EQ(MdnsDiscoveryService::isControllerAddress(boost::asio::ip::make_address_v4(address), link), taken)
            << address;
    // With 16 bits only 192.168 has to match, so the neighbouring network now belongs to the link,
    // while a link-local address still does not.
    link.prefixLength = 16;
    EXPECT_TRUE(MdnsDiscoveryService::isControllerAddress(boost::asio::ip::make_address_v4("192.168.78.2"), link));
    EXPECT_FALSE(MdnsDiscoveryService::isControllerAddress(boost::asio::ip::make_address_v4("169.254.1.1"), link));
}

// Addresses that point to the bridge's own host or off the link are never probed nor listed,
// though a device answers at each of them.
TEST_F(MdnsDiscoveryTest, AnnouncedAddressesOffTheLinkAreDropped) {
    MdnsTestBench bench;
    auto& real = bench.controller("ctrl-a", "192.168.77.2");
    // Devices really answer at the other link's address and on this host's loopback, so a count of
    // zero below means they were not asked, not that they could not be reached.
    auto& elsewhere = bench.controller("dev-78", "192.168.78.2");
    auto& local = bench.controllerOnThisHost("dev-local", "127.0.0.1");
    // The instance called mixed also carries the real device's address, yet that device must be
    // asked once and listed once, under ctrl-a.
    bench.responder({"192.168.77.2"}, announcing({instance("ctrl-a", "ctrl-a"), instance("loop", "loop", {"127.0.0.1"}),
                                                  instance("other-net", "other-net", {"192.168.78.2"}),
                                                  instance("link-local", "link-local", {"169.254.9.9"}),
                                                  instance("mixed", "mixed", {"127.0.0.1", "192.168.77.2"})}));

    // An absent name or address becomes an empty string, so a wrong entry shows up in the
    // comparison as a mismatch instead of throwing.
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& d : bench.discover(kLimitMs)) listed.emplace_back(d.hostname.value_or(""), d.ip.value_or(""));

    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"ctrl-a", "192.168.77.2"}}));
    bench.finish();
    for (const auto* unasked : {&local, &elsewhere}) EXPECT_EQ(MdnsTestBench::healthRequests(*unasked), 0u);
    EXPECT_EQ(MdnsTestBench::healthRequests(real), 1u);
}

// Responders name 300 services at addresses of the link where nothing answers, so each probe
// waits out its connect time; each answer carries everything, so all resolve at once. At most
// 64 are taken, with one WARN naming the rest; what the discovery left queued is dropped; the
// next discovery finds the real controller.
TEST_F(MdnsDiscoveryTest, AFloodIsBoundedAndHoldsUpNoLaterDiscovery) {
    MdnsTestBench bench;
    bench.controller("ctrl-a", "192.168.77.2");
    std::vector<tools::FakeMdnsResponder*> flooders;
    for (int r = 0; r < 4; ++r) {
        std::vector<tools::FakeMdnsResponder::Instance> flood;  // 75 fit one answer datagram
        // The last octet runs from 7 to 254: number 0 gives 7, 247 gives 254, and 248 starts again
        // at 7. The flood thus never names the real controller at 2, a responder at 3 to 6, or the
        // broadcast address 255.
        for (int i = r * 75; i < (r + 1) * 75; ++i)
            flood.push_back(instance("flood-" + std::to_string(i), "flood-" + std::to_string(i),
                                     {"192.168.77." + std::to_string(7 + i % 248)}));
        flooders.push_back(&bench.responder({"192.168.77." + std::to_string(3 + r)}, announcing(flood)));
    }
    const auto mark = logs.mark();

    // Listed: the flood's services whose probe failed in time, as any unanswered controller.
    EXPECT_LE(bench.discover(kLimitMs).size(), 64u);
    // Exactly one warning may appear however many services are dropped. The pattern asks for a
    // count of at least 1 but leaves the number open.
    const auto dropped = logs.find(mark, "WARN", "[mDNS] ");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        dropped[0], std::regex(R"(\[mDNS\] [1-9]\d* announced service\(s\) dropped: more than 64 in one discovery)")))
        << dropped[0];

    // The flooders fall silent first, so the second discovery hears just the real controller;
    // anything else listed would be left over from the first.
    for (auto* f : flooders) f->stop();
    bench.responder({"192.168.77.2"}, announcing({instance("ctrl-a", "ctrl-a")}));
    const auto found = bench.discover(kLimitMs);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hostname, "ctrl-a");
    bench.finish();
    // Counts failed probes over both discoveries. More than 64 would mean that probes had been
    // started beyond the bound, or that queued ones had survived the end of the first discovery.
    EXPECT_LE(logs.count("WARN", "[health] Call failed for 192.168.77."), 64);
}

// Shows what is listed for each outcome of the health probe. A usable document adds its members
// and its hostname wins over the announced name; a failed probe still lists the controller from
// the announcement alone; a probe that has not finished in time leaves it out.
TEST_F(MdnsDiscoveryTest, ListingTable) {
    enum class Health { Named, NotFound, Refused, EmptyBody, TooLate };
    struct Row {
        const char* what;
        Health health;
        std::int64_t limitMs;
        std::optional<std::string> json;  // none: not listed
    };
    // The four members known without a health document. The name and the port come from the
    // announcement, and the document's members are absent rather than null.
    const std::string four = R"({"ip":"192.168.77.2","hostname":"ann-name","port":8080,"alreadyConfigured":false})";
    const std::vector<Row> rows = {
        {"document names it otherwise", Health::Named, kLimitMs,
         R"({"ip":"192.168.77.2","hostname":"dev-name","port":8080,"alreadyConfigured":false,"fwVersion":"2.1.0",)"
         R"("hwVersion":"HW-1","ethConnected":true,"wifiConnected":false,"ethIp":"192.168.77.2","wifiIp":""})"},
        {"health 404", Health::NotFound, kLimitMs, four},
        {"health refused", Health::Refused, kLimitMs, four},
        {"health 200 without a body", Health::EmptyBody, kLimitMs, four},
        {"probe still running at the deadline", Health::TooLate, 800, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MdnsTestBench bench;
        auto& device = bench.controller("dev-name", "192.168.77.2");
        tools::FakeController::Behaviour b;
        switch (row.health) {
            case Health::Named:
                break;
            case Health::NotFound:
                b.status = 404, b.body = "nope";
                break;
            case Health::Refused:
                device.setListening(false);
                break;
            case Health::EmptyBody:
                b.status = 200, b.body = "";
                break;
            case Health::TooLate:
                // A limit of 800 ms plus the half second on top ends the discovery at about 1300
                // ms, while the device answers only after 1800 ms.
                b.delay = std::chrono::milliseconds(1800);
                break;
        }
        // The named case keeps the device's default document, and a device that refuses
        // connections never gets as far as a reply.
        if (row.health != Health::Named && row.health != Health::Refused) device.setBehaviour("/health", b);
        // The announced name, the host name and the device's own name all differ, so the listed
        // name tells which source it came from.
        auto announced = instance("ann-name", "ann-host");
        announced.port = 8080;
        bench.responder({"192.168.77.2"}, announcing({announced}));

        const auto found = bench.discover(row.limitMs);
        if (!row.json) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(json(found[0]), *row.json);
    }
}

// With split answers the reply to the first question does not carry everything, so the host and
// the address have to be asked for separately; the counts of SRV and A questions prove that this
// happened. The second instance has a name of two spaces, and its device must not be asked
// although it would answer.
TEST_F(MdnsDiscoveryTest, SplitAnswersAreFollowedUpAndBlankNamesIgnored) {
    MdnsTestBench bench;
    auto& split = bench.controller("ctrl-s", "192.168.77.2");
    auto& blank = bench.controller("blank", "192.168.77.3");
    auto options = announcing({instance("ctrl-s", "ctrl-s", {"192.168.77.2"}), instance("  ", "blank", {"192.168.77.3"})});
    options.splitAnswers = true;
    auto& responder = bench.responder({"192.168.77.2"}, options);

    const auto found = bench.discover(kLimitMs);

    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hostname, "ctrl-s");
    EXPECT_GE(responder.questionsOfType(DnsMessage::kTypeSrv), 1u);
    EXPECT_GE(responder.questionsOfType(DnsMessage::kTypeA), 1u);
    bench.finish();
    EXPECT_EQ(MdnsTestBench::healthRequests(split), 1u);
    EXPECT_EQ(MdnsTestBench::healthRequests(blank), 0u);
}

// An entry named like LEGACY-2 is provisional: when discovery meets its address, the device is
// asked for its health and the entry takes the hostname found there. The announced name alone
// never renames it, and neither does a reported name that is blank or itself provisional. A
// provisional entry is therefore probed although its address is registered, unlike other
// registered controllers, but it is not listed either.
TEST_F(MdnsDiscoveryTest, ProvisionalEntriesTakeOnlyTheNameTheDeviceReports) {
    enum class Device { Says, NotFound, Refused };
    struct Row {
        const char* what;
        std::vector<ControllerEntry> registry;
        std::string announced;
        Device device;
        std::string reported;  // the device's own hostname
        std::vector<ControllerEntry> expected;
        bool migrated;
    };
    const auto legacy = entry("LEGACY-2", "192.168.77.2");
    const std::vector<Row> rows = {
        {"renamed as the device says", {legacy}, "ctrl-a", Device::Says, "ctrl-a", {entry("ctrl-a", "192.168.77.2")}, true},
        {"the device's name beats the announced one",
         {legacy},
         "ctrl-a",
         Device::Says,
         "ctrl-real",
         {entry("ctrl-real", "192.168.77.2")},
         true},
        {"an announced provisional name, a proper device name",
         {legacy},
         "LEGACY-2",
         Device::Says,
         "ctrl-a",
         {entry("ctrl-a", "192.168.77.2")},
         true},
        {"health 404: the announcement alone changes nothing",
         {legacy},
         "ctrl-a",
         Device::NotFound,
         "ctrl-a",
         {legacy},
         false},
        {"health refused: nothing changes", {legacy}, "ctrl-a", Device::Refused, "ctrl-a", {legacy}, false},
        {"the device reports a provisional name", {legacy}, "ctrl-a", Device::Says, "LEGACY-9", {legacy}, false},
        {"the device reports a blank name", {legacy}, "ctrl-a", Device::Says, "   ", {legacy}, false},
        {"merged into the entry of the reported name",
         {entry("ctrl-a", std::nullopt, "192.168.1.77"), entry("LEGACY-2", "192.168.77.2", std::nullopt, "1.2.0")},
         "other",
         Device::Says,
         "ctrl-a",
         {entry("ctrl-a", "192.168.77.2", "192.168.1.77", "1.2.0")},
         true},
        {"registered by the announced name, provisional at the address",
         {entry("ctrl-a", "192.168.1.50"), entry("LEGACY-2", std::nullopt, "192.168.77.2")},
         "ctrl-a",
         Device::Says,
         "ctrl-a",
         {entry("ctrl-a", "192.168.1.50", "192.168.77.2")},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The capture is shared by all rows, so without a fresh mark the migration line of an
        // earlier row could satisfy a later one.
        const auto mark = logs.mark();
        MdnsTestBench bench(row.registry);
        auto& device = bench.controller(row.reported, "192.168.77.2");
        if (row.device == Device::NotFound) {
            tools::FakeController::Behaviour b;
            b.status = 404;
            b.body = "{}";
            device.setBehaviour("/health", b);
        }
        if (row.device == Device::Refused) device.setListening(false);
        bench.responder({"192.168.77.2"}, announcing({instance(row.announced, "dev", {"192.168.77.2"})}));

        const auto found = bench.discover(kLimitMs);
        bench.finish();

        EXPECT_TRUE(found.empty()) << "a registered controller is not listed";
        // A refused connection never reaches the device, so there is no request to count in that
        // case.
        if (row.device != Device::Refused) {
            EXPECT_EQ(MdnsTestBench::healthRequests(device), 1u) << "asked for its name";
        }
        std::vector<ControllerEntry> now;
        for (const auto& c : bench.config().getControllers())
            now.push_back({c.hostname, c.ethIp, c.wifiIp, c.connectivity, c.lastFirmwareVersion});
        // A different size ends the test here, before the loop could index past the expected
        // entries. The order of the entries matters too, as they are compared by position.
        ASSERT_EQ(now.size(), row.expected.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].hostname, row.expected[i].hostname);
            EXPECT_EQ(now[i].ethIp, row.expected[i].ethIp);
            EXPECT_EQ(now[i].wifiIp, row.expected[i].wifiIp);
            EXPECT_EQ(now[i].lastFirmwareVersion, row.expected[i].lastFirmwareVersion);
        }
        // What the store holds is what the file holds, and the file still loads.
        const auto file = core::ConfigDTO::fromJson(
            core::ConfigFileUtil::parseJson(core::ConfigFileUtil::readFile(bench.config().configFilePath())));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->controllerList(), bench.config().getControllers());
        EXPECT_EQ(core::AppConfig::validateConfig(*file), std::nullopt);
        const std::string log = logSince(mark);
        // LEGACY-2 can be fixed in the text because each row has it at 192.168.77.2. Where nothing
        // migrates, the same line must be absent.
        const std::string line = "[mDNS] Auto-migrated 'LEGACY-2' \u2192 '" + row.reported + "' for IP 192.168.77.2";
        EXPECT_EQ(log.find(line) != std::string::npos, row.migrated) << log;
        if (row.migrated) {
            EXPECT_TRUE(logged(mark, "INFO", line));
        }
    }
}

// Stopping is final: the running discovery returns early with what it has, and a later call throws
// instead of scanning again.
TEST_F(MdnsDiscoveryTest, StopEndsARunningDiscoveryAndRefusesTheNext) {
    MdnsTestBench bench;
    bench.controller("ctrl-a", "192.168.77.2");
    bench.responder({"192.168.77.2"}, announcing({instance("ctrl-a", "ctrl-a")}));
    const auto start = Clock::now();
    // The limit of 60 seconds is far beyond the 50 allowed below, so an early return can only come
    // from the stop. Should an assertion fail meanwhile, the future's destructor waits for the
    // thread, and it runs before the bench is destroyed.
    auto running = std::async(std::launch::async, [&] { return bench.discover(60000); });
    // The stop must not come before the controller has been found, or the list would not hold the
    // one entry expected below.
    ASSERT_TRUE(eventually([&] { return logs.contains("[mDNS] Discovered after"); }, std::chrono::seconds(20)));
    bench.service().stop();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto found = running.get();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(50));
    ASSERT_EQ(found.size(), 1u) << "what was listed so far";
    EXPECT_FALSE(logs.contains(": scan complete (")) << "a stopped scan ends without its line";
    EXPECT_TRUE(logs.contains("[mDNS] Discovery complete: 1 unique controller(s) found"));
    try {
        bench.discover(kLimitMs);
        ADD_FAILURE() << "a discovery after the stop must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stopped");
    }
}

// A querier that sends from a port other than 5353 gets its answer there, not on the group.
TEST_F(MdnsDiscoveryTest, LegacyUnicastQueryIsAnsweredToItsPort) {
    MdnsTestBench bench;
    auto announced = instance("ctrl-u", "ctrl-u", {"192.168.77.2"});
    announced.port = 8080;
    announced.txt = {"fw=2.1"};
    bench.responder({"192.168.77.2"}, announcing({announced}));

    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, which makes this an ordinary one-shot querier and
    // not a member of the mDNS group.
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("192.168.77.1"), 0));
    timeval tv{10, 0};
    ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    DnsMessage q;
    // The reply has to repeat this id and the question, as a plain DNS client matches answers by
    // them.
    q.id = 0x1234;
    q.questions.push_back({DnsMessage::parseName("_orventis._tcp.local."), DnsMessage::kTypePtr, DnsMessage::kClassIn});
    s.send_to(boost::asio::buffer(q.encode()),
              boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("192.168.77.2"), 5353));
    std::array<std::uint8_t, 9000> buf{};
    boost::asio::ip::udp::endpoint from;
    const std::size_t n = s.receive_from(boost::asio::buffer(buf), from);

    EXPECT_EQ(from.port(), 5353);
    // Only the bytes received are decoded; the rest of the buffer is zero filling.
    const auto m = DnsMessage::decode(std::span<const std::uint8_t>(buf.data(), n));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isResponse());
    EXPECT_EQ(m->id, 0x1234);
    EXPECT_EQ(m->questions, q.questions);
    const auto instanceName = DnsMessage::parseName("ctrl-u._orventis._tcp.local.");
    // The one answer points to the instance, and all that is needed to reach it comes along as
    // additional records in a fixed order: SRV, TXT, then the address. If a record had another
    // type, std::get would throw and fail the test.
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(std::get<DnsMessage::Ptr>(m->answers[0].data).target, instanceName);
    ASSERT_EQ(m->additionals.size(), 3u);
    EXPECT_EQ(std::get<DnsMessage::Srv>(m->additionals[0].data),
              (DnsMessage::Srv{0, 0, 8080, DnsMessage::parseName("ctrl-u.local.")}));
    EXPECT_EQ(std::get<DnsMessage::Txt>(m->additionals[1].data).strings, (std::vector<std::string>{"fw=2.1"}));
    EXPECT_EQ(std::get<DnsMessage::Address>(m->additionals[2].data).octets, (std::array<std::uint8_t, 4>{192, 168, 77, 2}));
}

// The health service's own record, as the registry's probe gives it.
TEST(DiscoveryHealthProbeTest, TakesTheDocumentMembersDiscoveryLists) {
    // Carries more members than discovery takes over, such as the MAC addresses and the alias. The
    // document below is filled by position, so the order of these members must not change.
    struct Document {
        std::optional<std::string> status, hwVersion, fwVersion, ttd;
        std::optional<bool> ethConnected;
        std::optional<std::string> ethIp, ethMac;
        std::optional<bool> wifiConnected;
        std::optional<std::string> wifiIp, wifiMac, hostname, alias;
    };
    // Any object with a fitting getHealth() can serve as the source; this one returns a preset
    // answer and records each address it was asked for.
    struct Health {
        std::optional<Document> answer;
        std::vector<std::string> asked;
        std::optional<Document> getHealth(const std::string& ip) {
            asked.push_back(ip);
            return answer;
        }
    } health;
    health.answer =
        Document{"UP", "HW-2", "2.1.0", "7", true, "192.168.77.2", "AA", false, "192.168.78.2", "BB", "ctrl-a", "al"};
    // The probe works on this very object and not on a copy: the reset further down changes its
    // next result, and both calls appear in the recorded addresses.
    const auto probe = inventory::discoveryProbeOf(health);
    const auto h = probe("192.168.77.2");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->hostname, "ctrl-a");
    EXPECT_EQ(h->fwVersion, "2.1.0");
    EXPECT_EQ(h->hwVersion, "HW-2");
    EXPECT_EQ(h->ethConnected, true);
    EXPECT_EQ(h->wifiConnected, false);
    EXPECT_EQ(h->ethIp, "192.168.77.2");
    EXPECT_EQ(h->wifiIp, "192.168.78.2");
    // Without a document the probe gives an empty result, not a record with empty members.
    health.answer.reset();
    EXPECT_FALSE(probe("192.168.77.3"));
    EXPECT_EQ(health.asked, (std::vector<std::string>{"192.168.77.2", "192.168.77.3"}));
}

}  // namespace
}  // namespace orv::test::mdns
