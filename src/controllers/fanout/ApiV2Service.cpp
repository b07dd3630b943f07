#include "controllers/fanout/ApiV2Service.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerHttpError.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/client/ControllerIndex.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/client/HttpJsonHelper.hpp"
#include "controllers/fanout/OtaUploadRequest.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "platform/runtime/Executors.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::LogSanitizer;
using Clock = std::chrono::steady_clock;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.controllers.ApiV2Service");
    return l;
}

std::int64_t msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// Bodies in the log: secrets masked, control characters escaped.
std::string loggable(std::optional<std::string_view> body) {
    if (!body) return "null";
    return LogSanitizer::escapeControl(*ApiV2Service::maskSensitiveFields(body));
}

// The deadline of an exchange: a timeout carrying no message of its own.
class DeadlineExceeded : public std::runtime_error {
public:
    explicit DeadlineExceeded(std::int64_t ms)
        : std::runtime_error("TimeoutException: no answer within the deadline of " + std::to_string(ms) + " ms") {}
};

ControllerResponse fromAnswer(const std::string& ip, const ControllerHttpAnswer& a, Clock::time_point start) {
    ControllerResponse r;
    r.ip = ip;
    r.status = static_cast<std::int32_t>(a.status);
    r.body = a.bodyText();
    r.durationMs = msSince(start, a.headReceivedAt);
    for (const auto& [k, v] : a.headers)
        if (k.size() >= 2 && k[0] == 'X' && k[1] == '-') r.headers[k] = v;
    r.fw = HttpJsonHelper::extractHeader(a, "X-FWVersion");
    r.hw = HttpJsonHelper::extractHeader(a, "X-HWVersion");
    r.ttd = HttpJsonHelper::extractHeader(a, "X-TTD");
    return r;
}

bool isDeadline(const ControllerHttpClient::Outcome& o) {
    return o.error == make_error_code(ControllerHttpError::deadlineExceeded);
}

// The response the caller gets. The lines of failed exchanges are written on `lines` (one
// strand), not here: when thousands of exchanges end at one deadline, their lines would hold
// the event loops (and the replies waiting behind them) on the logger's locks. An answer's line
// stays here, where it costs no hop between threads.
ControllerResponse record(const std::string& ip, const std::string& path, Clock::time_point start,
                          std::int64_t timeoutMs, const ControllerHttpClient::Outcome& o, const asio::any_io_executor& lines) {
    if (o.ok()) {
        ControllerResponse r = fromAnswer(ip, o.answer, start);
        log().info("sendToControllerAndGetResponseFull: Response received from {} ({}) | status={} | duration={}ms", ip,
                   path, r.status, r.durationMs);
        return r;
    }
    const std::int64_t duration = msSince(start);
    if (isDeadline(o)) {
        asio::post(lines, [ip, path, duration, timeoutMs] {
            log().warn("sendToControllerAndGetResponseFull: Timeout or error for {} ({}): {} | duration={}ms", ip, path,
                       "null", duration);
            if (log().isEnabled(platform::severity::kDebug)) log().debugEx(DeadlineExceeded(timeoutMs), "Stacktrace (DEBUG)");
        });
    } else {
        asio::post(lines, [ip, path, duration, error = o.error, message = o.message] {
            log().warn("sendToControllerAndGetResponseFull: Call failed to {} ({}): {} | duration={}ms", ip, path,
                       LogSanitizer::escapeControl(message), duration);
            if (log().isEnabled(platform::severity::kDebug))
                log().debugEx(std::system_error(error, message), "Stacktrace (DEBUG)");
        });
    }
    return ControllerResponse::failure(ip, duration);
}

// A target's body, written once per command: the bytes the exchange sends and the debug line
// shows. A failure to write it is reported by the exchange.
struct Body {
    std::shared_ptr<const HttpJsonHelper::SerializedPayload> written;
    std::exception_ptr failure;
};

Body bodyOf(const std::optional<ControllerPayload>& payload) {
    Body b;
    if (!payload) return b;
    try {
        b.written = std::make_shared<const HttpJsonHelper::SerializedPayload>(HttpJsonHelper::serialize(payload));
    } catch (const std::exception&) {
        b.failure = std::current_exception();
    }
    return b;
}

