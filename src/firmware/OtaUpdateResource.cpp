/*
 * Serves the request that sends a staged firmware to one registered controller. otaUpdate() is a
 * coroutine that resolves the controller, loads the bundle, compares versions, uploads and turns
 * the controller's status into the reply. loadStaged() and sendOta() wrap a blocking call and a
 * callback as awaitables, and both post the result back to the coroutine's executor. A load
 * failure leaves the coroutine as an exception, while an exception from the upload is logged and
 * answered with 500.
 */
#include "firmware/OtaUpdateResource.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controllers/client/ControllerResolver.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "core/IpUtils.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "firmware/FirmwareBundleService.hpp"
#include "firmware/OtaUpload.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::firmware {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using controllers::ControllerBroadcastHelper;
using controllers::ControllerResponse;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

// The setup endpoints' log: the upload was one of them and keeps its lines there.
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.provisioning.SetupResource");
    return l;
}

// For values that come from the request, the registry or the controller, so control characters in
// them cannot break up a log line.
std::string shown(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }

}  // namespace

OtaUpdateResource::OtaUpdateResource(FirmwareBundleService& firmwareBundleService, OtaUpload& otaUpload,
                                     ControllerBroadcastHelper& broadcastHelper, asio::any_io_executor blocking)
    : firmwareBundleService(firmwareBundleService),
      otaUpload(otaUpload),
      broadcastHelper(broadcastHelper),
      blocking_(std::move(blocking)) {}

void OtaUpdateResource::registerRoutes(platform::Router& router) {
    platform::RouteSpec spec;
    spec.method = http::verb::post;
    spec.pattern = "api/v2/setup/updatefw";
    spec.thread = platform::ThreadKind::EventLoop;
    spec.roles = platform::RoleRequirement::anyOf({"setup"});
    spec.filters.push_back(broadcastHelper.snapshotFilter());
    // Captures this, so the resource must outlive the router's use of the route.
    spec.handler = [this](HttpRequest& r) {
        return otaUpdate(broadcastHelper.snapshotOf(r), r.query("hostname"), r.query("firmware"));
    };
    router.add(std::move(spec));
}

asio::awaitable<ControllerResponse> OtaUpdateResource::sendOta(controllers::ControllerTarget target,
                                                               std::shared_ptr<const FirmwareBundle> bundle) {
    // The completion signature has no exception slot: a failure reported through the callback
    // arrives as a ControllerResponse and is judged by its status.
    return asio::async_initiate<decltype(asio::use_awaitable), void(ControllerResponse)>(
        [this](auto handler, controllers::ControllerTarget t, std::shared_ptr<const FirmwareBundle> b) {
            // The completion handler can only be moved; holding it through a shared_ptr lets the
            // callback be copied. It must still be invoked only once.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            otaUpload.sendOtaUpdate(t, std::move(b), [shared](ControllerResponse r) {
                auto ex = asio::get_associated_executor(*shared);
                // The callback may run on another thread. Posting resumes the coroutine on its own
                // executor, and not from inside the uploader's call.
                asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(target), std::move(bundle));
}

asio::awaitable<std::shared_ptr<const FirmwareBundle>> OtaUpdateResource::loadStaged(std::string name) {
    using Bundle = std::shared_ptr<const FirmwareBundle>;
    // A leading exception_ptr in the signature makes co_await throw it when it is set and
    // otherwise yield the bundle.
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Bundle)>(
        [this](auto handler, std::string n) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(blocking_, [this, shared, n = std::move(n)] {
                std::exception_ptr failure;
                Bundle bundle;
                // An exception must not escape into the pool's thread, where the waiting coroutine
                // would never learn of it. It is caught here and carried over with the result.
                try {
                    bundle = firmwareBundleService.loadStagedFirmware(n);
                } catch (...) {
                    failure = std::current_exception();
                }
                auto ex = asio::get_associated_executor(*shared);
                asio::post(
                    ex, [shared, failure, bundle = std::move(bundle)]() mutable { (*shared)(failure, std::move(bundle)); });
            });
        },
        asio::use_awaitable, std::move(name));
}

