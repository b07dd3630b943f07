#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"
#include "core/ConfigFileUtil.hpp"
#include "core/ConfigWatcher.hpp"
#include "core/PasswordUtils.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"
#include "support/ManualClock.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using orv::core::ConfigFileUtil;
using namespace orv::config_test;
using namespace std::chrono_literals;

namespace {

std::string file(const std::string& appLevel, const std::string& controllers = "[]", bool autoReload = true) {
    return R"({"controllers":)" + controllers + R"(,"appLogLevel":")" + appLevel +
           R"(","globalLogLevel":"INFO","autoReloadConfigFile":)" + (autoReload ? "true" : "false") +
           R"(,"enableApiV1":true,"auth":{"users":[{"username":"u","passwordHash":"h","roles":[]}]}})";
}

constexpr const char* kReloaded = "Configuration reloaded from";

// The watcher runs on a clock the test moves. Its debounce is then taken when the test says,
// and a quiet time is watcher time in which every step was acted on, not a real pause.
class ConfigWatcherTest : public ConfigFixture {
protected:
    void startWith(const std::string& text) {
        writeFile(path_, text);
        store_ = std::make_unique<AppConfig>(path_, clock_);
        store_->start();
        ASSERT_TRUE(store_->isLoaded());
        ASSERT_TRUE(store_->isWatcherRunning());
        ASSERT_TRUE(logEventually("[Watcher] Watcher thread started for"));
    }
    // A file written beside the configuration wakes the watcher; once it has logged the file,
    // it has also handled every event that came before. Waits less when `done` holds first
    // (the watcher may have stopped, or no longer log at DEBUG).
    void poke(const std::function<bool()>& done = {}) {
        const std::string name = "poke-" + std::to_string(++pokes_) + ".txt";
        writeFile(path_.parent_path() / name, "");
        const std::string seen = "on " + name;
        ASSERT_TRUE(eventually([&] { return (done && done()) || countOf(logText(), seen) > 0; })) << logText();
    }
    // Moves the watcher's clock and waits until the watcher has acted on the new time: the
    // round in which it logs the first poke reads the time after the move, and the second poke
    // is logged only once that round, a reload included, has ended.
    void advance(std::chrono::milliseconds d, const std::function<bool()>& done = {}) {
        clock_.advance(d);
        poke(done);
        if (!HasFatalFailure()) poke(done);
    }
    // Moves the clock a debounce at a time until `condition` holds, as the real clock would.
    bool eventuallyReloaded(const std::function<bool()>& condition) {
        for (int step = 0; step < 40 && !HasFatalFailure(); ++step) {
            if (condition()) return true;
            advance(orv::core::ConfigWatcher::kDebounce, condition);
        }
        return condition();
    }
    bool logReloaded(std::string_view needle, int count = 1) {
        return eventuallyReloaded([&] { return countOf(logText(), needle) >= count; });
    }
    // The quiet time that shows nothing more follows: 800 ms of the watcher's clock.
    void quietTime() {
        advance(400ms);
        advance(400ms);
    }
    // Waits until the given reload count is reached and then a quiet period passes.
    void settle(int reloads) {
        ASSERT_TRUE(logReloaded(kReloaded, reloads)) << logText();
        quietTime();
    }
    void TearDown() override {
        store_.reset();  // the watcher ends before the directory and the log go away
        if (std::getenv("ORV_TEST_SHOW_LOG")) std::fputs(logText().c_str(), stderr);
        ConfigFixture::TearDown();
    }
    orv::test::ManualClock clock_;
    int pokes_ = 0;
    std::unique_ptr<AppConfig> store_;
};

}  // namespace

TEST_F(ConfigWatcherTest, BurstOfWritesGivesOneReload) {
    startWith(file("DEBUG"));
    const auto mark = logMark();
    writeFile(path_, file("INFO"));
    poke();
    clock_.advance(30ms);
    writeFile(path_, file("WARN"));
    poke();
    clock_.advance(30ms);
    writeFile(path_, file("trace"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->getConfig()->appLogLevel == "trace"; }));
    quietTime();
    const std::string log = logSince(mark);
    EXPECT_EQ(countOf(log, kReloaded), 1) << log;
    EXPECT_TRUE(loggedAt(log, kReloaded, "INFO")) << log;
    EXPECT_TRUE(loggedAt(log, "Watcher event on " + path_.string() + " (", "DEBUG")) << log;
    EXPECT_TRUE(loggedAt(log, "[Watcher] Previous reload cancelled (debounce)", "DEBUG")) << log;
    EXPECT_EQ(orv::platform::LogManager::effectiveLevel("orv.core.AppConfig"), orv::platform::severity::kTrace);
}

