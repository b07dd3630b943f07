#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/fanout/BroadcastResponseDTO.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::controllers {

class CommandExchange;

// One command to many controllers, one object from the first exchange to the reply. It starts
// one exchange per target through the command path, collects their responses in target order,
// keeps the group's time on the deadline thread and makes what its caller gets: the responses
// (a collection) or the reply of a broadcast, whose 200 and 504 bodies come from one fold.
//
// Time: every exchange has its own deadline, the group start plus its time-out, kept by its own
// timer on its event loop. The collection closes a moment after the latest of them ("closes"):
// whatever is not in then is a TIMEOUT entry, even when the event loops are too busy to run
// the exchanges' own timers. A broadcast whose
// collection is still open at its deadline, 200 ms later (only a collection handed over from
// outside can be), or whose collection fails, is answered 504 with every target TIMEOUT.
class FanOut : public std::enable_shared_from_this<FanOut> {
public:
    using Clock = std::chrono::steady_clock;
    using Targets = std::vector<ControllerTarget>;
    using Responses = std::vector<ControllerResponse>;
    using ResponsesHandler = std::function<void(Responses)>;

    static constexpr std::int64_t kDeadlineMarginMs = 200;
    // After the latest exchange deadline: the loops end their own exchanges first, so an
    // answer never leaves while an exchange it reports on is still under way.
    static constexpr std::chrono::milliseconds kCloseGrace{50};

    // The reply of a broadcast: 200 with the results, 504 when the deadline passed first, 400
    // with the empty result when no target was left.
    struct Reply {
        unsigned status = 200;
        BroadcastResponseDTO body;
        platform::HttpResponse toHttpResponse() const;
    };
    using ReplyHandler = std::function<void(Reply)>;
    // How a broadcast's exchanges are run when not by the fan-out itself (tests): the handler
    // gets one response per target, in target order, or nothing.
    using Dispatch = std::function<void(const Targets&, const std::string& command, bool useGet, ResponsesHandler)>;

    struct Command {
        std::string name;  // "leds": the path is "/" + name
        bool useGet = true;
        std::int64_t timeoutMs = -1;  // >= 1: each exchange's limit; below 1: each controller's own
    };

    // Responses in target order; an empty list at once, on this thread. The handler may run on
    // any thread.
    static void collect(CommandExchange& commands, Targets targets, Command command, ResponsesHandler handler);
    // The reply of a non-empty broadcast; never waits on this thread. The handler runs exactly
    // once, on any thread.
    static void broadcast(CommandExchange& commands, Targets targets, Command command, const Dispatch& dispatch,
                          ReplyHandler handler);

    // The fold of a broadcast: with the responses (responses[i] belongs to targets[i]; a null
    // entry counts as failed and adds no result) the 200 body, each entry described by the
    // target it went to; without them the 504 body, every target TIMEOUT after `durationMs`.
    static BroadcastResponseDTO buildBroadcastResponse(const Targets& targets,
                                                       const std::vector<const ControllerResponse*>* responses,
                                                       std::int64_t durationMs);

    FanOut(CommandExchange& commands, Targets targets, Command command, Clock::time_point start);
    ~FanOut();

private:
    struct Prepared;
    struct Batch;

    // Steps of a fan-out, in order.
    void prepare(std::vector<Batch>& batches);
    void armTimer(Clock::time_point at);
    void launch(std::vector<Batch>& batches);
    void deliver(std::size_t i, ControllerResponse response);
    void deliverAll(Responses responses);
    void onTimer(boost::system::error_code ec);
    void closeCollection();
    void end();
    void fail(const std::string& why);

    std::int64_t elapsedMs() const;
    void startRun(const boost::asio::any_io_executor& loop, std::vector<Prepared>& run);
    void reply(Reply r);

    CommandExchange& commands_;
    const Targets targets_;
    const Command command_;
    const std::string path_;
    const Clock::time_point start_;
    Clock::time_point closes_;
    Clock::time_point deadline_ = Clock::time_point::max();  // broadcasts only
    bool ownExchanges_ = true;

    std::mutex mutex_;  // the collection and the timer
    Responses results_;
    std::vector<bool> in_;
    std::size_t remaining_ = 0;
    bool closed_ = false;  // the collection is over: later responses are dropped
    bool settled_ = false;  // the caller has its responses or its reply
    boost::asio::steady_timer timer_;  // on the deadline thread

    ResponsesHandler collected_;
    ReplyHandler replied_;
};

}  // namespace orv::controllers
