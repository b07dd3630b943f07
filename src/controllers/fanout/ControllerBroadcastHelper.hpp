#pragma once
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/fanout/ApiV2ControllerListRequest.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/ControllerFilterResult.hpp"
#include "controllers/fanout/FanOut.hpp"
#include "core/ConfigSnapshot.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/Router.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

class ControllerResolver;

// Between the endpoints (hostnames) and the dispatcher (targets): resolves the request's
// hostnames in the request's snapshot, and sends one command to every target as one FanOut
// under one deadline (largest controller time-out + 200 ms), which makes the reply.
class ControllerBroadcastHelper {
public:
    static constexpr std::int64_t kDeadlineMarginMs = FanOut::kDeadlineMarginMs;
    using Reply = FanOut::Reply;
    using ReplyHandler = FanOut::ReplyHandler;
    // How the fan-out reaches the controllers; replaceable so that tests can control it.
    using Dispatch = FanOut::Dispatch;
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;

    ControllerBroadcastHelper(core::AppConfig& appConfig, ControllerResolver& controllerResolver,
                              ApiV2Service& apiv2service);

    ControllerFilterResult resolveAndFilterByHostnames(const Snapshot& snapshot,
                                                       const std::vector<std::optional<std::string>>& hostnames);
    ControllerFilterResult resolveAndFilterWithPayload(
        const Snapshot& snapshot, const std::vector<ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO>& items);

    // Never waits on the calling thread. The handler runs exactly once, on any thread.
    void broadcastCommon(ControllerFilterResult filter, const std::string& command, bool useGet, ReplyHandler handler);
    boost::asio::awaitable<Reply> broadcastCommon(ControllerFilterResult filter, std::string command, bool useGet);

    // The pairing by position of targets and answers: target address -> body of its answer.
    static void collectBodiesByIp(const ApiV2Service::Targets& targets,
                                  const std::optional<std::vector<std::optional<ControllerResponse>>>& answers,
                                  std::map<std::string, std::optional<std::string>>& destination);

    // "[21/34]": the last part of each target's address.
    static std::string shortAddressList(const ApiV2Service::Targets& targets);

    // The snapshot the request carries from routing on (taken now when it carries none), and
    // the route filter that takes it.
    Snapshot snapshotOf(platform::HttpRequest& request) const;
    platform::RequestFilter snapshotFilter() const;

    void setDispatchForTesting(Dispatch dispatch) { dispatch_ = std::move(dispatch); }

private:
    template <typename Item, typename NameOf, typename MakeTarget>
    ControllerFilterResult resolve(const Snapshot& snapshot, const std::vector<Item>& items, NameOf nameOf,
                                   MakeTarget makeTarget);

    core::AppConfig& appConfig;
    ControllerResolver& controllerResolver;
    ApiV2Service& apiv2service;
    Dispatch dispatch_;
};

}  // namespace orv::controllers
