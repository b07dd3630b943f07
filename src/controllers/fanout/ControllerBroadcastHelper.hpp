#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/fanout/ApiV2ControllerListRequest.hpp"
#include "controllers/fanout/ApiV2Service.hpp"
#include "controllers/fanout/BroadcastResponseDTO.hpp"
#include "controllers/fanout/ControllerFilterResult.hpp"
#include "core/ConfigDTO.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

class ControllerResolver;

// Between the endpoints (hostnames) and the dispatcher (addresses): resolves the request's
// hostnames against the registry, sends one command to every target under one overall
// deadline (largest controller time-out + 200 ms) and makes the reply.
class ControllerBroadcastHelper {
public:
    static constexpr std::int64_t kDeadlineMarginMs = 200;

    // The reply of a fan-out: 200 with the results, 504 when the deadline passed first, 400 with
    // the empty result when no target was left.
    struct Reply {
        unsigned status = 200;
        BroadcastResponseDTO body;
        platform::HttpResponse toHttpResponse() const;
    };
    using ReplyHandler = std::function<void(Reply)>;

    // How the fan-out reaches the controllers; replaceable so that tests can control it.
    using Dispatch = std::function<void(const ApiV2Service::Targets&, const std::string& command, bool useGet,
                                        ApiV2Service::ResponsesHandler)>;

    ControllerBroadcastHelper(core::AppConfig& appConfig, ControllerResolver& controllerResolver,
                              ApiV2Service& apiv2service);

    ControllerFilterResult resolveAndFilterByHostnames(const std::vector<std::optional<std::string>>& hostnames);
    ControllerFilterResult resolveAndFilterWithPayload(
        const std::vector<ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO>& items);

    // Never waits on the calling thread. The handler runs exactly once, on any thread; the
    // deadline timer runs on `executor`.
    void broadcastCommon(ControllerFilterResult filter, const std::string& command, bool useGet,
                         const boost::asio::any_io_executor& executor, ReplyHandler handler);
    boost::asio::awaitable<Reply> broadcastCommon(ControllerFilterResult filter, std::string command, bool useGet);

    std::map<std::string, core::ConfigDTO::ControllerSpec> buildSpecByIpMap() const;
    static void collectBodiesByIp(const ApiV2Service::Targets& targets,
                                  const std::optional<std::vector<std::optional<ControllerResponse>>>& answers,
                                  std::map<std::string, std::optional<std::string>>& destination);
    std::optional<std::string> getCachedFirmwareVersionForIp(std::string_view ip) const;
    // False for an absent version; throws std::invalid_argument for one that is not strict SemVer.
    static bool isFirmwareAtLeast(std::optional<std::string_view> version, std::string_view minimum);

    // "[21/34]": the last part of each target's address.
    static std::string shortAddressList(const ApiV2Service::Targets& targets);

    void setDispatchForTesting(Dispatch dispatch) { dispatch_ = std::move(dispatch); }

private:
    template <typename Item, typename NameOf, typename MakeTarget>
    ControllerFilterResult resolve(const std::vector<Item>& items, NameOf nameOf, MakeTarget makeTarget);

    core::AppConfig& appConfig;
    ControllerResolver& controllerResolver;
    ApiV2Service& apiv2service;
    Dispatch dispatch_;
};

}  // namespace orv::controllers
