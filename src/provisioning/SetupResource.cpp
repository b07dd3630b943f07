/*
 * Serves the setup endpoints that read and push controller configurations, scan for or clear Wi-Fi
 * networks and upload firmware. A route handler decodes the request, hostnames are resolved to
 * permitted targets, commands go out to the controllers, and the answers are mapped back to
 * hostnames. The event-loop routes are coroutines that hand file work to blocking_ and then resume
 * on their own executor; setconfigs instead runs on a worker thread and waits on futures. Firmware
 * version decides between modern and legacy configuration commands. The Wi-Fi scan executor is
 * created on first use under wifiMutex_.
 */
#include "core/TextUtils.hpp"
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

#include "controllers/client/CharsetDecoder.hpp"
#include "controllers/client/ConfigPayload.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "core/JsonObjectReader.hpp"
#include "core/SemverUtils.hpp"
#include "inventory/FirmwareDetectionService.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "provisioning/ControllerConfigsResponseDTO.hpp"
#include "provisioning/SegmentConfigParser.hpp"

namespace orv::provisioning {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = boost::beast::http;
using controllers::ApiV2Service;
using controllers::ConfigPayload;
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

// The one text clients see for a failed setconfigs; the cause goes to the log. Because the
// failures share it, the aggregation in setConfigs folds them into a single message.
const char* kUpdateFailed = "Configuration update failed";

// The body as JSON, refused as LedControlResource::decodeRequest refuses it.
json::value parseBody(const HttpRequest& request) {
    // A request without a Content-Type header is let through and judged by its body alone.
    if (auto ct = request.header("Content-Type")) {
        if (controllers::CharsetDecoder::mediaTypeOf(*ct) != "application/json")
            throw platform::HttpException(415, "Content-Type must be application/json");
    }
    if (core::TextUtils::trim(request.body).empty()) throw platform::HttpException(400, "Request body is required");
    boost::system::error_code ec;
    json::value v = json::parse(request.body, ec);
    if (ec) throw platform::HttpException(400, "Request body is not valid JSON");
    if (v.is_null()) throw platform::HttpException(400, "Request body is required");
    return v;
}

// Decides the command set in both getconfigs and setconfigs, so the two must keep using the same
// threshold. The view handed on points into `v` and is valid for this call only.
bool modernVersion(const std::optional<std::string>& v) {
    return ControllerBroadcastHelper::isFirmwareAtLeast(v ? std::optional<std::string_view>(*v) : std::nullopt,
                                                        SetupResource::kModernFirmware);
}

// The form setConfigs lets through to legacy firmware: "10.20" passes, while "10/20", "L;10" and
// the empty string do not.
bool digitsAndDots(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

// A log-safe copy of a controller's text: the password sent to it (as written and as JSON
// escapes it) and every "wifiPassword" string value become "***", control characters escaped.
std::string masked(std::string_view text, const std::optional<std::string>& secret) {
    std::string s(text);
    if (secret && !secret->empty()) {
        // serialize() wraps the text in quotes, which the substr below cuts off. A password a"b is
        // therefore searched for as a"b and as a\"b: the first form appears in a message already
        // decoded from JSON, the second in a raw body.
        const std::string escaped = json::serialize(json::string(*secret));
        for (const std::string& needle : {*secret, escaped.substr(1, escaped.size() - 2)}) {
            // The search resumes behind the three asterisks just written. Starting again at `at`
            // would never end for a password that is itself "*".
            for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 3))
                s.replace(at, needle.size(), "***");
        }
    }
    return LogSanitizer::maskJsonSecrets(s);
}

