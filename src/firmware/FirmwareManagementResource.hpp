#pragma once
#include <map>
#include <optional>
#include <string>

#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::platform {
class Router;
}

namespace orv::firmware {

class FirmwareBundleService;

// "/api/v2/management/updatefw/firmwares": list the published controller firmware with its
// staged state (GET), stage one (POST "/stage"), delete a staged one (DELETE "/staged").
// Role "management" only; every operation runs on the worker pool and holds its thread until
// the service returns (a staging through its whole download). A refusal of the service is
// answered by FirmwareBundleExceptionMapper. No state, no log lines.
class FirmwareManagementResource {
public:
    explicit FirmwareManagementResource(FirmwareBundleService& firmwareBundleService);

    void registerRoutes(platform::Router& router);

    platform::HttpResponse listRemoteFirmwares(const platform::HttpRequest& request);
    platform::HttpResponse stageRemoteFirmware(const platform::HttpRequest& request);
    platform::HttpResponse deleteStagedFirmware(const platform::HttpRequest& request);

private:
    FirmwareBundleService& firmwareBundleService;
};

}  // namespace orv::firmware