// A target written with its body is not read back into a value.
Body bodyOf(const AddressableController* target) {
    if (!target) return {};
    if (auto written = target->serializedPayload()) return Body{std::move(written), nullptr};
    return bodyOf(target->getPayload());
}

// One exchange through the exchange path, its deadline `timeoutMs` after `start`. A timed-out
// exchange is cancelled, so nothing is sent after its caller was told; its end is still logged.
void startExchange(HttpClientProvider& clients, const asio::any_io_executor& loop, const asio::any_io_executor& lines,
                   const ControllerTarget& target, const Body& body, const std::string& path, bool useGet,
                   std::int64_t timeoutMs, Clock::time_point start, ApiV2Service::ResponseHandler handler) {
    const std::string& ip = target.address;
    if (body.failure) {
        try {
            std::rethrow_exception(body.failure);
        } catch (const std::exception& e) {
            log().warn("Failed to serialize payload for {} ({}): {}", ip, path, e.what());
            log().debugEx(e, "Stacktrace (DEBUG)");
        }
        handler(ControllerResponse::failure(ip, msSince(start)));
        return;
    }
    ControllerHttpRequest req;
    req.method = useGet ? boost::beast::http::verb::get : boost::beast::http::verb::post;
    req.path = path;
    req.headers.emplace_back("Connection", "close");
    // Own settings: the response time-out is the exchange's; the wait for a pooled connection
    // is the built-in one (the deadline bounds it anyway).
    const auto limit = ControllerTimeouts::asDuration(timeoutMs);
    req.settings = ControllerHttpRequest::Settings{std::nullopt, limit};
    if (body.written && !useGet) {
        // The bytes are shared with every other target of the same payload, never copied.
        ControllerHttpRequest::SharedBody shared;
        shared.bytes = body.written->body;
        shared.owner = body.written;
        req.sharedBody = std::move(shared);
        req.contentType = body.written->contentType;
    }
    auto told = [ip = target.address, path, start, timeoutMs, lines, handler = std::move(handler)](ControllerHttpClient::Outcome o) {
        handler(record(ip, path, start, timeoutMs, o, lines));
    };
    auto late = [ip = target.address, path, start, timeoutMs, lines](ControllerHttpClient::Outcome o) {
        record(ip, path, start, timeoutMs, o, lines);
    };
    clients.getHttpClient().exchange(target, std::move(req), ControllerHttpClient::Deadline{start + limit, true}, loop,
                                     std::move(told), std::move(late));
}

// The answers of one fan-out. It ends when the last answer is in or, at the latest, at its
// deadline on the deadline thread: the exchanges' own deadline timers run on the event loops and
// may be late behind their work, the reply must not be.
struct Collection {
    explicit Collection(asio::io_context& deadlines) : timer(deadlines) {}
    std::mutex mutex;
    ApiV2Service::Responses results;
    std::vector<bool> in;
    std::size_t remaining = 0;
    bool done = false;
    ApiV2Service::ResponsesHandler handler;
    asio::steady_timer timer;  // on the deadline thread
};

void completeCollection(const std::shared_ptr<Collection>& c) {
    ApiV2Service::Responses list = std::move(c->results);
    if (log().isEnabled(platform::severity::kDebug))
        for (const auto& r : list)
            log().debug("RESPONSE: [Status:{}] [{}ms] [Content:{}]", r.status, r.durationMs,
                        loggable(r.body ? std::optional<std::string_view>(*r.body) : std::nullopt));
    auto h = std::move(c->handler);
    h(std::move(list));
}

}  // namespace

ApiV2Service::ApiV2Service(HttpClientProvider& clients, core::AppConfig& config, platform::Executors& executors)
    : ApiV2Service(clients, config, executors, OtaSettings{}) {}

