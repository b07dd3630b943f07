#include "controllers/relay/ApiV1Service.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerHttpRequest.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/relay/V1AuthFilter.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its sized delete and
// warns falsely; both come from the same Asio allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::controllers {

namespace asio = boost::asio;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.controllers.ApiV1Service");
    return l;
}

bool isBlank(std::string_view s) {
    for (char c : s)
        if (!(c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'))) return false;
    return true;
}

// Answers that carry no body at all; the relay has nothing to pass on for them.
bool answerHasBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

ApiV1Response ApiV1Service::ResponseHandler::handleResponse(const ControllerHttpAnswer& answer) const {
    ApiV1Response result(static_cast<std::int32_t>(answer.status), answer.bodyText());
    std::optional<std::string> firmware = answer.header("X-FWVersion");
    if (!firmware) {
        if (auto spec = config_.findControllerByIp(ip_); spec && spec->lastFirmwareVersion)
            firmware = spec->lastFirmwareVersion;
    }
    if (firmware) result.addHeader("X-FWVersion", *firmware);
    return result;
}

ApiV1Service::ApiV1Service(core::AppConfig& config, ControllerResolver& resolver, HttpClientProvider& clients)
    : config_(config), resolver_(resolver), clients_(clients) {}

ApiV1Service::Future ApiV1Service::checkController(std::optional<std::string> hostname, std::optional<std::string> ip) {
    return relay(std::move(hostname), std::move(ip), std::nullopt, std::nullopt);
}

ApiV1Service::Future ApiV1Service::actionFromGet(std::optional<std::string> hostname, std::optional<std::string> ip,
                                                 std::string action) {
    return relay(std::move(hostname), std::move(ip), std::move(action), std::nullopt);
}

ApiV1Service::Future ApiV1Service::actionFromPost(std::optional<std::string> hostname, std::optional<std::string> ip,
                                                  std::string action, std::string payload) {
    return relay(std::move(hostname), std::move(ip), std::move(action), std::move(payload));
}

std::optional<std::string> ApiV1Service::resolveIp(std::optional<std::string_view> hostname,
                                                   std::optional<std::string_view> ip) const {
    if (hostname && !isBlank(*hostname)) {
        auto address = resolver_.resolveIp(hostname);
        if (!address) log().warn("[V1] Unknown hostname: '{}'", LogSanitizer::escapeControl(*hostname));
        return address;
    }
    return core::IpUtils::normalizeIp(ip);
}

bool ApiV1Service::isAllowed(const std::string& ip) const {
    if (config_.getAllowedIps()->count(ip) > 0) return true;
    log().warn("[V1] Refused request to unauthorized IP: {}", LogSanitizer::escapeControl(ip));
    return false;
}

ApiV1Service::Future ApiV1Service::relay(std::optional<std::string> hostname, std::optional<std::string> ip,
                                         std::optional<std::string> action, std::optional<std::string> payload) {
    // The action becomes part of the controller URL: only an allowed word of ASCII letters goes
    // out, whoever calls. The gate judges the same text first.
    if (action && !V1AuthFilter::isAllowedAction(*action)) {
        const platform::HttpResponse refused = V1AuthFilter::refuseAction(*action);
        ApiV1Response r(static_cast<std::int32_t>(refused.status), refused.body);
        r.setContentType(refused.contentType);
        co_return r;
    }
    const auto address = resolveIp(hostname, ip);
    if (!address) co_return ApiV1Response(400, "Unknown host");
    if (!isAllowed(*address)) co_return ApiV1Response(403, "Forbidden");

    const bool isPost = payload.has_value();
    std::string what;  // how the failure line names the exchange
    if (!action) {
        log().info("Check {}", *address);
        what = "check " + *address;
    } else if (isPost) {
        log().info("POST {}/{}", *address, *action);
        if (log().isEnabled(platform::severity::kDebug))
            log().debug("Payload: {}", LogSanitizer::maskJsonSecrets(*payload));
        what = "POST " + *address + "/" + *action;
    } else {
        log().info("GET {}/{}", *address, *action);
        what = "GET " + *address + "/" + *action;
    }
    const std::string path = action ? "/" + *action : std::string("/");

    std::string failure;
    try {
        if (isPost) co_return co_await sendPostRequest(*address, path, std::move(*payload));
        co_return co_await sendGetRequest(*address, path);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log().warn("Timeout or error for {}: {}", what, LogSanitizer::escapeControl(failure));
    co_return ApiV1Response(503, "Timeout");
}

ApiV1Service::Future ApiV1Service::sendGetRequest(std::string ip, std::string path) {
    return exchange(std::move(ip), std::move(path), std::nullopt);
}

ApiV1Service::Future ApiV1Service::sendPostRequest(std::string ip, std::string path, std::string payload) {
    return exchange(std::move(ip), std::move(path), std::move(payload));
}

ApiV1Service::Future ApiV1Service::exchange(std::string ip, std::string path, std::optional<std::string> payload) {
    const auto executor = co_await asio::this_coro::executor;
    // Bounded like every other controller deadline: an absurd time-out in the file must not
    // overflow into a deadline that has already passed.
    const auto deadline = ControllerTimeouts::asDuration(ControllerTimeouts::forAddress(config_, ip)) +
                          std::chrono::milliseconds(kDeadlineMarginMs);

    ControllerHttpRequest request;
    request.url = "http://" + ip + path;
    const bool isPost = payload.has_value();
    if (isPost) {
        request.method = boost::beast::http::verb::post;
        request.body = std::move(*payload);
        request.contentType = "text/plain";
    } else {
        request.method = boost::beast::http::verb::get;
    }
    request.headers.emplace_back("Connection", "close");
    // No settings of its own: the client's default time-outs apply.

    auto initiation = [this, executor, deadline](auto handler, ControllerHttpRequest req, std::string ip,
                                                 std::string path, bool isPost) {
        using Handler = decltype(handler);
        // Whichever comes first, the answer or the deadline, completes the request; the other is
        // dropped. The exchange is not cancelled when the deadline wins: it runs to its end and
        // still logs its outcome.
        struct Race {
            Race(const asio::any_io_executor& ex, Handler h) : timer(ex), handler(std::move(h)) {}
            asio::steady_timer timer;
            std::optional<Handler> handler;
            std::atomic<bool> done{false};
        };
        auto race = std::make_shared<Race>(executor, std::move(handler));
        auto complete = [](const std::shared_ptr<Race>& r, std::exception_ptr failure, ApiV1Response result) {
            if (r->done.exchange(true)) return;
            auto target = asio::get_associated_executor(*r->handler, r->timer.get_executor());
            asio::post(target, [r, failure, result = std::move(result)]() mutable {
                r->timer.cancel();
                Handler h = std::move(*r->handler);
                r->handler.reset();
                std::move(h)(failure, std::move(result));
            });
        };

        race->timer.expires_after(deadline);
        race->timer.async_wait([race, complete](boost::system::error_code ec) {
            if (ec) return;
            complete(race, std::make_exception_ptr(DeadlineExceeded()), ApiV1Response());
        });

        const auto start = std::chrono::steady_clock::now();
        clients_.getHttpClient().execute(
            std::move(req), executor,
            [this, race, complete, ip = std::move(ip), path = std::move(path), isPost,
             start](ControllerHttpClient::Outcome outcome) {
                ApiV1Response result;
                if (!outcome.ok() || !answerHasBody(outcome.answer.status)) {
                    const std::string reason =
                        outcome.ok() ? "HTTP " + std::to_string(outcome.answer.status) + " answer has no body"
                                     : outcome.message;
                    log().error("Error during {} call {} in {}ms: {}", isPost ? "POST" : "GET",
                                LogSanitizer::escapeControl(path), elapsedMs(start), LogSanitizer::escapeControl(reason));
                    result = ApiV1Response(503, "KO");
                } else {
                    result = responseHandler(ip).handleResponse(outcome.answer);
                    logResponse(result, elapsedMs(start));
                }
                complete(race, nullptr, std::move(result));
            });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, ApiV1Response)>(
        std::move(initiation), asio::use_awaitable, std::move(request), std::move(ip), std::move(path), isPost);
}

std::string ApiV1Service::summaryLine(const ApiV1Response& response, std::int64_t durationMs) {
    std::string line = "RESPONSE:";
    line += " [Status:" + std::to_string(response.getStatusCode()) + "]";
    const auto& headers = response.getHeaders();
    if (auto it = headers.find("X-FWVersion"); it != headers.end())
        line += " [FW:" + LogSanitizer::escapeControl(it->second) + "]";
    if (auto it = headers.find("X-HWVersion"); it != headers.end())
        line += " [HW:" + LogSanitizer::escapeControl(it->second) + "]";
    if (auto it = headers.find("X-TTD"); it != headers.end())
        line += " [TTD:" + LogSanitizer::escapeControl(it->second) + "]";
    line += " [" + std::to_string(durationMs) + "ms]";
    // Each run of tabs and line breaks becomes one blank, so the body stays on one line.
    std::string content;
    const std::string& body = response.getBody();
    content.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] == '\t' || body[i] == '\n' || body[i] == '\r') {
            while (i < body.size() && (body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
            content.push_back(' ');
        } else {
            content.push_back(body[i++]);
        }
    }
    line += " [Content:" + LogSanitizer::escapeControl(content) + "]";
    return line;
}

void ApiV1Service::logResponse(const ApiV1Response& response, std::int64_t durationMs) const {
    if (log().isEnabled(platform::severity::kInfo)) log().info("{}", summaryLine(response, durationMs));
}

}  // namespace orv::controllers
