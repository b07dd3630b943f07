#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/client/ControllerTarget.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::controllers {
class HttpClientProvider;
}

namespace orv::inventory {

class ControllerHealthService;

// Finds out which firmware a controller runs by asking it: "/health" first (modern firmware),
// then the "X-FWVersion" header of "/" (legacy firmware). At most one detection per address
// runs at a time; callers asking for an address in flight share its result. Detection writes
// nothing: callers gather the versions and record them with recordDetectedVersions.
class FirmwareDetectionService {
public:
    using Version = std::optional<std::string>;
    using Handler = std::function<void(Version)>;
    using Versions = std::map<std::string, std::string>;  // address as passed -> version

    FirmwareDetectionService(ControllerHealthService& health, controllers::HttpClientProvider& clients,
                             core::AppConfig& config)
        : health_(health), clients_(clients), config_(config) {}

    // Returns at once from any thread; no thread is held while probing the target through the
    // exchange path. Completes exactly once with the normalised strict SemVer version, or with
    // nothing when none was found; never with a failure. Target addresses are compared exactly
    // as they are written.
    //   co_await detection.detectFirmwareVersionForControllerAsync(ip, use_awaitable)
    template <typename Token>
    auto detectFirmwareVersionForControllerAsync(controllers::ControllerTarget target, Token&& token) {
        return boost::asio::async_initiate<Token, void(Version)>(
            [this](auto handler, controllers::ControllerTarget t) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                start(t, [shared](Version v) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, v = std::move(v)]() mutable { (*shared)(std::move(v)); });
                });
            },
            token, std::move(target));
    }

    // Detections of all targets at once; completes when the last one has, with the versions
    // found by target address (targets without one are left out).
    template <typename Token>
    auto detectAll(std::vector<controllers::ControllerTarget> targets, Token&& token) {
        return boost::asio::async_initiate<Token, void(Versions)>(
            [this](auto handler, std::vector<controllers::ControllerTarget> t) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                startAll(std::move(t), [shared](Versions v) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, v = std::move(v)]() mutable { (*shared)(std::move(v)); });
                });
            },
            token, std::move(targets));
    }

    // Stores each version as lastFirmwareVersion of the registry entry with that address
    // (ethIp, else wifiIp), all in one configuration change. True when the file was saved;
    // nothing is saved when no entry changes. Blocks for the save.
    bool recordDetectedVersions(const Versions& versions);

    // Normalised version, or nothing (with its log line) for a text that is not a version.
    static Version validateDetectedFirmwareVersion(std::string_view address, std::string_view source, const Version& raw);

    // Addresses with a detection in flight (for tests and diagnostics).
    std::size_t inFlightCount() const;

private:
    struct Detection;

    void start(const controllers::ControllerTarget& target, Handler handler);
    void startAll(std::vector<controllers::ControllerTarget> targets, std::function<void(Versions)> handler);
    void probeModern(const std::shared_ptr<Detection>& d);
    void probeLegacy(const std::shared_ptr<Detection>& d);
    void finish(const std::shared_ptr<Detection>& d, Version v);

    ControllerHealthService& health_;
    controllers::HttpClientProvider& clients_;
    core::AppConfig& config_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Detection>> inFlight_;
};

}  // namespace orv::inventory
