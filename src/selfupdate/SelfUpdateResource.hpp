#pragma once
#include <map>
#include <optional>
#include <string>

#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"
#include "selfupdate/SelfUpdateService.hpp"

namespace orv::selfupdate {

// "/api/v2/management/self-update": check, download, apply, delete a staged update. Role
// "management" only, checked before the body is read; every operation runs on the worker pool
// and holds its thread until the service returns. Thin: one service call per operation, its
// failures mapped to statuses.
class SelfUpdateResource {
public:
    explicit SelfUpdateResource(SelfUpdateService& service);

    void registerRoutes(platform::Router& router);

    platform::HttpResponse checkManifest(const platform::HttpRequest& request);
    platform::HttpResponse downloadVersion(const platform::HttpRequest& request);
    platform::HttpResponse applyUpdate(const platform::HttpRequest& request);
    platform::HttpResponse deleteStagedUpdate(const platform::HttpRequest& request);

private:
    SelfUpdateService& selfUpdateService_;
};

}  // namespace orv::selfupdate
