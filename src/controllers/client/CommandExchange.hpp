#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"

namespace orv::platform {
class Executors;
}

namespace orv::controllers {

class HttpClientProvider;

// One command to one controller: the dispatcher's framing (GET, or POST with the target's
// body; "Connection: close"; the command's response time-out; a deadline counted from the
// caller's start, at which the exchange is cancelled) and its log lines, ending in exactly one
// ControllerResponse, status 0 when no answer came. Every command goes through here, on its
// own or as one entry of a fan-out.
class CommandExchange {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<void(ControllerResponse)>;

    CommandExchange(HttpClientProvider& clients, platform::Executors& executors);

    // One exchange of `path` under the deadline start + timeoutMs. It runs on `loop`, an event
    // loop, where the handler runs too.
    void start(const ControllerTarget& target, const std::string& path, bool useGet, std::int64_t timeoutMs,
               Clock::time_point start, const boost::asio::any_io_executor& loop, Handler handler);

    // A command on its own, with its lines before and after. timeoutMs >= 1 is its limit; below
    // 1 the controller's own time-out. The handler runs on an event loop.
    void send(const ControllerTarget& target, std::string_view command, bool useGet, std::int64_t timeoutMs,
              Handler handler);
    // Completion-token form: co_await commands.asyncSend(t, "setconfigs", false, -1, use_awaitable),
    // or use_future bound to a blocking executor for callers on worker threads.
    template <typename Token>
    auto asyncSend(ControllerTarget target, std::string command, bool useGet, std::int64_t timeoutMs, Token&& token) {
        return boost::asio::async_initiate<Token, void(ControllerResponse)>(
            [this](auto handler, ControllerTarget t, std::string c, bool g, std::int64_t ms) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                send(t, c, g, ms, [shared](ControllerResponse r) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
                });
            },
            token, std::move(target), std::move(command), useGet, timeoutMs);
    }

    // The limit of one exchange: timeoutMs when at least 1, else the controller's own.
    static std::int64_t timeoutOf(const ControllerTarget& target, std::int64_t timeoutMs);
    static bool logsDebug();
    // The body as the send line shows it: masked, control characters escaped; "null" for none.
    static std::string shownBody(const ControllerTarget& target);
    // DEBUG "APIv2: send to ..." before a command leaves.
    static void logSend(const ControllerTarget& target, std::string_view path, bool useGet, std::int64_t timeoutMs,
                        std::string_view shown);
    // DEBUG "RESPONSE: ..." of a response as its caller got it.
    static void logResponse(const ControllerResponse& response);

    // The event loop a command of this caller runs on: its own, else the next one.
    boost::asio::any_io_executor loopForCaller() const;
    platform::Executors& executors() const { return executors_; }

private:
    HttpClientProvider& clients_;
    platform::Executors& executors_;
    boost::asio::any_io_executor lines_;  // one strand: the lines of failed exchanges, in order
};

}  // namespace orv::controllers