ApiV2Service::ApiV2Service(HttpClientProvider& clients, core::AppConfig& config, platform::Executors& executors,
                           OtaSettings ota)
    : clients_(clients),
      config_(config),
      executors_(executors),
      logLines_(asio::make_strand(executors.workers().get_executor())),
      ota_(std::move(ota)) {
    if (!ota_.password) ota_.password = [] {
        const char* v = std::getenv("ORVBRIDGE_OTA_PASSWORD");
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
}

asio::any_io_executor ApiV2Service::deadlineExecutor() const { return executors_.deadlines().get_executor(); }

void ApiV2Service::sendToControllersAndCollectResponses(const Targets& targets, const std::string& command, bool useGet,
                                                        std::int64_t timeoutMs, ResponsesHandler handler) {
    if (targets.empty()) {
        log().warn("Empty controller list, no call performed");
        handler({});
        return;
    }
    auto c = std::make_shared<Collection>(executors_.deadlines());
    c->results.resize(targets.size());
    c->in.assign(targets.size(), false);
    c->remaining = targets.size();
    c->handler = std::move(handler);
    const std::string path = "/" + command;
    // One start for the whole group: exchanges with the same time-out share one deadline, so
    // a connection freed by one that expired never carries another one past its own.
    const auto start = Clock::now();
    // Targets that were not resolved by the fan-out are resolved here, all in one snapshot.
    std::shared_ptr<const ControllerIndex> index;
    // On an event loop (the LED endpoints run there) the exchanges go to that loop and the next
    // few only: every loop a command wakes costs a hand-over between threads and a wake-up, and
    // a handful of loops already runs a hundred exchanges side by side (measured: 10 to 15% less
    // CPU per exchange than with all 20). Each of those loops takes a run of consecutive targets,
    // posted as soon as its last target is prepared, so the first loops connect while the
    // caller still prepares the rest; the caller's own loop takes the last run and needs no hop.
    // Callers on other threads go round all the loops.
    static constexpr std::size_t kLoopsPerCommand = 8;
    asio::any_io_executor local;
    std::size_t localIndex = 0;
    const std::size_t loopCount = executors_.eventLoopCount();
    for (std::size_t k = 0; k < loopCount && !local; ++k)
        if (executors_.eventLoop(k).get_executor().running_in_this_thread()) {
            local = executors_.eventLoop(k).get_executor();
            localIndex = k;
        }
    const std::size_t most = std::min({kLoopsPerCommand, loopCount, targets.size()});
    const std::size_t runLength = (targets.size() + most - 1) / most;
    const std::size_t runs = (targets.size() + runLength - 1) / runLength;
    // The exchanges of one event loop start there from one handler: one hop between threads per
    // loop, not per controller.
    struct Pending {
        ControllerTarget resolved;
        Body body;
        std::int64_t timeout;
        ResponseHandler deliver;
    };
    auto startAll = [this, path, useGet, start](const asio::any_io_executor& loop, std::vector<Pending>& list) {
        for (auto& p : list) {
            try {
                startExchange(clients_, loop, logLines_, p.resolved, p.body, path, useGet, p.timeout, start, p.deliver);
            } catch (const std::exception& e) {
                log().warn("Call failed to {} ({}): {}", p.resolved.address, path, e.what());
                p.deliver(ControllerResponse::failure(p.resolved.address, 0));
            }
        }
    };
    struct Batch {
        asio::any_io_executor loop;
        std::vector<Pending> exchanges;
    };
    auto post = [&startAll](Batch& b) {
        if (b.exchanges.empty()) return;
        auto list = std::make_shared<std::vector<Pending>>(std::move(b.exchanges));
        b.exchanges.clear();
        asio::post(b.loop, [startAll, list, loop = b.loop] { startAll(loop, *list); });
    };
    std::vector<Batch> batches;
    if (local) {
        // Runs 0 .. runs-2 on the next loops, the last run on this one.
        for (std::size_t run = 0; run < runs; ++run)
            batches.push_back(Batch{run + 1 == runs ? local : executors_.eventLoop((localIndex + 1 + run) % loopCount).get_executor(), {}});
    }
    // The debug text of the last body written: targets sharing one body share it too.
    const HttpJsonHelper::SerializedPayload* shownBody = nullptr;
    std::string shown;
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        const std::string ip = t ? t->getIp() : std::string();
        auto deliver = [c, i](ControllerResponse r) {
            {
                std::lock_guard lock(c->mutex);
                if (c->done || c->in[i]) return;
                c->results[i] = std::move(r);
                c->in[i] = true;
                if (--c->remaining > 0) return;
                c->done = true;
            }
            completeCollection(c);
            // After the answers have left: the deadline thread is not on the reply's way.
            asio::post(c->timer.get_executor(), [c] {
                std::lock_guard lock(c->mutex);
                c->timer.cancel();
            });
        };
        try {
            const ControllerTarget* resolved = t ? t->resolvedTarget() : nullptr;
            std::optional<ControllerTarget> own;
            if (!resolved) {
                if (!index) index = ControllerIndex::of(config_);
                own = ControllerTarget::resolve(index, ip);
                resolved = &*own;
            }
            Body body = bodyOf(t.get());
            const std::int64_t timeout = timeoutMs >= 1 ? timeoutMs : resolved->timeoutMs;
            longest = std::max(longest, timeout);
            if (log().isEnabled(platform::severity::kDebug)) {
                if (!body.written) {
                    shownBody = nullptr;
                    shown = body.failure ? loggable(HttpJsonHelper::describe(t->getPayload())) : loggable("null");
                } else if (body.written.get() != shownBody) {
                    shownBody = body.written.get();
                    shown = loggable(body.written->body);
                }
                log().debug("APIv2: send to {}{} | data={} | useGet={} | timeout={}ms", ip, path, shown,
                            useGet ? "true" : "false", timeout);
            }
            Pending pending{own ? std::move(*own) : *resolved, std::move(body), timeout, std::move(deliver)};
            if (local) {
                batches[i / runLength].exchanges.push_back(std::move(pending));
            } else {
                const auto loop = executors_.nextEventLoop().get_executor();
                auto batch = std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.loop == loop; });
                if (batch == batches.end()) batch = batches.insert(batches.end(), Batch{loop, {}});
                batch->exchanges.push_back(std::move(pending));
            }
        } catch (const std::exception& e) {
            // Last resort: the exchange could not even be prepared.
            log().warn("Call failed to {} ({}): {}", ip, path, e.what());
            deliver(ControllerResponse::failure(ip, 0));
        }
        // A run of another loop that is complete leaves at once.
        if (local && (i + 1) % runLength == 0 && i / runLength + 1 < runs) post(batches[i / runLength]);
    }
    // The collection's deadline: the latest of its exchanges'. What is not in by then is a
    // timeout; the completion goes to a worker so that the deadline thread stays free.
    std::vector<std::string> ips(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) ips[i] = targets[i] ? targets[i]->getIp() : std::string();
    // The timer runs on the deadline thread; it is armed here and cancelled there, both under
    // the collection's lock (the timer itself is not thread-safe). Arming wakes no thread.
    {
        std::lock_guard lock(c->mutex);
        if (!c->done) {
            c->timer.expires_at(start + ControllerTimeouts::asDuration(longest));
            c->timer.async_wait([c, ips = std::move(ips), start, workers = executors_.workers().get_executor()](
                                    boost::system::error_code ec) {
                if (ec) return;
                {
                    std::lock_guard lock(c->mutex);
                    if (c->done) return;
                    c->done = true;
                    const std::int64_t elapsed = msSince(start);
                    for (std::size_t i = 0; i < c->in.size(); ++i)
                        if (!c->in[i]) c->results[i] = ControllerResponse::failure(ips[i], elapsed);
                }
                asio::post(workers, [c] { completeCollection(c); });
            });
        }
    }
    // Whatever is left unposted goes now; this loop's own run (the last one) starts here.
    for (auto& b : batches)
        if (b.loop != local) post(b);
    for (auto& b : batches)
        if (b.loop == local && !b.exchanges.empty()) {
            auto list = std::move(b.exchanges);
            startAll(local, list);
        }
}

