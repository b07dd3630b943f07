/*
 * Sends requests to the health endpoint over loopback HTTP, with fake controllers behind it, and
 * checks how each registered controller is reported. A test writes a registry, builds an Inventory
 * on it and then compares the JSON under "controllers" with what the registry, the devices'
 * recorded requests and the log say. The fixture's log capture and fakes live for the whole test,
 * so log counts add up over several requests and table rows. A fake's address is known only once
 * it has been added, so registries are put together as strings at run time.
 */
#include <gtest/gtest.h>

#include <future>

#include "InventoryTestSupport.hpp"

namespace orv::inventory_test {
namespace {

using http::verb;

// Relative to the "/Orventis-Bridge/" prefix that call() puts in front, so it must not begin with
// a slash.
const std::string kHealth = "api/v2/management/health";

// One registry object as raw JSON. extra is pasted in before the closing brace, so it must be
// empty or begin with a comma, as in ,"alias":"a". Nothing is escaped, so quotes or backslashes in
// the arguments would break the document.
std::string entry(const std::string& hostname, const std::string& eth, const std::string& extra = "") {
    return R"({"hostname":")" + hostname + R"(","ethIp":")" + eth + "\"" + extra + "}";
}

// Returned by value, so callers can keep the result. at() throws when "controllers" is absent,
// which is why tests check the status first.
json::object items(const RawResponse& a) { return a.json().at("controllers").as_object(); }

std::vector<std::string> paths(const FakeController::Device& d) {
    std::vector<std::string> out;
    for (const auto& r : d.requests()) out.push_back(r.path());
    return out;
}

FakeController::Behaviour answer(std::string body, unsigned status = 200, std::string type = "application/json") {
    FakeController::Behaviour b;
    b.status = status;
    b.body = std::move(body);
    b.contentType = std::move(type);
    return b;
}

// Inventory and RawConfig are locals of the test bodies, so the bridge has stopped before the
// fakes it probes are destroyed; the log capture goes last because it is declared first.
struct HealthFixture : ::testing::Test {
    LogCapture logs;
    FakeController fakes;
};

// An empty registry is a success with no entries, whereas a request that resolves to no usable
// address is refused with a fixed text.
TEST_F(HealthFixture, NothingRegisteredOrNothingReachableByAddress) {
    RawConfig none("[]");
    Inventory inv(none.config());
    auto r = inv(verb::get, kHealth, "", "led");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"bridgeVersion":"9.8.7","launchMode":"console","controllers":{}})");
    EXPECT_EQ(inv(verb::get, kHealth, "", "").status, 401u);
    // Without a body POST is GET.
    EXPECT_EQ(inv(verb::post, kHealth, "", "led").body, r.body);

    // With connectivity WIFI the Ethernet address does not count, so this entry has nothing to
    // probe. As it is the only one, the whole request is refused instead of being answered with a
    // DOWN item.
    RawConfig noAddress(R"([{"hostname":"w","ethIp":"10.0.0.1","connectivity":"WIFI"}])");
    Inventory inv2(noAddress.config());
    auto refused = inv2(verb::get, kHealth, "", "led");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"Request rejected"})");
    EXPECT_TRUE(logs.contains("No authorized IP found in the request; no action performed"));

    // Each unknown name gets a log line of its own, hence the count of 2, while the client sees
    // just the general text and no hostname.
    auto unknown = inv2(verb::post, kHealth, R"({"controllers":[{"hostname":"x"},{"hostname":"y"}]})", "led");
    EXPECT_EQ(unknown.status, 400u);
    EXPECT_EQ(unknown.body, R"({"error":"Request rejected"})");
    EXPECT_EQ(logs.count("[resolve] Unauthorized hostname: "), 2u);
    EXPECT_EQ(inv2(verb::post, kHealth, R"({"controllers":[]})", "led").status, 400u);
}

