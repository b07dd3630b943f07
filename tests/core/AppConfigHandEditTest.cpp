#include <gtest/gtest.h>

#include "ConfigFixture.hpp"
#include "core/AppConfig.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using namespace orv::config_test;

namespace {

std::string file(const std::string& controllers, bool autoReload, const std::string& users = "[]") {
    return R"({"controllers":)" + controllers +
           R"(,"appLogLevel":"DEBUG","globalLogLevel":"INFO","autoReloadConfigFile":)" + (autoReload ? "true" : "false") +
           R"(,"enableApiV1":true,"auth":{"users":)" + users + "}}";
}

std::string ctl(const std::string& name, const std::string& ip) {
    return R"({"hostname":")" + name + R"(","ethIp":")" + ip + R"("})";
}

constexpr const char* kMerged = "changed since it was last read: loaded before applying the change";

std::vector<std::string> hostnames(const ConfigDTO& c) {
    std::vector<std::string> out;
    for (const auto& e : c.controllerList()) out.push_back(e.hostname);
    return out;
}

class AppConfigHandEdit : public ConfigFixture {
protected:
    void startWith(const std::string& text) {
        writeFile(path_, text);
        store_ = std::make_unique<AppConfig>(path_);
        store_->start();
        ASSERT_TRUE(store_->isLoaded());
    }
    std::shared_ptr<const ConfigDTO> addController(const std::string& name, const std::string& ip) {
        return store_->update([&](ConfigDTO& c) { c.controllers->push_back({name, ip}); });
    }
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

TEST_F(AppConfigHandEdit, TheHandEditIsLiveEvenWhenTheApiEditIsRefused) {
    startWith(file("[" + ctl("ctl-a", "10.0.0.1") + "]", false));
    const std::string hand = file("[" + ctl("ctl-a", "10.0.0.1") + "," + ctl("hand", "10.0.0.2") + "]", false);
    writeFile(path_, hand);
    EXPECT_THROW(store_->update([](ConfigDTO&) { throw std::runtime_error("refused"); }), std::runtime_error);
    EXPECT_EQ(hostnames(*store_->getConfig()), (std::vector<std::string>{"ctl-a", "hand"}));
    EXPECT_TRUE(store_->isAllowedIp("10.0.0.2"));  // the address set follows the loaded registry
    EXPECT_EQ(readFile(path_), hand);
}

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
    ASSERT_TRUE(logEventually("[Watcher] Watcher thread started for"));
    writeFile(path_, file("[" + ctl("ctl-a", "10.0.0.1") + "," + ctl("hand", "10.0.0.2") + "]", true));
    addController("api", "10.0.0.9");
    const std::vector<std::string> both{"ctl-a", "hand", "api"};
    EXPECT_EQ(hostnames(*store_->getConfig()), both);
    ASSERT_TRUE(logEventually("Configuration reloaded from")) << logText();
    EXPECT_TRUE(eventually([&] { return hostnames(*store_->getConfig()) == both; }));
    EXPECT_NE(readFile(path_).find("\"hand\""), std::string::npos);
    EXPECT_NE(readFile(path_).find("\"api\""), std::string::npos);
}
