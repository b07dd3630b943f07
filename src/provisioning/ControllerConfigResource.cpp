/*
 * Answers two routes, one that reads and one that changes the configuration of the controllers
 * named in a request. The read is a coroutine: it resolves hostnames to targets, detects missing
 * firmware versions, asks each target with the command for its version, retries silent ones over
 * Wi-Fi and assembles the answer from a map of bodies keyed by the address asked first. The change
 * blocks its thread: it picks the registered controllers, starts their exchanges, then settles
 * them in order and folds the results into one response.
 */
#include "provisioning/ControllerConfigResource.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <future>

#include "controllers/client/CommandExchange.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/ControllerListBody.hpp"
#include "core/JsonObjectReader.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "provisioning/SegmentConfigParser.hpp"
#include "provisioning/SetupRoutes.hpp"

namespace orv::provisioning {

namespace asio = boost::asio;
namespace json = boost::json;
using controllers::ApiV2Service;
using controllers::ControllerBroadcastHelper;
using controllers::ControllerPayload;
using controllers::ControllerResponse;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() { return SetupRoutes::log(); }

// Applied to hostnames, addresses and controller or exception text before they go into a log line.
std::string shown(std::string_view s) { return LogSanitizer::escapeControl(s); }

// Absent and zero-length count as the same; a body of one blank is not empty here and goes on to
// the JSON parser.
bool isEmpty(const std::optional<std::string>& s) { return !s || s->empty(); }

// One shared text for each kind of failure. As aggregate() drops repeated messages, several failed
// controllers give the client this text once, and the details stay in the log.
const char* kUpdateFailed = "Configuration update failed";

// The body as JSON, refused as the LED commands refuse theirs; every control character counts as blank here.
json::value parseBody(const HttpRequest& request) {
    return platform::JsonBody::required(request, core::TextUtils::isControlBlank);
}

bool modernVersion(const std::optional<std::string>& v) {
    // An unknown version is handed on as absent, so isAtLeast decides which side it falls on. The
    // view borrows from `v` just for this call.
    return core::SemverUtils::isAtLeast(v ? std::optional<std::string_view>(*v) : std::nullopt,
                                        ControllerConfigResource::kModernFirmware);
}

// Checks the characters, not their arrangement: "3.2" and ".." pass, "3,2" and the empty string do
// not.
bool digitsAndDots(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

// Serializing a string would keep its JSON quotes, so strings are taken as they are; a number such
// as 12 becomes the text 12.
std::string textOf(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// The version a target's controller is known to run: found by this request, else recorded.
std::optional<std::string> knownVersion(const controllers::ControllerTarget& t,
                                        const inventory::FirmwareDetectionService::Versions& detected) {
    if (auto it = detected.find(t.address); it != detected.end()) return it->second;
    return t.firmwareVersion();
}

}  // namespace

ControllerConfigResource::ControllerConfigResource(ApiV2Service& apiv2service,
                                                   inventory::FirmwareDetectionService& firmwareDetectionService,
                                                   ControllerBroadcastHelper& broadcastHelper,
                                                   asio::any_io_executor blocking)
    : apiv2service(apiv2service),
      firmwareDetectionService(firmwareDetectionService),
      broadcastHelper(broadcastHelper),
      blocking_(std::move(blocking)) {}

// The handlers capture `this`, so this object must live as long as the router can call them.
void ControllerConfigResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::ThreadKind;
    // May run on the event loop because getConfigs suspends instead of blocking. The request is
    // decoded before the coroutine is created, and its arguments are passed by value, so the
    // coroutine keeps no reference to `r`.
    SetupRoutes::add(router, broadcastHelper,
                     SetupRoutes::route("getconfigs", ThreadKind::EventLoop, RoleRequirement::anyOf({"setup", "ledcontrol"}),
                                        [this](HttpRequest& r) {
                                            return getConfigs(broadcastHelper.snapshotOf(r), decodeSetupRequest(r));
                                        }));
    // Needs a worker thread: setConfigs waits on futures and would stall an event loop. The
    // coroutine here just wraps that blocking call.
    SetupRoutes::add(router, broadcastHelper,
                     SetupRoutes::route("setconfigs", ThreadKind::Worker, RoleRequirement::anyOf({"setup"}),
                                        [this](HttpRequest& r) -> asio::awaitable<HttpResponse> {
                                            co_return setConfigs(broadcastHelper.snapshotOf(r), decodeSetConfigsRequest(r));
                                        }));
}

ApiV2ControllersSetupRequest ControllerConfigResource::decodeSetupRequest(const HttpRequest& request) {
    return controllers::ControllerListBody<ApiV2ControllersSetupRequest::ApiV2ControllerSetupDTO>::decode<
        ApiV2ControllersSetupRequest>(parseBody(request));
}

ApiV2SetConfigsRequest ControllerConfigResource::decodeSetConfigsRequest(const HttpRequest& request) {
    // Outside the try block, so that parseBody's own refusals reach the caller unchanged; a wrong
    // type found by fromJson becomes a 400.
    const json::value v = parseBody(request);
    try {
        return ApiV2SetConfigsRequest::fromJson(v);
    } catch (const core::JsonTypeException& e) {
        throw platform::HttpException(400, std::string("Invalid request body: ") + e.what());
    }
}

// ---- getconfigs ----

asio::awaitable<void> ControllerConfigResource::recordVersions(std::map<std::string, std::string> versions) {
    // The save writes and syncs a file: never on the event loop.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler, std::map<std::string, std::string> v) {
            // The function posted to the blocking pool and the one posted back both need the
            // completion handler, which can be moved but not copied, so they share it.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(blocking_, [this, shared, v = std::move(v)] {
                // A failed save is logged and the coroutine still resumes: the request goes on
                // with the versions it holds in memory.
                try {
                    firmwareDetectionService.recordDetectedVersions(v);
                } catch (const std::exception& e) {
                    log().warn("Detected firmware versions not saved: {}", shown(e.what()));
                }
                // Completion is posted to the handler's own executor, so the coroutine does not
                // carry on in the blocking pool.
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { (*shared)(); });
            });
        },
        asio::use_awaitable, std::move(versions));
}