TEST_F(ConfigWatcherTest, TouchAfterReloadIsUnchanged) {
    startWith(file("DEBUG"));
    writeFile(path_, file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"}])"));
    settle(1);
    auto live = store_->getConfig();
    const auto mark = logMark();
    ASSERT_EQ(::utime(path_.c_str(), nullptr), 0);  // a touch: attributes only
    ASSERT_TRUE(eventuallyReloaded([&] {
        return logSince(mark).find("Config file content unchanged, reload skipped.") != std::string::npos;
    })) << logSince(mark);
    EXPECT_TRUE(loggedAt(logSince(mark), "Config file content unchanged, reload skipped.", "DEBUG"));
    EXPECT_EQ(store_->getConfig(), live);
    EXPECT_EQ(countOf(logSince(mark), kReloaded), 0);
}

TEST_F(ConfigWatcherTest, RenameSaveIsSeen) {
    startWith(file("DEBUG"));
    renameWrite(path_, file("DEBUG", R"([{"hostname":"ren","ethIp":"10.0.0.7"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("ren").has_value(); })) << logText();
    EXPECT_TRUE(store_->isAllowedIp("10.0.0.7"));
}

TEST_F(ConfigWatcherTest, SiblingFileIsIgnored) {
    startWith(file("DEBUG"));
    const auto mark = logMark();
    writeFile(path_.parent_path() / "other.json", file("ERROR"));
    ASSERT_TRUE(eventually([&] { return logSince(mark).find("on other.json") != std::string::npos; }));
    quietTime();
    EXPECT_EQ(countOf(logSince(mark), kReloaded), 0);
    EXPECT_EQ(countOf(logSince(mark), "Watcher event on"), 0);
    EXPECT_EQ(store_->getConfig()->appLogLevel, "DEBUG");
}

TEST_F(ConfigWatcherTest, InvalidEditKeepsPreviousModel) {
    startWith(file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"}])"));
    auto live = store_->getConfig();
    writeFile(path_, file("INFO", R"([{"hostname":"a","ethIp":"10.0.0.1"},{"hostname":"a","ethIp":"10.0.0.2"}])"));
    ASSERT_TRUE(logReloaded(
        "Failed to reload configuration after 3 attempts: Invalid configuration: Duplicate hostname in config.json: 'a'"))
        << logText();
    EXPECT_EQ(store_->getConfig(), live);
    EXPECT_TRUE(store_->isLoaded());
    EXPECT_TRUE(store_->isWatcherRunning());
    // Saves still work from the kept model; the corrected file is then followed again.
    writeFile(path_, file("INFO", R"([{"hostname":"b","ethIp":"10.0.0.2"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("b").has_value(); }));
}

TEST_F(ConfigWatcherTest, ReloadFailuresKeepModel) {
    startWith(file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"}])"));
    auto live = store_->getConfig();
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // of the last failed read
    };
    const Case cases[] = {
        {"not JSON", "{\"controllers\": [", "Error parsing configuration JSON file"},
        {"controllers object", file("DEBUG", R"({"a":{"hostname":"a","ethIp":"10.0.0.1"}})"),
         "Error parsing configuration JSON file"},
        {"wrong type", R"({"enableApiV1":"yes"})", "Error parsing configuration JSON file"},
        {"JSON null", "null", "Invalid configuration: Null configuration"},
        {"bad firmware version", file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1","lastFirmwareVersion":"2.1"}])"),
         "Invalid configuration: lastFirmwareVersion for controller 'a' must be strict SemVer "
         "(MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): 2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mark = logMark();
        writeFile(path_, c.text);
        const std::string line = "Failed to reload configuration after 3 attempts: " + c.message;
        ASSERT_TRUE(eventuallyReloaded([&] { return logSince(mark).find(line) != std::string::npos; })) << logSince(mark);
        EXPECT_TRUE(loggedAt(logSince(mark), line, "ERROR"));
        EXPECT_EQ(store_->getConfig(), live);  // nothing is fatal during a reload
        EXPECT_TRUE(store_->isLoaded());
        EXPECT_TRUE(store_->isWatcherRunning());
        EXPECT_EQ(readFile(path_), c.text);  // the file is not rewritten
    }
}

TEST_F(ConfigWatcherTest, PlainPasswordIsHashedOnReload) {
    startWith(file("DEBUG"));
    const auto mark = logMark();
    writeFile(path_,
              R"({"controllers":[],"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":true,)"
              R"("enableApiV1":true,"auth":{"users":[{"username":"alice","password":"Plain-Secret-12!","roles":[]}]}})");
    ASSERT_TRUE(eventuallyReloaded([&] {
        return store_->getConfig()->userList().size() == 1 && store_->getConfig()->userList()[0].username == "alice";
    })) << logSince(mark);
    auto cfg = store_->getConfig();  // held: the reload of our own save swaps the model again
    const auto& u = cfg->userList()[0];
    EXPECT_FALSE(u.password);
    ASSERT_TRUE(u.passwordHash);
    EXPECT_TRUE(orv::core::PasswordUtils::verifyPassword("Plain-Secret-12!", *u.passwordHash));
    ASSERT_TRUE(eventually([&] { return readFile(path_).find("Plain-Secret") == std::string::npos; }));
    EXPECT_EQ(readFile(path_).find("\"password\""), std::string::npos);
    EXPECT_NE(readFile(path_).find(*u.passwordHash), std::string::npos);
    EXPECT_TRUE(loggedAt(logSince(mark), "Auth: password for user 'alice' hashed and saved.", "INFO"));
    EXPECT_EQ(logSince(mark).find("Plain-Secret"), std::string::npos);
}

TEST_F(ConfigWatcherTest, DeletedFileKeepsModel) {
    startWith(file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"}])"));
    auto live = store_->getConfig();
    std::filesystem::remove(path_);
    ASSERT_TRUE(logReloaded("Failed to reload configuration after 3 attempts: Configuration file not found: "));
    EXPECT_EQ(store_->getConfig(), live);
    EXPECT_FALSE(std::filesystem::exists(path_));
    writeFile(path_, file("DEBUG", R"([{"hostname":"z","ethIp":"10.0.0.9"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("z").has_value(); }));
}

TEST_F(ConfigWatcherTest, RemovedDirectoryEndsTheWatch) {
    startWith(file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"}])"));
    auto live = store_->getConfig();
    const auto mark = logMark();
    std::filesystem::remove_all(path_.parent_path());
    ASSERT_TRUE(eventually([&] {
        return logSince(mark).find("Failed to reload configuration after 3 attempts: Configuration file not found: ") !=
               std::string::npos;
    })) << logSince(mark);
    const std::string log = logSince(mark);
    const std::string dir = path_.parent_path().string();
    EXPECT_TRUE(loggedAt(log, "Invalid WatchKey for " + dir + ", stopping watcher", "WARN")) << log;
    EXPECT_TRUE(loggedAt(log, "[Watcher] Watch loop ended for " + dir, "WARN")) << log;
    EXPECT_LT(log.find("[Watcher] Watch loop ended"), log.find("Failed to reload configuration"));
    EXPECT_EQ(store_->getConfig(), live);
    EXPECT_FALSE(std::filesystem::exists(path_));  // never recreated by a reload
}

TEST_F(ConfigWatcherTest, AutoReloadFalseStopsWatcher) {
    startWith(file("DEBUG"));
    writeFile(path_, file("DEBUG", "[]", false));
    ASSERT_TRUE(logReloaded("autoReloadConfigFile disabled: watcher stopped after reload."));
    ASSERT_TRUE(eventually([&] { return !store_->isWatcherRunning(); }));
    EXPECT_EQ(store_->getConfig()->autoReloadConfigFile, false);
    const auto mark = logMark();
    writeFile(path_, file("DEBUG", R"([{"hostname":"late","ethIp":"10.0.0.3"}])", true));
    // The watcher's loop has ended (its last line), so nothing follows the write. One that
    // went on would reload within this wait: its clock moves a debounce at every look.
    eventually([&] {
        clock_.advance(orv::core::ConfigWatcher::kDebounce);
        const std::string log = logText();
        return log.find("[Watcher] Watch loop ended for") != std::string::npos ||
               log.find("[Watcher] Thread interrupted for") != std::string::npos;
    });
    EXPECT_FALSE(store_->findControllerByHostname("late"));
    EXPECT_EQ(countOf(logSince(mark), kReloaded), 0);
}

TEST_F(ConfigWatcherTest, OwnSaveIsReloadedWhole) {
    startWith(file("DEBUG"));
    const auto mark = logMark();
    store_->update([](ConfigDTO& m) { m.controllerEthTimeoutMs = 700; });
    ASSERT_TRUE(eventuallyReloaded([&] { return countOf(logSince(mark), kReloaded) == 1; }));
    EXPECT_EQ(store_->getConfig()->controllerEthTimeoutMs, 700);
    EXPECT_EQ(store_->getTimeoutMs("1.2.3.4"), 1000);
}

TEST_F(ConfigWatcherTest, NotLoadedUntilCorrected) {
    writeFile(path_, file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"},{"hostname":"a","ethIp":"10.0.0.2"}])", false));
    const std::string bad = readFile(path_);
    AppConfig store(path_, clock_);
    store.start();
    ASSERT_FALSE(store.isLoaded());
    EXPECT_TRUE(store.isWatcherRunning());
    EXPECT_THROW(store.update([](ConfigDTO& m) { m.enableApiV1 = false; }), orv::core::ConfigSaveException);
    EXPECT_EQ(readFile(path_), bad);

    // Corrected, with auto-reload off: loaded once, then the switch applies.
    writeFile(path_, file("DEBUG", R"([{"hostname":"a","ethIp":"10.0.0.1"}])", false));
    ASSERT_TRUE(eventuallyReloaded([&] { return store.isLoaded(); })) << logText();
    EXPECT_FALSE(store.loadFailure());
    EXPECT_TRUE(store.findControllerByHostname("a"));
    ASSERT_TRUE(eventually([&] { return !store.isWatcherRunning(); }));
    store.update([](ConfigDTO& m) { m.enableApiV1 = false; });
    EXPECT_NE(readFile(path_).find("\"enableApiV1\" : false"), std::string::npos);
}