// A JSON string comes back without its quotes; another kind is written out as JSON, so an object
// {"code":3} stays readable in the log.
std::string textOf(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

// The map is looked up by normalized address, so `ip` is normalized first. Gives null for text
// that is no usable address as well as for an unknown one. The pointer refers into `specByIp` and
// must not outlive it.
const core::ConfigDTO::ControllerSpec* specAt(const SetupResource::SpecByIp& specByIp, const std::string& ip) {
    const auto n = core::IpUtils::normalizeIp(std::string_view(ip));
    if (!n) return nullptr;
    auto it = specByIp.find(*n);
    return it == specByIp.end() ? nullptr : &it->second;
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

}  // namespace

// `blocking` becomes blocking_, which runs the version saves, the loading of staged firmware and
// the completions of the setconfigs exchanges.
SetupResource::SetupResource(core::AppConfig& appConfig, ApiV2Service& apiv2service,
                             controllers::ControllerResolver& controllerResolver,
                             inventory::FirmwareDetectionService& firmwareDetectionService,
                             FirmwareBundleService& firmwareBundleService, ControllerBroadcastHelper& broadcastHelper,
                             asio::any_io_executor blocking, Options options)
    : appConfig(appConfig),
      apiv2service(apiv2service),
      controllerResolver(controllerResolver),
      firmwareDetectionService(firmwareDetectionService),
      firmwareBundleService(firmwareBundleService),
      broadcastHelper(broadcastHelper),
      blocking_(std::move(blocking)),
      options_(options) {}

// The handlers capture `this`, so the resource must outlive the routes. Those on the event loop
// decode before their coroutine is created and pass the result by value, so the coroutine does not
// depend on the HttpRequest.
void SetupResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::ThreadKind;
    router.add(route("getconfigs", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup", "ledcontrol"}),
                     [this](HttpRequest& r) { return getConfigs(decodeSetupRequest(r)); }));
    // Needs a worker because setConfigs blocks on futures; on the event loop it would stall other
    // requests. This lambda is itself a coroutine, so decoding happens once it is awaited, and
    // both the closure and `r` must live until it finishes.
    router.add(route("setconfigs", ThreadKind::Worker, RoleRequirement::anyOf({"setup"}),
                     [this](HttpRequest& r) -> asio::awaitable<HttpResponse> {
                         co_return setConfigs(decodeSetConfigsRequest(r));
                     }));
    router.add(route("wifiscan", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return wifiScan(controllers::LedControlResource::decodeRequest(r));
    }));
    router.add(route("wifinetworks", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return wifiNetworks(controllers::LedControlResource::decodeRequest(r));
    }));
    router.add(route("clearwifi", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return clearWifi(controllers::LedControlResource::decodeRequest(r));
    }));
    // Takes its arguments from the query string instead of a JSON body; otaUpdate itself refuses
    // missing ones.
    router.add(route("updatefw", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}), [this](HttpRequest& r) {
        return otaUpdate(r.query("hostname"), r.query("firmware"));
    }));
}

// Checks run from shape to constraints to null items, and the first kind that fails decides the
// answer.
ApiV2ControllersSetupRequest SetupResource::decodeSetupRequest(const HttpRequest& request) {
    const json::value v = parseBody(request);
    ApiV2ControllersSetupRequest req;
    try {
        req = ApiV2ControllersSetupRequest::fromJson(v);
    } catch (const core::JsonTypeException& e) {
        throw platform::HttpException(400, std::string("Invalid request body: ") + e.what());
    }
    auto violations = req.validate();
    if (!violations.empty()) throw platform::ValidationException(std::move(violations));
    // The dereference relies on validate() having reported an absent list, so this loop must stay
    // behind that check.
    for (const auto& item : *req.controllers)
        if (!item) throw platform::HttpException(400, "controllers array must not contain null entries");
    return req;
}

// Checks the shape only. An empty set of controllers is not refused here but answered by
// setConfigs.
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
    // Lets callers pass a group that may be empty, as getConfigs does when the targets all speak
    // the same command set or no retry is due.
    if (targets.empty()) co_return ApiV2Service::Responses{};
    co_return co_await apiv2service.asyncSendToControllers(std::move(targets), std::move(command), true, timeoutMs,
                                                           asio::use_awaitable);
}

// Suspends the caller until the save has been tried. A failed save is logged and not rethrown, so
// getConfigs carries on with the versions it holds in memory.
asio::awaitable<void> SetupResource::recordVersions(std::map<std::string, std::string> versions) {
    // The save writes and syncs a file: never on the event loop.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler, std::map<std::string, std::string> v) {
            // The completion handler can only be moved; the shared pointer keeps it alive through
            // both posts.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(blocking_, [this, shared, v = std::move(v)] {
                try {
                    firmwareDetectionService.recordDetectedVersions(v);
                } catch (const std::exception& e) {
                    log().warn("Detected firmware versions not saved: {}", shown(e.what()));
                }
                // Goes back to the executor of the waiting coroutine. Calling the handler directly
                // would resume getConfigs on the blocking pool.
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { (*shared)(); });
            });
        },
        asio::use_awaitable, std::move(versions));
}

