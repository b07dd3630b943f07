#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace orv::firmware {

// The signed metadata of one controller firmware, as the staging copies it from the staged
// metadata. The upload sends every member as stored, unchanged; a default-built manifest has all
// members empty and no size.
struct FirmwareBundleManifest {
    std::string schema;
    std::string artifactType;
    std::string name;
    std::string version;
    std::optional<std::int64_t> size;
    std::string sha256;
    std::string releaseDate;

    bool operator==(const FirmwareBundleManifest&) const = default;
    std::string toString() const;
};

}  // namespace orv::firmware
