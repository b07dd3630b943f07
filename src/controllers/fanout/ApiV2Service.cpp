#include "controllers/fanout/ApiV2Service.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerIndex.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/client/HttpJsonHelper.hpp"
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

// One exchange racing its deadline; whichever comes first settles it, once.
struct SingleExchange : std::enable_shared_from_this<SingleExchange> {
    SingleExchange(const asio::any_io_executor& ex, std::string ip, std::string path, Clock::time_point start,
                   std::int64_t timeoutMs, ApiV2Service::ResponseHandler handler)
        : strand(asio::make_strand(ex)),
          timer(strand),
          ip(std::move(ip)),
          path(std::move(path)),
          start(start),
          timeoutMs(timeoutMs),
          handler(std::move(handler)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::string ip;
    std::string path;
    Clock::time_point start;
    std::int64_t timeoutMs;
    ApiV2Service::ResponseHandler handler;
    std::shared_ptr<ControllerHttpClient::Call> call;
    bool settled = false;

    void settle(ControllerResponse r) {
        settled = true;
        timer.cancel();
        auto h = std::move(handler);
        handler = nullptr;
        h(std::move(r));
    }

    void onDeadline() {
        if (settled) return;
        const std::int64_t duration = msSince(start);
        log().warn("sendToControllerAndGetResponseFull: Timeout or error for {} ({}): {} | duration={}ms", ip, path,
                   "null", duration);
        if (log().isEnabled(platform::severity::kDebug)) log().debugEx(DeadlineExceeded(timeoutMs), "Stacktrace (DEBUG)");
        settle(ControllerResponse::failure(ip, duration));
        // Ends the request now, so the command cannot reach the controller any more.
        if (call) call->cancel();
    }

    void onOutcome(ControllerHttpClient::Outcome o) {
        if (o.ok()) {
            ControllerResponse r = fromAnswer(ip, o.answer, start);
            log().info("sendToControllerAndGetResponseFull: Response received from {} ({}) | status={} | duration={}ms", ip,
                       path, r.status, r.durationMs);
            if (!settled) settle(std::move(r));
            return;
        }
        const std::int64_t duration = msSince(start);
        log().warn("sendToControllerAndGetResponseFull: Call failed to {} ({}): {} | duration={}ms", ip, path,
                   LogSanitizer::escapeControl(o.message), duration);
        if (log().isEnabled(platform::severity::kDebug))
            log().debugEx(std::system_error(o.error, o.message), "Stacktrace (DEBUG)");
        if (!settled) settle(ControllerResponse::failure(ip, duration));
    }

    void failSerialization(const std::exception& e) {
        const std::int64_t duration = msSince(start);
        log().warn("Failed to serialize payload for {} ({}): {}", ip, path, e.what());
        log().debugEx(e, "Stacktrace (DEBUG)");
        if (!settled) settle(ControllerResponse::failure(ip, duration));
    }
};

// One exchange on a strand of `loop`, its deadline counted from `start`.
void startExchange(HttpClientProvider& clients, const asio::any_io_executor& loop, const std::string& ip,
                   const std::optional<ControllerPayload>& payload, const std::string& path, bool useGet,
                   std::int64_t timeoutMs, Clock::time_point start, ApiV2Service::ResponseHandler handler) {
    auto ex = std::make_shared<SingleExchange>(loop, ip, path, start, timeoutMs, std::move(handler));
    ControllerHttpRequest req;
    req.method = useGet ? boost::beast::http::verb::get : boost::beast::http::verb::post;
    req.url = "http://" + ip + path;
    req.headers.emplace_back("Connection", "close");
    // Own settings: the response time-out is the exchange's; the wait for a pooled connection
    // is the built-in one (the deadline bounds it anyway).
    req.settings = ControllerHttpRequest::Settings{std::nullopt, ControllerTimeouts::asDuration(timeoutMs)};
    std::optional<std::exception_ptr> serializationError;
    if (payload) {
        try {
            auto s = HttpJsonHelper::serialize(payload);
            if (!useGet) {
                req.body = std::move(s.body);
                req.contentType = std::move(s.contentType);
            }
        } catch (...) {
            serializationError = std::current_exception();
        }
    }
    asio::dispatch(ex->strand, [&clients, ex, req = std::move(req), serializationError]() mutable {
        if (serializationError) {
            try {
                std::rethrow_exception(*serializationError);
            } catch (const std::exception& e) {
                ex->failSerialization(e);
            }
            return;
        }
        ex->timer.expires_at(ex->start + ControllerTimeouts::asDuration(ex->timeoutMs));
        ex->timer.async_wait([ex](boost::system::error_code ec) {
            if (!ec) ex->onDeadline();
        });
        ex->call = clients.getHttpClient().execute(std::move(req), ex->strand,
                                                   [ex](ControllerHttpClient::Outcome o) { ex->onOutcome(std::move(o)); });
    });
}

// An exchange of a fan-out, waiting to be started on its event loop.
struct PendingExchange {
    std::string ip;
    ApiV2Service::Target target;  // holds the payload
    std::int64_t timeoutMs;
    Clock::time_point start;
    ApiV2Service::ResponseHandler deliver;
};

// The fan-out's exchanges that go to one event loop, started there by one handler.
struct LoopBatch {
    asio::io_context* loop;
    std::vector<PendingExchange> exchanges;
};

struct Collection {
    std::vector<std::optional<ControllerResponse>> results;
    std::atomic<std::size_t> remaining{0};
    ApiV2Service::ResponsesHandler handler;
};

void completeCollection(const std::shared_ptr<Collection>& c) {
    ApiV2Service::Responses list;
    list.reserve(c->results.size());
    for (auto& r : c->results) list.push_back(std::move(*r));
    if (log().isEnabled(platform::severity::kDebug))
        for (const auto& r : list)
            log().debug("RESPONSE: [Status:{}] [{}ms] [Content:{}]", r.status, r.durationMs,
                        loggable(r.body ? std::optional<std::string_view>(*r.body) : std::nullopt));
    auto h = std::move(c->handler);
    h(std::move(list));
}

}  // namespace

