/*
 * Starts AppConfig stores on prepared files and judges them by the model in memory, the bytes left
 * on disk and the captured log. The tests write a file where the case needs one, build a store on
 * its path and then call start(), which reads, fills in defaults, hashes plain passwords and saves
 * again when needed. Tables of cases give each case its own file, so that inodes, file text and
 * log marks speak for a single load. The validation messages are checked without a file, by
 * parsing JSON text and handing the model to validateConfig.
 */
#include <gtest/gtest.h>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"
#include "core/PasswordUtils.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using orv::core::ConfigFileUtil;
using orv::core::ConfigSaveException;
using orv::core::ConfigValidationException;
using orv::core::DEFAULT_FIRMWARE_MANIFEST_URL;
using orv::core::PasswordUtils;
using namespace orv::config_test;

namespace {

// A complete, concise file with one user: loading it rewrites nothing.
const std::string kUser =
    R"({"username":"admin","passwordHash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g","roles":["management"]})";

// Pastes raw JSON pieces together without checking them. The first two arguments are whole JSON
// values; extra lands behind the auth value, so it must begin with its own comma.
// autoReloadConfigFile is false here, which means that a store that loads such a file starts no
// watcher that could read it again during the test.
std::string fileWith(const std::string& controllers, const std::string& auth, const std::string& extra = "") {
    return R"({"controllers":)" + controllers +
           R"(,"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":false,"enableApiV1":true,"auth":)" +
           auth + extra + "}";
}
// The argument goes behind the users array and needs a leading comma as well: passing
// ,"tokenExpiryHours":13 gives an auth object with users and tokenExpiryHours. The user already
// has a hash, so loading has no password to migrate.
std::string authWithUser(const std::string& more = "") { return R"({"users":[)" + kUser + "]" + more + "}"; }

class AppConfigLoad : public ConfigFixture {};

}  // namespace

// Follows the first start on an empty folder: a file is generated, read back and completed, and
// the watcher runs because autoReloadConfigFile defaults to true.
TEST_F(AppConfigLoad, NoFileCreatesTheDefaultFile) {
    AppConfig store(path_);
    store.start();
    EXPECT_TRUE(store.isLoaded());
    // Both writes must end in the same text, because the second one fills in defaults that the
    // writer leaves out again.
    EXPECT_EQ(readFile(path_), kDefaultFile);
    // Generated, then found incomplete (no users) and written once more.
    const std::string log = logText();
    EXPECT_EQ(countOf(log, "config.json updated."), 2) << log;
    EXPECT_NE(log.find("not found, generating with default values"), std::string::npos);
    EXPECT_NE(log.find("Auth configuration is missing or empty (auth.users)"), std::string::npos);
    // The model holds more than the file does: values such as the token expiry of 12 hours are set
    // in memory but omitted on disk, so they have to be checked here.
    auto c = store.getConfig();
    ASSERT_TRUE(c->controllers);
    EXPECT_TRUE(c->controllers->empty());
    EXPECT_EQ(c->appLogLevel, "DEBUG");
    EXPECT_EQ(c->globalLogLevel, "INFO");
    EXPECT_EQ(c->autoReloadConfigFile, true);
    EXPECT_EQ(c->enableApiV1, true);
    ASSERT_TRUE(c->auth);
    EXPECT_EQ(c->auth->tokenExpiryHours, 12);
    EXPECT_EQ(c->auth->allowRememberMe, false);
    ASSERT_TRUE(c->auth->loginRateLimit);
    EXPECT_EQ(c->auth->loginRateLimit->enabled, true);
    ASSERT_TRUE(c->firmwareUpdate);
    EXPECT_EQ(c->firmwareUpdate->manifestUrl, std::string(DEFAULT_FIRMWARE_MANIFEST_URL));
    EXPECT_FALSE(c->selfUpdate);
    EXPECT_TRUE(store.isWatcherRunning());
    store.stop();
    // Checked directly after stop() without waiting, so stop() must not return while the watcher
    // still counts as running.
    EXPECT_FALSE(store.isWatcherRunning());
}

