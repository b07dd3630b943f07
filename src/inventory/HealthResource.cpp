#include "core/TextUtils.hpp"
#include "inventory/HealthResource.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controllers/client/ConfigPayload.hpp"
#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "controllers/fanout/LedControlResource.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "core/SemverUtils.hpp"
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

using Index = std::map<std::string, core::ConfigDTO::ControllerSpec>;

const core::ConfigDTO::ControllerSpec* lookup(const Index& index, const std::string& ip) {
    auto n = core::IpUtils::normalizeIp(std::string_view(ip));
    if (!n) return nullptr;
    auto it = index.find(*n);
    return it == index.end() ? nullptr : &it->second;
}

bool modernStored(const core::ConfigDTO::ControllerSpec& spec) {
    const auto& v = spec.lastFirmwareVersion;
    return ControllerBroadcastHelper::isFirmwareAtLeast(v ? std::optional<std::string_view>(*v) : std::nullopt,
                                                        HealthResource::kModernFirmware);
}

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
    router.add(RouteSpec{http::verb::get, "api/v2/management/health", ThreadKind::EventLoop,
                         platform::RoleRequirement::anyAuthenticated(),
                         [this](HttpRequest& r) { return getBridgeHealth(r); }});
    router.add(RouteSpec{http::verb::post, "api/v2/management/health", ThreadKind::EventLoop,
                         platform::RoleRequirement::anyAuthenticated(),
                         [this](HttpRequest& r) { return postBridgeHealth(r); }});
}

HttpResponse HealthResource::reply(const BridgeHealthDTO& dto) const { return HttpResponse::json(200, dto.toJson()); }

asio::awaitable<HttpResponse> HealthResource::getBridgeHealth(HttpRequest&) { return allControllers(); }

asio::awaitable<HttpResponse> HealthResource::allControllers() {
    std::vector<std::optional<std::string>> names;
    for (const auto& c : appConfig.getControllers())
        if (!core::TextUtils::trim(c.hostname).empty()) names.emplace_back(c.hostname);
    if (names.empty()) {
        FirmwareDetectionService::Versions none;
        co_return reply(buildHealthResponse({}, {}, {}, none));
    }
    co_return co_await handleHealthRequest(broadcastHelper.resolveAndFilterByHostnames(names));
}

asio::awaitable<HttpResponse> HealthResource::postBridgeHealth(HttpRequest& request) {
    if (core::TextUtils::trim(request.body).empty()) co_return co_await allControllers();
    auto body = controllers::LedControlResource::decodeRequest(request);
    std::vector<controllers::ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO> items;
    for (auto& item : *body.controllers) items.push_back(std::move(*item));
    co_return co_await handleHealthRequest(broadcastHelper.resolveAndFilterWithPayload(items));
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
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared]() mutable { (*shared)(); });
            });
        },
        asio::use_awaitable, std::move(versions));
}

