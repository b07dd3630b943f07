/*
 * Checks that edits made through the store and edits made by hand to the same file do not undo
 * each other. A hand edit is played by writing the file behind the store's back; the next update
 * has to load it first and make its own change on top, or keep a copy of it if it does not load.
 * Tests that need a fixed order run without the watcher, the others let it race. Results are read
 * from the live model, the file, the log and, in many cases, a store restarted on the saved file.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using namespace orv::config_test;

namespace {

// The arguments are pasted in unescaped, so they must be valid JSON themselves. The flag decides
// whether the store watches the file.
std::string file(const std::string& controllers, bool autoReload, const std::string& users = "[]") {
    return R"({"controllers":)" + controllers + R"(,"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":)" +
           (autoReload ? "true" : "false") + R"(,"enableApiV1":true,"auth":{"users":)" + users + "}}";
}

// The hand-edit counterpart of spec(): the same entry as JSON text.
std::string ctl(const std::string& name, const std::string& ip) {
    return R"({"hostname":")" + name + R"(","ethIp":")" + ip + R"("})";
}

ConfigDTO::ControllerSpec spec(const std::string& name, const std::string& ip) {
    ConfigDTO::ControllerSpec c;
    c.hostname = name;
    c.ethIp = ip;
    return c;
}

// Part of the log line that marks a hand edit as loaded by an update; its absence is checked as
// well.
constexpr const char* kMerged = "changed since it was last read: loaded before applying the change";

// Keeps the order of the list, so the tests also see that the API's entry is appended after the
// ones written by hand.
std::vector<std::string> hostnames(const ConfigDTO& c) {
    std::vector<std::string> out;
    for (const auto& e : c.controllerList()) out.push_back(e.hostname);
    return out;
}

class AppConfigHandEdit : public ConfigFixture {
protected:
    // The text has to be on disk before the store starts, otherwise the store would not load it.
    // Also used as a restart: startWith(readFile(path_)) puts the same text back and loads it into
    // a new store. A failed ASSERT in here leaves only this helper, not the calling test.
    void startWith(const std::string& text) {
        writeFile(path_, text);
        store_ = std::make_unique<AppConfig>(path_);
        store_->start();
        ASSERT_TRUE(store_->isLoaded());
    }
    // Returns the model that update() hands back. The lambda dereferences the controller list, so
    // the loaded file must contain one.
    std::shared_ptr<const ConfigDTO> addController(const std::string& name, const std::string& ip) {
        return store_->update([&](ConfigDTO& c) { c.controllers->push_back(spec(name, ip)); });
    }
    // The store goes first, so that it does not outlive what the base class takes down.
    void TearDown() override {
        store_.reset();
        ConfigFixture::TearDown();
    }
    std::unique_ptr<AppConfig> store_;
};

}  // namespace

// Without a watcher every API edit comes before any reload, as one inside the debounce does.
TEST_F(AppConfigHandEdit, AnApiEditAfterAHandEditKeepsBothWhenTheHandEditLoads) {
    const std::string base = file("[" + ctl("ctl-a", "10.0.0.1") + "]", false);
    struct Case {
        const char* name;
        std::string handText;  // empty: no hand edit
        std::vector<std::string> expected;
        bool merged;
    };
    // The second row rewrites identical text and expects no merge, so a change is judged by
    // content and not by the write itself. In the last two rows the hand text does not load, and
    // the API edit is made on the running model.
    const Case cases[] = {
        {"no hand edit", "", {"ctl-a", "api"}, false},
        {"same text rewritten", base, {"ctl-a", "api"}, false},
        {"controller added by hand",
         file("[" + ctl("ctl-a", "10.0.0.1") + "," + ctl("hand", "10.0.0.2") + "]", false),
         {"ctl-a", "hand", "api"},
         true},
        {"controller removed by hand", file("[]", false), {"api"}, true},
        {"broken JSON is saved over", "{ \"controllers\": [", {"ctl-a", "api"}, false},
        {"invalid registry is saved over",
         file("[" + ctl("dup", "10.0.0.3") + "," + ctl("dup", "10.0.0.4") + "]", false),
         {"ctl-a", "api"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startWith(base);
        // Taken after the start, so only lines from the edits and the restart below are searched.
        const auto mark = logMark();
        if (!c.handText.empty()) writeFile(path_, c.handText);
        auto after = addController("api", "10.0.0.9");
        EXPECT_EQ(hostnames(*after), c.expected);
        EXPECT_EQ(hostnames(*store_->getConfig()), c.expected);
        // The file holds exactly the saved model.
        store_.reset();
        startWith(readFile(path_));
        EXPECT_EQ(hostnames(*store_->getConfig()), c.expected);
        EXPECT_EQ(logText().find(kMerged, mark) != std::string::npos, c.merged) << logText().substr(mark);
        store_.reset();
    }
}

// The hand edit is loaded before the lambda runs, so the exception discards only the API's change.
// Nothing is saved either: the file keeps the exact text written by hand.
TEST_F(AppConfigHandEdit, TheHandEditIsLiveEvenWhenTheApiEditIsRefused) {
    startWith(file("[" + ctl("ctl-a", "10.0.0.1") + "]", false));
    const std::string hand = file("[" + ctl("ctl-a", "10.0.0.1") + "," + ctl("hand", "10.0.0.2") + "]", false);
    writeFile(path_, hand);
    EXPECT_THROW(store_->update([](ConfigDTO&) { throw std::runtime_error("refused"); }), std::runtime_error);
    EXPECT_EQ(hostnames(*store_->getConfig()), (std::vector<std::string>{"ctl-a", "hand"}));
    EXPECT_TRUE(store_->isAllowedIp("10.0.0.2"));  // the address set follows the loaded registry
    EXPECT_EQ(readFile(path_), hand);
}

// The API edit is what brings the hand-written user in. Its password must be hashed by then,
// because the save writes the whole model back; neither the file nor the live model may keep the
// plain text.
TEST_F(AppConfigHandEdit, APlainPasswordWrittenByHandIsHashedBeforeTheSave) {
    startWith(file("[]", false));
    writeFile(path_, file("[]", false, R"([{"username":"bob","password":"Correct-Horse-9","roles":["ledcontrol"]}])"));
    addController("api", "10.0.0.9");
    const std::string text = readFile(path_);
    EXPECT_EQ(text.find("Correct-Horse-9"), std::string::npos);
    EXPECT_NE(text.find("$argon2id$"), std::string::npos);
    ASSERT_EQ(store_->getConfig()->userList().size(), 1u);
    EXPECT_FALSE(store_->getConfig()->userList()[0].password);
}

// With the watcher on, an API edit right after a hand edit lands inside the debounce (or after
// the reload): both are kept either way, also once the watcher has read the result.
TEST_F(AppConfigHandEdit, WithTheWatcherRunningBothEditsSurviveTheReload) {
    startWith(file("[" + ctl("ctl-a", "10.0.0.1") + "]", true));
    // Waits for the watcher, so that the hand edit below is a change it can notice.
    ASSERT_TRUE(logEventually("[Watcher] Watcher thread started for"));
    writeFile(path_, file("[" + ctl("ctl-a", "10.0.0.1") + "," + ctl("hand", "10.0.0.2") + "]", true));
    addController("api", "10.0.0.9");
    const std::vector<std::string> both{"ctl-a", "hand", "api"};
    // Checked without waiting: when update() returns, the hand edit is in the model, whether the
    // update or the watcher loaded it.
    EXPECT_EQ(hostnames(*store_->getConfig()), both);
    ASSERT_TRUE(logEventually("Configuration reloaded from")) << logText();
    // Polled, because the logged reload need not be the last one.
    EXPECT_TRUE(eventually([&] { return hostnames(*store_->getConfig()) == both; }));
    EXPECT_NE(readFile(path_).find("\"hand\""), std::string::npos);
    EXPECT_NE(readFile(path_).find("\"api\""), std::string::npos);
}

// A person edits the file by hand (in place and by rename, as editors do) while the API saves
// 35 times a second, with the watcher running as in the bridge: every hand edit survives.
TEST_F(AppConfigHandEdit, HandEditsRacingApiSavesAreNeverLost) {
    constexpr int kSavesPerSecond = 35;
    constexpr auto kRun = std::chrono::seconds(6);
    // The user already has a hash, so there is no plain password to convert when the file loads.
    const std::string user = R"([{"username":"u","passwordHash":"h","roles":[]}])";
    startWith(file("[" + ctl("api", "10.9.0.1") + "]", true, user));

    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::thread api([&] {
        // 1,000,000 / 35 gives 28,571 microseconds between saves.
        const auto period = std::chrono::microseconds(1'000'000 / kSavesPerSecond);
        // The due time moves on by a fixed step, so a slow save shortens the next sleep instead of
        // lowering the rate.
        auto next = std::chrono::steady_clock::now();
        while (!done) {
            const std::string alias = "save-" + std::to_string(saves++);
            store_->update([&](ConfigDTO& c) {
                for (auto& e : *c.controllers)
                    if (e.hostname == "api") e.alias = alias;
            });
            next += period;
            std::this_thread::sleep_until(next);
        }
    });

    // A fixed seed repeats the sequence of pauses; the interleaving of the threads still differs
    // from run to run.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> pauseMs(60, 180);
    int edits = 0;
    for (const auto end = std::chrono::steady_clock::now() + kRun; std::chrono::steady_clock::now() < end; ++edits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
        // A save that lands between this read and the write below is overwritten. That costs only
        // an alias, which the next save sets anew, so the test counts hand edits and not aliases.
        // Parsing throws on half-written text, so the store's saves must replace the file as a
        // whole.
        boost::json::value tree = boost::json::parse(readFile(path_));
        tree.at("controllers")
            .as_array()
            .push_back(boost::json::object{
                {"hostname", "hand-" + std::to_string(edits)},
                {"ethIp", "10.8." + std::to_string(edits / 200) + "." + std::to_string(edits % 200 + 1)}});
        // Even edits write in place and odd ones rename a new file over the old, so both ways meet
        // the running saves.
        if (edits % 2 == 0) writeFile(path_, boost::json::serialize(tree));
        else renameWrite(path_, boost::json::serialize(tree));
    }
    done = true;
    api.join();

    const std::string text = readFile(path_);
    int lost = 0;
    // The closing quote is part of the search, so "hand-1" is not found inside "hand-10".
    for (int k = 0; k < edits; ++k)
        if (text.find("\"hand-" + std::to_string(k) + "\"") == std::string::npos) ++lost;
    std::printf("[ hand edits ] %d of %d lost beside %d API saves (%d/s)\n", lost, edits, saves.load(), kSavesPerSecond);
    EXPECT_EQ(lost, 0);
    // Six seconds at 35 saves each make about 210; the lower bound leaves room for a slow machine
    // and still shows that the saves were really racing.
    EXPECT_GT(saves.load(), 150);
    // The watcher then follows the file: the live registry holds every hand edit too.
    EXPECT_TRUE(
        eventually([&] { return store_->findControllerByHostname("hand-" + std::to_string(edits - 1)).has_value(); }));
    // The extra one is the "api" controller from the start: 50 hand edits with none lost make 51.
    EXPECT_EQ(store_->getControllers().size(), static_cast<std::size_t>(edits - lost + 1));
}

// A hand edit that lands after the store read the file, while the change is being made and
// saved: found right before the replacement, loaded, and the change made again on it.
TEST_F(AppConfigHandEdit, AHandEditDuringTheSaveIsMergedAgain) {
    const std::string base = file("[" + ctl("ctl-a", "10.0.0.1") + "]", false);
    struct Case {
        const char* name;
        std::string handText;
        std::vector<std::string> expected;
        int edits;  // runs of the API edit
        bool rejectedCopy;  // the hand text kept beside the file
    };
    const Case cases[] = {
        {"loads",
         file("[" + ctl("ctl-a", "10.0.0.1") + "," + ctl("hand", "10.0.0.2") + "]", false),
         {"ctl-a", "hand", "api"},
         2,
         false},
        {"does not load", "{ \"controllers\": [", {"ctl-a", "api"}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copy an earlier row or run may have left, because the first row expects
        // none.
        std::filesystem::remove(path_.string() + ".rejected");
        startWith(base);
        int runs = 0;
        auto after = store_->update([&](ConfigDTO& m) {
            // Only the first run writes, so the second finds a settled file. Writing inside the
            // lambda places the hand edit after the store's read and before its replacement of the
            // file.
            if (runs++ == 0) writeFile(path_, c.handText);
            m.controllers->push_back(spec("api", "10.0.0.9"));
        });
        // Two runs but a single "api" in the result: each run starts from a fresh model. A lambda
        // given to update() must therefore bear being called again.
        EXPECT_EQ(runs, c.edits);
        EXPECT_EQ(hostnames(*after), c.expected);
        store_.reset();
        startWith(readFile(path_));
        EXPECT_EQ(hostnames(*store_->getConfig()), c.expected);
        // Where no copy is expected, reading the absent file has to give an empty string.
        EXPECT_EQ(readFile(path_.string() + ".rejected"), c.rejectedCopy ? c.handText : "");
        store_.reset();
    }
}

// Each run writes a different text, so the file never matches what the store last read, and the
// update gives up after eight runs instead of trying forever.
TEST_F(AppConfigHandEdit, AFileThatNeverSettlesRefusesTheChange) {
    startWith(file("[]", false));
    int runs = 0;
    std::string last;
    EXPECT_THROW(store_->update([&](ConfigDTO& m) {
        last = file("[" + ctl("hand-" + std::to_string(runs), "10.0.1." + std::to_string(runs + 1)) + "]", false);
        writeFile(path_, last);
        ++runs;
        m.enableApiV1 = false;
    }),
                 orv::core::ConfigSaveException);
    EXPECT_EQ(runs, 8);
    EXPECT_EQ(readFile(path_), last);  // the last hand edit stays
    // The eighth run worked on the text written by the seventh, which holds "hand-6", so that one
    // was loaded into the live model.
    EXPECT_TRUE(store_->findControllerByHostname("hand-6"));
    EXPECT_NE(logText().find("keeps changing: change refused"), std::string::npos);
}

// A hand edit that does not load is not lost to the next API save: the latest one is kept
// beside the file, private like it, and a WARN names it.
TEST_F(AppConfigHandEdit, ABrokenHandEditIsKeptAsTheRejectedCopy) {
    startWith(file("[" + ctl("ctl-a", "10.0.0.1") + "]", false));
    const std::string copy = path_.string() + ".rejected";
    struct Case {
        const char* name;
        std::string handText;
        std::string cause;
    };
    const Case cases[] = {
        {"typo", "{ \"controllers\" : [ ],\n  \"auth\" : { \"users\" : [ ] }\n  \"enableApiV1\" : true }",
         "invalid JSON (syntax error) at line 3, column 3"},
        {"invalid registry", file("[" + ctl("dup", "10.0.0.3") + "," + ctl("dup", "10.0.0.4") + "]", false),
         "Duplicate hostname in config.json: 'dup'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mark = logMark();
        writeFile(path_, c.handText);
        addController("api-" + std::to_string(n), "10.0.2." + std::to_string(n + 1));
        ++n;
        EXPECT_EQ(readFile(copy), c.handText);  // the latest only
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        // The mask drops the file type bits; what is left must allow reading and writing to the
        // owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(copy + ".tmp"));
        const std::string log = logSince(mark);
        const std::string warn = "[Config] " + path_.string() + " was edited but does not load (" + c.cause +
                                 "): the edit is kept in " + copy + ", the running configuration is saved over it";
        EXPECT_TRUE(loggedAt(log, warn, "WARN")) << log;
        // The counter has already moved on, so n - 1 names the controller added in this row.
        EXPECT_NE(readFile(path_).find("\"api-" + std::to_string(n - 1) + "\""), std::string::npos);
    }
    // The next save, with nothing edited by hand, leaves the copy alone.
    const auto mark = logMark();
    // The file now holds the store's own save, which loads, so there is nothing to set aside and
    // the copy from the second row stays.
    addController("api-last", "10.0.2.99");
    EXPECT_EQ(readFile(copy), cases[1].handText);
    EXPECT_EQ(logSince(mark).find("does not load"), std::string::npos);
}
