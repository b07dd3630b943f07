#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controllers/client/ControllerProtocol.hpp"
#include "controllers/client/ControllerResponse.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "firmware/FirmwareBundle.hpp"

namespace orv::platform {
class Executors;
}
namespace orv::controllers {
class HttpClientProvider;
}

namespace orv::firmware {

// The signed firmware upload to one controller: one exchange of its own, under its own deadline
// (then cancelled). The credentials appear in no log line and no result.
class OtaUpload {
public:
    using Handler = std::function<void(controllers::ControllerResponse)>;

    // Limits and credentials of the upload.
    struct Settings {
        std::chrono::milliseconds connectionRequestTimeout = controllers::ControllerProtocol::kOtaPoolWait;
        std::chrono::milliseconds responseTimeout = controllers::ControllerProtocol::kOtaTimeout;
        std::chrono::milliseconds deadline = controllers::ControllerProtocol::kOtaTimeout;
        // Asked at each upload; by default the environment variable ORVBRIDGE_OTA_PASSWORD.
        std::function<std::optional<std::string>()> password;
    };

    OtaUpload(controllers::HttpClientProvider& clients, platform::Executors& executors);
    OtaUpload(controllers::HttpClientProvider& clients, platform::Executors& executors, Settings settings);

    // The handler runs exactly once, on an event loop: the controller's status and body, or
    // status 0 when nothing was sent (blank credentials, a header that would break the
    // request), no answer came or the exchange failed.
    void sendOtaUpdate(const controllers::ControllerTarget& target, std::shared_ptr<const FirmwareBundle> bundle,
                       Handler handler);

private:
    controllers::HttpClientProvider& clients_;
    platform::Executors& executors_;
    Settings settings_;
};

}  // namespace orv::firmware