void ApiV2Service::sendToControllerAndGetResponseFull(const std::string& ip, const std::optional<ControllerPayload>& payload,
                                                      const std::string& path, bool useGet, std::int64_t timeoutMs,
                                                      ResponseHandler handler) {
    const auto start = Clock::now();
    startExchange(clients_, executors_.nextEventLoop().get_executor(), logLines_, clients_.resolveTarget(ip),
                  bodyOf(payload), path, useGet, timeoutMs, start, std::move(handler));
}

namespace {

// Text a controller sent, with the upload's credentials cut out: one that echoes its request
// must not carry them into the log or the result.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) text.replace(at, secret.size(), "***");
    }
    return text;
}

// The upload's outcome as its caller gets it, with its log line.
ControllerResponse otaResult(const std::string& ip, Clock::time_point start, const ControllerHttpClient::Outcome& o,
                             const std::vector<std::string>& secrets) {
    if (o.ok()) {
        ControllerResponse r;
        r.ip = ip;
        r.status = static_cast<std::int32_t>(o.answer.status);
        r.body = withoutSecrets(o.answer.bodyText(), secrets);
        r.durationMs = msSince(start, o.answer.headReceivedAt);
        for (const auto& [k, v] : o.answer.headers)
            if (k.size() >= 2 && k[0] == 'X' && k[1] == '-') r.headers[k] = withoutSecrets(v, secrets);
        log().info("OTA update response from {} | status={} | duration={}ms | body={}", ip, r.status, r.durationMs,
                   LogSanitizer::escapeControl(*r.body));
        return r;
    }
    const std::int64_t duration = msSince(start);
    if (isDeadline(o))
        log().warn("OTA update timeout or error for {}: {} | duration={}ms", ip, "null", duration);
    else
        log().errorEx(std::system_error(o.error, LogSanitizer::escapeControl(withoutSecrets(o.message, secrets))),
                      "OTA update failed for {} | duration={}ms", ip, duration);
    return ControllerResponse::failure(ip, duration);
}

}  // namespace

