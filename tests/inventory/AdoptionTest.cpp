/*
 * Posts to the addcontroller endpoint and checks how a controller at one fixed address enters the
 * registry: as a new entry, as the new name of a provisional one, as a further address of a known
 * one, or not at all. Most scenarios are rows of a table that run() plays through: it sets up a
 * fake controller and a registry file, sends one request, then compares the answer, the registry,
 * the file and the log. The test that needs two requests in a row is written out by hand. Strings
 * in the rows use a placeholder for the address, which withA() fills in before use.
 */
#include <gtest/gtest.h>

#include "InventoryTestSupport.hpp"

namespace orv::inventory_test {
namespace {

using Spec = core::ConfigDTO::ControllerSpec;
using http::verb;

// The controller being adopted listens here; the provisional name of this address is LEGACY-17.
const std::string kA = "127.0.91.17";

// What the probe of /health meets at the address. With Refused nothing listens there; with
// NotFound and Silent a device is present but gives no usable answer, the first with a 404 and the
// second by not replying.
enum class Probe { CtrlA, Version21, VersionAbc, NotFound, Refused, Silent };

// One request and everything it may change. A refused request is described just like a successful
// one, with `after` then equal to the starting registry.
struct Case {
    const char* name;
    std::string registry;  // "%A" stands for the address
    Probe probe;
    std::string query;  // after "?"
    unsigned status;
    std::string answer;  // the exact body
    std::vector<Spec> after;  // the whole registry afterwards, in order
    // Each line has to occur somewhere in the log; their order is not checked, and an empty list
    // checks nothing.
    std::vector<std::string> lines;
};

std::string withA(std::string s) {
    for (auto p = s.find("%A"); p != std::string::npos; p = s.find("%A")) s.replace(p, 2, kA);
    return s;
}

// Fields that are not passed stay unset, and because whole entries are compared, a value that
// turns up there unexpectedly fails the case.
Spec spec(std::string hostname, std::optional<std::string> eth, std::optional<std::string> wifi = std::nullopt,
          std::optional<std::string> connectivity = std::nullopt, std::optional<std::string> firmware = std::nullopt) {
    Spec s;
    s.hostname = std::move(hostname);
    s.ethIp = std::move(eth);
    s.wifiIp = std::move(wifi);
    s.connectivity = std::move(connectivity);
    s.lastFirmwareVersion = std::move(firmware);
    return s;
}

// The body is compared as text, so the order of the keys counts: status, hostname, ip.
std::string ack(const std::string& status, const std::string& hostname) {
    return R"({"status":")" + status + R"(","hostname":")" + hostname + R"(","ip":")" + kA + "\"}";
}

// Plays one case from start to end. The fake controller and the configuration are local, so the
// address is free again when the next case binds it.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeController fakes;
    FakeController::Options o;
    o.hostname = "ctrl-a";
    if (c.probe == Probe::Version21) o.healthFirmware = "2.1";
    if (c.probe == Probe::VersionAbc) o.healthFirmware = "abc";
    FakeController::Device* dev = nullptr;
    // Leaving the device out altogether is what makes the connection fail for Refused.
    if (c.probe != Probe::Refused) {
        dev = &fakes.add(o, kA);
        FakeController::Behaviour b;
        if (c.probe == Probe::NotFound) {
            b.status = 404;
            // The 404 carries a hostname on purpose: the case expects "given" from the query, so a
            // name taken from a failed answer would show.
            b.body = R"({"hostname":"not-me"})";
        }
        if (c.probe == Probe::Silent) b.action = FakeController::Action::Silent;
        dev->setBehaviour("/health", b);
    }
    RawConfig cfg(withA(c.registry));
    Inventory inv(cfg.config());
    // Read before the request, because a refused one must leave the file byte for byte as it was.
    const auto before = readText(cfg.file());
    const auto r = inv(verb::post, "api/v2/management/mdns/addcontroller?" + withA(c.query));
    EXPECT_EQ(r.status, c.status);
    // A success is compared by its full body, anything else by its error text alone.
    EXPECT_EQ(r.status == 200 ? r.body : errorOf(r), withA(c.answer));
    EXPECT_EQ(cfg.config().getControllers(), c.after);
    if (r.status == 200) {
        EXPECT_EQ(cfg.fileRefusal(), std::nullopt);
    } else {
        EXPECT_EQ(readText(cfg.file()), before);
    }
    for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(withA(line))) << withA(line);
    // A 404 is still an answer from the address, so it must not be logged as a failed call, unlike
    // Refused and Silent.
    if (c.probe == Probe::NotFound) {
        EXPECT_FALSE(logs.contains("/health call failed"));
    }
}

