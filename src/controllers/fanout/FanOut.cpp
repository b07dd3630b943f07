#include "controllers/fanout/FanOut.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "controllers/client/CommandExchange.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "controllers/client/DispatcherLog.hpp"
#include "controllers/fanout/EmbeddedJson.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The broadcast's lines, under the helper's name.
const platform::Logger& broadcastLog() {
    static const platform::Logger& l = platform::Logger::get("orv.controllers.ControllerBroadcastHelper");
    return l;
}

// On an event loop (the LED endpoints run there) the exchanges go to that loop and the next few
// only: every loop a command wakes costs a hand-over between threads and a wake-up, and a
// handful of loops already runs a hundred exchanges side by side (measured: 10 to 15% less CPU
// per exchange than with all 20).
constexpr std::size_t kLoopsPerCommand = 8;

}  // namespace

platform::HttpResponse FanOut::Reply::toHttpResponse() const {
    // The same text as HttpResponse::json(status, body.toJson()), without the tree.
    platform::HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = body.toJsonText();
    return r;
}

struct FanOut::Prepared {
    std::size_t index;
    std::int64_t timeoutMs;
};

// The exchanges one event loop starts from one handler: one hop between threads per loop, not
// per controller.
struct FanOut::Batch {
    asio::any_io_executor loop;
    std::vector<Prepared> exchanges;
};

FanOut::FanOut(CommandExchange& commands, Targets targets, Command command, Clock::time_point start)
    : commands_(commands),
      targets_(std::move(targets)),
      command_(std::move(command)),
      path_("/" + command_.name),
      start_(start),
      closes_(start),
      results_(targets_.size()),
      in_(targets_.size(), false),
      remaining_(targets_.size()),
      timer_(commands.executors().deadlines()) {}

FanOut::~FanOut() = default;

void FanOut::collect(CommandExchange& commands, Targets targets, Command command, ResponsesHandler handler) {
    if (targets.empty()) {
        handler({});
        return;
    }
    auto fan = std::make_shared<FanOut>(commands, std::move(targets), std::move(command), Clock::now());
    fan->collected_ = std::move(handler);
    std::vector<Batch> batches;
    fan->prepare(batches);
    fan->armTimer(fan->closes_ + kCloseGrace);
    fan->launch(batches);
}

void FanOut::broadcast(CommandExchange& commands, Targets targets, Command command, const Dispatch& dispatch,
                       ReplyHandler handler) {
    auto fan = std::make_shared<FanOut>(commands, std::move(targets), std::move(command), Clock::now());
    fan->replied_ = std::move(handler);
    if (!dispatch) {
        std::vector<Batch> batches;
        fan->prepare(batches);
        fan->armTimer(fan->closes_ + kCloseGrace);
        fan->launch(batches);
        return;
    }
    // A collection run elsewhere: nothing here knows its exchanges, only the deadline holds it.
    fan->ownExchanges_ = false;
    std::int64_t longest = 0;
    for (const auto& t : fan->targets_) longest = std::max(longest, t.timeoutMs);
    fan->deadline_ = fan->start_ + ControllerTimeouts::asDuration(longest) + std::chrono::milliseconds(kDeadlineMarginMs);
    fan->armTimer(fan->deadline_);
    try {
        dispatch(fan->targets_, fan->command_.name, fan->command_.useGet,
                 [fan](Responses responses) { fan->deliverAll(std::move(responses)); });
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(fan->mutex_);
            if (fan->closed_) return;
            fan->closed_ = true;
            fan->timer_.cancel();
        }
        fan->fail(e.what());
    }
}

std::int64_t FanOut::elapsedMs() const { return DispatcherLog::msSince(start_); }