// g++ 12 pairs the inlined allocation of Asio's recycled coroutine frame with the frame's own
// operator delete and reports a mismatch where there is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpResponse> HealthResource::handleHealthRequest(controllers::ControllerFilterResult filter) {
    const ApiV2Service::Targets targets = std::move(filter.targets);
    if (targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        co_return HttpResponse::error(400, "Request rejected");
    }
    try {
        // Detection of the versions still unknown, recorded before the probes choose commands.
        std::vector<std::string> unknown;
        for (const auto& t : targets)
            if (!broadcastHelper.getCachedFirmwareVersionForIp(t->getIp())) unknown.push_back(t->getIp());
        if (!unknown.empty())
            co_await record(co_await firmwareDetectionService.detectAll(std::move(unknown), asio::use_awaitable));

        // Probe stage: "health" to modern firmware, "check" and "getmac" to the others, all at once.
        ApiV2Service::Targets modern, legacy;
        for (const auto& t : targets) {
            const auto v = broadcastHelper.getCachedFirmwareVersionForIp(t->getIp());
            const bool isModern = ControllerBroadcastHelper::isFirmwareAtLeast(
                v ? std::optional<std::string_view>(*v) : std::nullopt, kModernFirmware);
            (isModern ? modern : legacy).push_back(t);
        }
        auto [order, healthAnswers, checkAnswers, macAnswers] =
            co_await asio::experimental::make_parallel_group(
                apiv2service.asyncSendToControllers(modern, "health", true, -1, asio::deferred),
                apiv2service.asyncSendToControllers(legacy, "check", true, -1, asio::deferred),
                apiv2service.asyncSendToControllers(legacy, "getmac", true, -1, asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;

        MacsByIp macs;
        std::vector<std::optional<ControllerResponse>> macList(macAnswers.begin(), macAnswers.end());
        ControllerBroadcastHelper::collectBodiesByIp(legacy, macList, macs);

        const Index index = broadcastHelper.buildSpecByIpMap();
        ResponsesByHostname responses;
        auto examine = [&](const ApiV2Service::Responses& answers) {
            for (const auto& r : answers) {
                if (r.ip.empty()) continue;
                const auto* spec = lookup(index, r.ip);
                if (!spec || core::TextUtils::trim(spec->hostname).empty()) continue;
                if (auto* earlier = held(responses, spec->hostname)) {
                    if (earlier->status < 1) *earlier = r;
                } else {
                    responses.emplace_back(spec->hostname, r);
                }
            }
        };
        examine(healthAnswers);
        examine(checkAnswers);

        // Wi-Fi retry of controllers whose first address gave no answer.
        ApiV2Service::Targets retries;
        std::map<std::string, std::string> hostnameByWifi;
        for (const auto& t : targets) {
            const auto* spec = lookup(index, t->getIp());
            if (!spec || !spec->ethIp || !spec->wifiIp) continue;
            if (core::IpUtils::normalizeIp(std::string_view(t->getIp())) ==
                core::IpUtils::normalizeIp(std::string_view(*spec->wifiIp)))
                continue;
            const auto* answer = held(responses, spec->hostname);
            if (answer && answer->status != 0) continue;
            if (hostnameByWifi.emplace(*spec->wifiIp, spec->hostname).second)
                retries.push_back(controllers::ConfigPayload::make(*spec->wifiIp));
        }
        if (!retries.empty()) {
            const auto retried = co_await apiv2service.asyncSendToControllers(retries, "health", true, -1, asio::use_awaitable);
            for (const auto& r : retried) {
                if (r.ip.empty() || r.status == 0) continue;
                auto it = hostnameByWifi.find(r.ip);
                if (it == hostnameByWifi.end()) continue;
                if (auto* answer = held(responses, it->second)) *answer = r;
                else responses.emplace_back(it->second, r);
            }
        }

        FirmwareDetectionService::Versions reported;
        BridgeHealthDTO dto = buildHealthResponse(targets, responses, macs, reported);
        co_await record(std::move(reported));
        co_return reply(dto);
    } catch (const std::exception& e) {
        log().errorEx(e, "Error during health/check call");
        co_return HttpResponse::error(500, "Error during health/check call");
    }
}
#pragma GCC diagnostic pop

BridgeHealthDTO HealthResource::buildHealthResponse(const ApiV2Service::Targets& targets,
                                                    const ResponsesByHostname& responses, const MacsByIp& macs,
                                                    FirmwareDetectionService::Versions& reported) const {
    BridgeHealthDTO dto;
    dto.bridgeVersion = appVersion;
    dto.launchMode = launchMode_ ? launchMode_() : std::string();
    const Index index = broadcastHelper.buildSpecByIpMap();
    for (const auto& t : targets) {
        const std::string& ip = t->getIp();
        const auto* spec = lookup(index, ip);
        if (!spec || core::TextUtils::trim(spec->hostname).empty()) {
            log().warn("Health response ignored for {}: no hostname found in bridge config", shown(ip));
            continue;
        }
        HealthResponseDTO item;
        const ControllerResponse* answer = held(responses, spec->hostname);
        if (!answer) {
            item.status = "DOWN";
        } else {
            if (answer->body && !answer->body->empty()) {
                try {
                    item = HealthResponseDTO::parse(*answer->body).value_or(HealthResponseDTO{});
                } catch (const std::exception& e) {
                    if (modernStored(*spec)) log().errorEx(e, "Error parsing health JSON body for {}", shown(ip));
                    else log().debug("Health body not JSON for {} (old FW, expected): {}", shown(ip), shown(e.what()));
                    item = HealthResponseDTO{};
                }
            }
            item.status = answer->isSuccess() ? "UP" : "DOWN";
            fill(item.fwVersion, answer->fw);
            fill(item.hwVersion, answer->hw);
            fill(item.ttd, answer->ttd);
            if (!item.ethConnected && answer->isSuccess() && !modernStored(*spec)) item.ethConnected = true;
            if (!core::TextUtils::isBlank(item.fwVersion)) {
                const std::string received = *item.fwVersion;
                auto n = core::SemverUtils::normalizeDetectedFirmwareVersion(std::string_view(received));
                if (!n) {
                    log().warn("Ignoring invalid SemVer firmware version from {}: {}", shown(ip), shown(received));
                    item.fwVersion.reset();
                } else {
                    if (*n != core::TextUtils::trim(received))
                        log().info("Normalized firmware version from {}: {} -> {}", shown(ip), shown(received), *n);
                    item.fwVersion = *n;
                }
            }
            if (!item.ethMac) {
                auto mac = macs.find(ip);
                if (mac != macs.end() && !core::TextUtils::isBlank(mac->second)) item.ethMac = std::string(core::TextUtils::trim(*mac->second));
            }
            if (!core::TextUtils::isBlank(item.fwVersion)) reported[ip] = *item.fwVersion;
        }
        fill(item.alias, spec->alias);
        if (!item.hostname) item.hostname = spec->hostname;
        fill(item.ethIp, spec->ethIp);
        fill(item.wifiIp, spec->wifiIp);
        fill(item.fwVersion, spec->lastFirmwareVersion);
        dto.put(spec->hostname, std::move(item));
    }
    return dto;
}

}  // namespace orv::inventory
