/*
 * Answers GET and POST on one health path by asking controllers and merging what they say with the
 * registry. When there is a controller to ask, both lead to handleHealthRequest(), which runs
 * fixed stages: detect missing firmware versions, probe with commands that suit the version, retry
 * unanswered controllers on Wi-Fi, build the document, record the reported versions, reply.
 * Answers pass between stages in a list keyed by registry hostname, while versions and MAC
 * addresses are keyed by target address. Each stage is awaited before the next, and file saves are
 * posted to blocking_.
 */
#include "inventory/HealthResource.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "controllers/client/ControllerResolver.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::inventory {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using controllers::ApiV2Service;
using controllers::ControllerBroadcastHelper;
using controllers::ControllerResponse;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.inventory.HealthResource");
    return l;
}

std::string shown(std::string_view s) { return LogSanitizer::escapeControl(s); }

// Searches by exact hostname and gives the first match. The pointer leads into the list, so it
// must be used before the next emplace_back.
ControllerResponse* held(HealthResource::ResponsesByHostname& responses, const std::string& hostname) {
    for (auto& [name, r] : responses)
        if (name == hostname) return &r;
    return nullptr;
}
const ControllerResponse* held(const HealthResource::ResponsesByHostname& responses, const std::string& hostname) {
    for (const auto& [name, r] : responses)
        if (name == hostname) return &r;
    return nullptr;
}

// The version a target's controller is known to run: found by this request, else recorded.
std::optional<std::string> knownVersion(const controllers::ControllerTarget& t,
                                        const FirmwareDetectionService::Versions& detected) {
    // Detection results are kept beside the targets and not written into them, so they are looked
    // up here first.
    if (auto it = detected.find(t.address); it != detected.end()) return it->second;
    return t.firmwareVersion();
}

bool isModern(const std::optional<std::string>& v) {
    return core::SemverUtils::isAtLeast(v ? std::optional<std::string_view>(*v) : std::nullopt,
                                        HealthResource::kModernFirmware);
}

// The registry hostname a target's answer is held under; nothing for a target no entry has.
const std::string* hostnameOf(const controllers::ControllerTarget& t) {
    if (!t.spec || core::TextUtils::trim(t.spec->hostname).empty()) return nullptr;
    return &t.spec->hostname;
}

// Only an absent member is filled, so the order of calls sets the precedence: the first source
// with a value stays. An empty string counts as a value.
void fill(std::optional<std::string>& member, const std::optional<std::string>& from) {
    if (!member && from) member = from;
}

}  // namespace

HealthResource::HealthResource(core::AppConfig& appConfig, ApiV2Service& apiv2service,
                               FirmwareDetectionService& firmwareDetectionService,
                               ControllerBroadcastHelper& broadcastHelper, LaunchMode launchMode, std::string appVersion,
                               asio::any_io_executor blocking)
    : appConfig(appConfig),
      apiv2service(apiv2service),
      firmwareDetectionService(firmwareDetectionService),
      broadcastHelper(broadcastHelper),
      launchMode_(std::move(launchMode)),
      appVersion(std::move(appVersion)),
      blocking_(std::move(blocking)) {}

void HealthResource::registerRoutes(platform::Router& router) {
    using platform::RouteSpec;
    using platform::ThreadKind;
    // Both methods get the snapshot filter because their handlers read the registry through
    // snapshotOf(request). They run on the event loop, so nothing in them may block.
    for (auto method : {http::verb::get, http::verb::post}) {
        RouteSpec spec{
            method, "api/v2/management/health", ThreadKind::EventLoop, platform::RoleRequirement::anyAuthenticated(),
            [this, method](HttpRequest& r) { return method == http::verb::get ? getBridgeHealth(r) : postBridgeHealth(r); }};
        spec.filters.push_back(broadcastHelper.snapshotFilter());
        router.add(std::move(spec));
    }
}

// The status is 200 even when every controller is DOWN; the state of each one is in the document.
HttpResponse HealthResource::reply(const BridgeHealthDTO& dto) const { return HttpResponse::json(200, dto.toJson()); }