ApiV2Service::ApiV2Service(HttpClientProvider& clients, core::AppConfig& config, platform::Executors& executors)
    : clients_(clients), config_(config), executors_(executors) {}

void ApiV2Service::sendToControllersAndCollectResponses(const Targets& targets, const std::string& command, bool useGet,
                                                        std::int64_t timeoutMs, ResponsesHandler handler) {
    if (targets.empty()) {
        log().warn("Empty controller list, no call performed");
        handler({});
        return;
    }
    auto c = std::make_shared<Collection>();
    c->results.resize(targets.size());
    c->remaining.store(targets.size());
    c->handler = std::move(handler);
    const std::string path = "/" + command;
    // On an event loop (the LED endpoints run there) the first exchange starts on that loop:
    // one controller then costs no hop between threads. The others go round the loops as
    // single exchanges do, one handler per loop, each building and starting its exchanges.
    asio::io_context* local = nullptr;
    for (std::size_t k = 0; k < executors_.eventLoopCount() && !local; ++k)
        if (executors_.eventLoop(k).get_executor().running_in_this_thread()) local = &executors_.eventLoop(k);
    std::vector<LoopBatch> batches;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        std::string ip = t ? t->getIp() : std::string();
        static const std::optional<ControllerPayload> none;
        const std::optional<ControllerPayload>& payload = t ? t->getPayload() : none;
        const std::int64_t timeout = timeoutMs >= 1 ? timeoutMs : ControllerTimeouts::forAddress(config_, ip);
        if (log().isEnabled(platform::severity::kDebug)) {
            std::string data;
            if (!payload) {
                data = "null";
            } else {
                try {
                    data = HttpJsonHelper::serialize(payload).body;
                } catch (const std::exception&) {
                    data = HttpJsonHelper::describe(payload);
                }
            }
            log().debug("APIv2: send to {}{} | data={} | useGet={} | timeout={}ms", ip, path, loggable(data),
                        useGet ? "true" : "false", timeout);
        }
        auto deliver = [c, i](ControllerResponse r) {
            c->results[i] = std::move(r);
            if (c->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) completeCollection(c);
        };
        asio::io_context* loop = i == 0 && local ? local : &executors_.nextEventLoop();
        auto batch = std::find_if(batches.begin(), batches.end(), [loop](const LoopBatch& b) { return b.loop == loop; });
        if (batch == batches.end()) batch = batches.insert(batches.end(), LoopBatch{loop, {}});
        batch->exchanges.push_back(PendingExchange{std::move(ip), t, timeout, Clock::now(), std::move(deliver)});
    }
    const auto startAll = [this, path, useGet](const asio::any_io_executor& loop, std::vector<PendingExchange>& list) {
        for (auto& p : list) {
            try {
                static const std::optional<ControllerPayload> none;
                const std::optional<ControllerPayload>& payload = p.target ? p.target->getPayload() : none;
                startExchange(clients_, loop, p.ip, payload, path, useGet, p.timeoutMs, p.start, p.deliver);
            } catch (const std::exception& e) {
                // Last resort: the exchange could not even be started.
                log().warn("Call failed to {} ({}): {}", p.ip, path, e.what());
                p.deliver(ControllerResponse::failure(p.ip, 0));
            }
        }
    };
    LoopBatch* here = nullptr;
    for (auto& b : batches) {
        if (b.loop == local) {
            here = &b;
            continue;
        }
        auto list = std::make_shared<std::vector<PendingExchange>>(std::move(b.exchanges));
        try {
            asio::post(*b.loop, [startAll, list, ex = b.loop->get_executor()] { startAll(ex, *list); });
        } catch (const std::exception& e) {
            for (auto& p : *list) {
                log().warn("Call failed to {} ({}): {}", p.ip, path, e.what());
                p.deliver(ControllerResponse::failure(p.ip, 0));
            }
        }
    }
    if (here) startAll(here->loop->get_executor(), here->exchanges);
}

