#include "provisioning/SetupResource.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <set>
#include <variant>

#include "controllers/client/CommandExchange.hpp"
#include "controllers/client/OtaUpload.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/ControllerListBody.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "core/JsonObjectReader.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "provisioning/ControllerConfigsResponseDTO.hpp"
#include "provisioning/SegmentConfigParser.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its sized delete and
// warns falsely; both come from the same Asio allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::provisioning {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = boost::beast::http;
using controllers::ApiV2Service;
using controllers::ControllerBroadcastHelper;
using controllers::ControllerPayload;
using controllers::ControllerResponse;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.provisioning.SetupResource");
    return l;
}

std::string shown(std::string_view s) { return LogSanitizer::escapeControl(s); }

bool isEmpty(const std::optional<std::string>& s) { return !s || s->empty(); }

const char* kUpdateFailed = "Configuration update failed";

// The body as JSON, refused as the LED commands refuse theirs; every control character counts as blank here.
json::value parseBody(const HttpRequest& request) {
    return platform::JsonBody::required(request, core::TextUtils::isControlBlank);
}

bool modernVersion(const std::optional<std::string>& v) {
    return core::SemverUtils::isAtLeast(v ? std::optional<std::string_view>(*v) : std::nullopt,
                                                        SetupResource::kModernFirmware);
}

bool digitsAndDots(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

std::string textOf(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

platform::RouteSpec route(const char* op, platform::ThreadKind thread, platform::RoleRequirement roles,
                          platform::RouteHandler handler) {
    platform::RouteSpec spec;
    spec.method = http::verb::post;
    spec.pattern = std::string("api/v2/setup/") + op;
    spec.thread = thread;
    spec.roles = std::move(roles);
    spec.handler = std::move(handler);
    return spec;
}

// The version a target's controller is known to run: found by this request, else recorded.
std::optional<std::string> knownVersion(const controllers::ControllerTarget& t,
                                        const inventory::FirmwareDetectionService::Versions& detected) {
    if (auto it = detected.find(t.address); it != detected.end()) return it->second;
    return t.firmwareVersion();
}

}  // namespace

SetupResource::SetupResource(core::AppConfig& appConfig, ApiV2Service& apiv2service,
                             controllers::ControllerResolver& controllerResolver,
                             inventory::FirmwareDetectionService& firmwareDetectionService,
                             FirmwareBundleService& firmwareBundleService, controllers::OtaUpload& otaUpload,
                             ControllerBroadcastHelper& broadcastHelper, asio::any_io_executor blocking, Options options)
    : appConfig(appConfig),
      apiv2service(apiv2service),
      controllerResolver(controllerResolver),
      firmwareDetectionService(firmwareDetectionService),
      firmwareBundleService(firmwareBundleService),
      otaUpload(otaUpload),
      broadcastHelper(broadcastHelper),
      blocking_(std::move(blocking)),
      options_(options) {}

void SetupResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::ThreadKind;
    // The event-loop operations take the request's snapshot at routing; setconfigs, on the
    // worker pool, when it starts (a filter there would cost one more hop).
    auto add = [&](platform::RouteSpec spec) {
        if (spec.thread == ThreadKind::EventLoop) spec.filters.push_back(broadcastHelper.snapshotFilter());
        router.add(std::move(spec));
    };
    add(route("getconfigs", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup", "ledcontrol"}),
              [this](HttpRequest& r) { return getConfigs(broadcastHelper.snapshotOf(r), decodeSetupRequest(r)); }));
    add(route("setconfigs", ThreadKind::Worker, RoleRequirement::anyOf({"setup"}),
              [this](HttpRequest& r) -> asio::awaitable<HttpResponse> {
                  co_return setConfigs(broadcastHelper.snapshotOf(r), decodeSetConfigsRequest(r));
              }));
    add(route("wifiscan", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return wifiScan(broadcastHelper.snapshotOf(r), controllers::LedControlResource::decodeRequest(r));
    }));
    add(route("wifinetworks", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return wifiNetworks(broadcastHelper.snapshotOf(r), controllers::LedControlResource::decodeRequest(r));
    }));
    add(route("clearwifi", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return clearWifi(broadcastHelper.snapshotOf(r), controllers::LedControlResource::decodeRequest(r));
    }));
    add(route("updatefw", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return otaUpdate(broadcastHelper.snapshotOf(r), r.query("hostname"), r.query("firmware"));
    }));
}