// Takes its arguments by value because they must survive the suspensions. The order matters:
// detection supplies the versions askByVersion sorts by, and the retry looks for the gaps
// askByVersion left in `bodies`.
asio::awaitable<HttpResponse> ControllerConfigResource::getConfigs(Snapshot snapshot, ApiV2ControllersSetupRequest request) {
    const ApiV2Service::Targets targets =
        broadcastHelper.resolveAndFilterByHostnames(snapshot, request.getHostnames()).targets;
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    const auto detected = co_await detectUnknown(targets);
    Bodies bodies;
    const std::set<std::string> legacyIps = co_await askByVersion(targets, detected, bodies);
    co_await retryOnWifi(targets, bodies);
    co_return HttpResponse::json(200, assemble(targets, bodies, legacyIps).toJson());
}

asio::awaitable<std::set<std::string>> ControllerConfigResource::askByVersion(
    const ApiV2Service::Targets& targets, const inventory::FirmwareDetectionService::Versions& detected, Bodies& bodies) {
    using namespace asio::experimental::awaitable_operators;
    ApiV2Service::Targets modern, legacy;
    // A version still unknown after detection is sorted by what modernVersion says of an absent
    // one.
    for (const auto& t : targets) (modernVersion(knownVersion(t, detected)) ? modern : legacy).push_back(t);
    // Both groups are asked at the same time, so the wait is that of the slower group and not the
    // sum. If one side throws, the other is cancelled.
    auto [modernAnswers, legacyAnswers] = co_await (SetupRoutes::send(apiv2service, modern, "getconfigs") &&
                                                    SetupRoutes::send(apiv2service, legacy, "getconfig"));
    // The helper takes answers that may be missing, hence the copy into optionals. Both calls fill
    // the same map, one after the other.
    ControllerBroadcastHelper::collectBodiesByIp(
        modern, std::vector<std::optional<ControllerResponse>>(modernAnswers.begin(), modernAnswers.end()), bodies);
    ControllerBroadcastHelper::collectBodiesByIp(
        legacy, std::vector<std::optional<ControllerResponse>>(legacyAnswers.begin(), legacyAnswers.end()), bodies);
    std::set<std::string> legacyIps;
    // Every legacy address goes in, answered or not; assemble() uses the set to choose how a body
    // is mapped.
    for (const auto& t : legacy) legacyIps.insert(t.address);
    co_return legacyIps;
}