TEST(Adoption, NewControllers) {
    const std::vector<Case> cases = {
        {"the controller's own name wins",
         "[]",
         Probe::CtrlA,
         "ip=%A&hostname=other",
         200,
         ack("added", "ctrl-a"),
         {spec("ctrl-a", kA, std::nullopt, std::nullopt, "2.1.0")},
         {"[addcontroller] Added controller 'ctrl-a' with IP %A (ETH)"}},
        {"port dropped",
         "[]",
         Probe::CtrlA,
         "ip=%A:80",
         200,
         ack("added", "ctrl-a"),
         {spec("ctrl-a", kA, std::nullopt, std::nullopt, "2.1.0")},
         {}},
        {"unreachable: provisional name",
         "[]",
         Probe::Refused,
         "ip=%A",
         200,
         ack("added", "LEGACY-17"),
         {spec("LEGACY-17", kA)},
         {"[addcontroller] /health call failed for %A: "}},
        {"404: the parameter names it",
         "[]",
         Probe::NotFound,
         "ip=%A&hostname=%20given%20",
         200,
         ack("added", "given"),
         {spec("given", kA)},
         {}},
        {"two-part version",
         "[]",
         Probe::Version21,
         "ip=%A",
         200,
         ack("added", "ctrl-a"),
         {spec("ctrl-a", kA, std::nullopt, std::nullopt, "2.1.0")},
         {"[addcontroller] Normalized firmware version from %A: 2.1 -> 2.1.0"}},
        {"invalid version",
         "[]",
         Probe::VersionAbc,
         "ip=%A",
         200,
         ack("added", "ctrl-a"),
         {spec("ctrl-a", kA)},
         {"[addcontroller] Ignoring invalid SemVer firmware version from %A: abc"}},
        {"wifi in small letters",
         "[]",
         Probe::CtrlA,
         "ip=%A&connectivity=wifi",
         200,
         ack("added", "ctrl-a"),
         {spec("ctrl-a", std::nullopt, kA, "WIFI", "2.1.0")},
         {"[addcontroller] Added controller 'ctrl-a' with IP %A (WIFI)"}},
        {"other connectivity means ETH",
         "[]",
         Probe::CtrlA,
         "ip=%A&connectivity=lte",
         200,
         ack("added", "ctrl-a"),
         {spec("ctrl-a", kA, std::nullopt, std::nullopt, "2.1.0")},
         {}},
        {"no ip", "[]", Probe::CtrlA, "ip=%20", 400, "ip parameter is required", {}, {}},
        {"ip that does not normalise", "[]", Probe::CtrlA, "ip=10.0.0.300", 400, "Invalid IP address: 10.0.0.300", {}, {}},
    };
    for (const auto& c : cases) run(c);
}

