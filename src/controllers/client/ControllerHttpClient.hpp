#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "controllers/client/ControllerConnectionPool.hpp"
#include "controllers/client/ControllerHttpAnswer.hpp"
#include "controllers/client/ControllerHttpRequest.hpp"
#include "controllers/client/ControllerTarget.hpp"

namespace orv::platform {
class Executors;
}

namespace orv::controllers {

// The pooled HTTP/1.1 client and the one exchange path to a controller. Exchanges run
// asynchronously on the event loops; no thread is held while one is in flight. Each exchange
// completes exactly once: with the answer, with a failure, at its deadline, or cancelled by its
// caller. One timer per exchange keeps its deadline, its wait for a pooled connection, its
// connect and its response time-outs. Interim (1xx) answers are read past to the final one.
class ControllerHttpClient {
public:
    struct Options {
        std::chrono::milliseconds defaultConnectionRequestTimeout{500};
        std::chrono::milliseconds defaultResponseTimeout{500};
        // What a setting left out of a request's own settings means.
        std::chrono::milliseconds builtInTimeout{std::chrono::minutes(3)};
        int maxRedirects = 50;
        // Longer answers are unreadable.
        std::size_t maxAnswerBytes = 4 * 1024 * 1024;
        // TCP keep-alive probing tuned (5 s idle, 5 s apart, 3 probes); off when not supported.
        bool tunedKeepAlive = true;
    };

    struct Outcome {
        boost::system::error_code error;
        std::string message;  // why it failed, for the log
        ControllerHttpAnswer answer;
        bool ok() const { return !error; }
    };
    using Handler = std::function<void(Outcome)>;

    // An exchange in flight. cancel() ends it at once with ControllerHttpError::cancelled (when
    // it has not completed yet) and closes its connection, so nothing more is sent.
    class Call {
    public:
        virtual ~Call() = default;
        virtual void cancel() = 0;
    };

    using Clock = std::chrono::steady_clock;

    // When the caller gets its outcome at the latest. At the deadline the caller is told
    // (ControllerHttpError::deadlineExceeded); then the exchange is cancelled, so nothing more is
    // sent, or, when `cancelAtDeadline` is false, left to end on its own time-outs. Either way the
    // exchange's own end then goes to the `late` handler, when one is given.
    struct Deadline {
        Clock::time_point at = Clock::time_point::max();
        bool cancelAtDeadline = true;
        static Deadline after(std::chrono::milliseconds d, bool cancel = true) { return {Clock::now() + d, cancel}; }
    };

    // Connect time-out of a new connection to this host, read each time one is opened.
    using ConnectTimeoutSource = std::function<std::chrono::milliseconds(const std::string& host)>;

    ControllerHttpClient(platform::Executors& executors, std::shared_ptr<ControllerConnectionPool> pool,
                         ConnectTimeoutSource connectTimeout, Options options);
    ~ControllerHttpClient();
    ControllerHttpClient(const ControllerHttpClient&) = delete;
    ControllerHttpClient& operator=(const ControllerHttpClient&) = delete;

    // Starts the exchange on the given executor (an event loop when none is given). The handler
    // runs on that executor.
    std::shared_ptr<Call> execute(ControllerHttpRequest request, Handler handler);
    std::shared_ptr<Call> execute(ControllerHttpRequest request, const boost::asio::any_io_executor& executor,
                                  Handler handler);

    // The exchange path: the request's path to the target, the target's own time-out as connect
    // time-out, one deadline. The handler runs exactly once on `executor`; `late` (optional) gets
    // the exchange's own end when the deadline told the caller first.
    std::shared_ptr<Call> exchange(const ControllerTarget& target, ControllerHttpRequest request, Deadline deadline,
                                   const boost::asio::any_io_executor& executor, Handler handler, Handler late = {});

    // Completion-token form: co_await client.exchange(target, request, deadline, use_awaitable).
    template <typename Token>
    auto exchange(ControllerTarget target, ControllerHttpRequest request, Deadline deadline, Token&& token) {
        return boost::asio::async_initiate<Token, void(Outcome)>(
            [this](auto handler, ControllerTarget t, ControllerHttpRequest req, Deadline d) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                const auto ex = boost::asio::get_associated_executor(*shared, defaultExecutor());
                exchange(t, std::move(req), d, ex, [shared](Outcome o) { (*shared)(std::move(o)); });
            },
            token, std::move(target), std::move(request), deadline);
    }

    // Completion-token form: co_await client.asyncExecute(req, boost::asio::use_awaitable).
    template <typename Token>
    auto asyncExecute(ControllerHttpRequest request, Token&& token) {
        return boost::asio::async_initiate<Token, void(Outcome)>(
            [this](auto handler, ControllerHttpRequest req) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                execute(std::move(req), [shared](Outcome o) {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, [shared, o = std::move(o)]() mutable { (*shared)(std::move(o)); });
                });
            },
            token, std::move(request));
    }

    // For blocking callers on worker threads; refused (std::logic_error) on an event-loop thread.
    Outcome executeBlocking(ControllerHttpRequest request);
    // The exchange path for them, with no deadline beyond the request's own time-outs.
    Outcome exchangeBlocking(const ControllerTarget& target, ControllerHttpRequest request);

    ControllerConnectionPool& pool() { return *pool_; }
    const Options& options() const { return options_; }
    // Refuses new exchanges; those in flight finish.
    void close();
    bool isClosed() const { return closed_.load(); }

    struct Exchange;

private:
    boost::asio::any_io_executor defaultExecutor();
    // The event loop an exchange runs on: the caller's when it is one, else the next one.
    boost::asio::any_io_executor loopFor(const boost::asio::any_io_executor& executor);
    std::shared_ptr<Call> launch(std::shared_ptr<Exchange> ex);
    void refuseOnEventLoop() const;

    platform::Executors& executors_;
    std::shared_ptr<ControllerConnectionPool> pool_;
    ConnectTimeoutSource connectTimeout_;
    Options options_;
    std::atomic<bool> closed_{false};
};

}  // namespace orv::controllers
