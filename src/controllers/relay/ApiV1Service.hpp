#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/relay/ApiV1Response.hpp"
#include "controllers/client/ControllerHttpAnswer.hpp"
#include "controllers/client/ControllerTarget.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

class ControllerResolver;
class HttpClientProvider;

// The legacy relay: finds the one registered controller a request names, checks that its
// address is a registered one, sends it the action and hands back its status, body and
// firmware version, all from one configuration snapshot. The event loop never waits on the
// controller: one call of the exchange path, whose deadline is the controller's time-out + 100 ms.
class ApiV1Service {
public:
    using Future = boost::asio::awaitable<ApiV1Response>;

    static constexpr std::int64_t kDeadlineMarginMs = 100;

    // The failure of an exchange whose deadline passed first; it carries no message.
    class DeadlineExceeded : public std::exception {
    public:
        const char* what() const noexcept override { return "null"; }
    };

    // Turns a controller's answer into the relay's answer, for the controller at `ip`.
    class ResponseHandler {
    public:
        ResponseHandler(const core::AppConfig& config, std::string ip) : config_(config), ip_(std::move(ip)) {}
        ApiV1Response handleResponse(const ControllerHttpAnswer& answer) const;

    private:
        const core::AppConfig& config_;
        std::string ip_;
    };

    ApiV1Service(core::AppConfig& config, ControllerResolver& resolver, HttpClientProvider& clients);

    // Each completes normally with the answer for the client.
    Future checkController(std::optional<std::string> hostname, std::optional<std::string> ip);
    Future actionFromGet(std::optional<std::string> hostname, std::optional<std::string> ip, std::string action);
    Future actionFromPost(std::optional<std::string> hostname, std::optional<std::string> ip, std::string action,
                          std::string payload);

    // A non-blank hostname decides alone (WARN when unknown); else the normalised ip.
    std::optional<std::string> resolveIp(std::optional<std::string_view> hostname,
                                         std::optional<std::string_view> ip) const;
    // Whether the address belongs to a registered controller (WARN when not).
    bool isAllowed(const std::string& ip) const;

    // One exchange under its deadline; throws DeadlineExceeded when the deadline passes first.
    // A failed exchange is an answer: (503, "KO").
    Future sendGetRequest(std::string ip, std::string path);
    Future sendPostRequest(std::string ip, std::string path, std::string payload);

    ResponseHandler responseHandler(std::string ip) const { return ResponseHandler(config_, std::move(ip)); }
    void logResponse(const ApiV1Response& response, std::int64_t durationMs) const;
    // The summary line that logResponse writes.
    static std::string summaryLine(const ApiV1Response& response, std::int64_t durationMs);

private:
    static std::optional<std::string> resolveIn(const ControllerIndex& index, std::optional<std::string_view> hostname,
                                                std::optional<std::string_view> ip);
    Future relay(std::optional<std::string> hostname, std::optional<std::string> ip, std::optional<std::string> action,
                 std::optional<std::string> payload);
    Future exchange(std::string ip, std::string path, std::optional<std::string> payload);
    Future exchange(ControllerTarget target, std::string path, std::optional<std::string> payload);

    core::AppConfig& config_;
    ControllerResolver& resolver_;
    HttpClientProvider& clients_;
};

}  // namespace orv::controllers