ApiV2ControllersSetupRequest SetupResource::decodeSetupRequest(const HttpRequest& request) {
    return controllers::ControllerListBody<ApiV2ControllersSetupRequest::ApiV2ControllerSetupDTO>::decode<
        ApiV2ControllersSetupRequest>(parseBody(request));
}

ApiV2SetConfigsRequest SetupResource::decodeSetConfigsRequest(const HttpRequest& request) {
    const json::value v = parseBody(request);
    try {
        return ApiV2SetConfigsRequest::fromJson(v);
    } catch (const core::JsonTypeException& e) {
        throw platform::HttpException(400, std::string("Invalid request body: ") + e.what());
    }
}

// ---- getconfigs ----

asio::awaitable<ApiV2Service::Responses> SetupResource::send(ApiV2Service::Targets targets, std::string command,
                                                             std::int64_t timeoutMs) {
    if (targets.empty()) co_return ApiV2Service::Responses{};
    co_return co_await apiv2service.asyncSendToControllers(std::move(targets), std::move(command), true, timeoutMs,
                                                           asio::use_awaitable);
}

asio::awaitable<void> SetupResource::recordVersions(std::map<std::string, std::string> versions) {
    // The save writes and syncs a file: never on the event loop.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler, std::map<std::string, std::string> v) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(blocking_, [this, shared, v = std::move(v)] {
                try {
                    firmwareDetectionService.recordDetectedVersions(v);
                } catch (const std::exception& e) {
                    log().warn("Detected firmware versions not saved: {}", shown(e.what()));
                }
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { (*shared)(); });
            });
        },
        asio::use_awaitable, std::move(versions));
}

asio::awaitable<HttpResponse> SetupResource::getConfigs(Snapshot snapshot, ApiV2ControllersSetupRequest request) {
    using namespace asio::experimental::awaitable_operators;
    const ApiV2Service::Targets targets = broadcastHelper.resolveAndFilterByHostnames(snapshot, request.getHostnames()).targets;
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    const auto detected = co_await detectUnknown(targets);

    // Routing by the version found or recorded, both command sets at once.
    ApiV2Service::Targets modern, legacy;
    for (const auto& t : targets) (modernVersion(knownVersion(t, detected)) ? modern : legacy).push_back(t);
    auto [modernAnswers, legacyAnswers] = co_await (send(modern, "getconfigs") && send(legacy, "getconfig"));

    Bodies bodies;
    ControllerBroadcastHelper::collectBodiesByIp(
        modern, std::vector<std::optional<ControllerResponse>>(modernAnswers.begin(), modernAnswers.end()), bodies);
    ControllerBroadcastHelper::collectBodiesByIp(
        legacy, std::vector<std::optional<ControllerResponse>>(legacyAnswers.begin(), legacyAnswers.end()), bodies);
    std::set<std::string> legacyIps;
    for (const auto& t : legacy) legacyIps.insert(t.address);
    co_await retryOnWifi(targets, bodies);

    // Assembly.
    ControllerConfigsResponseDTO answer;
    for (const auto& t : targets) {
        const std::string& ip = t.address;
        const auto hostname = getHostnameForResolvedIp(t);
        if (!hostname) continue;
        const auto& body = bodies[ip];
        if (isEmpty(body)) {
            answer.putController(*hostname, std::nullopt);
            continue;
        }
        try {
            answer.putController(*hostname, mapControllerConfigResponse(*body, legacyIps.count(ip) != 0));
        } catch (const std::exception& e) {
            log().debug("Error parsing config JSON for {}: {}", shown(ip), shown(e.what()));
            answer.putController(*hostname, std::nullopt);
        }
    }
    co_return HttpResponse::json(200, answer.toJson());
}

// Detection of the versions the registry lacks; saved once, when one was found.
asio::awaitable<inventory::FirmwareDetectionService::Versions> SetupResource::detectUnknown(
    const ApiV2Service::Targets& targets) {
    std::vector<controllers::ControllerTarget> unknown;
    for (const auto& t : targets)
        if (!t.firmwareVersion()) unknown.push_back(t);
    if (unknown.empty()) co_return inventory::FirmwareDetectionService::Versions{};
    auto detected = co_await firmwareDetectionService.detectAll(std::move(unknown), asio::use_awaitable);
    if (!detected.empty()) co_await recordVersions(detected);
    co_return detected;
}

