#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "core/ConfigSnapshot.hpp"
#include "firmware/FirmwareBundle.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::controllers {
class ControllerBroadcastHelper;
}
namespace orv::platform {
class Router;
}

namespace orv::firmware {

class FirmwareBundleService;
class OtaUpload;

// "/api/v2/setup/updatefw" (role "setup"): the over-the-air upload of a staged firmware to one
// registered controller. Runs on the event loop and never waits on a thread: the bundle is loaded
// on the blocking pool. A refusal of the staging is answered by FirmwareBundleExceptionMapper.
class OtaUpdateResource {
public:
    static constexpr const char* kMinimumOtaFirmware = "1.5.0";

    OtaUpdateResource(FirmwareBundleService& firmwareBundleService, OtaUpload& otaUpload,
                      controllers::ControllerBroadcastHelper& broadcastHelper, boost::asio::any_io_executor blocking);

    void registerRoutes(platform::Router& router);

    // Refusals in order: parameters, registry, address, staged bundle, minimum and major version;
    // then the upload and its answer (200 for 2xx, else 500). Resolves in the request's snapshot.
    using Snapshot = std::shared_ptr<const core::ConfigSnapshot>;
    boost::asio::awaitable<platform::HttpResponse> otaUpdate(Snapshot snapshot, std::optional<std::string> hostname,
                                                             std::optional<std::string> firmware);

private:
    // On the blocking pool: the load may wait for the name's lock and reads the file.
    boost::asio::awaitable<std::shared_ptr<const FirmwareBundle>> loadStaged(std::string name);
    boost::asio::awaitable<controllers::ControllerResponse> sendOta(controllers::ControllerTarget target,
                                                                    std::shared_ptr<const FirmwareBundle> bundle);

    FirmwareBundleService& firmwareBundleService;
    OtaUpload& otaUpload;
    controllers::ControllerBroadcastHelper& broadcastHelper;
    boost::asio::any_io_executor blocking_;
};

}  // namespace orv::firmware