void ApiV2Service::sendOtaUpdate(const std::string& ip, std::shared_ptr<const FirmwareBundle> bundle,
                                 ResponseHandler handler) {
    const auto start = Clock::now();
    const auto loop = executors_.nextEventLoop().get_executor();
    const std::size_t size = bundle ? bundle->firmwareData().size() : 0;
    log().info("Sending signed OTA update to {} (source: {}, size: {} bytes)", ip,
               LogSanitizer::escapeControl(bundle ? bundle->sourceName() : std::string("null")), size);
    std::vector<std::string> secrets;
    ControllerHttpRequest request;
    try {
        if (!bundle) throw OtaUploadRequest::Refused("No firmware bundle");
        const std::string password = ota_.password().value_or(std::string());
        secrets = {password, OtaUploadRequest::basicToken(OtaUploadRequest::kUser, password)};
        request = OtaUploadRequest::build(bundle, password);
    } catch (const std::exception& e) {
        const std::int64_t duration = msSince(start);
        log().errorEx(e, "OTA update failed for {} | duration={}ms", ip, duration);
        asio::post(loop, [handler = std::move(handler), r = ControllerResponse::failure(ip, duration)]() mutable {
            handler(std::move(r));
        });
        return;
    }
    request.settings = ControllerHttpRequest::Settings{ota_.connectionRequestTimeout, ota_.responseTimeout};
    auto told = [ip, start, secrets, handler = std::move(handler)](ControllerHttpClient::Outcome o) {
        handler(otaResult(ip, start, o, secrets));
    };
    auto late = [ip, start, secrets](ControllerHttpClient::Outcome o) { otaResult(ip, start, o, secrets); };
    clients_.getHttpClient().exchange(clients_.resolveTarget(ip), std::move(request),
                                      ControllerHttpClient::Deadline{start + ota_.deadline, true}, loop, std::move(told),
                                      std::move(late));
}

template <typename Entries>
BroadcastResponseDTO ApiV2Service::fold(const Entries& entries, std::size_t total, std::int64_t durationMs) const {
    BroadcastResponseDTO dto;
    dto.summary.total = static_cast<std::int32_t>(total);
    dto.controllers.reserve(total);
    using Result = BroadcastResponseDTO::ControllerResult;
    entries([&](const ControllerResponse* entry, std::optional<std::string> hostname,
                std::optional<std::string> connectivity) {
        if (!entry) {
            ++dto.summary.failed;
            return;
        }
        const ControllerResponse& r = *entry;
        if (r.status >= 200 && r.status <= 299) {
            ++dto.summary.success;
            dto.controllers.push_back(Result::success(std::move(hostname), std::move(connectivity), r.status,
                                                      parseJsonOrRaw(r.body), r.durationMs));
        } else if (r.status == 0) {
            ++dto.summary.timeout;
            dto.controllers.push_back(Result::timeout(std::move(hostname), std::move(connectivity), r.durationMs));
        } else {
            ++dto.summary.failed;
            dto.controllers.push_back(Result::errorResult(std::move(hostname), std::move(connectivity),
                                                          "HTTP " + std::to_string(r.status) + ": " + r.body.value_or("No response"),
                                                          r.durationMs));
        }
    });
    dto.summary.durationMs = durationMs;
    return dto;
}