// The stored version 1.9.0 makes the bridge ask for /check and /getmac instead of /health. The
// device itself runs 1.9.2, and that value has to reach the item, the entry in memory and the
// file.
TEST_F(HealthFixture, ALegacyControllerIsAskedCheckAndGetmacAndItsHeaderVersionIsSaved) {
    FakeController::Options o;
    o.firmware = "1.9.2";
    // The blanks check trimming: the item must carry the bare AA:BB:CC:DD:EE:FF.
    o.ethMac = "  AA:BB:CC:DD:EE:FF  ";
    auto& dev = fakes.add(o);
    RawConfig cfg("[" + entry("old", dev.address(), R"(,"lastFirmwareVersion":"1.9.0","alias":"shelf")") + "]");
    Inventory inv(cfg.config());
    auto r = inv(verb::get, kHealth, "", "led");
    ASSERT_EQ(r.status, 200u) << r.body;
    // auto copies the object out of the temporary that items() returns; a reference would dangle
    // after this statement.
    auto item = items(r).at("old").as_object();
    EXPECT_EQ(item.at("status"), "UP");
    EXPECT_EQ(item.at("fwVersion"), "1.9.2");
    EXPECT_EQ(item.at("hwVersion"), "HW-1");
    EXPECT_EQ(item.at("ethConnected"), true);
    EXPECT_EQ(item.at("ethMac"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(item.at("alias"), "shelf");
    EXPECT_EQ(item.at("hostname"), "old");
    EXPECT_EQ(item.at("ethIp"), json::value(dev.address()));
    EXPECT_TRUE(item.at("wifiMac").is_null());
    auto seen = paths(dev);
    // The test leaves the order of the two requests open, so the paths are sorted before the
    // comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/check", "/getmac"}));
    EXPECT_EQ(inv.entry("old")->lastFirmwareVersion, "1.9.2");
    EXPECT_NE(readText(cfg.file()).find("1.9.2"), std::string::npos);
    EXPECT_TRUE(logs.contains("Health body not JSON for " + dev.address() + " (old FW, expected): "));
}

TEST_F(HealthFixture, AnUndetectedControllerIsDetectedAndSavedBeforeTheProbe) {
    auto& dev = fakes.add();
    RawConfig cfg("[" + entry("new", dev.address()) + "]");
    Inventory inv(cfg.config());
    // Counted first because earlier steps may have logged the same line. saves + 1 below also
    // shows that the probe, which reports the same 2.1.0, causes no second save.
    const auto saves = logs.count("config.json updated.");
    auto r = inv(verb::get, kHealth, "", "led");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto item = items(r).at("new").as_object();
    EXPECT_EQ(item.at("status"), "UP");
    EXPECT_EQ(item.at("fwVersion"), "2.1.0");
    EXPECT_EQ(item.at("ethMac"), "AA:BB:CC:00:00:01");
    EXPECT_EQ(item.at("wifiIsDhcp"), true);
    // Detection's "/health", then the "health" command chosen by the version it found.
    EXPECT_EQ(paths(dev), (std::vector<std::string>{"/health", "/health"}));
    EXPECT_EQ(inv.entry("new")->lastFirmwareVersion, "2.1.0");
    EXPECT_EQ(logs.count("config.json updated."), saves + 1);
    const std::string text = logs.text();
    // Compares the first detection line with the last save line, so the save must follow
    // detection. A missing detection line gives npos, the largest value, and fails too.
    EXPECT_LT(text.find("(modern FW)"), text.rfind("config.json updated."));
}

// Resolution, probe and fold read the snapshot the request was routed with: a controller
// removed while it is being probed is reported as it was resolved.
TEST_F(HealthFixture, AControllerRemovedMidRequestIsReportedAsResolved) {
    auto& dev = fakes.add();
    auto slow = answer(R"({"status":"OK","fwVersion":"2.1.0"})");
    // Keeps the probe open for 300 ms, the window in which the registry has to be cleared.
    slow.delay = std::chrono::milliseconds(300);
    dev.setBehaviour("/health", slow);
    RawConfig cfg("[" + entry("mid", dev.address(), R"(,"lastFirmwareVersion":"2.1.0","alias":"kept")") + "]");
    Inventory inv(cfg.config());
    // inv blocks until its answer is complete, so it runs on a second thread while this one
    // changes the registry.
    auto reply = std::async(std::launch::async,
                            [&] { return inv(verb::post, kHealth, R"({"controllers":[{"hostname":"mid"}]})", "led"); });
    // Once the device has seen the request, the hostname has been resolved. Clearing the registry
    // before that would lead to the 400 checked at the end of this test.
    ASSERT_TRUE(eventually([&] { return dev.requestCount() == 1; }));
    cfg.config().update([](core::ConfigDTO& c) { c.controllers->clear(); });
    const auto r = reply.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto item = items(r).at("mid").as_object();
    EXPECT_EQ(item.at("status"), "UP");
    EXPECT_EQ(item.at("alias"), "kept");
    EXPECT_EQ(item.at("ethIp"), json::value(dev.address()));
    EXPECT_FALSE(logs.contains("Health response ignored"));
    EXPECT_EQ(inv(verb::post, kHealth, R"({"controllers":[{"hostname":"mid"}]})", "led").status, 400u);
}

// The answer is still 200: hostname, alias and ethIp come from the registry, status is DOWN and
// the other ten members are null. Comparing serialized text fixes the member order as well.
TEST_F(HealthFixture, UnreachableAndUndetectedShowsTheRegistryOnly) {
    const std::string nobody = FakeController::unusedAddress();
    RawConfig cfg("[" + entry("gone", nobody, R"(,"alias":"a")") + "]");
    Inventory inv(cfg.config());
    const auto before = readText(cfg.file());
    auto r = inv(verb::get, kHealth, "", "led");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(json::serialize(items(r).at("gone")),
              R"({"status":"DOWN","hwVersion":null,"fwVersion":null,"ttd":null,"ethConnected":null,"ethIp":")" + nobody +
                  R"(","ethMac":null,"wifiConnected":null,"wifiIp":null,"wifiMac":null,"hostname":"gone","alias":"a",)"
                  R"("ethIsDhcp":null,"wifiIsDhcp":null})");
    // A detection that got no answer must not write to the file.
    EXPECT_EQ(readText(cfg.file()), before);
    EXPECT_FALSE(logs.contains("Error parsing health JSON body"));
}

