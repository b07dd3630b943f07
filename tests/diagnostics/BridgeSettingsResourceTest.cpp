/*
 * Tests the bridge settings resource through HTTP calls against the fixture's server, and its
 * mapping to and from the configuration model directly. A change is decoded, checked as a whole,
 * applied to the configuration and saved; the tests compare the answer, the live model, the file
 * and the log to see that these agree, or that a refused change left them alone. Reading fills in
 * defaults for what the model does not hold. Further tests cover access by role, log levels that
 * wait for the file watcher, the limiter's load view, and parallel writers with a reader.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "core/ConfigFileUtil.hpp"
#include "diagnostics/BridgeSettingsDTO.hpp"
#include "diagnostics/SettingsFixture.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"
#include "selfupdate/SelfUpdateService.hpp"
#include "support/Eventually.hpp"

namespace orv::diagnostics_test {
namespace {

using core::ConfigDTO;
using diagnostics::BridgeSettingsDTO;
using diagnostics::BridgeSettingsResource;

// Never throws on an answer that is not JSON or has no error member. It returns the raw body in a
// marker instead, so the failed comparison shows what the server sent.
std::string errorOf(const test::RawResponse& r) {
    try {
        return std::string(r.json().at("error").as_string());
    } catch (const std::exception&) {
        return "<no error member: " + r.body + ">";
    }
}

// Every member at its default, in wire order, with the watcher flag as given.
std::string defaultsJson(bool autoReload) {
    // Compared as text, so member order and spelling are part of the check. There is no
    // autologinUsername member, because it is left out when no user has autologin.
    return std::string(R"({"enableApiV1":true,"controllerEthTimeoutMs":500,"controllerWifiTimeoutMs":1000,)"
                       R"("allowRememberMe":false,"tokenExpiryHours":12,"rateLimitEnabled":true,)"
                       R"("appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":)") +
           (autoReload ? "true" : "false") +
           R"(,"rateLimitIpCapacity":30,"rateLimitIpRefillTokens":30,"rateLimitIpRefillSeconds":600,)"
           R"("rateLimitIpUserCapacity":6,"rateLimitIpUserRefillTokens":6,"rateLimitIpUserRefillSeconds":600,)"
           R"("rateLimitMaxConcurrentPasswordChecks":2,"firmwareManifestOverridden":false,)"
           R"("selfUpdateManifestOverridden":false})";
}

// ---- changes as a table ----

struct PatchCase {
    // Sent as it stands, so a row can also hold an empty body or broken JSON.
    std::string body;
    unsigned status;
    std::string error;  // 400 rows: the message; "" when the decoder's own text is not asserted
    std::string member = "";  // 200 rows: a member of the answer and its expected JSON
    std::string expected = "";
};

TEST_F(SettingsFixture, ChangesAreCheckedAndStoredAsTheTableSays) {
    // One server serves the whole table, so an accepted row changes the starting point of the rows
    // after it.
    start(configWith());
    const std::string eth = "controllerEthTimeoutMs must be between 50 and 30000";
    const std::string wifi = "controllerWifiTimeoutMs must be between 50 and 30000";
    const std::string hours = "tokenExpiryHours must be between 1 and 8760";
    // The ranges are tested on both sides of each limit: 49 is refused and 50 stored, 30000 stored
    // and 30001 refused. Level names are accepted in any case and stored in capitals, but not
    // trimmed. A null member means no change, which is why enableApiV1 still reads true. With
    // several bad members, the answer names one of them.
    const std::vector<PatchCase> cases = {
        {R"({"controllerEthTimeoutMs":49})", 400, eth},
        {R"({"controllerEthTimeoutMs":50})", 200, "", "controllerEthTimeoutMs", "50"},
        {R"({"controllerEthTimeoutMs":30000})", 200, "", "controllerEthTimeoutMs", "30000"},
        {R"({"controllerEthTimeoutMs":30001})", 400, eth},
        {R"({"controllerWifiTimeoutMs":49})", 400, wifi},
        {R"({"controllerWifiTimeoutMs":30001})", 400, wifi},
        {R"({"controllerWifiTimeoutMs":30000})", 200, "", "controllerWifiTimeoutMs", "30000"},
        {R"({"tokenExpiryHours":0})", 400, hours},
        {R"({"tokenExpiryHours":1})", 200, "", "tokenExpiryHours", "1"},
        {R"({"tokenExpiryHours":8760})", 200, "", "tokenExpiryHours", "8760"},
        {R"({"tokenExpiryHours":8761})", 400, hours},
        {R"({"appLogLevel":"warn"})", 200, "", "appLogLevel", R"("WARN")"},
        {R"({"globalLogLevel":"Debug"})", 200, "", "globalLogLevel", R"("DEBUG")"},
        {R"({"appLogLevel":" INFO"})", 400, "Invalid appLogLevel:  INFO"},
        {R"({"appLogLevel":"ERROR"})", 400, "Invalid appLogLevel: ERROR"},
        {R"({"appLogLevel":"TRACE"})", 400, "Invalid appLogLevel: TRACE"},
        {R"({"globalLogLevel":"trace"})", 400, "Invalid globalLogLevel: trace"},
        // A refused level keeps the other one too.
        {R"({"appLogLevel":"TRACE","globalLogLevel":"WARN"})", 400, "Invalid appLogLevel: TRACE"},
        {R"({"rateLimitIpCapacity":0,"rateLimitIpRefillTokens":0})", 400, "rateLimitIpCapacity must be >= 1"},
        {R"({"rateLimitIpRefillTokens":1,"rateLimitIpUserRefillSeconds":-5})", 400,
         "rateLimitIpUserRefillSeconds must be >= 1"},
        {R"({"rateLimitMaxConcurrentPasswordChecks":0})", 400, "rateLimitMaxConcurrentPasswordChecks must be >= 1"},
        {R"({"rateLimitIpCapacity":2147483647})", 200, "", "rateLimitIpCapacity", "2147483647"},
        // An earlier member is not stored when a later one is refused.
        {R"({"enableApiV1":false,"tokenExpiryHours":0})", 400, hours},
        {R"({"enableApiV1":false,"rateLimitIpUserCapacity":0})", 400, "rateLimitIpUserCapacity must be >= 1"},
        {"", 400, "Request body is required"},
        {"null", 400, "Request body is required"},
        {R"({"enableApiV1":null,"tokenExpiryHours":null})", 200, "", "enableApiV1", "true"},
        // Read-only members are ignored.
        {R"({"autoReloadConfigFile":true,"firmwareManifestOverridden":true,"selfUpdateManifestOverridden":true,)"
         R"("autologinUsername":"mallory"})",
         200, "", "autoReloadConfigFile", "false"},
        // A member that names no setting refuses the whole change, the valid members with it.
        {R"({"tokenExpiryHours":7,"bogus":1})", 400, "Unknown setting: bogus"},
        {R"({"tokenExpiryHour":5})", 400, "Unknown setting: tokenExpiryHour"},
        {R"({"enableApiV1":false,"EnableApiV1":true})", 400, "Unknown setting: EnableApiV1"},
        {R"({"rateLimitIpCapacity":5,"rateLimitIpCapacty":null})", 400, "Unknown setting: rateLimitIpCapacty"},
        // Wrong types and ranges: refused by the decoder, never truncated or wrapped.
        {R"({"enableApiV1":"false"})", 400, ""},
        {R"({"controllerEthTimeoutMs":"500"})", 400, ""},
        {R"({"controllerEthTimeoutMs":500.5})", 400, ""},
        {R"({"controllerEthTimeoutMs":1e300})", 400, ""},
        {R"({"tokenExpiryHours":2147483648})", 400, ""},
        {R"({"rateLimitIpCapacity":4294967297})", 400, ""},
        {R"({"rateLimitIpCapacity":-2147483649})", 400, ""},
        {R"({"controllerWifiTimeoutMs":18446744073709551615})", 400, ""},
        {R"({"appLogLevel":5})", 400, ""},
        {R"({"allowRememberMe":1})", 400, ""},
        {R"([{"enableApiV1":false}])", 400, ""},
        {"{not json", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Taken anew for each row, because earlier accepted rows have already moved the model and
        // the file away from their start.
        const ConfigDTO before = live();
        const std::string fileBefore = fileText();
        const auto r = patch(c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(boost::json::serialize(r.json().at(c.member)), c.expected);
            // The answer to a change must be byte for byte what a read returns afterwards, so a
            // client need not ask again.
            EXPECT_EQ(r.body, call("GET", kSettings).body);
            continue;
        }
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(r), c.error);
        }
        // A refusal must leave both the model in memory and the file untouched, also when some
        // members of the body were valid.
        EXPECT_EQ(live(), before);
        EXPECT_EQ(fileText(), fileBefore);
    }
    // Ten rows of the table expect 200, and each logs one update. A new accepted row needs this
    // count raised.
    EXPECT_EQ(logs_.count("INFO", "BridgeSettings: config updated"), 10);
    EXPECT_EQ(logs_.count("ERROR", "[Config] Unknown property 'bogus' in BridgeSettingsDTO"), 1);
}

TEST_F(SettingsFixture, AChangeStoresEveryMemberInItsSectionAndSavesIt) {
    start(configWith());
    // Nearly all numbers differ from each other and from the defaults, so a value stored under the
    // wrong member shows up. The refill tokens and seconds, for example, go from 30 and 600 to 32
    // and 33.
    const auto r = patch(R"({"enableApiV1":false,"controllerEthTimeoutMs":700,"controllerWifiTimeoutMs":1500,)"
                         R"("allowRememberMe":true,"tokenExpiryHours":24,"rateLimitEnabled":false,)"
                         R"("appLogLevel":"info","globalLogLevel":"warn","rateLimitIpCapacity":31,)"
                         R"("rateLimitIpRefillTokens":32,"rateLimitIpRefillSeconds":33,"rateLimitIpUserCapacity":7,)"
                         R"("rateLimitIpUserRefillTokens":8,"rateLimitIpUserRefillSeconds":9,)"
                         R"("rateLimitMaxConcurrentPasswordChecks":3})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"enableApiV1":false,"controllerEthTimeoutMs":700,"controllerWifiTimeoutMs":1500,)"
                      R"("allowRememberMe":true,"tokenExpiryHours":24,"rateLimitEnabled":false,)"
                      R"("appLogLevel":"INFO","globalLogLevel":"WARN","autoReloadConfigFile":false,)"
                      R"("rateLimitIpCapacity":31,"rateLimitIpRefillTokens":32,"rateLimitIpRefillSeconds":33,)"
                      R"("rateLimitIpUserCapacity":7,"rateLimitIpUserRefillTokens":8,"rateLimitIpUserRefillSeconds":9,)"
                      R"("rateLimitMaxConcurrentPasswordChecks":3,"firmwareManifestOverridden":false,)"
                      R"("selfUpdateManifestOverridden":false})");
    // The flat wire names map to nested names in the file: rateLimitIpCapacity becomes ipCapacity
    // under auth.loginRateLimit, and tokenExpiryHours moves into auth. The timeouts and levels
    // stay at the top.
    const auto file = boost::json::parse(fileText()).as_object();
    EXPECT_EQ(file.at("enableApiV1"), false);
    EXPECT_EQ(file.at("controllerEthTimeoutMs"), 700);
    EXPECT_EQ(file.at("appLogLevel"), "INFO");
    EXPECT_EQ(file.at("globalLogLevel"), "WARN");
    EXPECT_EQ(file.at("auth").at("tokenExpiryHours"), 24);
    EXPECT_EQ(boost::json::serialize(file.at("auth").at("loginRateLimit")),
              R"({"enabled":false,"ipCapacity":31,"ipRefillTokens":32,"ipRefillSeconds":33,"ipUserCapacity":7,)"
              R"("ipUserRefillTokens":8,"ipUserRefillSeconds":9,"maxConcurrentPasswordChecks":3})");
    EXPECT_TRUE(
        logs_.contains("BridgeSettings: config updated (enableApiV1=false, ethTimeout=700, wifiTimeout=1500, "
                       "allowRememberMe=true, rateLimitEnabled=false)"));
}

TEST_F(SettingsFixture, AnEmptyChangeRewritesTheFileAndAnswersTheSettings) {
    start(configWith());
    // The inode tells a replaced file from an untouched one even when the content is the same. It
    // must be read before the change.
    const auto inode = test::inodeOf(path_);
    const auto get = call("GET", kSettings);
    const auto r = patch("{}");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, get.body);
    EXPECT_EQ(r.body, defaultsJson(false));
    // A new inode shows that the save put a new file in place of the old one and did not write
    // into it.
    EXPECT_NE(test::inodeOf(path_), inode);
    EXPECT_EQ(logs_.count("INFO", "BridgeSettings: config updated"), 1);
}

TEST_F(SettingsFixture, TheLogLineShowsWhatIsStoredAndTheAnswerFillsDefaults) {
    // The file has a limiter section but no timeouts, so stored values and defaults can be told
    // apart.
    start(configWith(R"(,"auth":{"allowRememberMe":false,"loginRateLimit":{"enabled":true}})"));
    const auto r = patch(R"({"tokenExpiryHours":5})");
    ASSERT_EQ(r.status, 200u);
    // The log prints null for a timeout that the configuration does not hold, while the answer
    // below gives 500 and 1000 for the same two members.
    EXPECT_TRUE(
        logs_.contains("BridgeSettings: config updated (enableApiV1=true, ethTimeout=null, wifiTimeout=null, "
                       "allowRememberMe=false, rateLimitEnabled=true)"))
        << logs_.text();
    EXPECT_EQ(r.json().at("controllerEthTimeoutMs"), 500);
    EXPECT_EQ(r.json().at("controllerWifiTimeoutMs"), 1000);
}

TEST_F(SettingsFixture, DisablingTheLimiterOfAFileWithoutItsSectionSavesOnlyTheFlag) {
    start(configWith());
    const auto r = patch(R"({"rateLimitEnabled":false})");
    ASSERT_EQ(r.status, 200u);
    const auto file = boost::json::parse(fileText());
    // The new section holds default numbers in memory, but they are not written. The file
    // therefore gains just the flag that the caller set.
    EXPECT_EQ(boost::json::serialize(file.at("auth").at("loginRateLimit")), R"({"enabled":false})");
    EXPECT_EQ(live().auth->loginRateLimit->enabled, false);
    EXPECT_EQ(r.json().at("rateLimitIpCapacity"), 30);
    EXPECT_EQ(r.json().at("rateLimitMaxConcurrentPasswordChecks"), 2);
}

// Applies a change to an empty model without a server. Turning the limiter off has to create the
// auth and limiter sections first, and the new limiter section is filled with default numbers so
// that none stays unset.
TEST(BridgeSettingsEdit, ANewLimiterSectionHoldsTheSevenDefaultNumbers) {
    ConfigDTO config;
    BridgeSettingsDTO change;
    change.rateLimitEnabled = false;
    BridgeSettingsResource::apply(change, config);
    ASSERT_TRUE(config.auth && config.auth->loginRateLimit);
    ConfigDTO::LoginRateLimitConfig expected;
    expected.enabled = false;
    expected.ipCapacity = 30;
    expected.ipRefillTokens = 30;
    expected.ipRefillSeconds = 600;
    expected.ipUserCapacity = 6;
    expected.ipUserRefillTokens = 6;
    expected.ipUserRefillSeconds = 600;
    expected.maxConcurrentPasswordChecks = 2;
    EXPECT_EQ(*config.auth->loginRateLimit, expected);
    // Creating the auth section must not invent its other members: they stay unset, so reading
    // still falls back to their defaults.
    EXPECT_FALSE(config.auth->users || config.auth->tokenExpiryHours || config.auth->allowRememberMe);
    // The same section written to the file keeps the flag and drops the seven numbers.
    EXPECT_EQ(boost::json::serialize(
                  boost::json::parse(core::ConfigFileUtil::toPersistedJson(config)).at("auth").at("loginRateLimit")),
              R"({"enabled":false})");
}

TEST_F(SettingsFixture, AFailedSaveAnswers500AndChangesNothing) {
    start(configWith());
    // The state to compare with after the failed save. The change below is valid in each member,
    // so the 500 can only come from the saving.
    const ConfigDTO before = live();
    const std::string fileBefore = fileText();
    // Where the new file is written first: a directory there fails the save, for root too.
    std::filesystem::create_directories(path_.parent_path() / "config.json.tmp");
    const auto r = patch(R"({"enableApiV1":false,"tokenExpiryHours":3,"rateLimitIpCapacity":9})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(errorOf(r), "Failed to save configuration");
    // The live model may take the change only once the file is written. Otherwise the bridge would
    // run with settings that are lost at the next start.
    EXPECT_EQ(live(), before);
    EXPECT_EQ(fileText(), fileBefore);
    EXPECT_EQ(call("GET", kSettings).body, defaultsJson(false));
    EXPECT_FALSE(logs_.contains("BridgeSettings: config updated"));
}

TEST_F(SettingsFixture, WithoutALoadedConfigurationBothOperationsAnswer500) {
    // Two entries with one address: the file is kept but not loaded.
    start(R"({"controllers":[{"hostname":"a","ethIp":"10.0.0.1"},{"hostname":"b","ethIp":"10.0.0.1"}]})");
    // Guards the setup: if this file were loaded after all, the 500 answers below would test
    // nothing.
    ASSERT_FALSE(store_->isLoaded());
    const std::string fileBefore = fileText();
    // The body of the change is a valid empty object, so the answer is about the missing
    // configuration and not about the body.
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""}, {"PATCH", "{}"}}) {
        const auto r = call(method, kSettings, body);
        EXPECT_EQ(r.status, 500u) << method;
        EXPECT_EQ(errorOf(r), "Configuration not loaded") << method;
    }
    // A change must not replace the kept file with an empty configuration, because the user still
    // has to be able to repair it.
    EXPECT_EQ(fileText(), fileBefore);
}

TEST_F(SettingsFixture, OnlyManagementReachesTheSettings) {
    start(configWith());
    const std::string fileBefore = fileText();
    const std::pair<std::string, std::string> routes[] = {{"GET", kSettings}, {"PATCH", kSettings}, {"GET", kRateLimitLoad}};
    for (const auto& [method, path] : routes) {
        SCOPED_TRACE(method + " " + path);
        // The role is checked before the body is read: neither body reaches the decoder.
        for (const std::string body : {R"({"enableApiV1":false})", "{not json"}) {
            // The read routes take no body, so for them both rounds send the same request.
            const std::string sent = method == "PATCH" ? body : "";
            // An empty role stands for a caller who is not logged in and gets 401. The roles led
            // and setup are known but not sufficient, which gives 403. Were the body decoded
            // first, the broken one would give 400.
            EXPECT_EQ(call(method, path, sent, "").status, 401u);
            EXPECT_EQ(call(method, path, sent, "led").status, 403u);
            EXPECT_EQ(call(method, path, sent, "setup").status, 403u);
        }
        // Called without a role argument, the fixture acts as management. This shows that the
        // routes work and that the refusals above came from the role.
        EXPECT_EQ(call(method, path, method == "PATCH" ? "{}" : "").status, 200u);
    }
    // The refused bodies asked for false. The accepted empty change has saved the live model by
    // now, so a value that had slipped in would show in the file as well.
    EXPECT_EQ(live().enableApiV1, true);
    EXPECT_EQ(boost::json::parse(fileText()).at("enableApiV1"), true);
}

TEST_F(SettingsFixture, LogLevelsReachTheLoggersOnlyThroughTheWatchersReload) {
    using platform::LogManager;
    const std::string category = "orv.diagnostics.BridgeSettingsResource";
    start(configWith());  // watcher off
    ASSERT_EQ(patch(R"({"appLogLevel":"warn","globalLogLevel":"WARN"})").status, 200u);
    // The stored level is already WARN, but the loggers keep DEBUG for the application and INFO
    // for the root. Saving does not touch them; with the watcher off, nothing carries the new
    // level over.
    EXPECT_EQ(LogManager::effectiveLevel(category), platform::severity::kDebug);
    EXPECT_EQ(LogManager::rootLevel(), platform::severity::kInfo);
    EXPECT_EQ(live().appLogLevel, "WARN");
}

TEST_F(SettingsFixture, WithTheWatcherRunningASavedLevelIsAppliedByItsReload) {
    using platform::LogManager;
    std::string text = configWith();
    // The 28 characters are the whole searched text, quotes and colon included. If the fixture's
    // configuration no longer contained it, find would return npos and replace would throw.
    text.replace(text.find(R"("autoReloadConfigFile":false)"), 28, R"("autoReloadConfigFile":true)");
    start(text);
    ASSERT_TRUE(store_->isWatcherRunning());
    ASSERT_EQ(patch(R"({"appLogLevel":"warn"})").status, 200u);
    // The reload follows the save with a delay, so the level is polled until it changes. An
    // immediate check would fail even when the reload works.
    EXPECT_TRUE(test::eventually(
        [&] { return LogManager::effectiveLevel("orv.diagnostics.BridgeSettingsResource") == platform::severity::kWarn; }));
}

// ---- reading ----

TEST_F(SettingsFixture, ReadingAFileWithoutAuthReportsTheDefaults) {
    // This file does not mention the watcher flag, whose default is on. The expected answer
    // therefore has autoReloadConfigFile true, unlike the tests that start with configWith.
    start(R"({"controllers":[]})");
    const auto r = call("GET", kSettings);
    ASSERT_EQ(r.status, 200u);
    // rfind with position 0 tests for a prefix, so a charset after the media type is allowed.
    EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
    EXPECT_EQ(r.body, defaultsJson(true));
}

TEST(BridgeSettingsRead, AModelWithoutSectionsReportsTheDefaults) {
    // The same defaults without a server or a file: they come from the mapping itself.
    EXPECT_EQ(boost::json::serialize(BridgeSettingsDTO::from(ConfigDTO{}).toJson()), defaultsJson(true));
}

TEST(BridgeSettingsRead, ManifestOverridesFollowTheirRules) {
    // The firmware address counts as overridden when it is neither blank nor exactly the built-in
    // one. The comparison respects case, so a changed first letter is already an override.
    const std::string builtIn(core::DEFAULT_FIRMWARE_MANIFEST_URL);
    std::string caseChanged = builtIn;
    caseChanged[0] = 'H';
    // The self-update's own built-in address counts as an override like any other.
    const std::string selfUpdateBuiltIn = selfupdate::SelfUpdateService::Options{}.builtInManifestUrl;
    struct Case {
        std::optional<std::string> firmware;
        std::optional<std::string> selfUpdate;
        bool firmwareOverridden;
        bool selfUpdateOverridden;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {builtIn, selfUpdateBuiltIn, false, true},
        {caseChanged, "https://mirror.example.invalid/bridge.json", true, true},
        {" \t", "   ", false, false},
        {"", "", false, false},
        {"https://mirror.example.invalid/fw.json", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware.value_or("<none>") + " | " + c.selfUpdate.value_or("<none>"));
        ConfigDTO config;
        // The section is created only when the row has an address. The rows with nullopt therefore
        // test a missing section, and the sections without an address follow after the loop.
        if (c.firmware) config.firmwareUpdate.emplace().manifestUrl = c.firmware;
        if (c.selfUpdate) config.selfUpdate.emplace().manifestUrl = c.selfUpdate;
        const auto d = BridgeSettingsDTO::from(config);
        EXPECT_EQ(d.firmwareManifestOverridden, c.firmwareOverridden);
        EXPECT_EQ(d.selfUpdateManifestOverridden, c.selfUpdateOverridden);
    }
    // Sections present without an address.
    ConfigDTO empty;
    empty.firmwareUpdate.emplace();
    empty.selfUpdate.emplace();
    // Comparing with false, and not just testing for falsehood, also demands that the optional
    // member is set.
    EXPECT_EQ(BridgeSettingsDTO::from(empty).firmwareManifestOverridden, false);
    EXPECT_EQ(BridgeSettingsDTO::from(empty).selfUpdateManifestOverridden, false);
}

TEST(BridgeSettingsRead, TheAutologinUserIsTheFirstNamedOne) {
    // Both arguments are optional because a user entry in the file may lack either member.
    auto user = [](std::optional<std::string> name, std::optional<bool> autologin) {
        ConfigDTO::UserSpec u;
        u.username = std::move(name);
        u.autologin = autologin;
        return u;
    };
    ConfigDTO config;
    EXPECT_FALSE(BridgeSettingsDTO::from(config).autologinUsername);
    // Anna has the flag off, bert has none, and the third entry has no name, so carl is the first
    // that qualifies. Dora qualifies too but comes later.
    config.auth.emplace().users = std::vector<ConfigDTO::UserSpec>{
        user("anna", false), user("bert", std::nullopt), user(std::nullopt, true), user("carl", true), user("dora", true)};
    EXPECT_EQ(BridgeSettingsDTO::from(config).autologinUsername, "carl");
    (*config.auth->users)[3].autologin = false;
    (*config.auth->users)[4].autologin = false;
    const auto d = BridgeSettingsDTO::from(config);
    EXPECT_FALSE(d.autologinUsername);
    // Without such a user the member is left out of the JSON and not sent as null.
    EXPECT_FALSE(d.toJson().as_object().contains("autologinUsername"));
}

TEST_F(SettingsFixture, TheAnswerNamesTheAutologinUserFromTheFile) {
    // Two users have autologin in the file, so the answer also shows that the order of the file
    // decides.
    start(configWith(R"(,"auth":{"users":[{"username":"kiosk","passwordHash":"x","roles":["ledcontrol"],)"
                     R"("autologin":true},{"username":"wall","passwordHash":"y","roles":["ledcontrol"],)"
                     R"("autologin":true}]})"));
    EXPECT_EQ(call("GET", kSettings).json().at("autologinUsername"), "kiosk");
}

// ---- the limiter's load ----

TEST_F(SettingsFixture, TheLoadViewListsTheLimitersBucketsMostRecentFirst) {
    start(configWith());
    // Buckets come into being with the first attempt, so both lists start empty.
    EXPECT_EQ(call("GET", kRateLimitLoad).body, R"({"enabled":true,"ipBuckets":[],"ipUserBuckets":[]})");
    // The fixture's clock moves only when told to, which makes the expected timestamps exact.
    const std::int64_t t0 = clock_.millis();
    // An attempt completed with false leaves its token spent in both buckets: the address goes
    // from 30 to 29 and the pair of address and user from 6 to 5.
    limiter_->complete(limiter_->tryAcquire("10.9.0.1", "alice"), false);
    // Gives the two attempts different times, so the order of the lists is settled. At 30 tokens
    // in 600 seconds, one second is worth a twentieth of a token, so the older address still shows
    // 29.
    clock_.advance(std::chrono::milliseconds(1000));
    limiter_->complete(limiter_->tryAcquire("10.9.0.2", "bob"), false);
    const auto r = call("GET", kRateLimitLoad);
    ASSERT_EQ(r.status, 200u);
    // The prefix stops before the last digit of the address, and each raw string after it goes on
    // with that digit and the closing quote.
    const auto ip = "{\"ip\":\"10.9.0.";
    const auto at = [](std::int64_t ms) { return std::to_string(ms); };
    EXPECT_EQ(r.body, std::string(R"({"enabled":true,"ipBuckets":[)") + ip +
                          R"(2","availableTokens":29,"capacity":30,"lastTouchedMs":)" + at(t0 + 1000) + "}," + ip +
                          R"(1","availableTokens":29,"capacity":30,"lastTouchedMs":)" + at(t0) + R"(}],"ipUserBuckets":[)" +
                          ip + R"(2","username":"bob","availableTokens":5,"capacity":6,"lastTouchedMs":)" + at(t0 + 1000) +
                          "}," + ip + R"(1","username":"alice","availableTokens":5,"capacity":6,"lastTouchedMs":)" + at(t0) +
                          "}]}");
}

TEST_F(SettingsFixture, TheLoadViewShowsTheLimitersSettingsInForceNotTheFile) {
    start(configWith());
    // Creates a bucket under the old settings, so the view has something to show after the change.
    limiter_->complete(limiter_->tryAcquire("10.9.0.3", "carol"), false);
    ASSERT_EQ(patch(R"({"rateLimitEnabled":false,"rateLimitIpCapacity":50})").status, 200u);
    // Until the limiter's next use, it keeps its settings and buckets.
    auto load = call("GET", kRateLimitLoad).json();
    EXPECT_EQ(load.at("enabled"), true);
    EXPECT_EQ(load.at("ipBuckets").at(0).at("capacity"), 30);
    // Purging counts as a use of the limiter: it picks up the stored settings, and as the limiter
    // is now disabled, its buckets are dropped.
    limiter_->purgeIdleBuckets();
    load = call("GET", kRateLimitLoad).json();
    EXPECT_EQ(load.at("enabled"), false);
    EXPECT_EQ(load.at("ipBuckets").as_array().size(), 0u);
}

// ---- concurrency ----

TEST_F(SettingsFixture, ParallelChangesAndReadsLeaveAValidFile) {
    // Starts as every change leaves it: token hours equal to the address capacity.
    start(configWith(R"(,"auth":{"tokenExpiryHours":30})"));
    constexpr int kWriters = 4;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                // Each change has its own number: writer 3 in round 14 sends 315, the highest.
                // That is within the limits of the token hours, and 50 more, at most 365, is
                // within those of the timeout.
                const int hours = 1 + w * 100 + i;
                const auto r =
                    patch(R"({"tokenExpiryHours":)" + std::to_string(hours) + R"(,"rateLimitIpCapacity":)" +
                          std::to_string(hours) + R"(,"controllerEthTimeoutMs":)" + std::to_string(50 + hours) + "}");
                // The answer must show the caller's own change even if another writer follows at
                // once. The status is tested first, so an error body is not searched for the
                // member.
                if (r.status != 200 || r.json().at("tokenExpiryHours") != hours) ++failures;
            }
        });
    }
    std::thread reader([&] {
        while (writing) {
            const auto r = call("GET", kSettings);
            if (r.status != 200) {
                ++failures;
                continue;
            }
            const auto json = r.json();
            // A read sees one change whole, never two halves.
            if (json.at("tokenExpiryHours") != json.at("rateLimitIpCapacity")) ++failures;
        }
    });
    // The order matters: the reader loops until the flag drops, so joining it before clearing the
    // flag would never end, and clearing the flag before the writers finish would cut the check
    // short.
    for (auto& t : threads) t.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string text = fileText();
    std::optional<std::size_t> nullAt;
    // Parsing and validating the text again shows that no save left a broken or mixed file. The
    // position that fromJson may report has to be handed on to the validation, where an empty
    // result means valid.
    const auto model = ConfigDTO::fromJson(core::ConfigFileUtil::parseJson(text), &nullAt);
    ASSERT_TRUE(model);
    EXPECT_FALSE(core::AppConfig::validateConfig(*model, nullAt));
    // The last file written must belong to the last model put in force. If saving and publishing
    // were not one step, two writers could finish them in opposite orders and the texts would
    // differ.
    EXPECT_EQ(text, core::ConfigFileUtil::toPersistedJson(live()));
    // Which change came last is open, so the expected values are derived from one member: the
    // others must stem from the same change.
    const auto hours = *live().auth->tokenExpiryHours;
    EXPECT_EQ(live().auth->loginRateLimit->ipCapacity, hours);
    EXPECT_EQ(live().controllerEthTimeoutMs, 50 + hours);
    // Four writers with fifteen rounds make sixty lines, so no change was dropped or merged with
    // another.
    EXPECT_EQ(logs_.count("INFO", "BridgeSettings: config updated"), kWriters * kRounds);
}

}  // namespace
}  // namespace orv::diagnostics_test
