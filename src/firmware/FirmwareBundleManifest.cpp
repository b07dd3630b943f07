/*
 * Renders the manifest as one line of text, in which a missing size reads "null" and an empty
 * member leaves nothing after its equals sign.
 */
#include "firmware/FirmwareBundleManifest.hpp"

namespace orv::firmware {

std::string FirmwareBundleManifest::toString() const {
    return "FirmwareBundleManifest[schema=" + schema + ", artifactType=" + artifactType + ", name=" + name +
           ", version=" + version + ", size=" + (size ? std::to_string(*size) : std::string("null")) + ", sha256=" + sha256 +
           ", releaseDate=" + releaseDate + "]";
}

}  // namespace orv::firmware