// Every exchange's limit and its send line; the runs of consecutive targets for each loop.
void FanOut::prepare(std::vector<Batch>& batches) {
    platform::Executors& executors = commands_.executors();
    asio::any_io_executor local;
    std::size_t localIndex = 0;
    const std::size_t loopCount = executors.eventLoopCount();
    for (std::size_t k = 0; k < loopCount && !local; ++k)
        if (executors.eventLoop(k).get_executor().running_in_this_thread()) {
            local = executors.eventLoop(k).get_executor();
            localIndex = k;
        }
    const std::size_t n = targets_.size();
    const std::size_t most = std::min({kLoopsPerCommand, loopCount, n});
    const std::size_t runLength = (n + most - 1) / most;
    const std::size_t runs = (n + runLength - 1) / runLength;
    // Each loop takes a run of consecutive targets, posted as soon as its last target is
    // prepared, so the first loops connect while the caller still prepares the rest; the
    // caller's own loop takes the last run and needs no hop. Callers on other threads go round
    // all the loops.
    if (local)
        for (std::size_t run = 0; run < runs; ++run)
            batches.push_back(
                Batch{run + 1 == runs ? local : executors.eventLoop((localIndex + 1 + run) % loopCount).get_executor(), {}});
    const bool debug = CommandExchange::logsDebug();
    const ControllerTarget::Body* shownBody = nullptr;  // targets sharing one body share its text
    std::string shown;
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ControllerTarget& t = targets_[i];
        const std::int64_t timeout = CommandExchange::timeoutOf(t, command_.timeoutMs);
        longest = std::max(longest, timeout);
        if (debug) {
            if (i == 0 || t.body.get() != shownBody) {
                shownBody = t.body.get();
                shown = CommandExchange::shownBody(t);
            }
            CommandExchange::logSend(t, path_, command_.useGet, timeout, shown);
        }
        Prepared p{i, timeout};
        if (local) {
            batches[i / runLength].exchanges.push_back(p);
            // A run of another loop that is complete leaves at once.
            if ((i + 1) % runLength == 0 && i / runLength + 1 < runs) {
                auto run = std::make_shared<std::vector<Prepared>>(std::move(batches[i / runLength].exchanges));
                asio::post(
                    batches[i / runLength].loop,
                    [self = shared_from_this(), run, loop = batches[i / runLength].loop] { self->startRun(loop, *run); });
            }
        } else {
            const auto loop = executors.nextEventLoop().get_executor();
            auto batch = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.loop == loop; });
            if (batch == batches.end()) batch = batches.insert(batches.end(), Batch{loop, {}});
            batch->exchanges.push_back(p);
        }
    }
    closes_ = start_ + ControllerTimeouts::asDuration(longest);
}

// The timer runs on the deadline thread; it is armed here and cancelled there, both under the
// lock (the timer itself is not thread-safe). Arming wakes no thread.
void FanOut::armTimer(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->onTimer(ec); });
}

// Whatever is left unposted goes now; this loop's own run (the last one) starts here.
void FanOut::launch(std::vector<Batch>& batches) {
    asio::any_io_executor here;
    for (auto& b : batches) {
        if (b.exchanges.empty()) continue;
        if (b.loop.target<asio::io_context::executor_type>() &&
            b.loop.target<asio::io_context::executor_type>()->running_in_this_thread()) {
            here = b.loop;
            continue;
        }
        auto run = std::make_shared<std::vector<Prepared>>(std::move(b.exchanges));
        asio::post(b.loop, [self = shared_from_this(), run, loop = b.loop] { self->startRun(loop, *run); });
    }
    for (auto& b : batches)
        if (here && b.loop == here && !b.exchanges.empty()) startRun(here, b.exchanges);
}

void FanOut::startRun(const asio::any_io_executor& loop, std::vector<Prepared>& run) {
    for (const Prepared& p : run) {
        const ControllerTarget& t = targets_[p.index];
        try {
            commands_.start(
                t, path_, command_.useGet, p.timeoutMs, start_, loop,
                [self = shared_from_this(), i = p.index](ControllerResponse r) { self->deliver(i, std::move(r)); });
        } catch (const std::exception& e) {
            // Last resort: the exchange could not even be started.
            DispatcherLog::log().warn("Call failed to {} ({}): {}", t.address, path_, e.what());
            deliver(p.index, ControllerResponse::failure(t.address, 0));
        }
    }
}

void FanOut::deliver(std::size_t i, ControllerResponse response) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || in_[i]) return;
        results_[i] = std::move(response);
        in_[i] = true;
        if (--remaining_ > 0) return;
        closed_ = true;
    }
    end();
    // After the answers have left: the deadline thread is not on the reply's way.
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        self->timer_.cancel();
    });
}

