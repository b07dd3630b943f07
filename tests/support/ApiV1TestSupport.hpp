/*
 * Runs the relay on a real HTTP server against fake controllers, so tests can see both the answer
 * to a client and what reached a device. A request made with send() passes the auth filter and the
 * relay's routes, and is then counted by the fake that receives it. Tests usually take a log mark
 * or clear the counts, send, and then look at receiver() or the log lines since the mark. The
 * parts share one configuration store, which setSwitch() changes while the server runs.
 */
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FakeController.hpp"
#include "controllers/relay/ApiV1Resource.hpp"
#include "controllers/relay/ApiV1Service.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/relay/V1AuthFilter.hpp"
#include "core/AppConfig.hpp"
#include "platform/runtime/Executors.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/log/LogManager.hpp"
#include "support/RawHttpClient.hpp"

namespace orv::apiv1_test {

// A file that can't be opened gives an empty text, not an error.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Checks every 20 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts. A limit of zero gives a single check.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters in this buffer, so it needs a
        // writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv-apiv1-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One record of the console log: level and message (what follows "[category] (thread) ").
struct LogLine {
    // Stays empty when the head of the line holds none of the known level names.
    std::string level;
    std::string message;
};

// Sends the console output of the logging system to a file of its own for the life of the object.
class LogCapture {
public:
    LogCapture() {
        path_ = dir_.path() / "console.log";
        out_ = std::fopen(path_.c_str(), "w");
        platform::LogManager::Options o;
        o.file = false;
        o.consoleStream = out_;
        platform::LogManager::init(o);
    }
    // The logging system is moved off the stream before fclose, or a later record would be written
    // to a closed file.
    ~LogCapture() {
        platform::LogManager::Options o;
        o.file = false;
        platform::LogManager::init(o);
        std::fclose(out_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Position to read from later (see since()).
    std::size_t mark() { return text().size(); }

    // Takes a byte offset from mark() and splits what follows into records. For "10:00:00 INFO
    // [a.b] (t1) Started" the head is "10:00:00 INFO ", which gives the level INFO, and the
    // message is "Started". Lines without both "] (" and ") " are dropped, such as the further
    // lines of a message with line breaks.
    std::vector<LogLine> since(std::size_t mark) {
        std::vector<LogLine> out;
        std::istringstream in(text().substr(mark));
        for (std::string line; std::getline(in, line);) {
            const auto cat = line.find("] (");
            if (cat == std::string::npos) continue;
            // The search starts after the three characters of "] (", inside the thread name.
            const auto end = line.find(") ", cat + 3);
            if (end == std::string::npos) continue;
            // Cutting at the " [" before the category keeps level names inside the message from
            // being taken for the level.
            const std::string head = line.substr(0, line.rfind(" [", cat));
            LogLine l;
            for (const char* lvl : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE", "FATAL"})
                if (head.find(std::string(" ") + lvl) != std::string::npos) l.level = lvl;
            l.message = line.substr(end + 2);
            out.push_back(std::move(l));
        }
        return out;
    }

    // Messages since `mark` of that level that start with `prefix`.
    std::vector<std::string> find(std::size_t mark, std::string_view level, std::string_view prefix) {
        // The level must match exactly. A message shorter than the prefix is no match, since
        // substr stops at its end.
        std::vector<std::string> out;
        for (auto& l : since(mark))
            if (l.level == level && std::string_view(l.message).substr(0, prefix.size()) == prefix)
                out.push_back(l.message);
        return out;
    }

    std::string text() {
        // The order matters: queued records must reach the stream before fflush can push them to
        // the file that is read next.
        platform::LogManager::flush();  // the console writes on a thread of its own
        std::fflush(out_);
        return readFile(path_);
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::FILE* out_ = nullptr;
};

// Addresses of the fake controllers (this group's range 127.0.60.x).
inline const std::string kLamp1 = "127.0.60.1";      // lamp1, Ethernet, firmware 1.4.2 recorded
inline const std::string kLamp2Eth = "127.0.60.2";   // lamp2, Ethernet address (not used by its connectivity)
inline const std::string kLamp2Wifi = "127.0.60.3";  // lamp2, Wi-Fi address (its connectivity), no version recorded
inline const std::string kLamp3Eth = "127.0.60.4";   // lamp3: Wi-Fi connectivity without a Wi-Fi address
inline const std::string kMute = "127.0.60.5";       // accepts, may be told to stay silent (Ethernet)
inline const std::string kOffline = "127.0.60.6";    // registered, not listening
inline const std::string kMuteWifi = "127.0.60.7";   // Wi-Fi address of mutewifi (time-out 1000 ms)
inline const std::string kStranger = "127.0.60.9";   // a running controller that is not registered

inline const std::string kConfig = R"({
  "controllers": [
    {"hostname": "lamp1", "ethIp": "127.0.60.1", "lastFirmwareVersion": "1.4.2", "connectivity": "ETH"},
    {"hostname": "lamp2", "ethIp": "127.0.60.2", "wifiIp": "127.0.60.3", "connectivity": "WIFI"},
    {"hostname": "lamp3", "ethIp": "127.0.60.4", "connectivity": "WIFI"},
    {"hostname": "mute", "ethIp": "127.0.60.5"},
    {"hostname": "offline", "ethIp": "127.0.60.6"},
    {"hostname": "mutewifi", "ethIp": "127.0.60.8", "wifiIp": "127.0.60.7", "connectivity": "WIFI"}
  ],
  "autoReloadConfigFile": false,
  "enableApiV1": true,
  "auth": {}
})";

// The relay on a real server on a free loopback port, with fake controllers on 127.0.60.x:80.
class RelayFixture : public ::testing::Test {
protected:
    // Derived fixtures override this to start the relay on another configuration; SetUp() writes
    // the text to a file before the store loads it.
    virtual std::string configText() const { return kConfig; }

    void SetUp() override {
        // Created first so that the log also holds what the other parts write while they start.
        logs = std::make_unique<LogCapture>();
        const auto file = dir.path() / "config.json";
        {
            // The inner block closes the stream, so the whole text is in the file before the store
            // reads it.
            std::ofstream out(file, std::ios::binary);
            out << configText();
        }
        config = std::make_unique<core::AppConfig>(file);
        config->start();

        fakes = std::make_unique<tools::FakeController>(2);
        for (const auto& a : {kLamp1, kLamp2Eth, kLamp2Wifi, kLamp3Eth, kMute, kOffline, kMuteWifi, kStranger}) {
            tools::FakeController::Options o;
            o.hostname = "fake-" + a;
            fakes->add(o, a);
        }
        // Still found by its address, but it no longer accepts connections, which makes it the
        // unreachable controller.
        fakes->find(kOffline)->setListening(false);

        platform::Executors::Sizes sizes;
        sizes.eventLoops = 2;
        sizes.workers = 2;
        sizes.blocking = 1;
        sizes.forkJoin = 1;
        executors = std::make_unique<platform::Executors>(sizes);
        platform::HttpServerOptions so;
        so.host = "127.0.0.1";
        // Port 0 lets the system choose a free port, so the real number can be read only after
        // start().
        so.port = 0;
        server = std::make_unique<platform::HttpServer>(*executors, so);
        // The filter and the routes are in place before the server starts, so no request can
        // arrive ahead of them.
        controllers::V1AuthFilter::install(*server, *config);
        resolver = std::make_unique<controllers::ControllerResolver>(*config);
        clients = std::make_unique<controllers::HttpClientProvider>(*config, *executors);
        service = std::make_unique<controllers::ApiV1Service>(*config, *resolver, *clients);
        resource = std::make_unique<controllers::ApiV1Resource>(*service);
        resource->registerRoutes(server->router());
        // An operation outside the relay, to show the gate leaves it alone.
        server->router().add({boost::beast::http::verb::get, "api/v2/ping", platform::ThreadKind::EventLoop,
                              platform::RoleRequirement::publicAccess(),
                              [](platform::HttpRequest&) -> boost::asio::awaitable<platform::HttpResponse> {
                                  co_return platform::HttpResponse::empty(204);
                              }});
        server->start();
        port = server->port();
    }

    void TearDown() override {
        // The server goes first, so no new request enters while the parts behind it shut down. The
        // configuration store, which the others refer to, is stopped last.
        server->stop();
        executors->stop();
        fakes->stop();
        clients->cleanup();
        config->stop();
    }

    test::RawResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::map<std::string, std::string>& headers = {}) {
        // A new client is made for each call, so no connection state passes from one request to
        // the next.
        test::RawHttpClient c(port);
        auto r = c.roundTrip(test::RawHttpClient::request(method, "/Orventis-Bridge/" + target, body, headers));
        EXPECT_TRUE(r.has_value()) << method << " " << target;
        // A missing answer is recorded as a failure, and the test goes on with an empty response
        // instead of reading an empty optional.
        return r ? *r : test::RawResponse{};
    }
    test::RawResponse get(const std::string& target) { return send("GET", target); }

    tools::FakeController::Device& fake(const std::string& address) { return *fakes->find(address); }

    std::size_t totalRequests() {
        std::size_t n = 0;
        for (auto* d : fakes->devices()) n += d->requestCount();
        return n;
    }
    void clearRequests() {
        for (auto* d : fakes->devices()) d->clearRequests();
    }
    // The one device that got requests, and how many it got; "" when none did.
    std::pair<std::string, std::size_t> receiver() {
        std::pair<std::string, std::size_t> out;
        for (auto* d : fakes->devices())
            if (d->requestCount() > 0) {
                // A second device with requests ends the search, so a check for one address fails
                // when a command was sent to more than one.
                if (!out.first.empty()) return {"<several>", 0};
                out = {d->address(), d->requestCount()};
            }
        return out;
    }

    // Changes the running store, so no restart is needed; nullopt stands for a configuration
    // without the setting.
    void setSwitch(std::optional<bool> on) {
        config->update([on](core::ConfigDTO& c) { c.enableApiV1 = on; });
    }

    // Members are destroyed from the last to the first, so the resource goes before the service it
    // uses, and the directory outlives the store that was loaded from it.
    TempDir dir;
    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<core::AppConfig> config;
    std::unique_ptr<tools::FakeController> fakes;
    std::unique_ptr<platform::Executors> executors;
    std::unique_ptr<platform::HttpServer> server;
    std::unique_ptr<controllers::ControllerResolver> resolver;
    std::unique_ptr<controllers::HttpClientProvider> clients;
    std::unique_ptr<controllers::ApiV1Service> service;
    std::unique_ptr<controllers::ApiV1Resource> resource;
    unsigned short port = 0;
};

inline const std::string kRefusedBody = R"({"error":"Action not allowed on API V1"})";

}  // namespace orv::apiv1_test