ControllerConfigsResponseDTO ControllerConfigResource::assemble(const ApiV2Service::Targets& targets, Bodies& bodies,
                                                                const std::set<std::string>& legacyIps) {
    ControllerConfigsResponseDTO answer;
    for (const auto& t : targets) {
        const std::string& ip = t.address;
        const auto hostname = SetupRoutes::getHostnameForResolvedIp(t);
        // A target without a hostname has no key to be listed under and is left out of the answer.
        if (!hostname) continue;
        // Indexing adds an empty entry for an address without one, which is why `bodies` is not
        // const.
        const auto& body = bodies[ip];
        if (isEmpty(body)) {
            // A controller that stayed silent is still listed, without a configuration.
            answer.putController(*hostname, std::nullopt);
            continue;
        }
        try {
            answer.putController(*hostname, mapControllerConfigResponse(*body, legacyIps.count(ip) != 0));
        } catch (const std::exception& e) {
            // One unreadable body costs just its own controller the configuration; the others are
            // still answered.
            log().debug("Error parsing config JSON for {}: {}", shown(ip), shown(e.what()));
            answer.putController(*hostname, std::nullopt);
        }
    }
    return answer;
}

// Detection of the versions the registry lacks; saved once, when one was found.
asio::awaitable<inventory::FirmwareDetectionService::Versions> ControllerConfigResource::detectUnknown(
    const ApiV2Service::Targets& targets) {
    std::vector<controllers::ControllerTarget> unknown;
    for (const auto& t : targets)
        if (!t.firmwareVersion()) unknown.push_back(t);
    // When the registry knows every version, nothing is detected and nothing is saved.
    if (unknown.empty()) co_return inventory::FirmwareDetectionService::Versions{};
    auto detected = co_await firmwareDetectionService.detectAll(std::move(unknown), asio::use_awaitable);
    // The save gets a copy, as the map is returned afterwards, and it is over before any
    // configuration is asked for.
    if (!detected.empty()) co_await recordVersions(detected);
    co_return detected;
}

// A controller without an answer body on its first address, that has both addresses, is asked
// again on its Wi-Fi address, always with the modern command, whatever the firmware.
asio::awaitable<void> ControllerConfigResource::retryOnWifi(const ApiV2Service::Targets& targets, Bodies& bodies) {
    ApiV2Service::Targets retries;
    std::vector<std::string> firstAsked;
    for (const auto& t : targets) {
        if (!isEmpty(bodies[t.address])) continue;
        const auto* spec = t.spec;
        // With a single address there is no second one to try.
        if (!spec || !spec->ethIp || !spec->wifiIp) continue;
        retries.push_back(controllers::ControllerResolver::wifiOf(t.snapshot, *spec));
        // Grows in step with `retries`, so index i links a Wi-Fi answer to the address asked
        // first. Skipping a target must skip both lists.
        firstAsked.push_back(t.address);
    }
    const auto answers = co_await SetupRoutes::send(apiv2service, retries, "getconfigs");
    for (std::size_t i = 0; i < answers.size() && i < firstAsked.size(); ++i) {
        const auto& r = answers[i];
        // An entry without an address, status or body leaves the gap as it was.
        if (r.ip.empty() || r.status == 0 || isEmpty(r.body)) continue;
        // Stored under the first address and not the Wi-Fi one, because assemble() looks bodies up
        // by the target's address.
        bodies[firstAsked[i]] = r.body;
    }
}

std::optional<ControllerConfigResponseDTO> ControllerConfigResource::mapControllerConfigResponse(std::string_view body,
                                                                                                 bool legacy) {
    // Three outcomes: text that is not JSON throws, a JSON null gives nullopt, and the rest gives
    // a DTO. assemble() lists the controller without a configuration in the first two cases.
    boost::system::error_code ec;
    json::value tree = json::parse(body, ec);
    // The parser's own message: never a piece of the body.
    if (ec) throw std::invalid_argument("not JSON: " + ec.message());
    if (tree.is_null()) return std::nullopt;
    // A lone "ip" member is renamed to "ethIp", the name used from here on; an object that already
    // has "ethIp" is left alone. The value is copied out first because erase() destroys it.
    if (auto* o = tree.if_object(); o && o->contains("ip") && !o->contains("ethIp")) {
        json::value ip = (*o)["ip"];
        o->erase("ip");
        (*o)["ethIp"] = std::move(ip);
    }
    ControllerConfigResponseDTO dto = ControllerConfigResponseDTO::fromJson(tree);
    // Missing or unreadable segments are no error: the DTO goes back with the controller's own
    // values and without the figures derived below.
    if (!dto.segments) return dto;
    const auto parsed = SegmentConfigParser::parse(std::string_view(*dto.segments));
    if (!parsed) return dto;
    // Legacy answers get the totals and the corner but not the shelf details, and their Ethernet
    // is reported as enabled.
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
    // Points into the request's entries, so the request must outlive this. The optional it points
    // at may be empty; setConfigs checks that before it starts anything.
    const ConfigOf* config;
};