asio::awaitable<HttpResponse> HealthResource::getBridgeHealth(HttpRequest& request) {
    return allControllers(broadcastHelper.snapshotOf(request));
}

asio::awaitable<HttpResponse> HealthResource::allControllers(Snapshot snapshot) {
    std::vector<std::optional<std::string>> names;
    for (const auto& c : snapshot->config().controllerList())
        if (!core::TextUtils::trim(c.hostname).empty()) names.emplace_back(c.hostname);
    // A registry with no named controller gets a document without controllers here;
    // handleHealthRequest() would turn the empty target list into a 400.
    if (names.empty()) {
        FirmwareDetectionService::Versions none;
        co_return reply(buildHealthResponse({}, {}, {}, {}, none));
    }
    co_return co_await handleHealthRequest(broadcastHelper.resolveAndFilterByHostnames(snapshot, names));
}

asio::awaitable<HttpResponse> HealthResource::postBridgeHealth(HttpRequest& request) {
    auto snapshot = broadcastHelper.snapshotOf(request);
    // A blank body means the same as GET. Otherwise decodeRequest() has to give a list without
    // empty entries, since the list and its items are dereferenced below.
    if (core::TextUtils::trim(request.body).empty()) co_return co_await allControllers(std::move(snapshot));
    auto body = controllers::LedControlResource::decodeRequest(request);
    std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    for (auto& item : *body.controllers) items.push_back(std::move(*item));
    co_return co_await handleHealthRequest(broadcastHelper.resolveAndFilterWithPayload(snapshot, items));
}

asio::awaitable<void> HealthResource::record(FirmwareDetectionService::Versions versions) {
    if (versions.empty()) co_return;
    // The save writes and syncs a file: never on the event loop.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler, FirmwareDetectionService::Versions v) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(blocking_, [this, shared, v = std::move(v)] {
                try {
                    firmwareDetectionService.recordDetectedVersions(v);
                } catch (const std::exception& e) {
                    // Unrecorded versions are detected again next time; the reply goes out regardless.
                    log().warn("Reported firmware versions not recorded: {}", shown(e.what()));
                }
                // Posting through the handler's own executor resumes the coroutine there and not
                // on the blocking thread. A caught save failure has to reach this line too, or the
                // request would never be answered.
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { (*shared)(); });
            });
        },
        asio::use_awaitable, std::move(versions));
}

// The answers of the probe stage held by registry hostname, and the legacy controllers' MACs.
struct HealthResource::Probes {
    ResponsesByHostname responses;
    MacsByIp macs;
};

asio::awaitable<HttpResponse> HealthResource::handleHealthRequest(controllers::ControllerFilterResult filter) {
    // Held in this coroutine's frame because the stages take it by reference across their
    // suspensions.
    const ApiV2Service::Targets targets = std::move(filter.targets);
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    try {
        const FirmwareDetectionService::Versions detected = co_await detectUnknown(targets);
        Probes probes = co_await probe(targets, detected);
        co_await retryOnWifi(targets, probes.responses);
        // Filled by buildHealthResponse() and handed to record() before the reply, so the save has
        // been tried by the time the client has its answer. A failed save does not change the
        // reply.
        FirmwareDetectionService::Versions reported;
        BridgeHealthDTO dto = buildHealthResponse(targets, probes.responses, probes.macs, detected, reported);
        co_await record(std::move(reported));
        co_return reply(dto);
    } catch (const std::exception& e) {
        log().errorEx(e, "Error during health/check call");
        co_return HttpResponse::error(500, "Error during health/check call");
    }
}
#pragma GCC diagnostic pop

// Detection of the versions the registry lacks, recorded before the probes choose commands.
asio::awaitable<FirmwareDetectionService::Versions> HealthResource::detectUnknown(const ApiV2Service::Targets& targets) {
    std::vector<controllers::ControllerTarget> unknown;
    for (const auto& t : targets)
        if (!t.firmwareVersion()) unknown.push_back(t);
    if (unknown.empty()) co_return FirmwareDetectionService::Versions{};
    auto detected = co_await firmwareDetectionService.detectAll(std::move(unknown), asio::use_awaitable);
    // record() gets a copy because the caller still needs the versions to choose commands and
    // build the document.
    co_await record(detected);
    co_return detected;
}