TEST(Adoption, ProvisionalAndKnownEntries) {
    // Stores 1.0.0 while the fake controller reports 2.1.0, so the rows show which of the two
    // survives.
    const std::string legacy17 = R"([{"hostname":"LEGACY-17","ethIp":"%A","lastFirmwareVersion":"1.0.0"}])";
    // A version already stored is kept, so renaming and merging leave 1.0.0; the reported 2.1.0 is
    // filled in only where there was none. A merge joins the addresses of both entries under the
    // real name and drops the provisional one. Connectivity is set to WIFI only when the entry has
    // no Ethernet address. Without an answer from the controller there is no real name to migrate
    // to, so a provisional entry holding the address leads to 409.
    const std::vector<Case> cases = {
        {"provisional entry renamed",
         legacy17,
         Probe::CtrlA,
         "ip=%A",
         200,
         ack("migrated", "ctrl-a"),
         {spec("ctrl-a", kA, std::nullopt, std::nullopt, "1.0.0")},
         {"[Config] Migrated LEGACY hostname 'LEGACY-17' \u2192 'ctrl-a'",
          "[addcontroller] Migrated LEGACY-17 from LEGACY to 'ctrl-a' for IP %A"}},
        {"provisional entry merged",
         R"([{"hostname":"ctrl-a","wifiIp":"10.0.1.1"},)"
         R"({"hostname":"LEGACY-17","ethIp":"%A","lastFirmwareVersion":"1.0.0"}])",
         Probe::CtrlA,
         "ip=%A",
         200,
         ack("migrated", "ctrl-a"),
         {spec("ctrl-a", kA, "10.0.1.1", std::nullopt, "1.0.0")},
         {}},
        {"already configured",
         R"([{"hostname":"ctrl-b","ethIp":"%A"}])",
         Probe::CtrlA,
         "ip=%A",
         409,
         "Controller already configured: %A (hostname: ctrl-b)",
         {spec("ctrl-b", kA)},
         {}},
        {"provisional and unreachable",
         legacy17,
         Probe::Refused,
         "ip=%A",
         409,
         "IP %A already registered for hostname LEGACY-17",
         {spec("LEGACY-17", kA, std::nullopt, std::nullopt, "1.0.0")},
         {}},
        {"held by another provisional entry",
         R"([{"hostname":"LEGACY-5","ethIp":"%A"}])",
         Probe::Refused,
         "ip=%A",
         409,
         "IP %A already registered for hostname LEGACY-5",
         {spec("LEGACY-5", kA)},
         {}},
        {"Wi-Fi address added",
         R"([{"hostname":"ctrl-a","ethIp":"10.0.0.1","lastFirmwareVersion":"1.0.0"}])",
         Probe::CtrlA,
         "ip=%A&connectivity=WIFI",
         200,
         ack("ip_added", "ctrl-a"),
         {spec("ctrl-a", "10.0.0.1", kA, std::nullopt, "1.0.0")},
         {"[addcontroller] Added IP %A (WIFI) to existing controller 'ctrl-a'"}},
        {"Wi-Fi only: connectivity set",
         R"([{"hostname":"ctrl-a","wifiIp":"10.0.1.1"}])",
         Probe::CtrlA,
         "ip=%A&connectivity=WIFI",
         200,
         ack("ip_added", "ctrl-a"),
         {spec("ctrl-a", std::nullopt, kA, "WIFI", "2.1.0")},
         {"[addcontroller] Auto-set connectivity=WIFI for 'ctrl-a' (no ETH IP)"}},
        {"Ethernet address replaced",
         R"([{"hostname":"ctrl-a","ethIp":"10.0.0.1"}])",
         Probe::CtrlA,
         "ip=%A",
         200,
         ack("ip_added", "ctrl-a"),
         {spec("ctrl-a", kA, std::nullopt, std::nullopt, "2.1.0")},
         {}},
    };
    for (const auto& c : cases) run(c);
}

TEST(Adoption, AConfiguredAddressIsNotProbedAndASecondAdoptionIsRefused) {
    LogCapture logs;
    FakeController fakes;
    FakeController::Options o;
    o.hostname = "ctrl-a";
    auto& dev = fakes.add(o, kA);
    // The entry starts out provisional, so the first request has to probe to learn the real name.
    // By the second request the address belongs to "ctrl-a", and the refusal can be decided from
    // the registry alone.
    RawConfig cfg(withA(R"([{"hostname":"LEGACY-17","ethIp":"%A"}])"));
    Inventory inv(cfg.config());
    EXPECT_EQ(inv(verb::post, "api/v2/management/mdns/addcontroller?ip=" + kA).body, ack("migrated", "ctrl-a"));
    // Taken after the first adoption, so that its own probe is not counted against the second.
    const auto seen = dev.requestCount();
    const auto again = inv(verb::post, "api/v2/management/mdns/addcontroller?ip=" + kA);
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(errorOf(again), "Controller already configured: " + kA + " (hostname: ctrl-a)");
    EXPECT_EQ(dev.requestCount(), seen);
}

TEST(Adoption, AControllerThatNeverAnswersIsAddedAfterTwoSeconds) {
    // A silent controller ends like an unreachable one: once the wait is given up, it is added
    // under its provisional name and without a version.
    run({"silent",
         "[]",
         Probe::Silent,
         "ip=%A",
         200,
         ack("added", "LEGACY-17"),
         {spec("LEGACY-17", kA)},
         {"[addcontroller] /health call failed for %A: "}});
}

}  // namespace
}  // namespace orv::inventory_test
