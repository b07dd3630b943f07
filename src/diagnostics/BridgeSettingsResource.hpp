#pragma once
#include <optional>
#include <string>

#include "core/ConfigDTO.hpp"
#include "diagnostics/BridgeSettingsDTO.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"
#include "security/ConfigWriter.hpp"
#include "security/LoginRateLimitService.hpp"

namespace orv::diagnostics {

// "/api/v2/management/bridge-settings": read and change the bridge settings as one flat object,
// and the login limiter's load. Role "management"; all run on the worker pool.
//
// A change is checked as a whole before anything is stored (a member that names no setting is
// refused too), then stored and saved in one edit
// of the configuration store: a refused or unsaved change leaves the live configuration and the
// file as they were. The change only stores values; the log levels reach the loggers when the
// store's watcher reloads the saved file.
class BridgeSettingsResource {
public:
    BridgeSettingsResource(security::ConfigWriter writer, security::LoginRateLimitService& rateLimitService);

    void registerRoutes(platform::Router& router);

    platform::HttpResponse getSettings(const platform::HttpRequest& request);
    platform::HttpResponse patchSettings(const platform::HttpRequest& request);
    platform::HttpResponse getRateLimitLoad(const platform::HttpRequest& request);

    // The first refusal of a change, checks in their fixed order; nothing when all pass.
    static std::optional<std::string> refusalOf(const BridgeSettingsDTO& change);
    // Stores every changeable member the change holds, creating the sections it needs.
    static void apply(const BridgeSettingsDTO& change, core::ConfigDTO& config);

private:
    security::ConfigWriter writer_;
    security::LoginRateLimitService& rateLimitService_;
};

}  // namespace orv::diagnostics
