/*
 * Relays a legacy request to one controller and returns its answer as status and text. The public
 * calls funnel into relay(), which reads the kind of request from the optionals: no action is a
 * check, an action alone a GET, an action with payload a POST. It judges the action, resolves the
 * target and admits it, in that order, and each step can end the request before anything is sent.
 * Then exchange() bridges the callback client into the coroutine. A thrown error becomes 503
 * "Timeout", a failed or bodiless answer 503 "KO".
 */
#include "controllers/relay/ApiV1Service.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerHttpError.hpp"
#include "controllers/client/ControllerHttpRequest.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "controllers/relay/V1AuthFilter.hpp"
#include "core/IpUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    // The logger is looked up once, at the first call; C++ makes this initialisation thread-safe.
    static const platform::Logger& l = platform::Logger::get("orv.controllers.ApiV1Service");
    return l;
}

// Answers that carry no body at all; the relay has nothing to pass on for them.
bool answerHasBody(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

ApiV1Response ApiV1Service::ResponseHandler::handleResponse(const ControllerHttpAnswer& answer) const {
    ApiV1Response result(static_cast<std::int32_t>(answer.status), answer.bodyText());
    // The controller's own header wins over the recorded version, and with neither the header is
    // left out. No other header of the answer is copied, and the content type stays the plain text
    // default.
    std::optional<std::string> firmware = answer.header("X-FWVersion");
    if (!firmware) firmware = recorded_;
    if (firmware) result.addHeader("X-FWVersion", *firmware);
    return result;
}

ApiV1Service::Future ApiV1Service::checkController(Snapshot snapshot, std::optional<std::string> hostname,
                                                   std::optional<std::string> ip) {
    return relay(std::move(snapshot), std::move(hostname), std::move(ip), std::nullopt, std::nullopt);
}

ApiV1Service::Future ApiV1Service::actionFromGet(Snapshot snapshot, std::optional<std::string> hostname,
                                                 std::optional<std::string> ip, std::string action) {
    return relay(std::move(snapshot), std::move(hostname), std::move(ip), std::move(action), std::nullopt);
}

ApiV1Service::Future ApiV1Service::actionFromPost(Snapshot snapshot, std::optional<std::string> hostname,
                                                  std::optional<std::string> ip, std::string action, std::string payload) {
    return relay(std::move(snapshot), std::move(hostname), std::move(ip), std::move(action), std::move(payload));
}

std::optional<ControllerTarget> ApiV1Service::resolveTarget(const Snapshot& snapshot,
                                                            std::optional<std::string_view> hostname,
                                                            std::optional<std::string_view> ip) {
    // A host name that is not blank decides alone: if it is unknown there is no target, even when
    // an address was given too. The address counts only when the name is absent or blank.
    if (hostname && !core::TextUtils::isAsciiBlank(*hostname)) {
        auto found = ControllerResolver::resolve(snapshot, hostname);
        if (!found.target) log().warn("[V1] Unknown hostname: '{}'", LogSanitizer::escapeControl(*hostname));
        return std::move(found.target);
    }
    const auto address = core::IpUtils::normalizeIp(ip);
    if (!address) return std::nullopt;
    return ControllerResolver::resolveAddress(snapshot, *address);
}

bool ApiV1Service::isAllowed(const ControllerTarget& target) {
    // Having a target is not enough: one without a spec is refused, so relay() must ask this
    // before it calls exchange().
    if (target.spec) return true;
    log().warn("[V1] Refused request to unauthorized IP: {}", LogSanitizer::escapeControl(target.address));
    return false;
}

ApiV1Service::Future ApiV1Service::relay(Snapshot snapshot, std::optional<std::string> hostname,
                                         std::optional<std::string> ip, std::optional<std::string> action,
                                         std::optional<std::string> payload) {
    // The action becomes part of the controller URL: only an allowed word of ASCII letters goes
    // out, whoever calls. The gate judges the same text first.
    if (action && !V1AuthFilter::isAllowedAction(*action)) {
        // The refusal is copied with its content type, because an ApiV1Response would otherwise go
        // out as plain text.
        const platform::HttpResponse refused = V1AuthFilter::refuseAction(*action);
        ApiV1Response r(static_cast<std::int32_t>(refused.status), refused.body);
        r.setContentType(refused.contentType);
        co_return r;
    }
    // One snapshot for the request: resolution, admission, time-out and the recorded firmware.
    auto target = resolveTarget(snapshot, hostname, ip);
    // 400 means that name and address led to no target at all, 403 that there is a target but it
    // was not admitted.
    if (!target) co_return ApiV1Response(400, "Unknown host");
    if (!isAllowed(*target)) co_return ApiV1Response(403, "Forbidden");
    // This refers into `target`, which is moved into the exchange below. The failure line is
    // written after that move, so `what` holds its own copy of the address.
    const std::string& address = target->address;

    const bool isPost = payload.has_value();
    std::string what;  // how the failure line names the exchange
    if (!action) {
        log().info("Check {}", address);
        what = "check " + address;
    } else if (isPost) {
        log().info("POST {}/{}", address, *action);
        // The level is checked first so that the payload is masked only when the line is really
        // written.
        if (log().isEnabled(platform::severity::kDebug)) log().debug("Payload: {}", LogSanitizer::maskJsonSecrets(*payload));
        what = "POST " + address + "/" + *action;
    } else {
        log().info("GET {}/{}", address, *action);
        what = "GET " + address + "/" + *action;
    }
    // The action "leds" gives "/leds"; a check asks for the root.
    std::string path = action ? "/" + *action : std::string("/");

    std::string failure;
    try {
        // The co_await has to stand inside the try: exchange() is a coroutine, and what it throws,
        // DeadlineExceeded included, surfaces here.
        co_return co_await exchange(std::move(*target), std::move(path), std::move(payload));
    } catch (const std::exception& e) {
        // The text is copied because the exception is gone once the catch block ends.
        failure = e.what();
    }
    log().warn("Timeout or error for {}: {}", what, LogSanitizer::escapeControl(failure));
    co_return ApiV1Response(503, "Timeout");
}

// Goes straight to exchange(), past the action and admission steps of relay(). The caller brings a
// resolved target and a finished path, and gets a passed deadline as an exception, not as a 503.
ApiV1Service::Future ApiV1Service::sendGetRequest(ControllerTarget target, std::string path) {
    return exchange(std::move(target), std::move(path), std::nullopt);
}

ApiV1Service::Future ApiV1Service::sendPostRequest(ControllerTarget target, std::string path, std::string payload) {
    return exchange(std::move(target), std::move(path), std::move(payload));
}

ApiV1Service::Future ApiV1Service::exchange(ControllerTarget target, std::string path, std::optional<std::string> payload) {
    // Bounded like every other controller deadline: an absurd time-out in the file must not
    // overflow into a deadline that has already passed. The relay's exchange is not cancelled at
    // its deadline: it ends on the client's own time-outs and still logs its outcome.
    const auto deadline = ControllerHttpClient::Deadline::after(
        ControllerTimeouts::asDuration(target.timeoutMs) + std::chrono::milliseconds(kDeadlineMarginMs), false);

    ControllerHttpRequest request;
    // Copied, not moved: the result lambda below still needs the path for its log line.
    request.path = path;
    const bool isPost = payload.has_value();
    if (isPost) {
        request.method = boost::beast::http::verb::post;
        request.body = std::move(*payload);
        // The body goes out as plain text whatever media type the caller sent.
        request.contentType = "text/plain";
    } else {
        request.method = boost::beast::http::verb::get;
    }
    // Asks the controller to close the connection after this answer.
    request.headers.emplace_back("Connection", "close");
    // No settings of its own: the client's default time-outs apply.

    const auto start = std::chrono::steady_clock::now();
    // Turns an outcome into the relay's answer and logs it. It is used by this coroutine and, as a
    // copy, by the client's last callback, which may run after the coroutine has ended at its
    // deadline. It therefore captures values, and only `this` has to outlive the exchange.
    auto result = [this, isPost, path, start, handler = responseHandler(target)](const ControllerHttpClient::Outcome& o) {
        // The status alone decides about the body: 204 gives "KO" with the reason "HTTP 204 answer
        // has no body", while a 404, or a 200 with empty text, is passed on as it came.
        if (!o.ok() || !answerHasBody(o.answer.status)) {
            const std::string reason =
                o.ok() ? "HTTP " + std::to_string(o.answer.status) + " answer has no body" : o.message;
            log().error("Error during {} call {} in {}ms: {}", isPost ? "POST" : "GET", LogSanitizer::escapeControl(path),
                        elapsedMs(start), LogSanitizer::escapeControl(reason));
            return ApiV1Response(503, "KO");
        }
        ApiV1Response r = handler.handleResponse(o.answer);
        logResponse(r, elapsedMs(start));
        return r;
    };
    auto& client = clients_.getHttpClient();
    const ControllerHttpClient::Outcome outcome =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(ControllerHttpClient::Outcome)>(
            [&](auto handler) {
                // The completion handler of use_awaitable can only be moved. Behind a shared_ptr
                // the lambda that calls it becomes copyable; it must still be called just once.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                // Read from *shared, since `handler` has been moved from. It is the coroutine's
                // executor, handed to the client for the completion.
                const auto ex = asio::get_associated_executor(*shared);
                client.exchange(
                    target, std::move(request), deadline, ex,
                    [shared](ControllerHttpClient::Outcome o) { (*shared)(std::move(o)); },
                    [result](ControllerHttpClient::Outcome o) { result(o); });
            },
            asio::use_awaitable);
    // A passed deadline must not go through result(): thrown, it becomes "Timeout" in relay(),
    // while other errors become "KO" below.
    if (outcome.error == make_error_code(ControllerHttpError::deadlineExceeded)) throw DeadlineExceeded();
    co_return result(outcome);
}

// Gives one line such as RESPONSE: [Status:200] [FW:1.2] [35ms] [Content:ok]; a header that is
// absent leaves its bracket out.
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
    // The inner loop eats a whole run, so "a\r\n\tb" becomes "a b". Ordinary blanks are kept one
    // for one. Escaping comes after this, when these characters are already gone.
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
    // The summary copies the whole body, so it is built only when the info level is on.
    if (log().isEnabled(platform::severity::kInfo)) log().info("{}", summaryLine(response, durationMs));
}

}  // namespace orv::controllers