// The parameters are taken by value because the coroutine frame must own them across its
// suspensions; references to the request's data could dangle.
asio::awaitable<HttpResponse> OtaUpdateResource::otaUpdate(Snapshot snapshot, std::optional<std::string> hostname,
                                                           std::optional<std::string> firmware) {
    if (core::TextUtils::isBlank(hostname)) co_return HttpResponse::error(400, "hostname parameter is required");
    if (core::TextUtils::isBlank(firmware)) co_return HttpResponse::error(400, "firmware parameter is required");
    auto found = controllers::ControllerResolver::resolve(snapshot, *hostname);
    if (!found.spec) co_return HttpResponse::error(404, "Unknown hostname: " + *hostname);
    // A registered controller without an address is told apart from an unknown name: 400 here, 404
    // above.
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
    // Skipped when normalising left the text as it was. `registered` refers into the object just
    // moved from, so the lines below use *ip.
    if (*ip != target.address) target.valid = controllers::ControllerTarget::parseAddress(*ip, target.address, target.port);

    // The first suspension: the refusals above cost no file access or wait for a lock.
    const std::shared_ptr<const FirmwareBundle> bundle = co_await loadStaged(*firmware);
    const auto size = bundle->firmwareData().size();
    log().info("Loaded staged firmware {} (firmware size: {} bytes)", shown(*firmware), size);

    const std::optional<std::string> current = target.firmwareVersion();
    const std::string& version = bundle->manifest().version;
    // A controller with no known version is passed as nullopt. It has to be refused here, because
    // the code below dereferences current without another check.
    if (!core::SemverUtils::isAtLeast(current ? std::optional<std::string_view>(*current) : std::nullopt,
                                      kMinimumOtaFirmware)) {
        log().warn("OTA update denied: Firmware {} < 1.5.0 for {} ({})", shown(current.value_or("null")), shown(*hostname),
                   *ip);
        co_return HttpResponse::error(
            400, "Firmware version must be >= 1.5.0 for OTA updates (current: " + current.value_or("unknown") + ")");
    }
    // Only the major number counts: from 1.6.0 a move to 2.0.0 is refused, while 1.5.2 is
    // accepted, so an older version within the same major can be installed.
    if (!core::SemverUtils::sameMajor(*current, version)) {
        log().warn("OTA update denied: major version mismatch for {} ({}): current={} target={}", shown(*hostname), *ip,
                   shown(*current), shown(version));
        co_return HttpResponse::error(
            400, "Firmware major version must match for OTA updates (current: " + *current + ", target: " + version + ")");
    }
    log().info("Signed OTA update initiated for {}/{} (source: {}, version: {}, size: {} bytes)", shown(*hostname), *ip,
               shown(bundle->sourceName()), shown(version), size);

    ControllerResponse answer;
    try {
        // bundle is const, so std::move copies the pointer here. The coroutine keeps its own
        // share, and `version`, a reference into the manifest, stays valid.
        answer = co_await sendOta(std::move(target), std::move(bundle));
    } catch (const std::exception& e) {
        log().errorEx(e, "OTA update error for {}", *ip);
        // The reply carries only a general text; the cause goes to the log.
        co_return HttpResponse::error(500, "OTA update failed");
    }
    // Both ends count: 200 and 299 are successes, while a redirect such as 302 falls through to
    // the warning and the 500.
    if (answer.status >= 200 && answer.status <= 299) {
        log().info("OTA update successful for {}", *ip);
        co_return HttpResponse::text(200, R"({"status": "success", "message": "OTA update sent successfully"})",
                                     "application/json");
    }
    log().warn("OTA update failed for {}: status={}", *ip, answer.status);
    co_return HttpResponse::error(500, "OTA update failed");
}

}  // namespace orv::firmware