// g++ 12 takes Asio's recycled coroutine frame for a mismatched allocation (see HealthResource).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpResponse> SetupResource::getConfigs(ApiV2ControllersSetupRequest request) {
    using namespace asio::experimental::awaitable_operators;
    // 1. Resolution.
    const ApiV2Service::Targets targets = broadcastHelper.resolveAndFilterByHostnames(request.getHostnames()).targets;
    // Targets dropped by the filter do not fail the request; it is refused only when none is left.
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }

    // 2. Detection of the versions the registry lacks; saved once, when one was found.
    std::vector<std::string> unknown;
    // Detection costs extra exchanges with the controllers, so it is limited to addresses without
    // a cached version.
    for (const auto& t : targets)
        if (!broadcastHelper.getCachedFirmwareVersionForIp(t->getIp())) unknown.push_back(t->getIp());
    inventory::FirmwareDetectionService::Versions detected;
    if (!unknown.empty()) {
        detected = co_await firmwareDetectionService.detectAll(std::move(unknown), asio::use_awaitable);
        if (!detected.empty()) co_await recordVersions(detected);
    }

    // 3. Routing, by the detected version even when its save was refused.
    ApiV2Service::Targets modern, legacy;
    // A version detected just now wins over the registry, and a target ends up in exactly one of
    // the two groups.
    for (const auto& t : targets) {
        auto it = detected.find(t->getIp());
        const auto version = it != detected.end() ? std::optional<std::string>(it->second)
                                                  : broadcastHelper.getCachedFirmwareVersionForIp(t->getIp());
        (modernVersion(version) ? modern : legacy).push_back(t);
    }

    // 4. First requests, both command sets at once.
    auto [modernAnswers, legacyAnswers] = co_await (send(modern, "getconfigs") && send(legacy, "getconfig"));

    // 5. Collection and the Wi-Fi retry.
    std::map<std::string, std::optional<std::string>> bodies;
    // Both groups write into the same map, keyed by the address asked, so the later steps need not
    // know which command produced a body.
    ControllerBroadcastHelper::collectBodiesByIp(
        modern, std::vector<std::optional<ControllerResponse>>(modernAnswers.begin(), modernAnswers.end()), bodies);
    ControllerBroadcastHelper::collectBodiesByIp(
        legacy, std::vector<std::optional<ControllerResponse>>(legacyAnswers.begin(), legacyAnswers.end()), bodies);
    // Remembers which addresses were asked the legacy way, because mapControllerConfigResponse
    // fills different fields for them.
    std::set<std::string> legacyIps;
    for (const auto& t : legacy) legacyIps.insert(t->getIp());
    const SpecByIp specByIp = broadcastHelper.buildSpecByIpMap();

    ApiV2Service::Targets retries;
    // Leads from a Wi-Fi address back to the address asked first. The retry's body must be stored
    // under that first address, since the assembly looks bodies up by target.
    std::map<std::string, std::string> firstAskedByWifi;
    for (const auto& t : targets) {
        if (!isEmpty(bodies[t->getIp()])) continue;
        const auto* spec = specAt(specByIp, t->getIp());
        // A second try makes sense only for a controller configured with both addresses; the
        // others keep their empty body and are answered as null.
        if (!spec || !spec->ethIp || !spec->wifiIp) continue;
        retries.push_back(ConfigPayload::make(*spec->wifiIp));
        firstAskedByWifi[*spec->wifiIp] = t->getIp();
    }
    // The Wi-Fi retry always speaks the modern command, whatever the firmware.
    for (const auto& r : co_await send(retries, "getconfigs")) {
        // Status 0 or an empty body leaves the first result as it was, so a failed retry still
        // ends as null.
        if (r.ip.empty() || r.status == 0 || isEmpty(r.body)) continue;
        auto it = firstAskedByWifi.find(r.ip);
        if (it != firstAskedByWifi.end()) bodies[it->second] = r.body;
    }

    // 6. Assembly.
    ControllerConfigsResponseDTO answer;
    // Goes through the targets in their resolved order, which sets the order of the answer. A
    // target without a hostname is left out, while one without a usable body stays visible as
    // null.
    for (const auto& t : targets) {
        const std::string& ip = t->getIp();
        const auto hostname = getHostnameForResolvedIp(specByIp, ip);
        if (!hostname) continue;
        const auto& body = bodies[ip];
        if (isEmpty(body)) {
            answer.putController(*hostname, std::nullopt);
            continue;
        }
        // Keeps a malformed body local: wrong JSON, a wrong value kind or an overflowing segment
        // count turns this one controller into null and leaves the others untouched.
        try {
            answer.putController(*hostname, mapControllerConfigResponse(*body, legacyIps.count(ip) != 0));
        } catch (const std::exception& e) {
            log().debug("Error parsing config JSON for {}: {}", shown(ip), shown(e.what()));
            answer.putController(*hostname, std::nullopt);
        }
    }
    // Still 200 when every controller is null; callers have to look at the entries to see who
    // failed to answer.
    co_return HttpResponse::json(200, answer.toJson());
}
#pragma GCC diagnostic pop

