/*
 * Sends one command to a controller over HTTP and turns the outcome, good or bad, into a
 * ControllerResponse for the handler. The public entry fixes the path, the time-out and the event
 * loop, then passes a request and two callbacks to the shared HTTP client. Both callbacks log
 * through the same function, but only one of them calls the handler. Failure lines go to a strand
 * on the worker pool, so they may be written after the handler has run.
 */
#include "controllers/client/CommandExchange.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <system_error>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerHttpError.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "controllers/client/DispatcherLog.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/client/HttpJsonHelper.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
using platform::LogSanitizer;
using Clock = std::chrono::steady_clock;

namespace {

const platform::Logger& log() { return DispatcherLog::log(); }

// Bodies in the log: secrets masked, control characters escaped.
std::string loggable(std::optional<std::string_view> body) {
    // Leaves before the masking result is dereferenced, so the line below is reached only with a
    // body present.
    if (!body) return "null";
    return LogSanitizer::escapeControl(*LogSanitizer::maskSensitiveFields(body));
}

// The deadline of an exchange: a timeout carrying no message of its own.
class DeadlineExceeded : public std::runtime_error {
public:
    explicit DeadlineExceeded(std::int64_t ms)
        : std::runtime_error("TimeoutException: no answer within the deadline of " + std::to_string(ms) + " ms") {}
};

// The duration runs to the arrival of the answer's head, so time spent reading the body is not in
// it. Only names beginning with a capital "X-" are copied into the headers map; the firmware,
// hardware and X-TTD fields are looked up separately.
ControllerResponse fromAnswer(const std::string& ip, const ControllerHttpAnswer& a, Clock::time_point start) {
    ControllerResponse r;
    r.ip = ip;
    r.status = static_cast<std::int32_t>(a.status);
    r.body = a.bodyText();
    r.durationMs = DispatcherLog::msSince(start, a.headReceivedAt);
    for (const auto& [k, v] : a.headers)
        if (k.size() >= 2 && k[0] == 'X' && k[1] == '-') r.headers[k] = v;
    r.fw = HttpJsonHelper::extractHeader(a, "X-FWVersion");
    r.hw = HttpJsonHelper::extractHeader(a, "X-HWVersion");
    r.ttd = HttpJsonHelper::extractHeader(a, "X-TTD");
    return r;
}

// The response the caller gets. The lines of failed exchanges are written on `lines` (one
// strand), not here: when thousands of exchanges end at one deadline, their lines would hold
// the event loops (and the replies waiting behind them) on the logger's locks. An answer's line
// stays here, where it costs no hop between threads.
ControllerResponse record(const std::string& ip, const std::string& path, Clock::time_point start, std::int64_t timeoutMs,
                          const ControllerHttpClient::Outcome& o, const asio::any_io_executor& lines) {
    if (o.ok()) {
        ControllerResponse r = fromAnswer(ip, o.answer, start);
        log().info("sendToControllerAndGetResponseFull: Response received from {} ({}) | status={} | duration={}ms", ip,
                   path, r.status, r.durationMs);
        return r;
    }
    // Measured before the line is posted, so waiting on the strand does not lengthen the logged or
    // returned duration.
    const std::int64_t duration = DispatcherLog::msSince(start);
    if (o.error == make_error_code(ControllerHttpError::deadlineExceeded)) {
        // Everything is captured by value: ip and path are references that may be gone when the
        // strand runs this.
        asio::post(lines, [ip, path, duration, timeoutMs] {
            log().warn("sendToControllerAndGetResponseFull: Timeout or error for {} ({}): {} | duration={}ms", ip, path,
                       "null", duration);
            if (log().isEnabled(platform::severity::kDebug))
                log().debugEx(DeadlineExceeded(timeoutMs), "Stacktrace (DEBUG)");
        });
    } else {
        // The client's message is escaped because it may hold control characters that would break
        // up the log line.
        asio::post(lines, [ip, path, duration, error = o.error, message = o.message] {
            log().warn("sendToControllerAndGetResponseFull: Call failed to {} ({}): {} | duration={}ms", ip, path,
                       LogSanitizer::escapeControl(message), duration);
            if (log().isEnabled(platform::severity::kDebug))
                log().debugEx(std::system_error(error, message), "Stacktrace (DEBUG)");
        });
    }
    // Failures of every kind come back as an ordinary response, so the caller's handler needs no
    // separate error path.
    return ControllerResponse::failure(ip, duration);
}

// A GET never carries the target's body, even if there is one, and a POST to a target without a
// body is sent without one.
ControllerHttpRequest commandRequest(const ControllerTarget& target, const std::string& path, bool useGet,
                                     std::chrono::milliseconds limit) {
    ControllerHttpRequest req;
    req.method = useGet ? boost::beast::http::verb::get : boost::beast::http::verb::post;
    req.path = path;
    // Asks for the connection to be closed after this answer instead of being kept for another
    // command.
    req.headers.emplace_back("Connection", "close");
    // Own settings: the response time-out is the exchange's; the wait for a pooled connection
    // is the built-in one (the deadline bounds it anyway).
    req.settings = ControllerHttpRequest::Settings{std::nullopt, limit};
    if (target.body && !useGet) {
        // The bytes are shared with every other target of the same payload, never copied.
        ControllerHttpRequest::SharedBody shared;
        shared.bytes = target.body->body;
        // The request holds on to the payload itself, so the bytes set above stay valid after the
        // caller's target is gone.
        shared.owner = target.body;
        req.sharedBody = std::move(shared);
        req.contentType = target.body->contentType;
    }
    return req;
}

}  // namespace