TEST_F(ConfigWatcherTest, StopEndsThread) {
    startWith(file("DEBUG"));
    writeFile(path_, file("INFO"));  // a reload pending or running while stopping
    store_->stop();
    EXPECT_FALSE(store_->isWatcherRunning());
    EXPECT_TRUE(logEventually("Configuration file watcher stopped"));
    store_->stop();  // twice is harmless
}

// The path is a link: the watcher follows it to its target in another folder, and to a new
// target when the link is pointed elsewhere; the old target is then no longer followed.
TEST_F(ConfigWatcherTest, FollowsALinkAndItsNewTarget) {
    namespace fs = std::filesystem;
    const fs::path first = dir_ / "etc" / "first.json";
    const fs::path second = dir_ / "managed" / "second.json";
    fs::create_directories(first.parent_path());
    fs::create_directories(second.parent_path());
    writeFile(first, file("DEBUG"));
    fs::create_symlink("../etc/first.json", path_);
    store_ = std::make_unique<AppConfig>(path_, clock_);
    store_->start();
    ASSERT_TRUE(store_->isLoaded());
    ASSERT_TRUE(logEventually("[Watcher] Watcher thread started for"));
    EXPECT_NE(logText().find("[Watcher] Following link " + path_.string() + " to " + first.string()), std::string::npos)
        << logText();

    writeFile(first, file("DEBUG", R"([{"hostname":"one","ethIp":"10.0.0.1"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("one").has_value(); })) << logText();

    // Pointed elsewhere, the way an administrator switches it: a new link renamed over the old.
    writeFile(second, file("DEBUG", R"([{"hostname":"two","ethIp":"10.0.0.2"}])"));
    fs::create_symlink("../managed/second.json", path_.parent_path() / "next-link");
    fs::rename(path_.parent_path() / "next-link", path_);
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("two").has_value(); })) << logText();
    writeFile(second, file("DEBUG", R"([{"hostname":"three","ethIp":"10.0.0.3"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("three").has_value(); })) << logText();

    const auto mark = logMark();
    writeFile(first, file("DEBUG", R"([{"hostname":"stale","ethIp":"10.0.0.4"}])"));
    quietTime();
    EXPECT_EQ(countOf(logSince(mark), "Watcher event on"), 0) << logSince(mark);
    EXPECT_FALSE(store_->findControllerByHostname("stale"));
    EXPECT_TRUE(fs::is_symlink(path_));
}

// The target's folder is missing when the store starts: created with the file, and watched.
TEST_F(ConfigWatcherTest, FollowsALinkWhoseTargetFolderComesLater) {
    namespace fs = std::filesystem;
    const fs::path target = dir_ / "later" / "config.json";
    fs::create_symlink(target, path_);
    store_ = std::make_unique<AppConfig>(path_, clock_);
    store_->start();
    ASSERT_TRUE(store_->isLoaded());
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(readFile(target), kDefaultFile);
    ASSERT_TRUE(logEventually("[Watcher] Watcher thread started for"));
    writeFile(target, file("DEBUG", R"([{"hostname":"later","ethIp":"10.0.0.5"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("later").has_value(); })) << logText();

    // The folder removed and made again: followed again.
    fs::remove_all(target.parent_path());
    ASSERT_TRUE(logReloaded("Failed to reload configuration after 3 attempts: Configuration file not found: "));
    fs::create_directories(target.parent_path());
    writeFile(target, file("DEBUG", R"([{"hostname":"again","ethIp":"10.0.0.6"}])"));
    ASSERT_TRUE(eventuallyReloaded([&] { return store_->findControllerByHostname("again").has_value(); })) << logText();
}
