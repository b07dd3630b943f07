/*
 * Sends getconfigs requests to a setup server whose controllers are fakes on loopback addresses. A
 * request resolves hostnames against the configuration, picks the legacy or modern command by
 * firmware version, asks the controllers and maps their replies into one JSON answer. Tests set up
 * the fakes first, then the configuration that points to them, then the server, and afterwards
 * compare the answer with what the fakes received, what was logged and what was saved. The mapping
 * is also tested directly with a table of reply bodies.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ProvisioningTestSupport.hpp"
#include "core/ConfigFileUtil.hpp"

namespace orv::provisioning_test {
namespace {

// Keeps only the two configuration commands, because detecting a version sends a request of its
// own to "/".
std::vector<std::string> configPaths(const FakeController::Device& d) {
    std::vector<std::string> out;
    for (const auto& r : d.requests())
        if (r.path() == "/getconfig" || r.path() == "/getconfigs") out.push_back(r.path());
    return out;
}

TEST(GetConfigsRoutingTest, StoredOrDetectedVersionChoosesTheCommand) {
    struct Row {
        const char* name;
        std::string fakeFirmware;
        std::optional<std::string> stored;
        bool detectable;
        std::string expectedPath;
        bool fileWritten;
    };
    // The first two rows sit on either side of the boundary: 1.9.9 still gets the legacy command
    // and 2.0.0 the modern one. When no version is known, the legacy command is used. Only a newly
    // detected version changes the file.
    const std::vector<Row> rows = {
        {"stored 1.9.9", "1.9.9", "1.9.9", true, "/getconfig", false},
        {"stored 2.0.0", "2.0.0", "2.0.0", true, "/getconfigs", false},
        {"stored 2.1.0", "2.1.0", "2.1.0", true, "/getconfigs", false},
        {"absent, nothing detected", "1.4.0", std::nullopt, false, "/getconfig", false},
        {"absent, 2.1.0 detected", "2.1.0", std::nullopt, true, "/getconfigs", true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeController fleet;
        auto& ctl = addAt(fleet, "127.0.110." + std::to_string(20 + n++), modern("ctl", row.fakeFirmware));
        if (!row.detectable) {
            FakeController::Behaviour noVersion;
            // Without version headers in the reply from "/", there is nothing to detect a version
            // from.
            noVersion.omitVersionHeaders = true;
            ctl.setBehaviour("/", noVersion);
        }
        // The fields are hostname, Ethernet address, WiFi address, connection type and last
        // firmware version. Leaving the version out is what triggers detection.
        TestConfig cfg{{{"ctl", ctl.address(), std::nullopt, std::nullopt, row.stored}}};
        const std::string before = readFile(cfg.config().configFilePath());
        SetupServer setup(cfg.config());
        const auto r = setup.post("getconfigs", listBody({"ctl"}));
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(configPaths(ctl), std::vector<std::string>{row.expectedPath});
        const std::string after = readFile(cfg.config().configFilePath());
        // Comparing the whole text also catches a needless rewrite with different content when the
        // version was already stored.
        EXPECT_EQ(after != before, row.fileWritten);
        if (row.fileWritten) {
            // The literal is enough because only the last row writes, and its fake reports 2.1.0.
            EXPECT_EQ(cfg.config().findControllerByHostname("ctl")->lastFirmwareVersion, "2.1.0");
        }
        EXPECT_TRUE(r.json().as_object().at("ctl").is_object()) << r.body;
    }
}

TEST(GetConfigsRoutingTest, RefusedSaveStillRoutesByTheDetectedVersion) {
    FakeController fleet;
    auto& ctl = addAt(fleet, "127.0.110.30", modern("ctl", "2.1.0"));
    TestConfig cfg{{{"ctl", ctl.address()}}};
    // Saves fail from now on: a directory stands where the temporary file would be written.
    std::filesystem::create_directories(cfg.config().configFilePath().string() + ".tmp");
    LogCapture logs;
    SetupServer setup(cfg.config());
    const auto r = setup.post("getconfigs", listBody({"ctl"}));
    ASSERT_EQ(r.status, 200u);
    // The command follows the version detected during this request, even though that version could
    // not be stored.
    EXPECT_EQ(configPaths(ctl), std::vector<std::string>{"/getconfigs"});
    // A failed save must not leave the version in memory either, or the configuration would differ
    // from its file.
    EXPECT_FALSE(cfg.config().findControllerByHostname("ctl")->lastFirmwareVersion);
    EXPECT_TRUE(r.json().as_object().at("ctl").is_object());
}

TEST(MapControllerConfigResponseTest, Table) {
    struct Row {
        const char* name;
        std::string body;
        bool legacy;
        // Expected members of the answer (others null); "throws" / "null" for those outcomes.
        std::string expected;
    };
    // An "ip" fills ethIp only if that member is absent; an explicit null stays null. For
    // "10.10/10.10", both mappings total 4 segments and 40 LEDs. The legacy one keeps the reported
    // shelf count of 9, while the modern one counts 2 shelves itself and adds the per-shelf
    // figures. In "BL;x.5" the x counts as one ignored LED, giving 1 + 5 = 6. The legacy mapping
    // sets ethEnabled only when segments has content. The numbers 4294967296 and 2147483648 do not
    // fit a signed 32-bit integer.
    const std::vector<Row> rows = {
        {"ip only", R"({"ip":"10.0.0.5"})", true, R"({"ethIp":"10.0.0.5"})"},
        {"ip with ethIp", R"({"ip":"10.0.0.5","ethIp":"10.0.0.6"})", true, R"({"ethIp":"10.0.0.6"})"},
        {"ethIp null", R"({"ip":"10.0.0.5","ethIp":null})", true, R"({})"},
        {"wifiPassword", R"({"wifiSsid":"Home","wifiPassword":"s3cret","wifiPasswordSet":true})", false,
         R"({"wifiSsid":"Home","wifiPasswordSet":true})"},
        {"unknown members", R"({"brightness":7,"vendor":{"x":1},"uptime":5})", false, R"({"brightness":7})"},
        {"null", "null", false, "null"},
        {"empty array", "[]", false, "throws"},
        {"not JSON", "<html>oops</html>", false, "throws"},
        {"legacy 10.10/10.10", R"({"segments":"10.10/10.10","shelvesCount":9})", true,
         R"({"segments":"10.10/10.10","ethEnabled":true,"shelvesCount":9,"totalLeds":40,"totalSegs":4})"},
        {"modern 10.10/10.10", R"({"segments":"10.10/10.10","shelvesCount":9})", false,
         R"({"segments":"10.10/10.10","shelvesCount":2,"ledsPerShelf":[20],"segsPerShelf":[2],"totalLeds":40,"totalSegs":4,"ignoredLeds":0})"},
        {"modern with corner", R"({"segments":"BL;x.5"})", false,
         R"({"segments":"BL;x.5","shelvesCount":1,"ledsPerShelf":[6],"segsPerShelf":[1],"totalLeds":6,"totalSegs":1,"ignoredLeds":1,"corner":"BL"})"},
        {"blank segments, legacy", R"({"segments":"  ","ethEnabled":false})", true,
         R"({"segments":"  ","ethEnabled":false})"},
        {"brightness abc", R"({"brightness":"abc"})", false, "throws"},
        {"brightness beyond 32 bits", R"({"brightness":4294967296})", false, "throws"},
        {"flag as text", R"({"ethEnabled":"true"})", false, "throws"},
        {"segment 2147483648", R"({"segments":"2147483648"})", false, "throws"},
    };
    // The order matters here: it is compared with the order in which the answer writes its
    // members.
    const std::vector<std::string> members = {"segments",     "brightness",   "ethEnabled",   "ethIp",
                                              "wifiEnabled",  "wifiIp",       "wifiSsid",     "wifiPasswordSet",
                                              "shelvesCount", "ledsPerShelf", "segsPerShelf", "totalLeds",
                                              "totalSegs",    "ignoredLeds",  "corner"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Any exception type will do; the table only separates a failure from a JSON null, which
        // gives no value at all.
        if (row.expected == "throws") {
            EXPECT_ANY_THROW(ControllerConfigResource::mapControllerConfigResponse(row.body, row.legacy));
            continue;
        }
        const auto dto = ControllerConfigResource::mapControllerConfigResponse(row.body, row.legacy);
        if (row.expected == "null") {
            EXPECT_FALSE(dto.has_value());
            continue;
        }
        ASSERT_TRUE(dto.has_value());
        const json::object got = dto->toJson().as_object();
        std::vector<std::string> order;
        for (const auto& m : got) order.emplace_back(m.key());
        EXPECT_EQ(order, members);
        json::object expected = json::parse(row.expected).as_object();
        // Members that a row does not mention must be present and null, so an expected {} means
        // fifteen nulls.
        for (const auto& m : members)
            EXPECT_EQ(got.at(m), expected.contains(m) ? expected.at(m) : json::value(nullptr)) << m;
    }
}

TEST(GetConfigsTest, AnswersCarryExactlyTheFifteenMembersAndNoPassword) {
    FakeController fleet;
    auto& a = addAt(fleet, "127.0.110.40", modern("ctl-a"));
    a.setBehaviour("/getconfigs", FakeController::configsWithSecret("pa55-word-xyz"));
    TestConfig cfg{{{"ctl-a", a.address(), std::nullopt, std::nullopt, std::string("2.1.0")}}};
    LogCapture logs;
    SetupServer setup(cfg.config());
    // The unknown hostname is left out of the answer without failing the request, so one member is
    // expected below.
    const auto r = setup.post("getconfigs", listBody({"ctl-a", "unknown-one"}));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.find("pa55-word-xyz"), std::string::npos);
    // The closing quote in the search text keeps the permitted member wifiPasswordSet from
    // matching.
    EXPECT_EQ(r.body.find("wifiPassword\""), std::string::npos);
    // The password must not reach the log either, although the reply that carried it was parsed.
    EXPECT_EQ(logs.text().find("pa55-word-xyz"), std::string::npos);
    // The parsed document is kept in a variable because the references taken below point into it.
    const json::value doc = r.json();
    const auto& answer = doc.as_object();
    ASSERT_EQ(answer.size(), 1u);
    const auto& ctl = answer.at("ctl-a").as_object();
    EXPECT_EQ(ctl.size(), 15u);
    EXPECT_EQ(ctl.at("wifiSsid"), "HomeNet");
    EXPECT_EQ(ctl.at("totalLeds"), 60);
    EXPECT_EQ(ctl.at("ledsPerShelf"), json::array({30}));
    EXPECT_FALSE(ctl.contains("uptimeSeconds"));
}

TEST(GetConfigsTest, NoResolvableHostnameIsRejectedWithoutContact) {
    FakeController fleet;
    auto& a = addAt(fleet, "127.0.110.41", modern("ctl-a"));
    // The controller is known, but it is marked as connected by Ethernet and has only a WiFi
    // address, so it resolves to none. A fake listens at that WiFi address, so a wrong fallback to
    // it would show up in the request count.
    TestConfig cfg{{{"ctl-a", std::nullopt, a.address(), std::string("ETH"), std::string("2.1.0")}}};
    LogCapture logs;
    SetupServer setup(cfg.config());
    const auto r = setup.post("getconfigs", listBody({"nobody", "ctl-a"}));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(errorOf(r), "Request rejected");
    EXPECT_EQ(a.requestCount(), 0u);
    EXPECT_EQ(logs.count("WARN", "No authorized IP found in the request; no action performed"), 1);
}

TEST(GetConfigsTest, DuplicateHostnameIsAskedTwiceAndAnsweredOnceAtItsFirstPosition) {
    FakeController fleet;
    auto& a = addAt(fleet, "127.0.110.42", modern("ctl-a"));
    auto& b = addAt(fleet, "127.0.110.43", legacyFw("ctl-b"));
    TestConfig cfg{{{"ctl-a", a.address(), std::nullopt, std::nullopt, std::string("2.1.0")},
                    {"ctl-b", b.address(), std::nullopt, std::nullopt, std::string("1.9.9")}}};
    SetupServer setup(cfg.config());
    // The repeated name costs a second request to the controller, but the answer is an object and
    // holds each name once, at the place where it first appeared.
    const auto r = setup.post("getconfigs", listBody({"ctl-a", "ctl-b", "ctl-a"}));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(requestsFor(a, "/getconfigs").size(), 2u);
    std::vector<std::string> keys;
    const json::value doc = r.json();
    // Reads the keys in the order they stand in the answer, which is part of what is checked.
    for (const auto& m : doc.as_object()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ctl-a", "ctl-b"}));
    // The legacy answer: "ip" became "ethIp", ethEnabled forced, per-shelf counts left alone.
    const auto& legacy = doc.at("ctl-b").as_object();
    EXPECT_EQ(legacy.at("ethIp"), json::value(b.address()));
    EXPECT_EQ(legacy.at("ethEnabled"), true);
    EXPECT_EQ(legacy.at("totalLeds"), 64);
    EXPECT_TRUE(legacy.at("shelvesCount").is_null());
}

TEST(GetConfigsTest, WifiRetryAsksTheModernCommandAndKeepsTheLegacyMapping) {
    FakeController fleet;
    auto& eth = addAt(fleet, "127.0.110.44", legacyFw("ctl-w"));
    auto& wifi = addAt(fleet, "127.0.110.45", modern("ctl-w"));
    // The Ethernet address refuses connections, which forces the retry over WiFi.
    eth.setListening(false);
    auto& single = addAt(fleet, "127.0.110.46", legacyFw("ctl-s"));
    single.setListening(false);
    // The first controller has a second address to fall back on; the other has only the one that
    // does not answer.
    TestConfig cfg{{{"ctl-w", eth.address(), wifi.address(), std::string("ETH"), std::string("1.9.9")},
                    {"ctl-s", single.address(), std::nullopt, std::nullopt, std::string("1.9.9")}}};
    SetupServer setup(cfg.config());
    const auto r = setup.post("getconfigs", listBody({"ctl-w", "ctl-s"}));
    ASSERT_EQ(r.status, 200u);
    // The stored version 1.9.9 would choose /getconfig, yet the retry asks for /getconfigs.
    EXPECT_EQ(configPaths(wifi), std::vector<std::string>{"/getconfigs"});
    const json::value doc = r.json();
    const auto& w = doc.at("ctl-w").as_object();
    // The forced flag shows that the reply still went through the legacy mapping, which was chosen
    // from the stored version.
    EXPECT_EQ(w.at("ethEnabled"), true);
    EXPECT_EQ(w.at("totalLeds"), 64);
    EXPECT_TRUE(w.at("shelvesCount").is_null());  // legacy mapping: no per-shelf counts
    EXPECT_TRUE(r.json().at("ctl-s").is_null());  // one address only: never retried
}

TEST(GetConfigsTest, WifiConnectedControllerIsRetriedAtTheSameWifiAddress) {
    FakeController fleet;
    auto& wifi = addAt(fleet, "127.0.110.47", modern("ctl-w"));
    // An empty body counts as no answer even with status 200, so it triggers the retry. The retry
    // gets the same empty body, and the result is null.
    wifi.setBehaviour("/getconfigs", answering(200, ""));
    // No fake stands at the Ethernet address. With the connection type WIFI, both attempts go to
    // the WiFi address, hence the two requests counted below.
    TestConfig cfg{{{"ctl-w", std::string("127.0.110.48"), wifi.address(), std::string("WIFI"), std::string("2.1.0")}}};
    SetupServer setup(cfg.config());
    const auto r = setup.post("getconfigs", listBody({"ctl-w"}));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(configPaths(wifi).size(), 2u);
    EXPECT_TRUE(r.json().at("ctl-w").is_null());
}

// Eight requests detecting eight controllers at once, and a user added meanwhile: every version
// and the user survive, and the file stays loadable.
TEST(GetConfigsConcurrencyTest, DetectedVersionsAndAConcurrentUserChangeAllSurvive) {
    FakeController fleet(4);
    std::vector<ControllerEntry> entries;
    std::vector<FakeController::Device*> devices;
    for (int i = 0; i < 8; ++i) {
        // Each controller reports a version of its own, from 2.1.0 to 2.1.7, so a lost or mixed-up
        // save can be told apart.
        auto& d = addAt(fleet, "127.0.111." + std::to_string(i + 1),
                        modern("ctl-" + std::to_string(i), "2.1." + std::to_string(i)));
        devices.push_back(&d);
        entries.push_back({"ctl-" + std::to_string(i), d.address()});
    }
    // The entries hold no version, so each of the eight requests has to detect one and save it.
    TestConfig cfg{entries};
    SetupServer setup(cfg.config());
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            if (setup.post("getconfigs", listBody({"ctl-" + std::to_string(i)})).status == 200) ++ok;
        });
    // A ninth thread changes another part of the same configuration. A save built on an outdated
    // copy would drop this user or one of the versions.
    callers.emplace_back([&] {
        cfg.config().update([](core::ConfigDTO& c) {
            core::ConfigDTO::UserSpec u;
            u.username = "carol";
            u.passwordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
            u.roles = std::vector<std::string>{"setup"};
            // The starting configuration may have neither section, so both are created before the
            // user is added.
            if (!c.auth) c.auth = core::ConfigDTO::AuthConfig{};
            if (!c.auth->users) c.auth->users = std::vector<core::ConfigDTO::UserSpec>{};
            c.auth->users->push_back(u);
        });
    });
    for (auto& t : callers) t.join();
    // Checked after the joins, when no caller can still be counting.
    EXPECT_EQ(ok.load(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(cfg.config().findControllerByHostname("ctl-" + std::to_string(i))->lastFirmwareVersion,
                  "2.1." + std::to_string(i));
    const auto users = cfg.config().getConfig()->userList();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].username, "carol");

    // The file as a fresh load sees it.
    std::optional<std::size_t> nullAt;
    // Parses the file anew instead of asking the live object, which could hold changes that never
    // reached the disk. The position reported through nullAt is handed on to the validation.
    auto model =
        core::ConfigDTO::fromJson(core::ConfigFileUtil::parseJson(readFile(cfg.config().configFilePath())), &nullAt);
    ASSERT_TRUE(model.has_value());
    EXPECT_FALSE(core::AppConfig::validateConfig(*model, nullAt).has_value());
    // Comparing by index also shows that the saves kept the controllers in their original order.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(model->controllerList()[i].lastFirmwareVersion, "2.1." + std::to_string(i));
    EXPECT_EQ(model->userList().size(), 1u);
}

}  // namespace
}  // namespace orv::provisioning_test

namespace orv::provisioning_test {
namespace {

TEST(GetConfigsTest, ErrorStatusWithABodyIsDecodedAsData) {
    FakeController fleet;
    auto& a = addAt(fleet, "127.0.110.50", modern("ctl-a"));
    auto& b = addAt(fleet, "127.0.110.51", modern("ctl-b"));
    // The status does not matter as long as the body parses: brightness 3 is taken over and the
    // unknown member "error" is dropped. The other controller's plain text cannot be parsed and
    // becomes null.
    a.setBehaviour("/getconfigs", answering(500, R"({"error":"busy","brightness":3})"));
    b.setBehaviour("/getconfigs", answering(404, "Not Found"));
    TestConfig cfg{{{"ctl-a", a.address(), std::nullopt, std::nullopt, std::string("2.1.0")},
                    {"ctl-b", b.address(), std::nullopt, std::nullopt, std::string("2.1.0")}}};
    LogCapture logs;
    SetupServer setup(cfg.config());
    const auto r = setup.post("getconfigs", listBody({"ctl-a", "ctl-b"}));
    ASSERT_EQ(r.status, 200u);
    const json::value doc = r.json();
    EXPECT_EQ(doc.at("ctl-a").at("brightness"), 3);
    EXPECT_TRUE(doc.at("ctl-a").at("segments").is_null());
    EXPECT_TRUE(doc.at("ctl-b").is_null());
    // The line names the parser's error, never the body.
    const auto lines = logs.find(0, "DEBUG", "Error parsing config JSON for " + b.address() + ": ");
    // Exactly one line, because a controller with a single address is not asked again.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("Not Found"), std::string::npos);
}

}  // namespace
}  // namespace orv::provisioning_test

namespace orv::provisioning_test {
namespace {

// The assembly names the controller of the request's snapshot: one removed while it answers
// keeps its place in the answer.
TEST(GetConfigsSnapshotTest, AControllerRemovedMidRequestIsAnsweredAsResolved) {
    LogCapture logs;
    FakeController fleet;
    auto& ctl = addAt(fleet, "127.0.110.90", modern("mid"));
    FakeController::Behaviour slow;
    slow.body = R"({"segments":"10.10","brightness":7})";
    slow.contentType = "application/json";
    // The delay leaves time to change the configuration while the request is still waiting for its
    // controller.
    slow.delay = std::chrono::milliseconds(300);
    ctl.setBehaviour("/getconfigs", slow);
    TestConfig cfg{{{"mid", ctl.address(), std::nullopt, std::nullopt, std::string("2.1.0")}}};
    SetupServer setup(cfg.config());
    auto reply = std::async(std::launch::async, [&] { return setup.post("getconfigs", listBody({"mid"})); });
    // Once the fake has received the request, the hostname has been resolved. Removing the
    // controller earlier could get the whole request rejected.
    ASSERT_TRUE(eventually([&] { return ctl.requestCount() == 1; }));
    cfg.config().update([](core::ConfigDTO& c) { c.controllers->clear(); });
    const auto r = reply.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json().as_object().at("mid").as_object().at("brightness"), 7);
    // Looking the name up again in the changed configuration while building the answer would miss
    // it; the absent log line rules that out.
    EXPECT_FALSE(logs.contains("No hostname found in bridge config"));
    // A new request starts from the emptied configuration, where the name no longer resolves.
    EXPECT_EQ(setup.post("getconfigs", listBody({"mid"})).status, 400u);
}

}  // namespace
}  // namespace orv::provisioning_test