// The strand sits on the worker pool: posted log lines run one at a time, in order, and away from
// the event loops.
CommandExchange::CommandExchange(HttpClientProvider& clients, platform::Executors& executors)
    : clients_(clients), executors_(executors), lines_(asio::make_strand(executors.workers().get_executor())) {}

asio::any_io_executor CommandExchange::loopForCaller() const {
    // The caller's own loop when it is one: the exchange starts there without a hop.
    for (std::size_t k = 0; k < executors_.eventLoopCount(); ++k)
        if (executors_.eventLoop(k).get_executor().running_in_this_thread()) return executors_.eventLoop(k).get_executor();
    // A caller on any other thread, such as a worker, gets whichever loop the executors hand out
    // next.
    return executors_.nextEventLoop().get_executor();
}

// Zero or a negative value means no wish of the caller's: 0 with a target time-out of 3000 gives
// 3000, while 500 gives 500.
std::int64_t CommandExchange::timeoutOf(const ControllerTarget& target, std::int64_t timeoutMs) {
    return timeoutMs >= 1 ? timeoutMs : target.timeoutMs;
}

// Callers test this first, since masking and escaping a body is wasted work when debug lines are
// off.
bool CommandExchange::logsDebug() { return log().isEnabled(platform::severity::kDebug); }

std::string CommandExchange::shownBody(const ControllerTarget& target) {
    return target.body ? loggable(target.body->body) : loggable("null");
}

// Writes the shown text as it is, so it must already have been through shownBody or the same
// masking.
void CommandExchange::logSend(const ControllerTarget& target, std::string_view path, bool useGet, std::int64_t timeoutMs,
                              std::string_view shown) {
    log().debug("APIv2: send to {}{} | data={} | useGet={} | timeout={}ms", target.address, path, shown,
                useGet ? "true" : "false", timeoutMs);
}

// Unlike logSend, this masks the body itself and can be given the raw response.
void CommandExchange::logResponse(const ControllerResponse& r) {
    log().debug("RESPONSE: [Status:{}] [{}ms] [Content:{}]", r.status, r.durationMs,
                loggable(r.body ? std::optional<std::string_view>(*r.body) : std::nullopt));
}

// Expects a time-out already settled by timeoutOf, as there is no fallback here. The deadline
// counts from the start passed in, not from this call: with a limit of 3000 ms and 20 ms already
// gone, 2980 ms remain.
void CommandExchange::start(const ControllerTarget& target, const std::string& path, bool useGet, std::int64_t timeoutMs,
                            Clock::time_point start, const asio::any_io_executor& loop, Handler handler) {
    const auto limit = ControllerTimeouts::asDuration(timeoutMs);
    // Both callbacks own copies of what they use, because the exchange can outlive this call and
    // its reference parameters.
    auto told = [ip = target.address, path, start, timeoutMs, lines = lines_, handler = std::move(handler)](
                    ControllerHttpClient::Outcome o) { handler(record(ip, path, start, timeoutMs, o, lines)); };
    // Has no handler, so an outcome delivered here reaches the log and nothing else; the caller is
    // not answered a second time.
    auto late = [ip = target.address, path, start, timeoutMs, lines = lines_](ControllerHttpClient::Outcome o) {
        record(ip, path, start, timeoutMs, o, lines);
    };
    clients_.getHttpClient().exchange(target, commandRequest(target, path, useGet, limit),
                                      ControllerHttpClient::Deadline{start + limit, true}, loop, std::move(told),
                                      std::move(late));
}

void CommandExchange::send(const ControllerTarget& target, std::string_view command, bool useGet, std::int64_t timeoutMs,
                           Handler handler) {
    // Read before anything else, so that building the path and writing the debug line count
    // towards the deadline and the duration.
    const auto begin = Clock::now();
    const std::string path = "/" + std::string(command);
    const std::int64_t timeout = timeoutOf(target, timeoutMs);
    if (logsDebug()) logSend(target, path, useGet, timeout, shownBody(target));
    start(target, path, useGet, timeout, begin, loopForCaller(), [handler = std::move(handler)](ControllerResponse r) {
        // The response must be logged before the next line moves it away.
        if (logsDebug()) logResponse(r);
        handler(std::move(r));
    });
}

}  // namespace orv::controllers
