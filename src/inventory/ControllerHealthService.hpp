#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerHttpRequest.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "inventory/HealthResponseDTO.hpp"

namespace orv::controllers {
class HttpClientProvider;
}

namespace orv::inventory {

// Fetches and decodes one controller's "/health" document through the pooled controller
// client. Stateless; every call makes a fresh exchange and never throws for a failed one.
// Results: the decoded record; the empty record for a success answer without usable content;
// nothing when no usable answer came (other status, no body, no answer). Each failure is
// logged once under "[health]".
class ControllerHealthService {
public:
    static constexpr std::int64_t kDefaultTimeoutMs = 2000;
    using Result = std::optional<HealthResponseDTO>;
    using Handler = std::function<void(Result)>;

    explicit ControllerHealthService(controllers::HttpClientProvider& clients) : clients_(clients) {}

    // Blocking forms (the limit is the longest silence while waiting for or reading the answer).
    // Never on an event-loop thread (std::logic_error there).
    std::optional<HealthResponseDTO> getHealth(const std::string& address);
    std::optional<HealthResponseDTO> getHealth(const std::string& address, std::int64_t timeoutMs);

    // No thread is held while the exchange runs; the handler runs exactly once, on an event loop.
    void getHealthAsync(const std::string& address, std::int64_t timeoutMs, Handler handler);
    // The same through the exchange path, for a target a request resolved.
    void getHealthAsync(const controllers::ControllerTarget& target, std::int64_t timeoutMs, Handler handler);

    // Completion-token form: co_await health.asyncGetHealth(ip, 2000, use_awaitable).
    template <typename Token>
    auto asyncGetHealth(std::string address, std::int64_t timeoutMs, Token&& token) {
        return boost::asio::async_initiate<Token, void(Result)>(
            [this](auto handler, std::string a, std::int64_t ms) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                getHealthAsync(a, ms, [shared](Result r) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
                });
            },
            token, std::move(address), timeoutMs);
    }

    // GET "http://<address>/health", no headers, own settings: only the response limit.
    static controllers::ControllerHttpRequest request(const std::string& address, std::int64_t timeoutMs);
    // The reply rules: one exchange's outcome to the result, with its log line.
    static Result interpret(const std::string& address, const controllers::ControllerHttpClient::Outcome& outcome);

private:
    controllers::HttpClientProvider& clients_;
};

}  // namespace orv::inventory
