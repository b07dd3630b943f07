#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/client/AddressableController.hpp"
#include "controllers/fanout/BroadcastResponseDTO.hpp"
#include "controllers/client/ControllerProtocol.hpp"
#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/FirmwareBundle.hpp"
#include "core/ConfigDTO.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::platform {
class Executors;
}

namespace orv::controllers {

class HttpClientProvider;

// The single place where a command goes to controllers: one exchange, many in parallel, and
// the folding of their answers into one BroadcastResponseDTO. Nothing here throws for a
// failed exchange: every target ends in a ControllerResponse, status 0 when no answer came.
class ApiV2Service {
public:
    using Target = std::shared_ptr<const AddressableController>;
    using Targets = std::vector<Target>;
    using Responses = std::vector<ControllerResponse>;
    using ResponsesHandler = std::function<void(Responses)>;
    using ResponseHandler = std::function<void(ControllerResponse)>;

    // Limits and credentials of the firmware upload.
    struct OtaSettings {
        std::chrono::milliseconds connectionRequestTimeout = ControllerProtocol::kOtaPoolWait;
        std::chrono::milliseconds responseTimeout = ControllerProtocol::kOtaTimeout;
        std::chrono::milliseconds deadline = ControllerProtocol::kOtaTimeout;
        // Asked at each upload; by default the environment variable ORVBRIDGE_OTA_PASSWORD.
        std::function<std::optional<std::string>()> password;
    };

    ApiV2Service(HttpClientProvider& clients, core::AppConfig& config, platform::Executors& executors);
    ApiV2Service(HttpClientProvider& clients, core::AppConfig& config, platform::Executors& executors, OtaSettings ota);

    // One command to every target at once; the handler gets one response per target, in target
    // order. timeoutMs >= 1 is each exchange's limit; below 1 each controller's own time-out.
    // The handler may run on any thread (at once, on this one, for an empty list).
    void sendToControllersAndCollectResponses(const Targets& targets, const std::string& command, bool useGet,
                                              std::int64_t timeoutMs, ResponsesHandler handler);
    void sendToControllersAndCollectResponses(const Targets& targets, const std::string& command, bool useGet,
                                              ResponsesHandler handler) {
        sendToControllersAndCollectResponses(targets, command, useGet, -1, std::move(handler));
    }

    // Completion-token form: co_await svc.asyncSendToControllers(t, "leds", false, -1, use_awaitable),
    // or boost::asio::use_future for blocking callers on worker threads.
    template <typename Token>
    auto asyncSendToControllers(Targets targets, std::string command, bool useGet, std::int64_t timeoutMs, Token&& token) {
        return boost::asio::async_initiate<Token, void(Responses)>(
            [this](auto handler, Targets t, std::string c, bool g, std::int64_t ms) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                sendToControllersAndCollectResponses(t, c, g, ms, [shared](Responses r) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
                });
            },
            token, std::move(targets), std::move(command), useGet, timeoutMs);
    }

    // One exchange under a deadline of timeoutMs from this call; a timed-out exchange is
    // cancelled, so nothing is sent after its caller was told.
    void sendToControllerAndGetResponseFull(const std::string& ip, const std::optional<ControllerPayload>& payload,
                                            const std::string& path, bool useGet, std::int64_t timeoutMs,
                                            ResponseHandler handler);

    // The signed firmware upload to one controller, under its own deadline (then cancelled).
    // The handler runs exactly once, on an event loop: the controller's status and body, or
    // status 0 when nothing was sent (blank credentials, a header that would break the request),
    // no answer came or the exchange failed. The credentials appear in no log line and no result.
    void sendOtaUpdate(const std::string& ip, std::shared_ptr<const FirmwareBundle> bundle, ResponseHandler handler);

    BroadcastResponseDTO buildBroadcastResponse(const std::vector<std::optional<ControllerResponse>>& responses,
                                                std::int64_t durationMs) const;
    BroadcastResponseDTO buildBroadcastResponse(const Responses& responses, std::int64_t durationMs) const;
    // The fold of a fan-out: each answer described by the registry entry its target was
    // resolved against (responses[i] belongs to targets[i]), so one snapshot serves the request.
    BroadcastResponseDTO buildBroadcastResponse(const Targets& targets, const Responses& responses,
                                                std::int64_t durationMs) const;

    // JSON value when the body parses (JSON null included), else the raw text as a JSON string;
    // nothing for an absent or empty body.
    static std::optional<boost::json::value> parseJsonOrRaw(std::optional<std::string_view> body);
    // "ETH" / "WIFI" when ip is that controller's Ethernet / Wi-Fi address.
    static std::optional<std::string> resolveControllerConnectivity(const std::optional<core::ConfigDTO::ControllerSpec>& spec,
                                                                    std::optional<std::string_view> ip);
    // Every string value of a "wifiPassword" member becomes "***" (for the log only).
    static std::optional<std::string> maskSensitiveFields(std::optional<std::string_view> text);

    core::AppConfig& config() { return config_; }
    // Where deadline timers run: a thread that does nothing else.
    boost::asio::any_io_executor deadlineExecutor() const;

private:
    template <typename Entries>
    BroadcastResponseDTO fold(const Entries& entries, std::size_t total, std::int64_t durationMs) const;

    HttpClientProvider& clients_;
    core::AppConfig& config_;
    platform::Executors& executors_;
    boost::asio::any_io_executor logLines_;  // one strand: the exchanges' log lines, in order
    OtaSettings ota_;
};

}  // namespace orv::controllers