// A controller without an answer body on its first address, that has both addresses, is asked
// again on its Wi-Fi address, always with the modern command, whatever the firmware.
asio::awaitable<void> SetupResource::retryOnWifi(const ApiV2Service::Targets& targets, Bodies& bodies) {
    ApiV2Service::Targets retries;
    std::vector<std::string> firstAsked;
    for (const auto& t : targets) {
        if (!isEmpty(bodies[t.address])) continue;
        const auto* spec = t.spec;
        if (!spec || !spec->ethIp || !spec->wifiIp) continue;
        retries.push_back(controllers::ControllerResolver::wifiOf(t.snapshot, *spec));
        firstAsked.push_back(t.address);
    }
    const auto answers = co_await send(retries, "getconfigs");
    for (std::size_t i = 0; i < answers.size() && i < firstAsked.size(); ++i) {
        const auto& r = answers[i];
        if (r.ip.empty() || r.status == 0 || isEmpty(r.body)) continue;
        bodies[firstAsked[i]] = r.body;
    }
}

std::optional<std::string> SetupResource::getHostnameForResolvedIp(const controllers::ControllerTarget& target) {
    if (!target.spec || core::TextUtils::trim(target.spec->hostname).empty()) {
        log().warn("No hostname found in bridge config for resolved controller IP {}", shown(target.address));
        return std::nullopt;
    }
    return target.spec->hostname;
}

std::optional<ControllerConfigResponseDTO> SetupResource::mapControllerConfigResponse(std::string_view body,
                                                                                      bool legacy) {
    boost::system::error_code ec;
    json::value tree = json::parse(body, ec);
    // The parser's own message: never a piece of the body.
    if (ec) throw std::invalid_argument("not JSON: " + ec.message());
    if (tree.is_null()) return std::nullopt;
    if (auto* o = tree.if_object(); o && o->contains("ip") && !o->contains("ethIp")) {
        json::value ip = (*o)["ip"];
        o->erase("ip");
        (*o)["ethIp"] = std::move(ip);
    }
    ControllerConfigResponseDTO dto = ControllerConfigResponseDTO::fromJson(tree);
    if (!dto.segments) return dto;
    const auto parsed = SegmentConfigParser::parse(std::string_view(*dto.segments));
    if (!parsed) return dto;
    if (legacy) {
        dto.ethEnabled = true;
    } else {
        dto.shelvesCount = parsed->shelvesCount;
        dto.ledsPerShelf = parsed->ledsPerShelfValues;
        dto.segsPerShelf = parsed->segsPerShelfValues;
        dto.ignoredLeds = parsed->ignoredLeds;
    }
    dto.totalLeds = parsed->totalLeds;
    dto.totalSegs = parsed->totalSegs;
    dto.corner = parsed->corner;
    return dto;
}

// ---- setconfigs ----

namespace {

using Future = std::future<ControllerResponse>;
using ConfigOf = std::optional<ApiV2SetConfigsRequest::ControllerSingleConfigDTO>;

// A controller the request may change, and what it asks of it.
struct Kept {
    controllers::ControllerTarget target;
    const ConfigOf* config;
};

// One controller's pending outcome: decided already, or the exchanges to evaluate.
struct Pending {
    std::string ip;
    bool modern = false;
    std::optional<std::string> secret;
    std::optional<SetConfigsControllerResult> decided;
    std::vector<Future> exchanges;
};

json::object modernBody(const ApiV2SetConfigsRequest::ControllerSingleConfigDTO& c) {
    json::object o;
    if (c.ethIp) o["ethIp"] = *c.ethIp;
    if (c.segments) o["segments"] = *c.segments;
    if (c.brightness) o["brightness"] = *c.brightness;
    if (c.wifiSsid) o["wifiSsid"] = *c.wifiSsid;
    if (c.wifiPassword) o["wifiPassword"] = *c.wifiPassword;
    if (c.wifiEnabled) o["wifiEnabled"] = *c.wifiEnabled;
    if (c.wifiIp) o["wifiIp"] = *c.wifiIp;
    if (c.ethEnabled) o["ethEnabled"] = *c.ethEnabled;
    o["autoreboot"] = true;
    return o;
}

bool leniently(const json::value* v) {
    if (!v) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_string()) return core::TextUtils::trim(v->get_string()) == "true";
    if (v->is_int64()) return v->get_int64() != 0;
    if (v->is_uint64()) return v->get_uint64() != 0;
    return false;
}

