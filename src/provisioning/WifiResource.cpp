/*
 * Serves the Wi-Fi operations of the setup API as coroutines on the event loop. A request is
 * decoded, its controllers are resolved against the snapshot it carries, and the command goes to
 * the resulting targets. Scan and plain listing share networkList(), which differs only in whether
 * a scan and a pause come first; buildWifiResult() then pairs answers with targets by index. The
 * pause runs on a lazily created executor, which shares a mutex and a stop flag with the shutdown
 * call.
 */
#include "provisioning/WifiResource.hpp"

#include <boost/json.hpp>

#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "provisioning/SetupRoutes.hpp"

namespace orv::provisioning {

namespace asio = boost::asio;
namespace json = boost::json;
using controllers::ApiV2Service;
using controllers::ControllerResponse;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

const platform::Logger& log() { return SetupRoutes::log(); }

std::string shown(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }

bool isEmpty(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

WifiResource::WifiResource(ApiV2Service& apiv2service, controllers::ControllerBroadcastHelper& broadcastHelper,
                           Options options)
    : apiv2service(apiv2service), broadcastHelper(broadcastHelper), options_(options) {}

void WifiResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::ThreadKind;
    // The handler keeps `this` and a copy of the member pointer, so the resource must outlive the
    // routes it registers.
    auto add = [&](const char* op, auto operation) {
        SetupRoutes::add(router, broadcastHelper,
                         SetupRoutes::route(op, ThreadKind::EventLoop, RoleRequirement::anyOf({"setup"}),
                                            [this, operation](HttpRequest& r) {
                                                // Relies on the filter that SetupRoutes::add
                                                // attaches to event-loop routes. Snapshot and
                                                // decoded request are passed by value, so the
                                                // operation does not depend on the HttpRequest
                                                // afterwards.
                                                return (this->*operation)(broadcastHelper.snapshotOf(r),
                                                                          controllers::LedControlResource::decodeRequest(r));
                                            }));
    };
    add("wifiscan", &WifiResource::wifiScan);
    add("wifinetworks", &WifiResource::wifiNetworks);
    add("clearwifi", &WifiResource::clearWifi);
}

// The mutex makes creation happen once. The reference stays valid as long as this resource,
// because the executor is never replaced or reset.
WifiScanExecutorService& WifiResource::wifiScanExecutorService() {
    std::lock_guard lock(wifiMutex_);
    if (!wifiScanExecutorService_) {
        wifiScanExecutorService_ = std::make_unique<WifiScanExecutorService>();
        // Created after the stop: refuses every wait, as the stopped one would.
        if (wifiStopped_) wifiScanExecutorService_->shutdown();
    }
    return *wifiScanExecutorService_;
}

void WifiResource::shutdownWifiScanExecutor() {
    std::lock_guard lock(wifiMutex_);
    // Set under the same mutex as the creation, so a first scan racing with the stop has two
    // outcomes: its executor already exists and is shut down on the next line, or it is created
    // later and shut down at birth.
    wifiStopped_ = true;
    if (wifiScanExecutorService_) wifiScanExecutorService_->shutdown();
}

namespace {
// Moves the entries out, so the request's list must not be read again. A missing list gives an
// empty result, and entries without a value are skipped.
std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> itemsOf(
    controllers::ApiV2ControllerListRequest& request) {
    std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    if (!request.controllers) return items;
    for (auto& item : *request.controllers)
        if (item) items.push_back(std::move(*item));
    return items;
}
}  // namespace

// Takes its arguments by value because the coroutine frame must own them across the suspensions
// below.
asio::awaitable<HttpResponse> WifiResource::networkList(Snapshot snapshot, controllers::ApiV2ControllerListRequest request,
                                                        bool scanFirst) {
    // Resolved once for both exchanges. The list is const and each send() gets a copy, so answer i
    // still belongs to target i when the result is built.
    const ApiV2Service::Targets targets = broadcastHelper.resolveAndFilterWithPayload(snapshot, itemsOf(request)).targets;
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    if (scanFirst) {
        // The scan answers are not examined: a failed scan still gets asked for its list.
        co_await SetupRoutes::send(apiv2service, targets, "wifiscan", options_.scanLimitMs);
        // The pause starts when the scan exchanges have finished, so by default the list is
        // requested 6900 ms after that. Once the executor is shut down this throws, and no list is
        // requested.
        co_await wifiScanExecutorService().delay(options_.scanPauseMs);
    }
    const auto answers = co_await SetupRoutes::send(apiv2service, targets, "wifinetworks");
    co_return HttpResponse::json(200, buildWifiResult(targets, answers, "wifinetworks"));
}

// Not a coroutine itself: it moves its arguments into networkList() and returns that awaitable.
asio::awaitable<HttpResponse> WifiResource::wifiScan(Snapshot snapshot, controllers::ApiV2ControllerListRequest request) {
    return networkList(std::move(snapshot), std::move(request), true);
}

asio::awaitable<HttpResponse> WifiResource::wifiNetworks(Snapshot snapshot,
                                                         controllers::ApiV2ControllerListRequest request) {
    return networkList(std::move(snapshot), std::move(request), false);
}

asio::awaitable<HttpResponse> WifiResource::clearWifi(Snapshot snapshot, controllers::ApiV2ControllerListRequest request) {
    auto filter = broadcastHelper.resolveAndFilterWithPayload(snapshot, itemsOf(request));
    const auto reply = co_await broadcastHelper.broadcastCommon(std::move(filter), "clearwifi", true);
    co_return reply.toHttpResponse();
}

// Yields one entry per hostname; if two targets share a hostname, the later one overwrites the
// earlier.
json::object WifiResource::buildWifiResult(const ApiV2Service::Targets& targets, const ApiV2Service::Responses& responses,
                                           const std::string& command) const {
    json::object out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& ip = targets[i].address;
        const auto hostname = SetupRoutes::getHostnameForResolvedIp(targets[i]);
        // A target without a hostname has no key to be filed under, so it is left out instead of
        // appearing with an empty list.
        if (!hostname) continue;
        // The empty array stays in place for a missing answer, a failed one, an empty body or a
        // parse error. With two named targets and one response, the second target gets [].
        json::value value = json::array();
        if (i < responses.size()) {
            const ControllerResponse& r = responses[i];
            if (r.isSuccess() && !isEmpty(r.body)) {
                // Default parse options: Boost.JSON's depth limit stays in force.
                boost::system::error_code ec;
                // The error_code overload reports malformed JSON without throwing, so one bad body
                // does not cost the other controllers their entries. The parsed value is taken as
                // it is, array or not.
                json::value parsed = json::parse(*r.body, ec);
                if (ec) log().warn("Error parsing {} for {}: {}", command, shown(ip), ec.message());
                else value = std::move(parsed);
            } else if (r.status != 0) {
                // A success with an empty body ends up here too; status 0 passes without a log
                // line.
                log().debug("{}: status {} ignored for {} (unsupported endpoint?)", command, r.status, shown(ip));
            }
        }
        out[*hostname] = std::move(value);
    }
    return out;
}

}  // namespace orv::provisioning
