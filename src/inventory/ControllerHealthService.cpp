/*
 * Asks a controller for its health document and maps the outcome to a decoded record, an empty
 * record or nothing. The blocking and asynchronous forms build their GET with request and pass the
 * outcome to interpret, so the same reply rules hold for them. interpret has normaliseFirmware
 * tidy the reported version before the record goes out.
 */
#include "inventory/ControllerHealthService.hpp"

#include "controllers/client/HttpClientProvider.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::inventory {

using controllers::ControllerHttpClient;
using controllers::ControllerHttpRequest;
using platform::LogSanitizer;

namespace {

// The logger is looked up once, on first use.
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.inventory.ControllerHealthService");
    return l;
}

// For text from outside, so that a line break in it cannot start a false log line.
std::string shown(std::string_view s) { return LogSanitizer::escapeControl(s); }

void normaliseFirmware(const std::string& address, HealthResponseDTO& dto) {
    // A blank version is left as it came, without a warning.
    if (!dto.fwVersion || core::TextUtils::trim(*dto.fwVersion).empty()) return;
    const std::string received = *dto.fwVersion;
    auto n = core::SemverUtils::normalizeDetectedFirmwareVersion(std::string_view(received));
    if (!n) {
        log().warn("[health] Ignoring invalid SemVer firmware version from {}: {}", shown(address), shown(received));
        // Only the version is dropped; the rest of the record stays usable.
        dto.fwVersion.reset();
        return;
    }
    // Trimming alone is not worth a line: " 1.2.3 " normalized to "1.2.3" is stored silently.
    if (*n != core::TextUtils::trim(received))
        log().info("[health] Normalized firmware version from {}: {} -> {}", shown(address), shown(received), *n);
    dto.fwVersion = std::move(*n);
}

}  // namespace

ControllerHttpRequest ControllerHealthService::request(const std::string& address, std::int64_t timeoutMs) {
    ControllerHttpRequest req;
    req.method = boost::beast::http::verb::get;
    req.url = "http://" + address + "/health";
    // Leaves the first limit unset and bounds only the wait for the response.
    req.settings = ControllerHttpRequest::Settings{std::nullopt, std::chrono::milliseconds(timeoutMs)};
    return req;
}

ControllerHealthService::Result ControllerHealthService::interpret(const std::string& address,
                                                                   const ControllerHttpClient::Outcome& outcome) {
    if (!outcome.ok()) {
        log().warn("[health] Call failed for {}: {}", shown(address),
                   outcome.message.empty() ? std::string("null") : shown(outcome.message));
        return std::nullopt;
    }
    const auto& answer = outcome.answer;
    if (answer.status < 200 || answer.status > 299) {
        log().warn("[health] {} returned HTTP {}", shown(address), answer.status);
        return std::nullopt;
    }
    // A 204 carries no entity at all: there is nothing to read.
    if (answer.status == 204) {
        log().warn("[health] Call failed for {}: {}", shown(address), "no response entity (HTTP 204)");
        return std::nullopt;
    }
    const std::string text = answer.bodyText();
    // Unlike a 204, a 200 with a blank body yields the empty record: the controller answered but
    // gave no details.
    if (core::TextUtils::trim(text).empty()) return HealthResponseDTO{};
    try {
        auto dto = HealthResponseDTO::parse(text);
        // Thrown inside the try block so that a JSON null is logged and answered like a malformed
        // document.
        if (!dto) throw HealthResponseDTO::DecodeError("the document is JSON null");
        normaliseFirmware(address, *dto);
        return dto;
    } catch (const std::exception& e) {
        log().warn("[health] Failed to parse response from {}: {}", shown(address), shown(e.what()));
        // Returns a record rather than nothing, so callers can tell a controller with an
        // unreadable answer from one that gave no usable answer.
        return HealthResponseDTO{};
    }
}

std::optional<HealthResponseDTO> ControllerHealthService::getHealth(const std::string& address) {
    return getHealth(address, kDefaultTimeoutMs);
}

std::optional<HealthResponseDTO> ControllerHealthService::getHealth(const std::string& address, std::int64_t timeoutMs) {
    // Holds the calling thread until the exchange has ended.
    return interpret(address, clients_.getHttpClient().executeBlocking(request(address, timeoutMs)));
}

void ControllerHealthService::getHealthAsync(const controllers::ControllerTarget& target, std::int64_t timeoutMs,
                                             Handler handler) {
    ControllerHttpRequest req = request(target.address, timeoutMs);
    // The exchange gets its address from the target, so the path is set on its own beside the url
    // that request filled in.
    req.path = "/health";
    // The callback owns copies of what it needs and does not capture this, so neither the target
    // nor this service has to outlive the call for its sake.
    clients_.getHttpClient().exchange(target, std::move(req), ControllerHttpClient::Deadline{},
                                      [address = target.address, handler = std::move(handler)](
                                          ControllerHttpClient::Outcome o) { handler(interpret(address, o)); });
}

void ControllerHealthService::getHealthAsync(const std::string& address, std::int64_t timeoutMs, Handler handler) {
    // Here the address travels in the request's url; the captured copy serves interpret's log
    // lines.
    clients_.getHttpClient().execute(
        request(address, timeoutMs),
        [address, handler = std::move(handler)](ControllerHttpClient::Outcome o) { handler(interpret(address, o)); });
}

}  // namespace orv::inventory