void FanOut::deliverAll(Responses responses) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        results_ = std::move(responses);
    }
    end();
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        self->timer_.cancel();
    });
}

void FanOut::onTimer(boost::system::error_code ec) {
    if (ec) return;
    if (ownExchanges_) {
        closeCollection();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    const std::int64_t deadlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - start_).count();
    fail("TimeoutException: no complete answer within " + std::to_string(deadlineMs) + " ms");
}

// Every exchange's own deadline has passed: what is not in is a timeout. The rest goes to a
// worker, so that the deadline thread stays free.
void FanOut::closeCollection() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        const std::int64_t elapsed = elapsedMs();
        for (std::size_t i = 0; i < in_.size(); ++i)
            if (!in_[i]) results_[i] = ControllerResponse::failure(targets_[i].address, elapsed);
    }
    asio::post(commands_.executors().workers(), [self = shared_from_this()] { self->end(); });
}

// The collection is complete: its lines, then the responses or the 200 reply.
void FanOut::end() {
    if (CommandExchange::logsDebug())
        for (const auto& r : results_) CommandExchange::logResponse(r);
    if (collected_) {
        settled_ = true;
        auto handler = std::move(collected_);
        handler(std::move(results_));
        return;
    }
    try {
        std::vector<const ControllerResponse*> responses;
        responses.reserve(results_.size());
        for (const auto& r : results_) responses.push_back(&r);
        BroadcastResponseDTO result = buildBroadcastResponse(targets_, &responses, elapsedMs());
        broadcastLog().info("Broadcast '{}' completed: {} total, {} success, {} failed, {} timeout [{}ms]", command_.name,
                            result.summary.total, result.summary.success, result.summary.failed, result.summary.timeout,
                            result.summary.durationMs);
        reply(Reply{200, std::move(result)});
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

// Every target TIMEOUT; the answers that did arrive are not reported.
void FanOut::fail(const std::string& why) {
    const std::int64_t elapsed = elapsedMs();
    broadcastLog().error("Broadcast '{}' failed: {} [{}ms]", command_.name, why, elapsed);
    reply(Reply{504, buildBroadcastResponse(targets_, nullptr, elapsed)});
}

void FanOut::reply(Reply r) {
    {
        std::lock_guard lock(mutex_);
        if (settled_) return;
        settled_ = true;
    }
    auto handler = std::move(replied_);
    handler(std::move(r));
}

BroadcastResponseDTO FanOut::buildBroadcastResponse(const Targets& targets,
                                                    const std::vector<const ControllerResponse*>* responses,
                                                    std::int64_t durationMs) {
    using Result = BroadcastResponseDTO::ControllerResult;
    BroadcastResponseDTO dto;
    const std::size_t total = responses ? responses->size() : targets.size();
    dto.summary.total = static_cast<std::int32_t>(total);
    dto.summary.durationMs = durationMs;
    dto.controllers.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const ControllerTarget* t = i < targets.size() ? &targets[i] : nullptr;
        std::optional<std::string> hostname = t ? t->hostname() : std::nullopt;
        std::optional<std::string> connectivity = t ? t->connectivity : std::nullopt;
        if (!responses) {
            ++dto.summary.timeout;
            dto.controllers.push_back(Result::timeout(std::move(hostname), std::move(connectivity), durationMs));
            continue;
        }
        const ControllerResponse* r = (*responses)[i];
        if (!r) {
            ++dto.summary.failed;
        } else if (r->isSuccess()) {
            ++dto.summary.success;
            dto.controllers.push_back(Result::success(std::move(hostname), std::move(connectivity), r->status,
                                                      EmbeddedJson::ofBody(r->body), r->durationMs));
        } else if (r->status == 0) {
            ++dto.summary.timeout;
            dto.controllers.push_back(Result::timeout(std::move(hostname), std::move(connectivity), r->durationMs));
        } else {
            ++dto.summary.failed;
            dto.controllers.push_back(Result::errorResult(
                std::move(hostname), std::move(connectivity),
                "HTTP " + std::to_string(r->status) + ": " + r->body.value_or("No response"), r->durationMs));
        }
    }
    return dto;
}

}  // namespace orv::controllers
