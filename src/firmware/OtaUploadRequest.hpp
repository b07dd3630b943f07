#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "controllers/client/ControllerHttpRequest.hpp"
#include "firmware/FirmwareBundle.hpp"

namespace orv::firmware {

// The signed firmware upload to one controller: a multipart form with the image as its one
// part, the signed metadata in eight headers, Basic credentials. The image is not copied: the
// request's body shares the bundle's bytes between a prefix and a suffix of its own.
class OtaUploadRequest {
public:
    static constexpr std::string_view kBoundary = "OrventisBridge";
    static constexpr std::string_view kUser = "dmlapvpn-vbr";

    // Why an upload is not sent; its message never holds the credentials.
    class Refused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The whole request. Refused when the credentials are blank or a header value holds a line
    // break or NUL.
    static controllers::ControllerHttpRequest build(const std::shared_ptr<const FirmwareBundle>& bundle,
                                                    std::string_view password);

    // "Authorization: Basic ..." for the upload user.
    static void addControllerOtaAuthHeader(controllers::ControllerHttpRequest& request, std::string_view password);
    static void addFirmwareSignatureHeaders(controllers::ControllerHttpRequest& request, const FirmwareBundle& bundle);
    // The multipart body around the bundle's bytes and its Content-Type.
    static void attachBody(controllers::ControllerHttpRequest& request, const std::shared_ptr<const FirmwareBundle>& bundle);

    // The Base64 token of the Basic credentials (what follows "Basic ").
    static std::string basicToken(std::string_view user, std::string_view password);
};

}  // namespace orv::firmware
