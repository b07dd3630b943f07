/*
 * Builds and registers POST routes under one setup prefix and sends a command to a list of
 * controllers. A caller passes the spec made by route() to add(), which attaches the snapshot
 * filter to event-loop routes before the router takes the spec. While a request is handled, send()
 * does the exchanges and getHostnameForResolvedIp() supplies the name an answer is filed under.
 */
#include "provisioning/SetupRoutes.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "controllers/fanout/ControllerBroadcastHelper.hpp"
#include "core/TextUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::provisioning {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using controllers::ApiV2Service;
using platform::LogSanitizer;

const platform::Logger& SetupRoutes::log() {
    // Looked up on the first call only; the language makes this initialisation safe when several
    // threads arrive together.
    static const platform::Logger& l = platform::Logger::get("orv.provisioning.SetupResource");
    return l;
}

platform::RouteSpec SetupRoutes::route(const char* op, platform::ThreadKind thread, platform::RoleRequirement roles,
                                       platform::RouteHandler handler) {
    platform::RouteSpec spec;
    spec.method = http::verb::post;
    spec.pattern = std::string("api/v2/setup/") + op;
    spec.thread = thread;
    spec.roles = std::move(roles);
    spec.handler = std::move(handler);
    return spec;
}

void SetupRoutes::add(platform::Router& router, controllers::ControllerBroadcastHelper& broadcastHelper,
                      platform::RouteSpec spec) {
    // Has to come before the move below, after which the spec belongs to the router.
    if (spec.thread == platform::ThreadKind::EventLoop) spec.filters.push_back(broadcastHelper.snapshotFilter());
    router.add(std::move(spec));
}

asio::awaitable<ApiV2Service::Responses> SetupRoutes::send(ApiV2Service& apiv2service, ApiV2Service::Targets targets,
                                                           std::string command, std::int64_t timeoutMs) {
    // With no targets the service is not called at all.
    if (targets.empty()) co_return ApiV2Service::Responses{};
    co_return co_await apiv2service.asyncSendToControllers(std::move(targets), std::move(command), true, timeoutMs,
                                                           asio::use_awaitable);
}

std::optional<std::string> SetupRoutes::getHostnameForResolvedIp(const controllers::ControllerTarget& target) {
    // The trim serves the test only: a blank hostname counts as missing, any other is returned
    // exactly as configured.
    if (!target.spec || core::TextUtils::trim(target.spec->hostname).empty()) {
        log().warn("No hostname found in bridge config for resolved controller IP {}",
                   LogSanitizer::escapeControl(target.address));
        return std::nullopt;
    }
    return target.spec->hostname;
}

}  // namespace orv::provisioning