// UP or DOWN follows the HTTP status and not the word in the body: garbage with 200 is UP, "OK"
// with 404 is DOWN. Members the device reports replace the registry's, as hostname "self" does,
// while a missing or invalid version leaves the stored 2.0.5 in place.
TEST_F(HealthFixture, ModernAnswersTable) {
    // fwVersion and hostname are dereferenced unchecked, so each row must set both. An empty line
    // means that the log is not checked.
    struct Case {
        const char* name;
        FakeController::Behaviour health;
        std::string status;
        std::optional<std::string> fwVersion;
        std::optional<std::string> hostname;
        std::string line;  // "%s" stands for the address
    };
    const std::vector<Case> cases = {
        {"not JSON", answer("garbage", 200, "text/plain"), "UP", "2.0.5", "modern", "Error parsing health JSON body for %s"},
        {"status word replaced", answer(R"({"status":"OK","hostname":"self"})"), "UP", "2.0.5", "self", ""},
        {"404 with JSON", answer(R"({"status":"OK","hwVersion":"HW-9"})", 404), "DOWN", "2.0.5", "modern", ""},
        {"two-part version", answer(R"({"fwVersion":"2.1"})"), "UP", "2.1.0", "modern",
         "Normalized firmware version from %s: 2.1 -> 2.1.0"},
        {"invalid version", answer(R"({"fwVersion":"abc"})"), "UP", "2.0.5", "modern",
         "Ignoring invalid SemVer firmware version from %s: abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier fakes stay alive, so each row has an address of its own and cannot be satisfied
        // by a log line from a previous row.
        auto& dev = fakes.add();
        // Copied because the row is const. With the version headers left out, the body is the only
        // source of a version, which makes the fallback to 2.0.5 visible.
        auto b = c.health;
        b.omitVersionHeaders = true;
        dev.setBehaviour("/health", b);
        RawConfig cfg("[" + entry("modern", dev.address(), R"(,"lastFirmwareVersion":"2.0.5")") + "]");
        Inventory inv(cfg.config());
        auto r = inv(verb::get, kHealth, "", "led");
        ASSERT_EQ(r.status, 200u);
        auto item = items(r).at("modern").as_object();
        EXPECT_EQ(item.at("status"), json::value(c.status));
        EXPECT_EQ(item.at("fwVersion"), json::value(*c.fwVersion));
        EXPECT_EQ(item.at("hostname"), json::value(*c.hostname));
        // The body of an error answer is still read: HW-9 reaches the item although the status is
        // DOWN.
        if (std::string(c.name) == "404 with JSON") {
            EXPECT_EQ(item.at("hwVersion"), "HW-9");
        }
        if (!c.line.empty()) {
            std::string line = c.line;
            // Swaps the two characters of "%s" for the address. A row whose line lacks "%s" would
            // make replace throw.
            line.replace(line.find("%s"), 2, dev.address());
            EXPECT_TRUE(logs.contains(line)) << line;
        }
        EXPECT_EQ(paths(dev), std::vector<std::string>{"/health"});
        // A reported version is recorded; without one the item shows the registry's.
        EXPECT_EQ(inv.entry("modern")->lastFirmwareVersion, c.fwVersion);
    }
}

// For "dual" the Ethernet address is dead, and the 503 over Wi-Fi keeps it DOWN, so the hostname
// from the body is what proves that the second address answered. "wifi" is the reverse: a fallback
// to Ethernet would show up as a request at ethSide.
TEST_F(HealthFixture, NoAnswerOnEthernetIsRetriedOnWifiButAWifiEntryNeverIs) {
    auto& wifiSide = fakes.add();
    FakeController::Behaviour err = answer(R"({"hostname":"over-wifi"})", 503);
    wifiSide.setBehaviour("/health", err);
    auto& ethSide = fakes.add();
    const std::string nobody = FakeController::unusedAddress();
    const std::string nobody2 = FakeController::unusedAddress();
    RawConfig cfg("[" + entry("dual", nobody, R"(,"wifiIp":")" + wifiSide.address() + R"(","lastFirmwareVersion":"2.1.0")") +
                  "," +
                  entry("wifi", ethSide.address(),
                        R"(,"wifiIp":")" + nobody2 + R"(","connectivity":"WIFI","lastFirmwareVersion":"2.1.0")") +
                  "]");
    Inventory inv(cfg.config());
    auto r = inv(verb::get, kHealth, "", "led");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto dual = items(r).at("dual").as_object();
    EXPECT_EQ(dual.at("status"), "DOWN");
    EXPECT_EQ(dual.at("hostname"), "over-wifi");
    // A single request: a 503 counts as an answer and is not repeated.
    EXPECT_EQ(paths(wifiSide), std::vector<std::string>{"/health"});
    EXPECT_EQ(items(r).at("wifi").as_object().at("status"), "DOWN");
    EXPECT_EQ(ethSide.requestCount(), 0u);
}

// The list b, " a ", b, zz yields the keys b, a: names are trimmed, a repeated name keeps its
// first place, and the unknown zz is dropped because others did resolve. Without a list the
// registry's order applies. Boost.JSON objects keep insertion order, so the keys show it.
TEST_F(HealthFixture, EntriesFollowTheRequestedOrderOnceEach) {
    auto& a = fakes.add();
    auto& b = fakes.add();
    RawConfig cfg("[" + entry("a", a.address(), R"(,"lastFirmwareVersion":"2.1.0")") + "," +
                  entry("b", b.address(), R"(,"lastFirmwareVersion":"2.1.0")") + "]");
    Inventory inv(cfg.config());
    auto r = inv(verb::post, kHealth,
                 R"({"controllers":[{"hostname":"b"},{"hostname":" a "},{"hostname":"b"},{"hostname":"zz"}]})", "led");
    ASSERT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> keys;
    for (const auto& kv : items(r)) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
    auto all = inv(verb::get, kHealth, "", "mgmt");
    keys.clear();
    for (const auto& kv : items(all)) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace orv::inventory_test
