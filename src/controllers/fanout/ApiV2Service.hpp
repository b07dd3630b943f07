#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"

namespace orv::controllers {

class CommandExchange;

// The dispatcher of commands to many controllers: one command to every target at once through
// a FanOut, ending in one response per target. Nothing here throws for a failed exchange: every
// target ends in a ControllerResponse, status 0 when no answer came.
class ApiV2Service {
public:
    using Targets = std::vector<ControllerTarget>;
    using Responses = std::vector<ControllerResponse>;
    using ResponsesHandler = std::function<void(Responses)>;

    explicit ApiV2Service(CommandExchange& commands) : commands_(commands) {}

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

    // JSON value when the body parses (JSON null included), else the raw text as a JSON string;
    // nothing for an absent or empty body.
    static std::optional<boost::json::value> parseJsonOrRaw(std::optional<std::string_view> body);

    CommandExchange& commands() { return commands_; }

private:
    CommandExchange& commands_;
};

}  // namespace orv::controllers