// "health" to modern firmware, "check" and "getmac" to the others, all at once.
asio::awaitable<HealthResource::Probes> HealthResource::probe(const ApiV2Service::Targets& targets,
                                                              const FirmwareDetectionService::Versions& detected) {
    ApiV2Service::Targets modern, legacy;
    // Each target goes into one group, keeping its order, so answers can be matched by position.
    // Two modern and three legacy targets make two "health" commands, three "check" and three
    // "getmac".
    for (const auto& t : targets) (isModern(knownVersion(t, detected)) ? modern : legacy).push_back(t);
    auto [order, healthAnswers, checkAnswers, macAnswers] =
        co_await asio::experimental::make_parallel_group(
            apiv2service.asyncSendToControllers(modern, "health", true, -1, asio::deferred),
            apiv2service.asyncSendToControllers(legacy, "check", true, -1, asio::deferred),
            apiv2service.asyncSendToControllers(legacy, "getmac", true, -1, asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;

    Probes out;
    std::vector<std::optional<ControllerResponse>> macList(macAnswers.begin(), macAnswers.end());
    ControllerBroadcastHelper::collectBodiesByIp(legacy, macList, out.macs);
    // Each answer belongs to the target at its position; an earlier answer stays unless it was none.
    auto examine = [&](const ApiV2Service::Targets& asked, const ApiV2Service::Responses& answers) {
        for (std::size_t i = 0; i < answers.size() && i < asked.size(); ++i) {
            const std::string* hostname = hostnameOf(asked[i]);
            if (!hostname) continue;
            // Targets can share a hostname. With statuses 0 then 200 the second answer replaces
            // the first; with 500 then 200 the 500 stays, as a status of 1 or more counts as an
            // answer.
            if (auto* earlier = held(out.responses, *hostname)) {
                if (earlier->status < 1) *earlier = answers[i];
            } else {
                out.responses.emplace_back(*hostname, answers[i]);
            }
        }
    };
    // Modern answers go in first, so for a hostname in both groups a "health" answer is preferred
    // to a "check" answer.
    examine(modern, healthAnswers);
    examine(legacy, checkAnswers);
    co_return out;
}

// One more "health", on the Wi-Fi address, for controllers whose Ethernet address gave no answer.
asio::awaitable<void> HealthResource::retryOnWifi(const ApiV2Service::Targets& targets, ResponsesByHostname& responses) {
    ApiV2Service::Targets retries;
    std::vector<std::string> retriedHostnames;
    std::set<std::string> wifiAddresses;
    for (const auto& t : targets) {
        const auto* spec = t.spec;
        if (!spec || !spec->ethIp || !spec->wifiIp || t.connectivity == "WIFI") continue;
        const auto* answer = held(responses, spec->hostname);
        // A non-zero status, an error included, counts as an answer, so a 500 is not retried; a
        // missing answer or status 0 is.
        if (answer && answer->status != 0) continue;
        if (!wifiAddresses.insert(*spec->wifiIp).second) continue;
        retries.push_back(controllers::ControllerResolver::wifiOf(t.snapshot, *spec));
        // Pushed together with retries so that index i means the same controller in both lists and
        // in the answers below.
        retriedHostnames.push_back(spec->hostname);
    }
    if (retries.empty()) co_return;
    const auto retried = co_await apiv2service.asyncSendToControllers(retries, "health", true, -1, asio::use_awaitable);
    for (std::size_t i = 0; i < retried.size() && i < retries.size(); ++i) {
        const auto& r = retried[i];
        // A retry that failed as well leaves the earlier answer, or its absence, as it was.
        if (r.ip.empty() || r.status == 0) continue;
        if (auto* answer = held(responses, retriedHostnames[i])) *answer = r;
        else responses.emplace_back(retriedHostnames[i], r);
    }
}

// Gives each target with a hostname an item, taken from its answer first and from the registry
// second. reported is an output: it receives, by address, just the versions that came with the
// answers and passed normalisation.
BridgeHealthDTO HealthResource::buildHealthResponse(const ApiV2Service::Targets& targets,
                                                    const ResponsesByHostname& responses, const MacsByIp& macs,
                                                    const FirmwareDetectionService::Versions& detected,
                                                    FirmwareDetectionService::Versions& reported) const {
    BridgeHealthDTO dto;
    dto.bridgeVersion = appVersion;
    dto.launchMode = launchMode_ ? launchMode_() : std::string();
    for (const auto& t : targets) {
        const std::string& ip = t.address;
        if (!hostnameOf(t)) {
            log().warn("Health response ignored for {}: no hostname found in bridge config", shown(ip));
            continue;
        }
        const auto& spec = *t.spec;
        const auto stored = knownVersion(t, detected);
        const bool modernStored = isModern(stored);
        HealthResponseDTO item;
        const ControllerResponse* answer = held(responses, spec.hostname);
        if (!answer) {
            item.status = "DOWN";
        } else {
            if (answer->body && !answer->body->empty()) {
                // A body that cannot be parsed leaves an empty item and does not fail the request:
                // a controller answering 200 with plain text is still shown as UP.
                try {
                    item = HealthResponseDTO::parse(*answer->body).value_or(HealthResponseDTO{});
                } catch (const std::exception& e) {
                    if (modernStored) log().errorEx(e, "Error parsing health JSON body for {}", shown(ip));
                    else log().debug("Health body not JSON for {} (old FW, expected): {}", shown(ip), shown(e.what()));
                    item = HealthResponseDTO{};
                }
            }
            // Set after parsing, so the outcome of the exchange overrides a status given in the
            // body.
            item.status = answer->isSuccess() ? "UP" : "DOWN";
            fill(item.fwVersion, answer->fw);
            fill(item.hwVersion, answer->hw);
            fill(item.ttd, answer->ttd);
            if (!item.ethConnected && answer->isSuccess() && !modernStored) item.ethConnected = true;
            if (!core::TextUtils::isBlank(item.fwVersion)) {
                const std::string received = *item.fwVersion;
                auto n = core::SemverUtils::normalizeDetectedFirmwareVersion(std::string_view(received));
                if (!n) {
                    log().warn("Ignoring invalid SemVer firmware version from {}: {}", shown(ip), shown(received));
                    // Clearing the member lets the stored version fill it further down: if the
                    // controller sends unusable text and 2.1.0 is stored, the item shows 2.1.0 and
                    // nothing goes into reported.
                    item.fwVersion.reset();
                } else {
                    if (*n != core::TextUtils::trim(received))
                        log().info("Normalized firmware version from {}: {} -> {}", shown(ip), shown(received), *n);
                    item.fwVersion = *n;
                }
            }
            // A MAC from the body wins. The fallback comes from "getmac", which probe() sends to
            // the legacy group alone, and a blank answer leaves the member absent.
            if (!item.ethMac) {
                auto mac = macs.find(ip);
                if (mac != macs.end() && !core::TextUtils::isBlank(mac->second))
                    item.ethMac = std::string(core::TextUtils::trim(*mac->second));
            }
            // Has to come before the stored version is filled in below, or a version merely
            // remembered would be recorded as if the controller had just sent it.
            if (!core::TextUtils::isBlank(item.fwVersion)) reported[ip] = *item.fwVersion;
        }
        // The registry fills only what the answer left open; for a controller without an answer it
        // supplies everything here but the DOWN status.
        fill(item.alias, spec.alias);
        if (!item.hostname) item.hostname = spec.hostname;
        fill(item.ethIp, spec.ethIp);
        fill(item.wifiIp, spec.wifiIp);
        fill(item.fwVersion, stored);
        // Keyed by the registry hostname even when the controller gives another name for itself in
        // item.hostname.
        dto.put(spec.hostname, std::move(item));
    }
    return dto;
}

}  // namespace orv::inventory