// One controller's pending outcome: decided already, or the exchanges to evaluate.
struct Pending {
    std::string ip;
    bool modern = false;
    // The Wi-Fi password sent, kept so that it can be taken out of an error text the controller
    // sends back.
    std::optional<std::string> secret;
    // When set, settle() returns it and does not evaluate the exchanges.
    std::optional<SetConfigsControllerResult> decided;
    std::vector<Future> exchanges;
};

// Fields absent from the request are left out instead of being sent as null. "autoreboot" is added
// in every case, so a body of size 1 means no setting was given; startPending relies on that, and
// another fixed member here would break its test.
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

// Accepts the forms a flag may arrive in: true, 1 and " true " give true, while "TRUE", 0, 1.0,
// null and a missing member give false.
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
std::vector<Kept> authorize(const ControllerConfigResource::Snapshot& snapshot, const ApiV2SetConfigsRequest& request,
                            std::vector<std::string>& refused) {
    std::vector<Kept> kept;
    for (const auto& [hostname, config] : request.getControllers()) {
        auto found = controllers::ControllerResolver::resolve(snapshot, hostname);
        if (!found.spec) {
            // No registered controller has this hostname. The name is escaped here because the
            // list is logged later.
            refused.push_back(shown(hostname));
        } else if (!found.target) {
            log().warn("No IP configured for authorized hostname: '{}'", shown(hostname));
        } else {
            // `config` refers to the entry inside the request, not to a loop copy, so its address
            // stays valid after the loop.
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
        // Three controllers failing with the same text give one message, not three.
        if (std::find(messages.begin(), messages.end(), *r.errorMessage) == messages.end())
            messages.push_back(*r.errorMessage);
        // The first failing controller sets the status: a 502 followed by a 400 answers 502.
        if (!status && r.statusCode >= 400) status = r.statusCode;
    }
    // One failure makes the whole answer an error, even if other controllers were updated; the
    // counts below are reached just without any failure.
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
    // Doubled braces print as single ones. Two updates with a reboot give
    // {"status":"ok","updatedControllers":2,"needsReboot":true}. A number and a boolean need no
    // JSON escaping.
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
    // Goes by the recorded version alone; unlike getconfigs, no detection runs here.
    p.modern = modernVersion(target.firmwareVersion());
    // Captures `p` by reference and must not outlive this function. Each call starts an exchange
    // and adds its future, in the order settle() reads them.
    auto send = [&](controllers::ControllerTarget t, const char* command) {
        p.exchanges.push_back(
            commands.asyncSend(std::move(t), command, false, -1, asio::bind_executor(blocking, asio::use_future)));
    };
    if (!p.modern) {
        log().debug("setConfigs: old FW routing for {}", shown(p.ip));
        // Checked before anything is sent, so a refused segments value leaves the brightness
        // unchanged too.
        if (c.segments && !digitsAndDots(*c.segments)) {
            log().warn(
                "Controller {} runs legacy firmware and rejects segments value '{}' (only digits and "
                "dots are supported)",
                shown(p.ip), shown(*c.segments));
            p.decided = SetConfigsControllerResult::error(p.ip, 400, kUpdateFailed);
            return p;
        }
        // Legacy firmware takes one value per command, so a request can start two exchanges. With
        // neither value nothing is sent, and the controller counts as a success that was not
        // updated.
        if (c.segments) send(target.carrying(ControllerPayload(*c.segments)), "setsegments");
        if (c.brightness) send(target.carrying(ControllerPayload(*c.brightness)), "setbrightness");
        if (p.exchanges.empty()) p.decided = SetConfigsControllerResult::success(p.ip, false, false);
        return p;
    }
    json::object body = modernBody(c);
    p.secret = c.wifiPassword;
    // Size 1 means just the fixed "autoreboot" member, so there is nothing to change and nothing
    // is sent.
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
        // get() rethrows an exchange's failure, which the handler below turns into a 502 for this
        // controller. A future gives its value once, so a Pending can be settled once.
        for (auto& f : p.exchanges) answers.push_back(ApiV2Service::Responses{f.get()});
        // A modern controller without a decided result has exactly one exchange, hence front().
        if (p.modern) {
            log().debug("Config sent to controller {}", shown(p.ip));
            return ControllerConfigResource::evaluateSetConfigsResponse(p.ip, answers.front(), p.secret);
        }
        std::optional<SetConfigsControllerResult> failed;
        // The loop goes on after a failure so that each rejection is logged; the first one becomes
        // the result.
        for (const auto& a : answers) {
            auto r = ControllerConfigResource::evaluateSetConfigsResponse(p.ip, a);
            if (r.errorMessage && !failed) failed = std::move(r);
        }
        // A legacy update that worked is reported as needing a reboot, whatever the answers say.
        return failed ? *failed : SetConfigsControllerResult::success(p.ip, true, true);
    } catch (const std::exception& e) {
        log().warn("Config send failed for {}: {}", shown(p.ip), shown(e.what()));
        return SetConfigsControllerResult::error(p.ip, 502, kUpdateFailed);
    }
}

}  // namespace