// The registered controllers of the request with an address, in request order; the names of
// the others go to `refused` (a registered one without an address only to the log).
std::vector<Kept> authorize(const SetupResource::Snapshot& snapshot, const ApiV2SetConfigsRequest& request,
                            std::vector<std::string>& refused) {
    std::vector<Kept> kept;
    for (const auto& [hostname, config] : request.getControllers()) {
        auto found = controllers::ControllerResolver::resolve(snapshot, hostname);
        if (!found.spec) {
            refused.push_back(shown(hostname));
        } else if (!found.target) {
            log().warn("No IP configured for authorized hostname: '{}'", shown(hostname));
        } else {
            kept.push_back({std::move(*found.target), &config});
        }
    }
    return kept;
}

// The overall answer from every controller's result.
HttpResponse aggregate(const std::vector<SetConfigsControllerResult>& results) {
    std::vector<std::string> messages;
    std::optional<std::int32_t> status;
    for (const auto& r : results) {
        if (!r.errorMessage) continue;
        if (std::find(messages.begin(), messages.end(), *r.errorMessage) == messages.end())
            messages.push_back(*r.errorMessage);
        if (!status && r.statusCode >= 400) status = r.statusCode;
    }
    if (!messages.empty()) return HttpResponse::error(status.value_or(400), fmt::format("{}", fmt::join(messages, "; ")));
    int updated = 0;
    bool reboot = false;
    for (const auto& r : results) {
        updated += r.updated ? 1 : 0;
        reboot = reboot || r.needsReboot;
    }
    HttpResponse ok;
    ok.status = 200;
    ok.contentType = "application/json";
    ok.body = fmt::format(R"({{"status":"ok","updatedControllers":{},"needsReboot":{}}})", updated, reboot);
    return ok;
}

// The exchanges of one controller, started at once; the futures are fulfilled on the blocking
// pool, not on a thread pool of the library's own.
Pending startPending(controllers::CommandExchange& commands, const asio::any_io_executor& blocking,
                            const controllers::ControllerTarget& target,
                            const ApiV2SetConfigsRequest::ControllerSingleConfigDTO& c) {
    Pending p;
    p.ip = target.address;
    p.modern = modernVersion(target.firmwareVersion());
    auto send = [&](controllers::ControllerTarget t, const char* command) {
        p.exchanges.push_back(commands.asyncSend(std::move(t), command, false, -1, asio::bind_executor(blocking, asio::use_future)));
    };
    if (!p.modern) {
        log().debug("setConfigs: old FW routing for {}", shown(p.ip));
        if (c.segments && !digitsAndDots(*c.segments)) {
            log().warn("Controller {} runs legacy firmware and rejects segments value '{}' (only digits and "
                       "dots are supported)",
                       shown(p.ip), shown(*c.segments));
            p.decided = SetConfigsControllerResult::error(p.ip, 400, kUpdateFailed);
            return p;
        }
        if (c.segments) send(target.carrying(ControllerPayload(*c.segments)), "setsegments");
        if (c.brightness) send(target.carrying(ControllerPayload(*c.brightness)), "setbrightness");
        if (p.exchanges.empty()) p.decided = SetConfigsControllerResult::success(p.ip, false, false);
        return p;
    }
    json::object body = modernBody(c);
    p.secret = c.wifiPassword;
    if (body.size() == 1) p.decided = SetConfigsControllerResult::success(p.ip, false, false);
    else send(target.carrying(ControllerPayload(json::value(std::move(body)))), "setconfigs");
    return p;
}

