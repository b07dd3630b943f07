/*
 * Builds the surroundings of SelfUpdateService afresh for each test, while the certificate
 * authority lives for the whole suite. SetUp starts the server, the executors, the web client and
 * the config store in the order they depend on each other, and TearDown stops them from the other
 * end. A test adjusts the protected fields and then calls makeService, which wires them into the
 * service's options. The launch and exit hooks write to launches and exits, which tests read under
 * the shared mutex.
 */
#pragma once
// The service against the fake HTTPS update server on 127.0.70.1:443, in a working directory of
// its own, with the hand-over's process effects recorded instead of performed.
#include <mutex>

#include "SelfUpdateTestSupport.hpp"
#include "core/AppConfig.hpp"
#include "lifecycle/BridgeBuildInfoService.hpp"
#include "lifecycle/BridgeLaunchInfoService.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "platform/runtime/Executors.hpp"
#include "support/SmallExecutors.hpp"

namespace orv::selfupdate_test {

using selfupdate::SelfUpdateService;

inline constexpr const char* kServerIp = "127.0.70.1";

class SelfUpdateFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new TestCa(kServerIp); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    void SetUp() override {
        // Address and port are fixed, so two such servers cannot listen at the same time, and the
        // process needs the right to bind port 443.
        server = std::make_unique<tools::FakeUpdateServer>(kServerIp, 443, ca_->certFile, ca_->keyFile);
        executors = std::make_unique<platform::Executors>(test::smallExecutors());
        web = std::make_unique<platform::WebClientProvider>(*executors, ca_->caFile);
        setManifestUrl(server->baseUrl() + "/bridge/manifest.json");
    }

    // The service goes first because it works with the config store and the web client. The null
    // checks cover a SetUp that failed halfway.
    void TearDown() override {
        service.reset();
        if (config) config->stop();
        if (web) web->cleanup();
        if (executors) executors->stop();
        if (server) server->stop();
    }

    // The service keeps its handle of the store: later changes go through the store itself.
    void setManifestUrl(const std::string& url) {
        // A service may already hold this store, so a later call updates it in place; a new
        // AppConfig would leave that service with a destroyed one.
        if (config) {
            config->update([&](core::ConfigDTO& c) { c.selfUpdate = core::ConfigDTO::SelfUpdateConfig{url}; });
            return;
        }
        fs::create_directories(work.path() / "conf");
        writeFile(work.path() / "conf" / "config.json",
                  boost::json::serialize(
                      boost::json::object{{"autoReloadConfigFile", false}, {"selfUpdate", {{"manifestUrl", url}}}}));
        config = std::make_unique<core::AppConfig>(work.path() / "conf" / "config.json");
        config->start();
    }

    lifecycle::BridgeLaunchInfoService::LaunchEnvironment environment() const {
        lifecycle::BridgeLaunchInfoService::LaunchEnvironment e;
        e.env = launchEnv;
        e.osName = "Linux";
        e.osArch = "amd64";
        e.pid = 4242;
        e.executable = (work.path() / "orventis-bridge").string();
        e.workingDirectory = work.path().string();
        return e;
    }

    // The returned reference holds until the next makeService call or TearDown, since either
    // destroys the service.
    SelfUpdateService& makeService(const std::string& currentVersion = "2.2.7") {
        lifecycle::BridgeLaunchInfoService::Options lo;
        lo.environment = [this] { return environment(); };
        lo.directory = work.path();
        launchInfo = std::make_unique<lifecycle::BridgeLaunchInfoService>(lo);
        SelfUpdateService::Options o;
        o.currentVersion = currentVersion;
        // embeddedKey beats givenKeyHex, which beats the test's own key. With embeddedKey set,
        // nullopt is passed even if a hex text was given.
        o.publicKeyHex = embeddedKey ? std::nullopt : givenKeyHex ? givenKeyHex : key.publicHex();
        o.workDir = work.path();
        o.timing = timing;
        o.hooks.pid = [] { return std::int64_t{4242}; };
        o.hooks.executablePath = [this]() -> std::optional<std::string> { return exe; };
        o.hooks.launch = [this](const std::vector<std::string>& argv) {
            std::lock_guard l(mutex);
            launches.push_back(argv);
        };
        // Unlike a real exit this returns, so code behind the hook goes on running in the test
        // process.
        o.hooks.exit = [this](int code) {
            std::lock_guard l(mutex);
            exits.push_back(code);
        };
        // Set realPause before makeService to keep the default pause; the replacement sleeps its
        // full time and cannot be cut short.
        if (!realPause) o.hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        service = std::make_unique<SelfUpdateService>(*config, buildInfo, *launchInfo, *web, std::move(o));
        return *service;
    }

    fs::path staging() const { return work.path() / "updates" / "bridge"; }

    static SelfUpdateService::Timing fastTiming() {
        SelfUpdateService::Timing t;
        t.applyDelay = std::chrono::milliseconds(200);
        t.exitDelay = std::chrono::milliseconds(10);
        return t;
    }

    static inline TestCa* ca_ = nullptr;
    TempDir work;
    ReleaseKey key;
    std::unique_ptr<tools::FakeUpdateServer> server;
    std::unique_ptr<platform::Executors> executors;
    std::unique_ptr<platform::WebClientProvider> web;
    std::unique_ptr<core::AppConfig> config;
    lifecycle::BridgeBuildInfoService buildInfo{std::string_view("bridge.buildTime=2025-01-02T03:04:05+00:00\n")};
    std::unique_ptr<lifecycle::BridgeLaunchInfoService> launchInfo;
    std::map<std::string, std::string> launchEnv;
    std::optional<std::string> exe = std::string("/opt/orventis-bridge/orventis-bridge");
    SelfUpdateService::Timing timing = fastTiming();
    bool realPause = false;
    bool embeddedKey = false;  // the key built into the executable
    std::optional<std::string>
        givenKeyHex;  // else this text, else the test's own key  // the service's own pause, which its destruction ends
    std::unique_ptr<SelfUpdateService> service;
    // Members below service are destroyed before it, so TearDown has to reset the service while
    // the hooks can still use them.
    std::mutex mutex;
    std::vector<std::vector<std::string>> launches;
    std::vector<int> exits;
};

}  // namespace orv::selfupdate_test