// Returns the hostname as configured, without trimming; trim only serves to detect a blank one.
// Callers leave such a controller out of their answer.
std::optional<std::string> SetupResource::getHostnameForResolvedIp(const SpecByIp& specByIp, const std::string& ip) {
    const auto* spec = specAt(specByIp, ip);
    if (!spec || core::TextUtils::trim(spec->hostname).empty()) {
        log().warn("No hostname found in bridge config for resolved controller IP {}", shown(ip));
        return std::nullopt;
    }
    return spec->hostname;
}

// Parses the body, evens out the address key, reads the typed fields and then fills in the counts
// from the layout. Without segments, or with blank ones, the fields go back as received.
// getConfigs turns an exception from here into a null entry.
std::optional<ControllerConfigResponseDTO> SetupResource::mapControllerConfigResponse(std::string_view body,
                                                                                      bool legacy) {
    boost::system::error_code ec;
    json::value tree = json::parse(body, ec);
    // The parser's own message: never a piece of the body.
    if (ec) throw std::invalid_argument("not JSON: " + ec.message());
    if (tree.is_null()) return std::nullopt;
    // Moves a lone "ip" to "ethIp", the name fromJson reads; otherwise the address would be
    // dropped as an unknown member. An "ethIp" that is present but null counts as present, and
    // nothing is moved.
    if (auto* o = tree.if_object(); o && o->contains("ip") && !o->contains("ethIp")) {
        // Copied before the erase, which destroys the element in the object.
        json::value ip = (*o)["ip"];
        o->erase("ip");
        (*o)["ethIp"] = std::move(ip);
    }
    ControllerConfigResponseDTO dto = ControllerConfigResponseDTO::fromJson(tree);
    if (!dto.segments) return dto;
    const auto parsed = SegmentConfigParser::parse(std::string_view(*dto.segments));
    if (!parsed) return dto;
    // Counts worked out from the layout replace those the controller sent. For modern segments
    // "10.20.xx" that means shelvesCount 1, ledsPerShelf [32], segsPerShelf [2] and ignoredLeds 2.
    // A legacy answer gets ethEnabled instead and leaves these four as received.
    if (legacy) {
        dto.ethEnabled = true;
    } else {
        dto.shelvesCount = parsed->shelvesCount;
        dto.ledsPerShelf = parsed->ledsPerShelfValues;
        dto.segsPerShelf = parsed->segsPerShelfValues;
        dto.ignoredLeds = parsed->ignoredLeds;
    }
    // Set for both kinds of firmware. The corner is overwritten even when the layout names none,
    // which clears one sent by the controller.
    dto.totalLeds = parsed->totalLeds;
    dto.totalSegs = parsed->totalSegs;
    dto.corner = parsed->corner;
    return dto;
}

// ---- setconfigs ----

