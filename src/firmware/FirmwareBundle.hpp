#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/FirmwareBundleManifest.hpp"

namespace orv::firmware {

// A verified controller firmware ready to upload. Immutable: the image is held in a shared
// read-only buffer, so every upload of it (and every exchange carrying it) shares the one copy.
class FirmwareBundle {
public:
    using Bytes = std::vector<std::uint8_t>;

    // A null image is taken as an empty one.
    FirmwareBundle(std::shared_ptr<const Bytes> firmwareData, FirmwareBundleManifest manifest, std::string signatureHex,
                   std::string sourceName, std::int64_t bundleSize);

    const Bytes& firmwareData() const { return *firmwareData_; }
    // The same bytes, for a caller that keeps them beyond the bundle (an exchange's body).
    const std::shared_ptr<const Bytes>& sharedFirmwareData() const { return firmwareData_; }
    const FirmwareBundleManifest& manifest() const { return manifest_; }
    // Lower-case hexadecimal.
    const std::string& signatureHex() const { return signatureHex_; }
    // The staged file name.
    const std::string& sourceName() const { return sourceName_; }
    std::int64_t bundleSize() const { return bundleSize_; }

private:
    std::shared_ptr<const Bytes> firmwareData_;
    FirmwareBundleManifest manifest_;
    std::string signatureHex_;
    std::string sourceName_;
    std::int64_t bundleSize_;
};

}  // namespace orv::firmware
