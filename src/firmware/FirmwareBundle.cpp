/*
 * Builds the bundle by moving its parts in and puts an empty buffer in place of a null image, so
 * that firmwareData() has an object to dereference.
 */
#include "firmware/FirmwareBundle.hpp"

#include <utility>

namespace orv::firmware {

FirmwareBundle::FirmwareBundle(std::shared_ptr<const Bytes> firmwareData, FirmwareBundleManifest manifest,
                               std::string signatureHex, std::string sourceName, std::int64_t bundleSize)
    : firmwareData_(firmwareData ? std::move(firmwareData) : std::make_shared<const Bytes>()),
      manifest_(std::move(manifest)),
      signatureHex_(std::move(signatureHex)),
      sourceName_(std::move(sourceName)),
      bundleSize_(bundleSize) {}

}  // namespace orv::firmware