namespace {

using Future = std::future<ApiV2Service::Responses>;

// One controller's pending outcome: decided already, or the exchanges to evaluate.
struct Pending {
    std::string ip;
    bool modern = false;
    // The Wi-Fi password sent to this controller, kept so that it can be masked if the
    // controller's error text repeats it.
    std::optional<std::string> secret;
    // Set when there is no answer to evaluate: nothing to send, a refused value or a send that
    // threw. In the last case `exchanges` may still hold one that had already started.
    std::optional<SetConfigsControllerResult> decided;
    // One entry for modern firmware; up to two for legacy, setsegments before setbrightness.
    std::vector<Future> exchanges;
};

// Copies only the fields the request gave, so the controller is not sent values nobody asked to
// change. "autoreboot" is added in any case, which is why setConfigs reads a size of 1 as nothing
// to change.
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

// Reads a flag that may arrive as a boolean, text or integer: true, " true " and 1 count as set,
// while "TRUE", 1.0, null, an object or a missing member do not.
bool leniently(const json::value* v) {
    if (!v) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_string()) return core::TextUtils::trim(v->get_string()) == "true";
    if (v->is_int64()) return v->get_int64() != 0;
    if (v->is_uint64()) return v->get_uint64() != 0;
    return false;
}

}  // namespace