// Waits for one controller's exchanges and evaluates them in the order started.
SetConfigsControllerResult settle(Pending& p) {
    if (p.decided) {
        // Exchanges started before a failure still finish before the answer.
        for (auto& f : p.exchanges) f.wait();
        return *p.decided;
    }
    try {
        std::vector<ApiV2Service::Responses> answers;
        for (auto& f : p.exchanges) answers.push_back(ApiV2Service::Responses{f.get()});
        if (p.modern) {
            log().debug("Config sent to controller {}", shown(p.ip));
            return SetupResource::evaluateSetConfigsResponse(p.ip, answers.front(), p.secret);
        }
        std::optional<SetConfigsControllerResult> failed;
        for (const auto& a : answers) {
            auto r = SetupResource::evaluateSetConfigsResponse(p.ip, a);
            if (r.errorMessage && !failed) failed = std::move(r);
        }
        return failed ? *failed : SetConfigsControllerResult::success(p.ip, true, true);
    } catch (const std::exception& e) {
        log().warn("Config send failed for {}: {}", shown(p.ip), shown(e.what()));
        return SetConfigsControllerResult::error(p.ip, 502, kUpdateFailed);
    }
}

}  // namespace

HttpResponse SetupResource::setConfigs(const Snapshot& snapshot, const ApiV2SetConfigsRequest& request) {
    if (request.getControllers().empty()) {
        log().warn("No controllers in the request; no action performed");
        return HttpResponse::error(400, "No controllers provided");
    }
    std::vector<std::string> refused;
    const std::vector<Kept> kept = authorize(snapshot, request, refused);
    if (kept.empty()) {
        log().warn("No authorized controller found in the request; refused: [{}]", fmt::join(refused, ", "));
        return HttpResponse::error(400, "No authorized controller");
    }
    // Every controller's exchanges start before any is waited for.
    std::vector<Pending> pending;
    for (const Kept& k : kept) {
        if (!*k.config) continue;
        try {
            pending.push_back(startPending(apiv2service.commands(), blocking_, k.target, **k.config));
        } catch (const std::exception& e) {
            log().warn("Config send failed for {}: {}", shown(k.target.address), shown(e.what()));
            Pending p;
            p.ip = k.target.address;
            p.decided = SetConfigsControllerResult::error(p.ip, 502, kUpdateFailed);
            pending.push_back(std::move(p));
        }
    }
    std::vector<SetConfigsControllerResult> results;
    for (Pending& p : pending) results.push_back(settle(p));
    return aggregate(results);
}

SetConfigsControllerResult SetupResource::evaluateSetConfigsResponse(
    const std::string& ip, const std::optional<ApiV2Service::Responses>& responses,
    const std::optional<std::string>& secret) {
    if (!responses || responses->empty()) {
        log().warn("No response from controller {}", shown(ip));
        return SetConfigsControllerResult::error(ip, 502, kUpdateFailed);
    }
    const ControllerResponse& r = responses->front();
    if (!r.isSuccess()) {
        logSetConfigsControllerError(ip, r, secret);
        return SetConfigsControllerResult::error(ip, r.status >= 400 && r.status <= 499 ? 400 : 502, kUpdateFailed);
    }
    bool needsReboot = false;
    if (!core::TextUtils::isBlank(r.body)) {
        boost::system::error_code ec;
        const json::value v = json::parse(*r.body, ec);
        if (ec) {
            log().warn("Could not parse setconfigs response for {}: {}", shown(ip), ec.message());
        } else if (const auto* o = v.if_object()) {
            needsReboot = leniently(o->if_contains("needsReboot"));
        }
    }
    return SetConfigsControllerResult::success(ip, true, needsReboot);
}

void SetupResource::logSetConfigsControllerError(const std::string& ip, const ControllerResponse& response,
                                                 const std::optional<std::string>& secret) {
    std::optional<std::string> message = response.body;
    if (!core::TextUtils::isBlank(response.body)) {
        boost::system::error_code ec;
        const json::value v = json::parse(*response.body, ec);
        if (ec) {
            log().debug("Could not parse controller setconfigs error for {}: {}", shown(ip), ec.message());
        } else if (const auto* o = v.if_object()) {
            if (const auto* m = o->if_contains("message")) message = textOf(*m);
            else if (const auto* e = o->if_contains("error")) message = textOf(*e);
        }
    }
    if (core::TextUtils::isBlank(message)) message = "HTTP " + std::to_string(response.status);
    log().warn("Controller {} rejected setconfigs: {}", shown(ip), LogSanitizer::maskJsonSecrets(LogSanitizer::withoutSecrets(*message, {secret.value_or("")}, true)));
}