namespace {
// hostname and connectivity of an address in one snapshot (resolveControllerConnectivity).
template <typename Visit>
void describe(const ControllerIndex& index, const ControllerResponse* r, Visit& visit) {
    const ControllerIndex::AddressEntry* known = r ? index.findByIp(r->ip) : nullptr;
    if (!known) return visit(r, std::nullopt, std::nullopt);
    visit(r, known->spec->hostname, std::string(known->ethernet ? "ETH" : "WIFI"));
}
}  // namespace

BroadcastResponseDTO ApiV2Service::buildBroadcastResponse(const Responses& responses, std::int64_t durationMs) const {
    const auto index = ControllerIndex::of(config_);
    return fold([&](auto visit) { for (const auto& r : responses) describe(*index, &r, visit); }, responses.size(),
                durationMs);
}

BroadcastResponseDTO ApiV2Service::buildBroadcastResponse(const std::vector<std::optional<ControllerResponse>>& responses,
                                                          std::int64_t durationMs) const {
    const auto index = ControllerIndex::of(config_);
    return fold([&](auto visit) { for (const auto& r : responses) describe(*index, r ? &*r : nullptr, visit); },
                responses.size(), durationMs);
}

BroadcastResponseDTO ApiV2Service::buildBroadcastResponse(const Targets& targets, const Responses& responses,
                                                          std::int64_t durationMs) const {
    std::shared_ptr<const ControllerIndex> index;
    return fold(
        [&](auto visit) {
            for (std::size_t i = 0; i < responses.size(); ++i) {
                const ControllerTarget* t = i < targets.size() && targets[i] ? targets[i]->resolvedTarget() : nullptr;
                if (t) {
                    visit(&responses[i], t->hostname(), t->connectivity);
                } else {
                    if (!index) index = ControllerIndex::of(config_);
                    describe(*index, &responses[i], visit);
                }
            }
        },
        responses.size(), durationMs);
}

std::optional<json::value> ApiV2Service::parseJsonOrRaw(std::optional<std::string_view> body) {
    if (!body || body->empty()) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(*body, ec);
    if (ec) return json::value(json::string(*body));
    return v;
}

std::optional<std::string> ApiV2Service::resolveControllerConnectivity(
    const std::optional<core::ConfigDTO::ControllerSpec>& spec, std::optional<std::string_view> ip) {
    if (!spec || !ip) return std::nullopt;
    const auto n = core::IpUtils::normalizeIp(ip);
    if (!n) return std::nullopt;
    if (core::IpUtils::normalizeIp(spec->ethIp) == n) return std::string("ETH");
    if (core::IpUtils::normalizeIp(spec->wifiIp) == n) return std::string("WIFI");
    return std::nullopt;
}

std::optional<std::string> ApiV2Service::maskSensitiveFields(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // The member also counts inside JSON text carried in a string (a controller echoing a
    // request in its error): there every quote is preceded by the same run of backslashes.
    static constexpr std::string_view kName = "wifiPassword";
    const std::string_view s = *text;
    if (s.find(kName) == std::string_view::npos) return std::string(s);
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    auto quoteAt = [&](std::size_t i, std::string_view q) { return s.substr(i, q.size()) == q; };
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = s.find(kName); pos != std::string_view::npos; pos = s.find(kName, pos + 1)) {
        if (pos < copied || pos == 0 || s[pos - 1] != '"') continue;
        std::size_t open = pos - 1;
        while (open > 0 && s[open - 1] == '\\') --open;
        const std::string_view quote = s.substr(open, pos - open);  // '"' with its backslashes
        std::size_t i = pos + kName.size();
        if (!quoteAt(i, quote)) continue;
        i += quote.size();
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i >= s.size() || s[i] != ':') continue;
        ++i;
        while (i < s.size() && isBlank(s[i])) ++i;
        if (!quoteAt(i, quote)) continue;
        // The value ends at the same quote not preceded by a further backslash; an unterminated
        // one runs to the end.
        std::size_t j = i + quote.size();
        std::size_t end = s.size();
        for (; j < s.size(); ++j) {
            if (s[j] == '\\' && quote.size() == 1) { ++j; continue; }
            if (quoteAt(j, quote) && (j == 0 || s[j - 1] != '\\')) { end = j + quote.size(); break; }
        }
        out.append(s.substr(copied, open - copied));
        out.append(quote).append(kName).append(quote).append(":").append(quote).append("***").append(quote);
        copied = end;
    }
    out.append(s.substr(copied));
    return out;
}

}  // namespace orv::controllers