HttpResponse ControllerConfigResource::setConfigs(const Snapshot& snapshot, const ApiV2SetConfigsRequest& request) {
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
        // A null entry starts nothing and yields no result. If all entries are null, aggregate()
        // sees an empty list and answers 200 with 0 updated controllers.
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
    // Waiting in turn costs about as long as the slowest exchange, since all of them run already.
    // The results keep the request's order, which decides the status aggregate() picks.
    for (Pending& p : pending) results.push_back(settle(p));
    return aggregate(results);
}

SetConfigsControllerResult ControllerConfigResource::evaluateSetConfigsResponse(
    const std::string& ip, const std::optional<ApiV2Service::Responses>& responses,
    const std::optional<std::string>& secret) {
    if (!responses || responses->empty()) {
        log().warn("No response from controller {}", shown(ip));
        return SetConfigsControllerResult::error(ip, 502, kUpdateFailed);
    }
    const ControllerResponse& r = responses->front();
    if (!r.isSuccess()) {
        logSetConfigsControllerError(ip, r, secret);
        // A controller's 4xx is passed on as a plain 400, other failures as a bad gateway: 404
        // gives 400, while 500 and 302 give 502.
        return SetConfigsControllerResult::error(ip, r.status >= 400 && r.status <= 499 ? 400 : 502, kUpdateFailed);
    }
    // Stays false when the body is blank, not JSON or not an object: the controller has accepted
    // the change, so an odd body does not turn it into a failure.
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

void ControllerConfigResource::logSetConfigsControllerError(const std::string& ip, const ControllerResponse& response,
                                                            const std::optional<std::string>& secret) {
    // Starts as the raw body, which is what gets logged when it is not JSON or has neither of the
    // members below.
    std::optional<std::string> message = response.body;
    if (!core::TextUtils::isBlank(response.body)) {
        boost::system::error_code ec;
        const json::value v = json::parse(*response.body, ec);
        if (ec) {
            log().debug("Could not parse controller setconfigs error for {}: {}", shown(ip), ec.message());
        } else if (const auto* o = v.if_object()) {
            // "message" wins over "error" when both are present.
            if (const auto* m = o->if_contains("message")) message = textOf(*m);
            else if (const auto* e = o->if_contains("error")) message = textOf(*e);
        }
    }
    // With no usable text the status stands in, as in "HTTP 500".
    if (core::TextUtils::isBlank(message)) message = "HTTP " + std::to_string(response.status);
    // The controller may repeat what it was sent, so the password of this request is handed over
    // for removal first, and the result then goes through the masking of JSON secrets.
    log().warn("Controller {} rejected setconfigs: {}", shown(ip),
               LogSanitizer::maskJsonSecrets(LogSanitizer::withoutSecrets(*message, {secret.value_or("")}, true)));
}

}  // namespace orv::provisioning