// An object with no members must end up exactly where a missing file does, both on disk and in
// memory.
TEST_F(AppConfigLoad, EmptyObjectLoadsLikeNoFile) {
    writeFile(path_, "{}");
    AppConfig store(path_);
    store.start();
    EXPECT_EQ(readFile(path_), kDefaultFile);

    std::filesystem::remove(path_);
    // Uses another file name that does not exist yet, so this store goes through generation. The
    // snapshots are dereferenced to compare values, as two stores do not share a model object.
    AppConfig fresh(dir_ / "conf" / "other.json");
    fresh.start();
    EXPECT_EQ(*store.getConfig(), *fresh.getConfig());
}

// A load writes the file again for two kinds of reason: an expected member is missing or null, or
// the file spells out a value that the writer would omit. A token expiry of 12 is the default and
// causes a save, while 13 is a real setting and does not.
TEST_F(AppConfigLoad, ResaveRules) {
    struct Case {
        const char* name;
        std::string file;
        // Whether start() is expected to replace the file.
        bool resaved;
    };
    const std::string ctlOk = R"([{"hostname":"a","ethIp":"10.0.0.1"}])";
    // Some neighbours differ in one detail that decides the result. A controller without the ethIp
    // key is incomplete, but ethIp set to null is accepted as it stands. An ipCapacity of 30
    // equals the default and is cleaned out, 31 stays. An empty trustedProxies list beside a real
    // setting and a blank manifestUrl do not cause a save by themselves.
    const std::vector<Case> cases = {
        {"complete and concise", fileWith(ctlOk, authWithUser()), false},
        {"controllers missing",
         R"({"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":false,"enableApiV1":true,"auth":)" +
             authWithUser() + "}",
         true},
        {"controllers null", fileWith("null", authWithUser()), true},
        {"appLogLevel null",
         R"({"controllers":[],"appLogLevel":null,"globalLogLevel":"INFO","autoReloadConfigFile":false,"enableApiV1":true,"auth":)" +
             authWithUser() + "}",
         true},
        {"enableApiV1 missing",
         R"({"controllers":[],"appLogLevel":"INFO","globalLogLevel":"INFO","autoReloadConfigFile":false,"auth":)" +
             authWithUser() + "}",
         true},
        {"auth null", fileWith(ctlOk, "null"), true},
        {"users missing", fileWith(ctlOk, "{}"), true},
        {"users null", fileWith(ctlOk, R"({"users":null})"), true},
        {"token expiry 12", fileWith(ctlOk, authWithUser(R"(,"tokenExpiryHours":12)")), true},
        {"token expiry 0", fileWith(ctlOk, authWithUser(R"(,"tokenExpiryHours":0)")), true},
        {"token expiry null", fileWith(ctlOk, authWithUser(R"(,"tokenExpiryHours":null)")), true},
        {"token expiry 13", fileWith(ctlOk, authWithUser(R"(,"tokenExpiryHours":13)")), false},
        {"remember me false", fileWith(ctlOk, authWithUser(R"(,"allowRememberMe":false)")), true},
        {"remember me true", fileWith(ctlOk, authWithUser(R"(,"allowRememberMe":true)")), false},
        {"rate limit null", fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":null)")), true},
        {"rate limit empty", fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{})")), true},
        {"rate limit enabled true", fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{"enabled":true})")), true},
        {"rate limit enabled false", fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{"enabled":false})")), false},
        {"rate limit default capacity", fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{"ipCapacity":30})")), true},
        {"rate limit null capacity",
         fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{"ipUserRefillSeconds":null,"enabled":false})")), true},
        {"rate limit own capacity", fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{"ipCapacity":31})")), false},
        {"empty trusted proxies alone",
         fileWith(ctlOk, authWithUser(R"(,"loginRateLimit":{"enabled":false,"trustedProxies":[]})")), false},
        {"firmware null", fileWith(ctlOk, authWithUser(), R"(,"firmwareUpdate":null)"), true},
        {"firmware without url", fileWith(ctlOk, authWithUser(), R"(,"firmwareUpdate":{})"), true},
        {"firmware default url",
         fileWith(ctlOk, authWithUser(),
                  std::string(R"(,"firmwareUpdate":{"manifestUrl":")") + std::string(DEFAULT_FIRMWARE_MANIFEST_URL) + "\"}"),
         true},
        {"firmware blank url", fileWith(ctlOk, authWithUser(), R"(,"firmwareUpdate":{"manifestUrl":" "})"), false},
        {"firmware own url",
         fileWith(ctlOk, authWithUser(), R"(,"firmwareUpdate":{"manifestUrl":"https://example.test/m.json"})"), false},
        {"controller without ethIp", fileWith(R"([{"hostname":"a","wifiIp":"10.0.0.2"}])", authWithUser()), true},
        {"controller with ethIp null", fileWith(R"([{"hostname":"a","ethIp":null}])", authWithUser()), false},
        {"self update empty", fileWith(ctlOk, authWithUser(), R"(,"selfUpdate":{})"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The running number gives every case a new file, so the inode taken below belongs to this
        // case alone.
        const auto file = dir_ / ("case" + std::to_string(n++) + ".json");
        writeFile(file, c.file);
        // A save puts a new file in place by rename, so a changed inode reveals it even when the
        // bytes come out equal. Comparing the text alone would miss a needless write.
        const ino_t before = inodeOf(file);
        AppConfig store(file);
        store.start();
        EXPECT_TRUE(store.isLoaded());
        EXPECT_EQ(inodeOf(file) != before, c.resaved);
        // Without a save the text must survive byte for byte, in its compact form. After a save it
        // must equal what the writer makes of the live model, so disk and memory agree.
        if (!c.resaved) EXPECT_EQ(readFile(file), c.file);
        else EXPECT_EQ(readFile(file), ConfigFileUtil::toPersistedJson(*store.getConfig()));
    }
}

// Traces three values through one load. A tokenExpiryHours of 0 is replaced by 12, which is the
// default and therefore left out; an ipCapacity of 30 is the default too and disappears; an
// ipUserCapacity of 7 differs from its default of 6 and stays.
TEST_F(AppConfigLoad, RewritesDefaultsOut) {
    writeFile(
        path_,
        fileWith(
            "[]",
            authWithUser(R"(,"tokenExpiryHours":0,"loginRateLimit":{"enabled":true,"ipCapacity":30,"ipUserCapacity":7})")));
    AppConfig store(path_);
    store.start();
    EXPECT_EQ(store.getConfig()->auth->tokenExpiryHours, 12);
    const std::string text = readFile(path_);
    EXPECT_EQ(text.find("tokenExpiryHours"), std::string::npos) << text;
    // The search does not hit the member that stays, since ipUserCapacity does not contain the
    // text ipCapacity.
    EXPECT_EQ(text.find("ipCapacity"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ipUserCapacity\" : 7"), std::string::npos) << text;
}

// Calls the validation directly, so the exact message can be compared without the log or a store
// around it.
TEST(AppConfigValidation, Messages) {
    struct Case {
        const char* controllers;
        // No message means that the controllers are accepted.
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {R"([{"hostname":"ctl-a","ethIp":"10.0.0.1"},{"hostname":"CTL-A","ethIp":"10.0.0.2"}])", std::nullopt},
        {R"([{"hostname":"ctl-a","ethIp":"10.0.0.1"},{"hostname":"ctl-a","ethIp":"10.0.0.2"}])",
         "Duplicate hostname in config.json: 'ctl-a'"},
        {R"([{"hostname":"a","ethIp":"10.0.0.1"},{"hostname":"b","ethIp":"10.0.0.2","wifiIp":"10.0.0.1"}])",
         "Duplicate IP in config.json: '10.0.0.1'"},
        {R"([{"hostname":"a","ethIp":"10.0.0.1","wifiIp":"10.0.0.1"}])", "Duplicate IP in config.json: '10.0.0.1'"},
        {R"([{"hostname":"a","ethIp":" 10.0.0.1 "}])", std::nullopt},
        {R"([{"hostname":"a","ethIp":" 10.0.0.1 "},{"hostname":"b","ethIp":"10.0.0.1"}])",
         "Duplicate IP in config.json: '10.0.0.1'"},
        {R"([{"hostname":"a","ethIp":"192.168.1.5:80"}])", "Invalid IP in config.json: '192.168.1.5:80' (controller 'a')"},
        {R"([{"hostname":"a","ethIp":"10.0.0.1","wifiIp":"10.0.0.256"}])",
         "Invalid IP in config.json: '10.0.0.256' (controller 'a')"},
        {R"([{"hostname":"a","ethIp":""},{"hostname":"b","ethIp":"  "}])", std::nullopt},
        {R"([{"ethIp":"10.0.0.1"}])", "Controller without hostname in configuration"},
        {R"([{"hostname":"  ","ethIp":"10.0.0.1"}])", "Controller without hostname in configuration"},
        {R"([{"hostname":"a","ethIp":"10.0.0.1"},null])", "Null ControllerSpec in list"},
        {R"([{"hostname":"a","lastFirmwareVersion":"2.1.0-rc.1+b5"}])", std::nullopt},
        {R"([{"hostname":"a","lastFirmwareVersion":"2.1"}])",
         "lastFirmwareVersion for controller 'a' must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): 2.1"},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controllers);
        // The controller list holds plain values and cannot represent a null element. The parser
        // reports such an element through this variable, and validateConfig needs it to refuse the
        // list.
        std::optional<std::size_t> nullAt;
        auto model =
            ConfigDTO::fromJson(ConfigFileUtil::parseJson(std::string(R"({"controllers":)") + c.controllers + "}"), &nullAt);
        // A parse can yield no model, and the next line dereferences it, so the test has to end
        // here in that case.
        ASSERT_TRUE(model);
        EXPECT_EQ(AppConfig::validateConfig(*model, nullAt), c.message);
    }
}

// These files do not make start() throw. The store stays up without a configuration, answers with
// fallback values, keeps watching the file and refuses changes. Some cases fail while the text is
// turned into a model, the duplicate hostname fails later in validation, and a bare JSON null is
// logged as a warning.
TEST_F(AppConfigLoad, InvalidFileLeavesStoreNotLoaded) {
    struct Case {
        const char* name;
        std::string text;
        const char* log;
        const char* level;
        const char* cause;  // named at start and by every refused login
    };
    const Case cases[] = {
        {"duplicate hostname",
         fileWith(R"([{"hostname":"a","ethIp":"10.0.0.1"},{"hostname":"a","ethIp":"10.0.0.2"}])", "{}"),
         "but invalid: rejected", "ERROR", "Duplicate hostname in config.json: 'a'"},
        {"controllers object", fileWith(R"({"a":{"hostname":"a","ethIp":"10.0.0.1"}})", "{}"), "Error while reading",
         "ERROR", "expected an array for 'controllers'"},
        {"wrong type", R"({"enableApiV1":"yes"})", "Error while reading", "ERROR", "expected a boolean for 'enableApiV1'"},
        {"json null", "null", "read but invalid content (null)", "WARN", "invalid content (null)"},
        {"empty file", "", "Error while reading", "ERROR", "invalid JSON (incomplete JSON) at line 1, column 1"},
        {"not json", "{\"controllers\": [", "Error while reading", "ERROR",
         "invalid JSON (incomplete JSON) at line 1, column 18"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case lets the files share the usual name config.json without meeting.
        const auto file = dir_ / ("bad" + std::to_string(n++)) / "config.json";
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, c.text);
        // Taken before the store exists, so the log text read later starts with this case.
        const auto mark = logMark();
        AppConfig store(file);
        store.start();
        EXPECT_FALSE(store.isLoaded());
        // The rejected content must not leak into the model, and no defaults are filled in either:
        // it equals an untouched ConfigDTO.
        EXPECT_EQ(*store.getConfig(), ConfigDTO{});
        EXPECT_TRUE(store.getControllers().empty());
        EXPECT_TRUE(store.getAllowedIps()->empty());
        EXPECT_EQ(store.getTimeoutMs("10.0.0.1"), 1000);
        EXPECT_TRUE(store.isV1ApiEnabled());
        EXPECT_FALSE(store.findControllerByHostname("a"));
        // The first two cases set autoReloadConfigFile to false. That setting has no effect before
        // a load succeeds, since the watcher is what picks up a corrected file.
        EXPECT_TRUE(store.isWatcherRunning());  // whatever the file says
        const std::string log = logSince(mark);
        EXPECT_TRUE(loggedAt(log, c.log, c.level)) << log;
        EXPECT_TRUE(loggedAt(log, "No valid configuration found in", "WARN")) << log;
        const auto failure = store.loadFailure();
        ASSERT_TRUE(failure);
        // rfind with position 0 can match only at the very start, so this checks the beginning of
        // the message and its path.
        EXPECT_EQ(failure->rfind("the configuration file " + file.string() + " did not load: ", 0), 0u) << *failure;
        EXPECT_NE(failure->find(c.cause), std::string::npos) << *failure;
        // The opening parenthesis ties the cause to the place where the warning quotes it.
        EXPECT_NE(lineOf(log, "No valid configuration found in").find(std::string("(") + c.cause), std::string::npos) << log;
        EXPECT_TRUE(loggedAt(log, "Starting config watcher to detect file creation or correction.", "INFO")) << log;

        // A change is refused and the file keeps its bytes.
        EXPECT_THROW(store.update([](ConfigDTO& m) { m.enableApiV1 = false; }), ConfigSaveException);
        // Saving here would replace the text an administrator still has to correct with an almost
        // empty model.
        EXPECT_EQ(readFile(file), c.text);
        EXPECT_NE(logSince(mark).find("change refused, the file is left untouched"), std::string::npos);
        EXPECT_EQ(countOf(logSince(mark), "config.json updated."), 0);
    }
}

// The text breaks in its third line, where the array closes before the user object does. The
// password stands in that same line, so an error that quoted the input would put it into the log.
TEST_F(AppConfigLoad, ParseErrorNamesPositionOnly) {
    writeFile(path_, "{\n  \"auth\": {\"users\": [{\"username\": \"a\",\n  \"password\": \"Hidden-Secret-99\" ]}}");
    AppConfig store(path_);
    store.start();
    EXPECT_FALSE(store.isLoaded());
    const std::string log = logText();
    EXPECT_NE(log.find("line 3, column"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hidden-Secret"), std::string::npos) << log;
}

// Unlike the other rejected files, a firmware version that is not strict SemVer makes start()
// throw. The exception carries the text of validateConfig behind the prefix "Invalid
// configuration: ".
TEST_F(AppConfigLoad, BadFirmwareVersionAbortsStart) {
    writeFile(path_, fileWith(R"([{"hostname":"ctl-a","ethIp":"10.0.0.1","lastFirmwareVersion":"2.1"}])", authWithUser()));
    AppConfig store(path_);
    try {
        store.start();
        FAIL() << "start must fail";
    } catch (const ConfigValidationException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid configuration: lastFirmwareVersion for controller 'ctl-a' must be strict SemVer "
                  "(MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): 2.1");
    }
    EXPECT_FALSE(store.isLoaded());
    // The exception must leave nothing running behind, so there is no watcher waiting for a
    // correction as there is after other bad files.
    EXPECT_FALSE(store.isWatcherRunning());
}

// One user has a plain password, the other a blank one next to a stored hash. The first password
// is replaced by its hash, the second is dropped and its hash is left alone.
TEST_F(AppConfigLoad, PlainPasswordIsHashedAndWrittenOnce) {
    // Incomplete as well (no firmwareUpdate is fine, but appLogLevel is missing): still one write.
    writeFile(
        path_,
        R"({"controllers":[],"globalLogLevel":"INFO","autoReloadConfigFile":false,"enableApiV1":true,)"
        R"("auth":{"users":[{"username":"alice","password":"Plain-Secret-12!","roles":["management"]},)"
        R"({"username":"bob","password":"  ","passwordHash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA","roles":[]}]}})");
    AppConfig store(path_);
    store.start();
    ASSERT_TRUE(store.isLoaded());
    const auto& users = store.getConfig()->userList();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_FALSE(users[0].password);
    ASSERT_TRUE(users[0].passwordHash);
    // Goes through verifyPassword, so the test does not depend on the salt or the parameters in
    // the hash text.
    EXPECT_TRUE(PasswordUtils::verifyPassword("Plain-Secret-12!", *users[0].passwordHash));
    EXPECT_FALSE(users[1].password);  // blank one dropped, hash kept
    EXPECT_EQ(users[1].passwordHash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");

    const std::string text = readFile(path_);
    // The closing quote belongs to the search text; without it the passwordHash member would
    // match.
    EXPECT_EQ(text.find("\"password\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Plain-Secret"), std::string::npos);
    // The file and the live model must hold the same hash, which shows that the password was not
    // hashed a second time for the save.
    EXPECT_NE(text.find(*users[0].passwordHash), std::string::npos);
    const std::string log = logText();
    // Missing members and a migrated password are each a reason to save, but both are covered by
    // the same write.
    EXPECT_EQ(countOf(log, "config.json updated."), 1) << log;
    EXPECT_TRUE(loggedAt(log, "Auth: plain-text password detected for user 'alice' -> hashing with Argon2id...", "INFO"))
        << log;
    EXPECT_TRUE(loggedAt(log, "Auth: password for user 'alice' hashed and saved.", "INFO")) << log;
    EXPECT_EQ(log.find("Plain-Secret"), std::string::npos);
    EXPECT_EQ(log.find("user 'bob'"), std::string::npos) << log;  // a blank password goes silently
    // Completeness check, defaults, hashing, then the one save.
    const auto incomplete = log.find("config.json incomplete or not concise: re-saving with normalized defaults...");
    // A line that is not found gives npos, the largest position, so a missing middle line fails
    // the comparison in which it stands on the left. The last line is covered by the count above.
    const auto defaulted = log.find("[Config] Default applied: appLogLevel = DEBUG");
    const auto detected = log.find("Auth: plain-text password detected");
    const auto saved = log.find("config.json updated.");
    ASSERT_NE(incomplete, std::string::npos) << log;
    EXPECT_LT(incomplete, defaulted);
    EXPECT_LT(defaulted, detected);
    EXPECT_LT(detected, saved);
}

// A failing save does not stop the start. When a file could be read, the store runs on the
// completed model in memory; when no file could be created, there is nothing to read back and the
// store stays unloaded.
TEST_F(AppConfigLoad, SaveFailuresAtStart) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file at start
        bool loaded;
        std::vector<std::pair<std::string, std::string>> lines;  // text, level
    };
    const std::vector<Case> cases = {
        {"file cannot be created",
         std::nullopt,
         false,
         {{"not found, generating with default values", "WARN"},
          {"Error saving config.json", "ERROR"},
          {"Default configuration written to", "INFO"},
          {"still not found after generation attempt", "ERROR"},
          {"No valid configuration found in", "WARN"}}},
        {"re-save fails",
         fileWith("[]", "{}"),
         true,
         {{"config.json incomplete or not concise", "INFO"}, {"Error saving config.json", "ERROR"}}},
        {"password migration save fails",
         fileWith("[]", R"({"users":[{"username":"alice","password":"Plain-Secret-12!","roles":[]}]})"),
         true,
         {{"Auth: password for user 'alice' hashed and saved.", "INFO"}, {"Error saving config.json", "ERROR"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_ / ("fail" + std::to_string(n++)) / "config.json";
        // A directory where the temporary file of a save would go: every save fails.
        const auto blocker = file.parent_path() / "config.json.tmp";
        // The folder inside makes the blocker a directory with content, so a plain remove cannot
        // clear it away.
        std::filesystem::create_directories(blocker / "x");
        if (c.text) writeFile(file, *c.text);
        const auto mark = logMark();
        AppConfig store(file);
        store.start();
        const std::string log = logSince(mark);
        EXPECT_EQ(store.isLoaded(), c.loaded) << log;
        for (const auto& [line, level] : c.lines) EXPECT_TRUE(loggedAt(log, line, level)) << line << "\n" << log;
        EXPECT_EQ(countOf(log, "config.json updated."), 0);
        if (c.text) {
            EXPECT_EQ(readFile(file), *c.text);  // left as it was
            // Holds the snapshot for as long as the reference below points into it.
            const auto cfg = store.getConfig();
            const auto& m = *cfg;
            EXPECT_EQ(m.appLogLevel, "DEBUG");
            // The token expiry is absent from both files, so 12 proves that defaults reach the
            // live model although the save failed.
            EXPECT_EQ(m.auth->tokenExpiryHours, 12);
            // The re-save case has no users and skips this loop. In the password case the model
            // has the hash while the file keeps its old text.
            for (const auto& u : m.userList()) {
                EXPECT_FALSE(u.password);
                EXPECT_TRUE(u.passwordHash);
            }
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_TRUE(store.isWatcherRunning());
            // Once the file can be created, the watcher loads it.
            std::filesystem::remove_all(blocker);
            writeFile(file, fileWith(R"([{"hostname":"a","ethIp":"10.0.0.1"}])", authWithUser()));
            // The watcher reacts some time after the file was written, so the result has to be
            // waited for.
            ASSERT_TRUE(eventually([&] { return store.isLoaded(); })) << logSince(mark);
            EXPECT_TRUE(store.findControllerByHostname("a"));
        }
    }
}

// Unknown members are reported with the type they were found in, at the top level and inside a
// controller, and do not make the load fail. The known members beside them are still read.
TEST_F(AppConfigLoad, UnknownMembersAreLoggedAndDropped) {
    writeFile(path_, fileWith(R"([{"hostname":"a","ethIp":"10.0.0.1","colour":"red"}])", authWithUser(),
                              R"(,"extra":{"nested":[1,{"x":2}]})"));
    AppConfig store(path_);
    store.start();
    EXPECT_TRUE(store.isLoaded());
    const std::string log = logText();
    EXPECT_NE(log.find("[Config] Unknown property 'colour' in ControllerSpec"), std::string::npos) << log;
    EXPECT_NE(log.find("[Config] Unknown property 'extra' in ConfigDTO"), std::string::npos) << log;
    EXPECT_EQ(store.getConfig()->controllerList().at(0).ethIp, "10.0.0.1");
}

// After a successful load the file's own setting decides, so no watcher is started, in contrast to
// a file that failed to load.
TEST_F(AppConfigLoad, AutoReloadOffStartsNoWatcher) {
    writeFile(path_, fileWith("[]", authWithUser()));
    AppConfig store(path_);
    store.start();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_FALSE(store.isWatcherRunning());
    EXPECT_TRUE(loggedAt(logText(), "autoReloadConfigFile disabled (default): config watcher will not start.", "INFO"));
    // The stop hook reports the stop also when no watcher ran.
    store.stop();
    EXPECT_TRUE(loggedAt(logText(), "Configuration file watcher stopped", "INFO")) << logText();
}

TEST_F(AppConfigLoad, AutologinIsReported) {
    std::string user = kUser;
    // The user text ends with its closing brace, so inserting at size() - 1 puts the new member
    // just before it and keeps the JSON valid.
    user.insert(user.size() - 1, R"(,"autologin":true)");
    writeFile(path_, fileWith("[]", std::string(R"({"users":[)") + user + "]}"));
    AppConfig store(path_);
    store.start();
    EXPECT_NE(logText().find("Auth: autologin is set for user 'admin' but IGNORED outside dev mode: remove it from " +
                             path_.string() + "."),
              std::string::npos);
    // Being ignored does not mean being removed: the flag stays in the model, and the log asks for
    // it to be taken out of the file.
    EXPECT_EQ(store.getConfig()->userList().at(0).autologin, true);
}

// Four threads race into start(), and the log line must still appear once. They are joined before
// the checks, so the store outlives every call and the log is complete.
TEST_F(AppConfigLoad, StartRunsOnce) {
    AppConfig store(path_);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { store.start(); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(countOf(logText(), "Using configuration file"), 1);
}
