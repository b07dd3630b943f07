#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "controllers/client/ControllerTarget.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/http/Router.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {
class ControllerBroadcastHelper;
}

namespace orv::provisioning {

// What the "/api/v2/setup" resources share: their routes, one exchange per target, and the
// registry name a reply is keyed by. Every log line goes under the setup endpoints' one name.
class SetupRoutes {
public:
    SetupRoutes() = delete;

    // POST "api/v2/setup/<op>".
    static platform::RouteSpec route(const char* op, platform::ThreadKind thread, platform::RoleRequirement roles,
                                     platform::RouteHandler handler);
    // The event-loop operations take the request's snapshot at routing; worker ones when they
    // start (a filter there would cost one more hop).
    static void add(platform::Router& router, controllers::ControllerBroadcastHelper& broadcastHelper,
                    platform::RouteSpec spec);
    // One exchange per target, answers in target order; none for no targets.
    static boost::asio::awaitable<controllers::ApiV2Service::Responses> send(controllers::ApiV2Service& apiv2service,
                                                                             controllers::ApiV2Service::Targets targets,
                                                                             std::string command,
                                                                             std::int64_t timeoutMs = -1);
    // The registry hostname of the entry the target was resolved against; nothing (with a
    // WARN) when no entry has its address.
    static std::optional<std::string> getHostnameForResolvedIp(const controllers::ControllerTarget& target);
    // The setup endpoints' log, under their one name.
    static const platform::Logger& log();
};

}  // namespace orv::provisioning