void ApiV2Service::sendToControllerAndGetResponseFull(const std::string& ip, const std::optional<ControllerPayload>& payload,
                                                      const std::string& path, bool useGet, std::int64_t timeoutMs,
                                                      ResponseHandler handler) {
    startExchange(clients_, executors_.nextEventLoop().get_executor(), ip, payload, path, useGet, timeoutMs, Clock::now(),
                  std::move(handler));
}

BroadcastResponseDTO ApiV2Service::buildBroadcastResponse(const Responses& responses, std::int64_t durationMs) const {
    std::vector<std::optional<ControllerResponse>> list(responses.begin(), responses.end());
    return buildBroadcastResponse(list, durationMs);
}

BroadcastResponseDTO ApiV2Service::buildBroadcastResponse(const std::vector<std::optional<ControllerResponse>>& responses,
                                                          std::int64_t durationMs) const {
    BroadcastResponseDTO dto;
    dto.summary.total = static_cast<std::int32_t>(responses.size());
    dto.controllers.reserve(responses.size());
    const auto index = ControllerIndex::of(config_);
    for (const auto& entry : responses) {
        if (!entry) {
            ++dto.summary.failed;
            continue;
        }
        const ControllerResponse& r = *entry;
        const ControllerIndex::AddressEntry* known = index->findByIp(r.ip);
        std::optional<std::string> hostname;
        std::optional<std::string> connectivity;
        if (known) {
            hostname = known->spec->hostname;
            // resolveControllerConnectivity for the entry the address belongs to.
            connectivity = std::string(known->ethernet ? "ETH" : "WIFI");
        }
        using Result = BroadcastResponseDTO::ControllerResult;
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
    }
    dto.summary.durationMs = durationMs;
    return dto;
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
    static constexpr std::string_view kKey = "\"wifiPassword\"";
    const std::string_view s = *text;
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = s.find(kKey);
    if (pos == std::string_view::npos) return std::string(s);
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (pos != std::string_view::npos) {
        std::size_t i = pos + kKey.size();
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i < s.size() && s[i] == ':') {
            ++i;
            while (i < s.size() && isBlank(s[i])) ++i;
            if (i < s.size() && s[i] == '"') {
                // The whole string value, escaped quotes included; an unterminated one to the end.
                std::size_t j = i + 1;
                while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
                const std::size_t end = j < s.size() ? j + 1 : s.size();
                out.append(s.substr(copied, pos - copied));
                out.append("\"wifiPassword\":\"***\"");
                copied = end;
                pos = s.find(kKey, end);
                continue;
            }
        }
        pos = s.find(kKey, pos + kKey.size());
    }
    out.append(s.substr(copied));
    return out;
}

}  // namespace orv::controllers