// Works in phases: settle who may be addressed, start the exchanges, wait for them, then merge the
// outcomes. The wait ends only when blocking_ has a free thread to complete the futures, so this
// must not run where it would occupy the last one.
HttpResponse SetupResource::setConfigs(const ApiV2SetConfigsRequest& request) {
    // 1. Nothing asked.
    if (request.getControllers().empty()) {
        log().warn("No controllers in the request; no action performed");
        return HttpResponse::error(400, "No controllers provided");
    }

    // 2./3. Authorisation, in request order.
    struct Kept {
        std::string ip;
        // Points at the request's entry instead of copying it, which relies on getControllers()
        // handing out the request's own entries.
        const std::optional<ApiV2SetConfigsRequest::ControllerSingleConfigDTO>* config;
    };
    std::vector<Kept> kept;
    std::vector<std::string> refused;
    for (const auto& [hostname, config] : request.getControllers()) {
        // A hostname without a spec counts as not authorized. Its name reaches the log only if no
        // controller is left.
        if (!controllerResolver.resolveSpec(hostname)) {
            refused.push_back(shown(hostname));
            continue;
        }
        // An authorized controller without an address is skipped with a warning and does not make
        // the request fail.
        auto ip = controllerResolver.resolveIp(hostname);
        if (!ip) {
            log().warn("No IP configured for authorized hostname: '{}'", shown(hostname));
            continue;
        }
        kept.push_back({*ip, &config});
    }
    if (kept.empty()) {
        log().warn("No authorized controller found in the request; refused: [{}]", fmt::join(refused, ", "));
        return HttpResponse::error(400, "No authorized controller");
    }

    // 4. Every controller's exchanges start before any is waited for. The futures are fulfilled
    // on the blocking pool, not on a thread pool of the library's own.
    std::vector<Pending> pending;
    for (const Kept& k : kept) {
        // A null configuration adds no result. If the kept controllers all have one, the request
        // ends as a success with updatedControllers 0.
        if (!*k.config) continue;
        const auto& c = **k.config;
        Pending p;
        p.ip = k.ip;
        // Uses the cached version alone; unlike getConfigs, this path does not start a detection.
        p.modern = modernVersion(broadcastHelper.getCachedFirmwareVersionForIp(k.ip));
        // An exception while starting one controller's exchange becomes that controller's 502, and
        // the loop goes on with the rest.
        try {
            if (!p.modern) {
                log().debug("setConfigs: old FW routing for {}", shown(k.ip));
                // Checked before anything is sent, so a refused layout also holds back the
                // brightness of the same entry and the controller is not left half updated by it.
                if (c.segments && !digitsAndDots(*c.segments)) {
                    log().warn("Controller {} runs legacy firmware and rejects segments value '{}' (only digits and "
                               "dots are supported)",
                               shown(k.ip), shown(*c.segments));
                    p.decided = SetConfigsControllerResult::error(k.ip, 400, kUpdateFailed);
                } else {
                    // Legacy firmware takes each setting by its own command. The second exchange
                    // starts without waiting for the first.
                    if (c.segments)
                        p.exchanges.push_back(apiv2service.asyncSendToControllers(
                            {ConfigPayload::make(k.ip, ControllerPayload(*c.segments))}, "setsegments", false, -1,
                            asio::bind_executor(blocking_, asio::use_future)));
                    if (c.brightness)
                        p.exchanges.push_back(apiv2service.asyncSendToControllers(
                            {ConfigPayload::make(k.ip, ControllerPayload(*c.brightness))}, "setbrightness", false, -1,
                            asio::bind_executor(blocking_, asio::use_future)));
                    // Neither of the two settings was given: a success that counts as not updated
                    // and sends nothing.
                    if (p.exchanges.empty()) p.decided = SetConfigsControllerResult::success(k.ip, false, false);
                }
            } else {
                json::object body = modernBody(c);
                // Must be stored before the exchange starts, so that every answer evaluated later
                // has it for masking.
                p.secret = c.wifiPassword;
                if (body.size() == 1) {
                    p.decided = SetConfigsControllerResult::success(k.ip, false, false);
                } else {
                    // bind_executor makes the future become ready through blocking_, whose threads
                    // are not the one waiting in step 5.
                    p.exchanges.push_back(apiv2service.asyncSendToControllers(
                        {ConfigPayload::make(k.ip, ControllerPayload(json::value(std::move(body))))}, "setconfigs",
                        false, -1, asio::bind_executor(blocking_, asio::use_future)));
                }
            }
        } catch (const std::exception& e) {
            log().warn("Config send failed for {}: {}", shown(k.ip), shown(e.what()));
            // `decided` takes precedence in step 5, so an exchange started before the exception is
            // waited for but its answer is not evaluated.
            p.decided = SetConfigsControllerResult::error(k.ip, 502, kUpdateFailed);
        }
        pending.push_back(std::move(p));
    }

    // 5. Wait for all, evaluating in request order.
    std::vector<SetConfigsControllerResult> results;
    // Waiting one after the other costs about as long as the slowest controller, since the
    // exchanges are already under way.
    for (Pending& p : pending) {
        if (p.decided) {
            // Exchanges started before a failure still finish before the answer.
            for (auto& f : p.exchanges) f.wait();
            results.push_back(*p.decided);
            continue;
        }
        try {
            std::vector<ApiV2Service::Responses> answers;
            // get() rethrows a failed exchange's exception, which the catch below turns into a 502
            // for this controller.
            for (auto& f : p.exchanges) answers.push_back(f.get());
            // A modern entry that reaches this point has exactly one exchange, so front() is
            // valid.
            if (p.modern) {
                log().debug("Config sent to controller {}", shown(p.ip));
                results.push_back(evaluateSetConfigsResponse(p.ip, answers.front(), p.secret));
            } else {
                // The answers are all evaluated even after a failure, so that each rejection is
                // logged; the first failure becomes the result.
                std::optional<SetConfigsControllerResult> failed;
                for (const auto& a : answers) {
                    auto r = evaluateSetConfigsResponse(p.ip, a);
                    if (r.errorMessage && !failed) failed = std::move(r);
                }
                // Success over legacy commands is reported as needing a reboot, whatever the
                // answers said.
                results.push_back(failed ? *failed : SetConfigsControllerResult::success(p.ip, true, true));
            }
        } catch (const std::exception& e) {
            log().warn("Config send failed for {}: {}", shown(p.ip), shown(e.what()));
            results.push_back(SetConfigsControllerResult::error(p.ip, 502, kUpdateFailed));
        }
    }

    // 6. Aggregation.
    std::vector<std::string> messages;
    // Takes the status of the first failed controller in request order. With a 502 followed by a
    // 400 the client gets 502 and the shared message once.
    std::optional<std::int32_t> status;
    for (const auto& r : results) {
        if (!r.errorMessage) continue;
        if (std::find(messages.begin(), messages.end(), *r.errorMessage) == messages.end())
            messages.push_back(*r.errorMessage);
        if (!status && r.statusCode >= 400) status = r.statusCode;
    }
    // One failure turns the whole answer into an error, even though other controllers may already
    // have taken their new configuration.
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
    // The doubled braces are fmt's escape for literal ones. Two updated controllers, one needing a
    // reboot, give {"status":"ok","updatedControllers":2,"needsReboot":true}.
    ok.body = fmt::format(R"({{"status":"ok","updatedControllers":{},"needsReboot":{}}})", updated, reboot);
    return ok;
}

// Judges the first response only, as an exchange here addresses one controller. Logs the cause
// itself and returns the general failure text.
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
        // Folds the controller's status into two for the client: 404 becomes 400, since the
        // controller refused the request, while 500, or 0 for no HTTP status, becomes 502.
        return SetConfigsControllerResult::error(ip, r.status >= 400 && r.status <= 499 ? 400 : 502, kUpdateFailed);
    }
    bool needsReboot = false;
    // The body serves only to find needsReboot. An empty or unreadable one does not undo the
    // success; the flag just stays false.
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

