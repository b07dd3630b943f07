#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::platform {
class HttpServer;
}

namespace orv::controllers {

// Gate of the legacy relay: the on/off switch and the fixed list of actions. Rides on the relay
// routes only, so it runs after their role check on their thread and before the body is read,
// and judges the `action` parameter the router extracted. Keeps no state: the switch is read
// from the request's snapshot at every relay request.
class V1AuthFilter {
public:
    static constexpr std::array<std::string_view, 8> kAllowedActions = {
        "leds", "ledsoverride", "segments", "segmentsoverride", "randomleds", "randomsegments", "clear", "check"};
    static constexpr std::string_view kRefusedBody = R"({"error":"Action not allowed on API V1"})";

    explicit V1AuthFilter(const core::AppConfig& config) : config_(config) {}

    static constexpr std::string_view kActionParam = "action";
    static constexpr std::string_view kRoutePrefix = "api/v1/";

    // Puts one shared instance on every route under "api/v1/", registered before or after.
    static std::shared_ptr<V1AuthFilter> install(platform::HttpServer& server, const core::AppConfig& config);

    // Nothing: the request goes on. Otherwise the answer that ends it (410 or 403). The request
    // carries the configuration snapshot it read the switch from on to the relay.
    std::optional<platform::HttpResponse> filter(platform::HttpRequest& request) const;

    // The action named by a routed `action` parameter (decoded text), in the form the log line
    // and the allow-list see: "%" and "/" written back as %25 and %2F, lower-cased in ASCII
    // only; nothing when missing or blank.
    static std::optional<std::string> actionOf(std::optional<std::string_view> parameter);

    // True for a path that begins with "api/v1/" or "/api/v1/" (exact, case-sensitive).
    static bool isV1Path(std::optional<std::string_view> path);
    // The first segment after "api/v1/", lower-cased in ASCII only; nothing when missing or blank.
    static std::optional<std::string> extractV1Action(std::optional<std::string_view> path);
    // ASCII letters only and one of the allowed actions ignoring ASCII case. The relay judges
    // its action with this too, so both see the same text.
    static bool isAllowedAction(std::string_view action);

    // The request path below the root path with its leading "/", one segment per routed
    // segment: each is percent-decoded as the router decodes it, with "%" and "/" inside a
    // segment written back as %25 and %2F so they cannot make or hide a segment.
    static std::string routedPath(const platform::HttpRequest& request);

    // The refusal of an action: WARN line and 403 with the fixed JSON body.
    static platform::HttpResponse refuseAction(std::optional<std::string_view> action);

private:
    const core::AppConfig& config_;
};

}  // namespace orv::controllers
