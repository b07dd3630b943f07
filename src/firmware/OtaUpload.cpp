/*
 * Sends one firmware image to one controller and turns whatever happens into a ControllerResponse.
 * sendOtaUpdate has OtaUploadRequest build the request, hands it to the shared client with a
 * deadline and two callbacks, and returns; otaResult later maps the outcome to the response and
 * writes the log line. A request that cannot be built takes a separate path, which posts a failure
 * to the chosen event loop. The password and its Base64 token travel with the callbacks, because
 * otaResult has to strip both from texts that come back.
 */
#include "firmware/OtaUpload.hpp"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "controllers/client/ControllerHttpClient.hpp"
#include "controllers/client/ControllerHttpError.hpp"
#include "controllers/client/DispatcherLog.hpp"
#include "controllers/client/HttpClientProvider.hpp"
#include "firmware/OtaUploadRequest.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::firmware {

namespace asio = boost::asio;
using controllers::ControllerHttpClient;
using controllers::ControllerHttpError;
using controllers::ControllerHttpRequest;
using controllers::ControllerResponse;
using controllers::ControllerTarget;
using controllers::DispatcherLog;
using controllers::HttpClientProvider;
using platform::LogSanitizer;
using Clock = std::chrono::steady_clock;

namespace {

// The upload's outcome as its caller gets it, with its log line.
ControllerResponse otaResult(const std::string& ip, Clock::time_point start, const ControllerHttpClient::Outcome& o,
                             const std::vector<std::string>& secrets) {
    // An answer with an error status such as 401 takes this branch too; the caller has to look at
    // the status.
    if (o.ok()) {
        ControllerResponse r;
        r.ip = ip;
        r.status = static_cast<std::int32_t>(o.answer.status);
        // A controller that echoes its request must not carry the credentials into the log or the result.
        r.body = LogSanitizer::withoutSecrets(o.answer.bodyText(), secrets);
        // Measured up to the arrival of the answer's head, so the time spent reading the body is
        // not counted.
        r.durationMs = DispatcherLog::msSince(start, o.answer.headReceivedAt);
        for (const auto& [k, v] : o.answer.headers)
            if (k.size() >= 2 && k[0] == 'X' && k[1] == '-') r.headers[k] = LogSanitizer::withoutSecrets(v, secrets);
        // Control characters are escaped for the log line only; the caller gets the body with them
        // in place.
        DispatcherLog::log().info("OTA update response from {} | status={} | duration={}ms | body={}", ip, r.status,
                                  r.durationMs, LogSanitizer::escapeControl(*r.body));
        return r;
    }
    const std::int64_t duration = DispatcherLog::msSince(start);
    // A passed deadline is logged as a warning without an exception. For other errors the secrets
    // are removed before escaping, since escaping first could change a secret's characters and
    // keep it from matching.
    if (o.error == make_error_code(ControllerHttpError::deadlineExceeded))
        DispatcherLog::log().warn("OTA update timeout or error for {}: {} | duration={}ms", ip, "null", duration);
    else
        DispatcherLog::log().errorEx(
            std::system_error(o.error, LogSanitizer::escapeControl(LogSanitizer::withoutSecrets(o.message, secrets))),
            "OTA update failed for {} | duration={}ms", ip, duration);
    return ControllerResponse::failure(ip, duration);
}

}  // namespace

OtaUpload::OtaUpload(HttpClientProvider& clients, platform::Executors& executors)
    : OtaUpload(clients, executors, Settings{}) {}

OtaUpload::OtaUpload(HttpClientProvider& clients, platform::Executors& executors, Settings settings)
    : clients_(clients), executors_(executors), settings_(std::move(settings)) {
    // An empty function is replaced here, so sendOtaUpdate can call password without testing it.
    if (!settings_.password)
        settings_.password = [] {
            const char* v = std::getenv("ORVBRIDGE_OTA_PASSWORD");
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
}

void OtaUpload::sendOtaUpdate(const ControllerTarget& target, std::shared_ptr<const FirmwareBundle> bundle,
                              Handler handler) {
    const auto start = Clock::now();
    const std::string& ip = target.address;
    const auto loop = executors_.nextEventLoop().get_executor();
    // A null bundle is tolerated up to the log line, with size 0, and refused inside the try block
    // below.
    const std::size_t size = bundle ? bundle->firmwareData().size() : 0;
    DispatcherLog::log().info("Sending signed OTA update to {} (source: {}, size: {} bytes)", ip,
                              LogSanitizer::escapeControl(bundle ? bundle->sourceName() : std::string("null")), size);
    std::vector<std::string> secrets;
    ControllerHttpRequest request;
    try {
        if (!bundle) throw OtaUploadRequest::Refused("No firmware bundle");
        const std::string password = settings_.password().value_or(std::string());
        // Both forms are needed: an echoed Authorization header shows the token, not the plain
        // password.
        secrets = {password, OtaUploadRequest::basicToken(OtaUploadRequest::kUser, password)};
        request = OtaUploadRequest::build(bundle, password);
    } catch (const std::exception& e) {
        const std::int64_t duration = DispatcherLog::msSince(start);
        DispatcherLog::log().errorEx(e, "OTA update failed for {} | duration={}ms", ip, duration);
        // Posted rather than called directly, so the handler does not run inside the caller's own
        // call.
        asio::post(loop, [handler = std::move(handler), r = ControllerResponse::failure(ip, duration)]() mutable {
            handler(std::move(r));
        });
        return;
    }
    request.settings = ControllerHttpRequest::Settings{settings_.connectionRequestTimeout, settings_.responseTimeout};
    // The address and the secrets are captured by copy, because ip refers into the caller's
    // target, which may be gone when the outcome arrives.
    auto told = [ip, start, secrets, handler = std::move(handler)](ControllerHttpClient::Outcome o) {
        handler(otaResult(ip, start, o, secrets));
    };
    // Calls otaResult for its log line alone and drops the response; only told may run the
    // handler.
    auto late = [ip, start, secrets](ControllerHttpClient::Outcome o) { otaResult(ip, start, o, secrets); };
    // The deadline counts from start, so time spent building the request is part of it.
    clients_.getHttpClient().exchange(target, std::move(request),
                                      ControllerHttpClient::Deadline{start + settings_.deadline, true}, loop,
                                      std::move(told), std::move(late));
}

}  // namespace orv::firmware