// Picks the most telling text in order: the member "message", then "error", then the raw body, and
// "HTTP 500" or the like when that text is blank. Masking comes last, so it covers whichever was
// chosen.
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
    log().warn("Controller {} rejected setconfigs: {}", shown(ip), masked(*message, secret));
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

// The flag is set under the same lock as the creation, so a scan arriving after shutdown cannot
// end up with a running service.
void SetupResource::shutdownWifiScanExecutor() {
    std::lock_guard lock(wifiMutex_);
    wifiStopped_ = true;
    if (wifiScanExecutorService_) wifiScanExecutorService_->shutdown();
}

namespace {
// Moves the items out, leaving `request` unfit for further use. Null items are skipped; an absent
// list gives an empty result, which networkList refuses with 400.
std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> itemsOf(
    controllers::ApiV2ControllerListRequest& request) {
    std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    if (!request.controllers) return items;
    for (auto& item : *request.controllers)
        if (item) items.push_back(std::move(*item));
    return items;
}
}  // namespace

// Common path of wifiScan and wifiNetworks, which differ only in whether a scan comes before the
// request for the list.
asio::awaitable<HttpResponse> SetupResource::networkList(controllers::ApiV2ControllerListRequest request,
                                                         bool scanFirst) {
    const ApiV2Service::Targets targets = broadcastHelper.resolveAndFilterWithPayload(itemsOf(request)).targets;
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    if (scanFirst) {
        // The scan answers are not examined: a failed scan still gets asked for its list.
        co_await send(targets, "wifiscan", options_.scanLimitMs);
        // Leaves the controllers options_.scanPauseMs after the scan exchange before their list is
        // read. The coroutine is suspended meanwhile, so the event loop stays free.
        co_await wifiScanExecutorService().delay(options_.scanPauseMs);
    }
    const auto answers = co_await send(targets, "wifinetworks");
    co_return HttpResponse::json(200, buildWifiResult(targets, answers, "wifinetworks"));
}

// Not a coroutine itself: it moves the request into networkList's own frame and hands back that
// awaitable.
asio::awaitable<HttpResponse> SetupResource::wifiScan(controllers::ApiV2ControllerListRequest request) {
    return networkList(std::move(request), true);
}

asio::awaitable<HttpResponse> SetupResource::wifiNetworks(controllers::ApiV2ControllerListRequest request) {
    return networkList(std::move(request), false);
}

// Leaves the wording and status of the reply to the broadcast helper, so no list of networks is
// built here.
asio::awaitable<HttpResponse> SetupResource::clearWifi(controllers::ApiV2ControllerListRequest request) {
    auto filter = broadcastHelper.resolveAndFilterWithPayload(itemsOf(request));
    const auto reply = co_await broadcastHelper.broadcastCommon(std::move(filter), "clearwifi", true);
    co_return reply.toHttpResponse();
}

// Pairs targets and responses by position, so both must be in the same order. A hostname appears
// even when its controller failed, with an empty array as its value; a parsed body is passed on as
// it is, whatever its JSON kind.
json::object SetupResource::buildWifiResult(const ApiV2Service::Targets& targets, const ApiV2Service::Responses& responses,
                                            const std::string& command) const {
    const SpecByIp specByIp = broadcastHelper.buildSpecByIpMap();
    json::object out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& ip = targets[i]->getIp();
        const auto hostname = getHostnameForResolvedIp(specByIp, ip);
        if (!hostname) continue;
        json::value value = json::array();
        // There may be fewer responses than targets; those left over keep the empty array.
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
    // The status and text of the exception go to the client unchanged, so what
    // FirmwareBundleService puts in them is public.
    return HttpResponse::error(e.status(), e.what());
}

