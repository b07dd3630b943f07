/*
 * Wires the LED command path from an HTTP route down to fake controllers and lets tests enter it
 * at different depths. LedServer takes a POST and hands it to the broadcast helper, while
 * CommandPath can call that helper or the service directly and turns their callbacks into blocking
 * calls. TestConfig supplies the registry from a real file. The objects hold references to each
 * other, so a test creates the configuration first, then the command path, then the server, and
 * lets them go in reverse order.
 */
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeController.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "platform/http/ConstraintViolationExceptionMapper.hpp"
#include "platform/runtime/Executors.hpp"
#include "platform/http/HttpServer.hpp"
#include "platform/log/LogManager.hpp"

namespace orv::test {

using namespace std::chrono_literals;
namespace json = boost::json;

// Counts from a to b and drops the fraction: 1.9 ms gives 1. The result is negative when b is
// earlier.
inline std::int64_t msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Polls every 5 ms and returns the last check made after the deadline, so a late success is still
// seen.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Every record of every category to a temporary console stream; no file.
class LogCapture {
public:
    LogCapture() {
        // tmpfile has no name to clean up; the system removes it when the stream is closed.
        stream_ = std::tmpfile();
        // Levels are global to the process, so they are reset here and again in the destructor to
        // keep one test's settings out of the next.
        platform::LogManager::resetLevels();
        platform::LogManager::Options o;
        o.file = false;
        o.consoleStream = stream_;
        platform::LogManager::init(o);
    }
    ~LogCapture() {
        platform::LogManager::Options o;
        o.file = false;
        // Points the logging system away from the stream before it is closed below.
        platform::LogManager::init(o);
        platform::LogManager::resetLevels();
        std::fclose(stream_);
    }
    // Reads the log back through the same stream that the logging system writes to, so the queued
    // records are flushed first and the position is moved afterwards.
    std::string text() const {
        platform::LogManager::flush();
        std::fflush(stream_);
        std::rewind(stream_);
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stream_)) > 0) out.append(buf, n);
        // Puts the position back at the end. C streams need such a move between reading and
        // writing, and the next record must follow the old ones.
        std::fseek(stream_, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    std::size_t count(const std::string& s) const {
        const std::string t = text();
        std::size_t n = 0;
        // Moves on by one character, so overlapping matches count: "aa" is found three times in
        // "aaaa".
        for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    std::FILE* stream_ = nullptr;
};

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // The random number and the process id together keep test programs that run at the same
        // time in separate directories.
        path_ = std::filesystem::temp_directory_path() / ("orv-ctl-" + std::to_string(rd()) + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An empty optional leaves its key out of the file, which is different from writing an empty text
// or null.
struct ControllerEntry {
    std::string hostname;
    std::optional<std::string> ethIp;
    std::optional<std::string> wifiIp;
    std::optional<std::string> connectivity;
    std::optional<std::string> lastFirmwareVersion;
};

// A configuration file with the given registry, loaded by a store of its own; no watcher.
class TestConfig {
public:
    explicit TestConfig(const std::vector<ControllerEntry>& controllers, json::object extra = {}) {
        json::array list;
        for (const auto& c : controllers) {
            json::object o;
            o["hostname"] = c.hostname;
            if (c.ethIp) o["ethIp"] = *c.ethIp;
            if (c.wifiIp) o["wifiIp"] = *c.wifiIp;
            if (c.lastFirmwareVersion) o["lastFirmwareVersion"] = *c.lastFirmwareVersion;
            if (c.connectivity) o["connectivity"] = *c.connectivity;
            list.push_back(std::move(o));
        }
        // The extra settings go in first, so the registry and the reload switch below replace keys
        // of the same name. Only appLogLevel can be chosen by the caller, with DEBUG as the
        // fallback.
        json::object root = std::move(extra);
        root["controllers"] = std::move(list);
        root["autoReloadConfigFile"] = false;
        if (!root.contains("appLogLevel")) root["appLogLevel"] = "DEBUG";
        const auto file = dir_.path() / "conf" / "config.json";
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the store loads it.
        std::ofstream(file) << json::serialize(root);
        config_ = std::make_unique<core::AppConfig>(file);
        config_->start();
    }
    ~TestConfig() { config_->stop(); }
    core::AppConfig& config() { return *config_; }

private:
    // Declared before the store, so the directory is removed only after the store is gone.
    TempDir dir_;
    std::unique_ptr<core::AppConfig> config_;
};

inline platform::Executors::Sizes smallExecutors() {
    platform::Executors::Sizes s;
    s.eventLoops = 3;
    s.workers = 2;
    s.blocking = 1;
    s.forkJoin = 1;
    return s;
}

// The command path wired as the application wires it.
struct CommandPath {
    // Members are built in the order of their declaration, not of this list. Moving a declaration
    // could hand a part a reference to one that isn't built yet.
    explicit CommandPath(core::AppConfig& config)
        : executors(smallExecutors()),
          provider(config, executors),
          service(provider, config, executors),
          resolver(config),
          helper(config, resolver, service) {}
    // The clients are cleaned up while the executors they were given still run; only then do the
    // threads stop.
    ~CommandPath() {
        provider.cleanup();
        executors.stop();
    }
    platform::Executors executors;
    controllers::HttpClientProvider provider;
    controllers::ApiV2Service service;
    controllers::ControllerResolver resolver;
    controllers::ControllerBroadcastHelper helper;

    // Blocking collection for tests (the test thread is no event loop).
    controllers::ApiV2Service::Responses collect(const controllers::ApiV2Service::Targets& targets,
                                                 const std::string& command, bool useGet, std::int64_t timeoutMs = -1) {
        // The callback holds a share of the promise, so the promise lives until the callback is
        // done with it, even if this function has already returned.
        auto p = std::make_shared<std::promise<controllers::ApiV2Service::Responses>>();
        auto f = p->get_future();
        service.sendToControllersAndCollectResponses(targets, command, useGet, timeoutMs,
                                                     [p](controllers::ApiV2Service::Responses r) { p->set_value(std::move(r)); });
        // Waits without a limit of its own, so the test hangs if the callback is never called.
        // Calling this on an event loop could block the very thread that has to deliver the
        // answers.
        return f.get();
    }
    controllers::ControllerBroadcastHelper::Reply broadcast(controllers::ControllerFilterResult filter,
                                                            const std::string& command, bool useGet) {
        auto p = std::make_shared<std::promise<controllers::ControllerBroadcastHelper::Reply>>();
        auto f = p->get_future();
        helper.broadcastCommon(std::move(filter), command, useGet, executors.eventLoop(0).get_executor(),
                               [p](controllers::ControllerBroadcastHelper::Reply r) { p->set_value(std::move(r)); });
        return f.get();
    }
};

// Bearer tokens of the tests: "led" has the role ledcontrol, "mgmt" only management.
class TestTokens : public platform::AuthenticationMechanism {
public:
    // Compares the whole header value, including the case of "Bearer". An unknown token gives the
    // same result as a missing header: no identity.
    std::optional<platform::SecurityIdentity> authenticate(const platform::HttpRequest& request) override {
        auto h = request.header("Authorization");
        if (!h) return std::nullopt;
        if (*h == "Bearer led") return platform::SecurityIdentity{"led-user", {"ledcontrol"}};
        // This identity has two roles but not ledcontrol, so it serves for a caller who is known
        // yet lacks the LED role.
        if (*h == "Bearer mgmt") return platform::SecurityIdentity{"admin", {"management", "setup"}};
        return std::nullopt;
    }
    void challenge(platform::HttpResponse& response) override { response.header("WWW-Authenticate", "Bearer"); }
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string contentType;
    // Throws when the body isn't valid JSON. The method may share its name with the namespace
    // because a name before :: is never looked up as a function.
    json::value json() const { return json::parse(body); }
};

// One request over loopback to the server under test.
inline HttpAnswer httpPost(std::uint16_t port, const std::string& target, const std::string& body,
                           const std::string& token = "led", const std::string& contentType = "application/json") {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    // The calls below are blocking, so the context is never run; it only backs the socket.
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(20s);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // An empty token or content type leaves the header out altogether, which lets tests send
    // requests without it.
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // Reached only with a full response; a failed connect, write or read throws instead of
    // returning status 0.
    return HttpAnswer{res.result_int(), res.body(), std::string(res[http::field::content_type])};
}

// The LED routes on a server of their own, on a free port.
struct LedServer {
    // The server runs on the executors of the given path and the resource uses its helper, so the
    // path must outlive this object. Error mapping, authentication and routes are set before
    // start().
    explicit LedServer(CommandPath& path) : resource(path.helper) {
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        server = std::make_unique<platform::HttpServer>(path.executors, o);
        platform::ConstraintViolationExceptionMapper::install(*server);
        server->setAuthenticationMechanism(std::make_shared<TestTokens>());
        resource.registerRoutes(server->router());
        server->start();
    }
    ~LedServer() { server->stop(); }
    HttpAnswer post(const std::string& op, const std::string& body, const std::string& token = "led") {
        return httpPost(server->port(), "/Orventis-Bridge/api/v2/ledcontrol/" + op, body, token);
    }
    // Declared before the server so that it is destroyed after it, because the routes lead into
    // this object.
    controllers::LedControlResource resource;
    std::unique_ptr<platform::HttpServer> server;
};

}  // namespace orv::test
