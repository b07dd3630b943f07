/*
 * Assembles the HTTP POST that carries a firmware image. build runs the steps in order on one
 * request and either returns it complete or throws, so its caller never sees a half-filled one.
 * Manifest values pass through addHeader's check, while the body refers to the bundle's bytes.
 */
#include "firmware/OtaUploadRequest.hpp"

#include <sodium.h>

#include <algorithm>

#include "controllers/client/ControllerProtocol.hpp"
#include "core/TextUtils.hpp"

namespace orv::firmware {

using controllers::ControllerHttpRequest;
using controllers::ControllerProtocol;

namespace {

// A value that could end a header early or smuggle another one in.
bool breaksHeader(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

void addHeader(ControllerHttpRequest& request, std::string name, std::string value) {
    // The message names the header but leaves out its value.
    if (breaksHeader(value)) throw OtaUploadRequest::Refused("Header " + name + " holds a line break or NUL character");
    request.headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::string OtaUploadRequest::basicToken(std::string_view user, std::string_view password) {
    std::string raw;
    // Reserving the full length keeps the appends from reallocating, which would leave a copy of
    // the password that the wipe below does not reach.
    raw.reserve(user.size() + 1 + password.size());
    raw.append(user).append(":").append(password);
    // The length macro counts a terminating NUL: "ab:c" has 4 bytes and encodes to "YWI6Yw==", 8
    // characters, so out gets 9.
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(raw.data(), raw.size());
    // Cuts off that NUL, which would otherwise become part of the header value.
    out.resize(out.find('\0'));
    return out;
}

void OtaUploadRequest::addControllerOtaAuthHeader(ControllerHttpRequest& request, std::string_view password) {
    // Base64 leaves nothing in the value that could break the header.
    if (core::TextUtils::isSpaceBlank(kUser) || core::TextUtils::isSpaceBlank(password))
        throw Refused("Controller OTA Basic Auth credentials are missing");
    request.headers.emplace_back("Authorization", "Basic " + basicToken(kUser, password));
}

// A refused value throws midway and leaves the earlier headers in the request, so a direct caller
// must discard it then.
void OtaUploadRequest::addFirmwareSignatureHeaders(ControllerHttpRequest& request, const FirmwareBundle& bundle) {
    const FirmwareBundleManifest& m = bundle.manifest();
    addHeader(request, "X-ORV-FW-Schema", m.schema);
    addHeader(request, "X-ORV-FW-Artifact-Type", m.artifactType);
    addHeader(request, "X-ORV-FW-Name", m.name);
    addHeader(request, "X-ORV-FW-Version", m.version);
    // A missing size is sent as the text "null"; the header itself is not left out.
    addHeader(request, "X-ORV-FW-Size", m.size ? std::to_string(*m.size) : std::string("null"));
    addHeader(request, "X-ORV-FW-SHA256", m.sha256);
    addHeader(request, "X-ORV-FW-Release-Date", m.releaseDate);
    addHeader(request, "X-ORV-FW-Signature", bundle.signatureHex());
}

void OtaUploadRequest::attachBody(ControllerHttpRequest& request, const std::shared_ptr<const FirmwareBundle>& bundle) {
    const std::string boundary(kBoundary);
    std::string prefix = "--" + boundary + "\r\n" +
                         "Content-Disposition: form-data; name=\"firmware\"; filename=\"firmware.bin\"\r\n" +
                         "Content-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the image, so the receiver gets the
    // bytes unchanged.
    std::string suffix = "\r\n--" + boundary + "--\r\n";
    // The body keeps the whole bundle alive, its bytes shared.
    std::shared_ptr<const FirmwareBundle::Bytes> bytes(bundle, &bundle->firmwareData());
    request.sharedBody = ControllerHttpRequest::SharedBody::of(std::move(prefix), std::move(bytes), std::move(suffix));
    // Must name the same boundary as prefix and suffix, or the receiver cannot find the part.
    request.contentType = "multipart/form-data; boundary=" + boundary;
}

ControllerHttpRequest OtaUploadRequest::build(const std::shared_ptr<const FirmwareBundle>& bundle,
                                              std::string_view password) {
    ControllerHttpRequest r;
    r.method = boost::beast::http::verb::post;
    r.path = std::string(ControllerProtocol::kUpdatePath);
    r.headers.emplace_back("Connection", "close");
    // Blank credentials are refused here, before any metadata is added.
    addControllerOtaAuthHeader(r, password);
    // The bundle is dereferenced unchecked, so it must not be null; sendOtaUpdate tests it
    // beforehand.
    addFirmwareSignatureHeaders(r, *bundle);
    attachBody(r, bundle);
    return r;
}

}  // namespace orv::firmware
