/*
 * Lets a test talk to a complete inventory server inside its own process. RawConfig writes and
 * loads a configuration file, Inventory builds services and routes on that configuration and
 * listens on a loopback port, and call() sends one raw HTTP request through the token check, the
 * routes and the exception mappers. Inventory keeps only a reference to the configuration, so a
 * RawConfig must be declared before the Inventory that uses it. Effects can be read back through
 * entry() from memory or through file() from disk.
 */
#pragma once
// The inventory components wired as the application wires them, on a server of their own.
#include <boost/json.hpp>

#include "core/ConfigExceptionMapper.hpp"
#include "core/ConfigFileUtil.hpp"
#include "inventory/ControllerHealthService.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "inventory/HealthResource.hpp"
#include "inventory/MdnsResource.hpp"
#include "support/ControllerFixtures.hpp"

namespace orv::inventory_test {

using namespace orv::test;
using tools::FakeController;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace http = boost::beast::http;

inline std::string readText(const std::filesystem::path& p) { return readFile(p); }

inline const char* methodName(http::verb v) {
    switch (v) {
        case http::verb::get:
            return "GET";
        case http::verb::post:
            return "POST";
        case http::verb::patch:
            return "PATCH";
        case http::verb::delete_:
            return "DELETE";
        // Any verb without a case above goes out as PUT, so a test that needs another one has to
        // add it here.
        default:
            return "PUT";
    }
}

// One request of any method over loopback; a token of "" sends no Authorization header.
inline RawResponse call(std::uint16_t port, http::verb method, const std::string& target, const std::string& body = {},
                        const std::string& token = "mgmt") {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    // A request without a body carries no content type either, as in the bodyless POST of the
    // health tests.
    if (!body.empty()) headers["Content-Type"] = "application/json";
    RawHttpClient client(port);
    auto r = client.roundTrip(RawHttpClient::request(methodName(method), "/Orventis-Bridge/" + target, body, headers), 30s);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed round
    // trip the caller goes on with a default response.
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(RawResponse{});
}

// An answer without a readable "error" text gives a marker with the raw body, so the comparison
// fails with the body on show instead of an exception.
inline std::string errorOf(const RawResponse& a) {
    try {
        return std::string(a.json().at("error").as_string());
    } catch (...) {
        return "<no error body: " + a.body + ">";
    }
}

// Members are initialised in declaration order and depend on earlier ones: health needs path,
// detection needs health, healthResource needs detection. server is declared last and so destroyed
// first, before the resources whose routes it serves.
struct Inventory {
    // Without a discover function a stub that finds nothing is used, so results do not depend on
    // the devices in the local network.
    explicit Inventory(core::AppConfig& config, inventory::MdnsResource::Discover discover = nullptr)
        : config(config),
          path(config),
          health(path.provider),
          detection(health, path.provider, config),
          mdns(
              config, path.provider,
              discover ? std::move(discover) : [](std::int64_t) -> json::array { return json::array{}; }),
          healthResource(
              config, path.service, detection, path.helper, [] { return std::string("console"); }, "9.8.7",
              path.executors.workers().get_executor()) {
        platform::HttpServerOptions o;
        o.host = "127.0.0.1";
        // Port 0 lets the system pick a free port; requests read the real one from server->port().
        o.port = 0;
        server = std::make_unique<platform::HttpServer>(path.executors, o);
        // Mappers, token check and routes are all in place before start(), so the first request
        // already meets the complete server.
        platform::ConstraintViolationExceptionMapper::install(*server);
        core::ConfigExceptionMapper::install(*server);
        server->setAuthenticationMechanism(testTokens());
        mdns.registerRoutes(server->router());
        healthResource.registerRoutes(server->router());
        server->start();
    }
    ~Inventory() {
        // Stopped first, so that no request can reach mdns once its executor is shut down.
        server->stop();
        mdns.shutdownExecutor();
    }
    RawResponse operator()(http::verb method, const std::string& target, const std::string& body = {},
                           const std::string& token = "mgmt") {
        return call(server->port(), method, target, body, token);
    }
    std::optional<core::ConfigDTO::ControllerSpec> entry(const std::string& hostname) const {
        return config.findControllerByHostname(hostname);
    }

    core::AppConfig& config;
    CommandPath path;
    inventory::ControllerHealthService health;
    inventory::FirmwareDetectionService detection;
    inventory::MdnsResource mdns;
    inventory::HealthResource healthResource;
    std::unique_ptr<platform::HttpServer> server;
};

// A configuration file given as JSON text, loaded by a store of its own; no watcher.
class RawConfig {
public:
    // The text is pasted in unescaped as the value of "controllers", which also allows registries
    // that fail validation. Such a file does not throw here; the store then reports isLoaded() as
    // false.
    explicit RawConfig(const std::string& controllersJson) {
        file_ = dir_.path() / "conf" / "config.json";
        std::filesystem::create_directories(file_.parent_path());
        writeFile(file_, R"({"controllers":)" + controllersJson + R"(,"autoReloadConfigFile":false,"appLogLevel":"DEBUG"})");
        config_ = std::make_unique<core::AppConfig>(file_);
        config_->start();
    }
    ~RawConfig() { config_->stop(); }
    core::AppConfig& config() { return *config_; }
    const std::filesystem::path& file() const { return file_; }
    // Saves fail from now on: a directory stands where the temporary file would be written.
    void breakSaves() { std::filesystem::create_directories(file_.parent_path() / "config.json.tmp"); }
    // The file as a fresh load would see it: nothing when it loads cleanly, else the refusal.
    std::optional<std::string> fileRefusal() const {
        auto parsed = core::ConfigFileUtil::parseJson(readText(file_));
        std::optional<std::size_t> nullAt;
        auto model = core::ConfigDTO::fromJson(parsed, &nullAt);
        if (!model) return std::string("null document");
        return core::AppConfig::validateConfig(*model, nullAt);
    }

private:
    // Declared first and so destroyed last: the store is gone before its directory.
    TempDir dir_{"orv-inv"};
    std::filesystem::path file_;
    std::unique_ptr<core::AppConfig> config_;
};

}  // namespace orv::inventory_test