// Wraps the callback interface of sendOtaUpdate so that it can be awaited. Sharing the handler
// makes the callback copyable, although the handler itself is not.
asio::awaitable<ControllerResponse> SetupResource::sendOta(std::string ip,
                                                          std::shared_ptr<const controllers::FirmwareBundle> bundle) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(ControllerResponse)>(
        [this](auto handler, std::string address, std::shared_ptr<const controllers::FirmwareBundle> b) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            apiv2service.sendOtaUpdate(address, std::move(b), [shared](ControllerResponse r) {
                // The callback's thread is not necessarily that of the coroutine, so the result is
                // posted to the coroutine's executor.
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(ip), std::move(bundle));
}

// Loads the bundle on blocking_ to keep file work off the event loop, then resumes the caller on
// its own executor.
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
                    // An exception must not leave the posted function, where it would hit the
                    // pool's thread. Carried as the first completion argument, it is rethrown at
                    // the co_await, so otaUpdate can catch it there.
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

// g++ 12 takes Asio's recycled coroutine frame for a mismatched allocation (see HealthResource).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpResponse> SetupResource::otaUpdate(std::optional<std::string> hostname,
                                                       std::optional<std::string> firmware) {
    // Refusals that need no bundle come first, so a wrong request costs no file access. The
    // version checks have to wait until the manifest is loaded.
    if (core::TextUtils::isBlank(hostname)) co_return HttpResponse::error(400, "hostname parameter is required");
    if (core::TextUtils::isBlank(firmware)) co_return HttpResponse::error(400, "firmware parameter is required");
    const auto registered = controllerResolver.resolveIp(*hostname);
    if (!registered) {
        // Tells a known controller without an address (400) from a hostname nobody configured
        // (404).
        if (controllerResolver.resolveSpec(*hostname))
            co_return HttpResponse::error(400, "No IP configured for hostname: " + *hostname);
        co_return HttpResponse::error(404, "Unknown hostname: " + *hostname);
    }
    // An address that is no IPv4 address could never be reached: refused before any loading.
    const auto ip = core::IpUtils::normalizeIp(std::string_view(*registered));
    if (!ip) {
        log().warn("OTA update refused: no usable IP for {} ({})", shown(*hostname), shown(*registered));
        co_return HttpResponse::error(400, "No IP configured for hostname: " + *hostname);
    }

    std::shared_ptr<const controllers::FirmwareBundle> bundle;
    try {
        // Only bundle errors are answered here; another exception from loading leaves otaUpdate.
        bundle = co_await loadStaged(*firmware);
    } catch (const FirmwareBundleService::FirmwareBundleException& e) {
        co_return firmwareBundleError(e);
    }
    // Read now because the bundle is moved away by the upload, while the size is needed for the
    // log lines before it.
    const auto size = bundle->firmwareData().size();
    log().info("Loaded staged firmware {} (firmware size: {} bytes)", shown(*firmware), size);

    // The comparison uses the last version on record; the controller is not asked again here.
    const auto spec = controllerResolver.resolveSpec(*hostname);
    const std::optional<std::string> current = spec ? spec->lastFirmwareVersion : std::nullopt;
    // Refers into the bundle, so it must not be used once the bundle has been moved into sendOta.
    const std::string& target = bundle->manifest().version;
    if (!ControllerBroadcastHelper::isFirmwareAtLeast(current ? std::optional<std::string_view>(*current) : std::nullopt,
                                                      kMinimumOtaFirmware)) {
        log().warn("OTA update denied: Firmware {} < 1.5.0 for {} ({})", shown(current.value_or("null")), shown(*hostname),
                   *ip);
        co_return HttpResponse::error(400, "Firmware version must be >= 1.5.0 for OTA updates (current: " +
                                               current.value_or("unknown") + ")");
    }
    // Dereferencing `current` relies on the check above having refused an absent version, so the
    // two must stay in this order. With 1.6.0 on record, a target of 1.9.0 passes and 2.0.0 is
    // refused.
    if (!core::SemverUtils::sameMajor(*current, target)) {
        log().warn("OTA update denied: major version mismatch for {} ({}): current={} target={}", shown(*hostname), *ip,
                   shown(*current), shown(target));
        co_return HttpResponse::error(400, "Firmware major version must match for OTA updates (current: " + *current +
                                               ", target: " + target + ")");
    }
    log().info("Signed OTA update initiated for {}/{} (source: {}, version: {}, size: {} bytes)", shown(*hostname), *ip,
               shown(bundle->sourceName()), shown(target), size);

    ControllerResponse answer;
    // An exception and an answer outside 200 to 299 look the same to the client, a 500 with a
    // fixed text; the log tells them apart.
    try {
        answer = co_await sendOta(*ip, std::move(bundle));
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
#pragma GCC diagnostic pop

}  // namespace orv::provisioning