// ---- Wi-Fi ----

WifiScanExecutorService& SetupResource::wifiScanExecutorService() {
    std::lock_guard lock(wifiMutex_);
    if (!wifiScanExecutorService_) {
        wifiScanExecutorService_ = std::make_unique<WifiScanExecutorService>();
        // Created after the stop: refuses every wait, as the stopped one would.
        if (wifiStopped_) wifiScanExecutorService_->shutdown();
    }
    return *wifiScanExecutorService_;
}

void SetupResource::shutdownWifiScanExecutor() {
    std::lock_guard lock(wifiMutex_);
    wifiStopped_ = true;
    if (wifiScanExecutorService_) wifiScanExecutorService_->shutdown();
}

namespace {
std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> itemsOf(
    controllers::ApiV2ControllerListRequest& request) {
    std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    if (!request.controllers) return items;
    for (auto& item : *request.controllers)
        if (item) items.push_back(std::move(*item));
    return items;
}
}  // namespace

asio::awaitable<HttpResponse> SetupResource::networkList(Snapshot snapshot, controllers::ApiV2ControllerListRequest request,
                                                         bool scanFirst) {
    const ApiV2Service::Targets targets = broadcastHelper.resolveAndFilterWithPayload(snapshot, itemsOf(request)).targets;
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    if (scanFirst) {
        // The scan answers are not examined: a failed scan still gets asked for its list.
        co_await send(targets, "wifiscan", options_.scanLimitMs);
        co_await wifiScanExecutorService().delay(options_.scanPauseMs);
    }
    const auto answers = co_await send(targets, "wifinetworks");
    co_return HttpResponse::json(200, buildWifiResult(targets, answers, "wifinetworks"));
}

asio::awaitable<HttpResponse> SetupResource::wifiScan(Snapshot snapshot, controllers::ApiV2ControllerListRequest request) {
    return networkList(std::move(snapshot), std::move(request), true);
}

asio::awaitable<HttpResponse> SetupResource::wifiNetworks(Snapshot snapshot, controllers::ApiV2ControllerListRequest request) {
    return networkList(std::move(snapshot), std::move(request), false);
}

asio::awaitable<HttpResponse> SetupResource::clearWifi(Snapshot snapshot, controllers::ApiV2ControllerListRequest request) {
    auto filter = broadcastHelper.resolveAndFilterWithPayload(snapshot, itemsOf(request));
    const auto reply = co_await broadcastHelper.broadcastCommon(std::move(filter), "clearwifi", true);
    co_return reply.toHttpResponse();
}

json::object SetupResource::buildWifiResult(const ApiV2Service::Targets& targets, const ApiV2Service::Responses& responses,
                                            const std::string& command) const {
    json::object out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& ip = targets[i].address;
        const auto hostname = getHostnameForResolvedIp(targets[i]);
        if (!hostname) continue;
        json::value value = json::array();
        if (i < responses.size()) {
            const ControllerResponse& r = responses[i];
            if (r.isSuccess() && !isEmpty(r.body)) {
                // Default parse options: Boost.JSON's depth limit stays in force.
                boost::system::error_code ec;
                json::value parsed = json::parse(*r.body, ec);
                if (ec) log().warn("Error parsing {} for {}: {}", command, shown(ip), ec.message());
                else value = std::move(parsed);
            } else if (r.status != 0) {
                log().debug("{}: status {} ignored for {} (unsupported endpoint?)", command, r.status, shown(ip));
            }
        }
        out[*hostname] = std::move(value);
    }
    return out;
}

}  // namespace orv::provisioning

namespace orv::provisioning {

// ---- over-the-air upload ----

HttpResponse SetupResource::firmwareBundleError(const FirmwareBundleService::FirmwareBundleException& e) {
    return HttpResponse::error(e.status(), e.what());
}

asio::awaitable<ControllerResponse> SetupResource::sendOta(controllers::ControllerTarget target,
                                                          std::shared_ptr<const controllers::FirmwareBundle> bundle) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(ControllerResponse)>(
        [this](auto handler, controllers::ControllerTarget t, std::shared_ptr<const controllers::FirmwareBundle> b) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            otaUpload.sendOtaUpdate(t, std::move(b), [shared](ControllerResponse r) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(target), std::move(bundle));
}

asio::awaitable<std::shared_ptr<const controllers::FirmwareBundle>> SetupResource::loadStaged(std::string name) {
    using Bundle = std::shared_ptr<const controllers::FirmwareBundle>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Bundle)>(
        [this](auto handler, std::string n) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(blocking_, [this, shared, n = std::move(n)] {
                std::exception_ptr failure;
                Bundle bundle;
                try {
                    bundle = firmwareBundleService.loadStagedFirmware(n);
                } catch (...) {
                    failure = std::current_exception();
                }
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, failure, bundle = std::move(bundle)]() mutable {
                    (*shared)(failure, std::move(bundle));
                });
            });
        },
        asio::use_awaitable, std::move(name));
}

