#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerHttpAnswer.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/relay/ApiV1Response.hpp"
#include "core/ConfigSnapshot.hpp"

namespace orv::controllers {

class HttpClientProvider;

// The legacy relay: finds the one registered controller a request names, checks that its
// address is a registered one, sends it the action and hands back its status, body and
// firmware version, all from one configuration snapshot. The event loop never waits on the
// controller: one call of the exchange path, whose deadline is the controller's time-out + 100 ms.
class ApiV1Service {
public:
    using Future = boost::asio::awaitable<ApiV1Response>;
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;

    static constexpr std::int64_t kDeadlineMarginMs = 100;

    // The failure of an exchange whose deadline passed first; it carries no message.
    class DeadlineExceeded : public std::exception {
    public:
        const char* what() const noexcept override { return "null"; }
    };

    // Turns a controller's answer into the relay's answer: its status and body, its firmware
    // header, else the version the registry recorded for it.
    class ResponseHandler {
    public:
        explicit ResponseHandler(std::optional<std::string> recorded) : recorded_(std::move(recorded)) {}
        ApiV1Response handleResponse(const ControllerHttpAnswer& answer) const;

    private:
        std::optional<std::string> recorded_;
    };

    explicit ApiV1Service(HttpClientProvider& clients) : clients_(clients) {}

    // Each completes normally with the answer for the client, all from the request's snapshot.
    Future checkController(Snapshot snapshot, std::optional<std::string> hostname, std::optional<std::string> ip);
    Future actionFromGet(Snapshot snapshot, std::optional<std::string> hostname, std::optional<std::string> ip,
                         std::string action);
    Future actionFromPost(Snapshot snapshot, std::optional<std::string> hostname, std::optional<std::string> ip,
                          std::string action, std::string payload);

    // A non-blank hostname decides alone (WARN when unknown); else the normalised ip.
    static std::optional<ControllerTarget> resolveTarget(const Snapshot& snapshot, std::optional<std::string_view> hostname,
                                                         std::optional<std::string_view> ip);
    // Whether the target is a registered controller's address (WARN when not).
    static bool isAllowed(const ControllerTarget& target);

    // One exchange under its deadline; throws DeadlineExceeded when the deadline passes first.
    // A failed exchange is an answer: (503, "KO").
    Future sendGetRequest(ControllerTarget target, std::string path);
    Future sendPostRequest(ControllerTarget target, std::string path, std::string payload);

    static ResponseHandler responseHandler(const ControllerTarget& target) {
        return ResponseHandler(target.firmwareVersion());
    }
    void logResponse(const ApiV1Response& response, std::int64_t durationMs) const;
    // The summary line that logResponse writes.
    static std::string summaryLine(const ApiV1Response& response, std::int64_t durationMs);

private:
    Future relay(Snapshot snapshot, std::optional<std::string> hostname, std::optional<std::string> ip,
                 std::optional<std::string> action, std::optional<std::string> payload);
    Future exchange(ControllerTarget target, std::string path, std::optional<std::string> payload);

    HttpClientProvider& clients_;
};

}  // namespace orv::controllers