asio::awaitable<HttpResponse> SetupResource::otaUpdate(Snapshot snapshot, std::optional<std::string> hostname,
                                                       std::optional<std::string> firmware) {
    if (core::TextUtils::isBlank(hostname)) co_return HttpResponse::error(400, "hostname parameter is required");
    if (core::TextUtils::isBlank(firmware)) co_return HttpResponse::error(400, "firmware parameter is required");
    auto found = controllers::ControllerResolver::resolve(snapshot, *hostname);
    if (!found.spec) co_return HttpResponse::error(404, "Unknown hostname: " + *hostname);
    if (!found.target) co_return HttpResponse::error(400, "No IP configured for hostname: " + *hostname);
    // An address that is no IPv4 address could never be reached: refused before any loading.
    const std::string& registered = found.target->address;
    const auto ip = core::IpUtils::normalizeIp(std::string_view(registered));
    if (!ip) {
        log().warn("OTA update refused: no usable IP for {} ({})", shown(*hostname), shown(registered));
        co_return HttpResponse::error(400, "No IP configured for hostname: " + *hostname);
    }
    // The upload goes to the address as a URL takes it; the entry stays the one resolved.
    controllers::ControllerTarget target = std::move(*found.target);
    if (*ip != target.address) target.valid = controllers::ControllerTarget::parseAddress(*ip, target.address, target.port);

    std::shared_ptr<const controllers::FirmwareBundle> bundle;
    try {
        bundle = co_await loadStaged(*firmware);
    } catch (const FirmwareBundleService::FirmwareBundleException& e) {
        co_return firmwareBundleError(e);
    }
    const auto size = bundle->firmwareData().size();
    log().info("Loaded staged firmware {} (firmware size: {} bytes)", shown(*firmware), size);

    const std::optional<std::string> current = target.firmwareVersion();
    const std::string& version = bundle->manifest().version;
    if (!core::SemverUtils::isAtLeast(current ? std::optional<std::string_view>(*current) : std::nullopt,
                                                      kMinimumOtaFirmware)) {
        log().warn("OTA update denied: Firmware {} < 1.5.0 for {} ({})", shown(current.value_or("null")), shown(*hostname),
                   *ip);
        co_return HttpResponse::error(400, "Firmware version must be >= 1.5.0 for OTA updates (current: " +
                                               current.value_or("unknown") + ")");
    }
    if (!core::SemverUtils::sameMajor(*current, version)) {
        log().warn("OTA update denied: major version mismatch for {} ({}): current={} target={}", shown(*hostname), *ip,
                   shown(*current), shown(version));
        co_return HttpResponse::error(400, "Firmware major version must match for OTA updates (current: " + *current +
                                               ", target: " + version + ")");
    }
    log().info("Signed OTA update initiated for {}/{} (source: {}, version: {}, size: {} bytes)", shown(*hostname), *ip,
               shown(bundle->sourceName()), shown(version), size);

    ControllerResponse answer;
    try {
        answer = co_await sendOta(std::move(target), std::move(bundle));
    } catch (const std::exception& e) {
        log().errorEx(e, "OTA update error for {}", *ip);
        co_return HttpResponse::error(500, "OTA update failed");
    }
    if (answer.status >= 200 && answer.status <= 299) {
        log().info("OTA update successful for {}", *ip);
        co_return HttpResponse::text(200, R"({"status": "success", "message": "OTA update sent successfully"})",
                                     "application/json");
    }
    log().warn("OTA update failed for {}: status={}", *ip, answer.status);
    co_return HttpResponse::error(500, "OTA update failed");
}

}  // namespace orv::provisioning
