#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/FirmwareBundleManifest.hpp"

namespace orv::firmware {

// One element of the manifest's "releases", and the content of a staged metadata file.
struct RemoteFirmwareEntry {
    std::optional<std::string> filename;
    std::optional<std::string> url;  // derived from the manifest address, never read or written
    std::optional<std::string> schema;
    std::optional<std::string> artifactType;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::int64_t size = 0;
    std::optional<std::string> sha256;
    std::optional<std::string> releaseDate;
    std::optional<std::string> signature;
    std::optional<std::string> changelog;
    std::optional<std::string> board;
    std::optional<std::string> signatureAlg;
    std::optional<std::string> createdAt;
    std::optional<std::string> stagedAt;
    bool forceDisplay = false;

    // Text members must be strings (or null), "size" an integer, "forceDisplay" a boolean;
    // otherwise core::JsonTypeException. Undeclared members are logged at ERROR and skipped.
    static RemoteFirmwareEntry fromJson(const boost::json::value& v);
    // The metadata file's members: absent texts left out, never "url".
    boost::json::object toJson() const;
    // The metadata file's text: one member per line.
    std::string toMetadataText() const;
    FirmwareBundleManifest toManifest() const;
    // The listing's view of a published entry; "stagedAt" only when staged.
    boost::json::object toPublicMap(bool staged) const;
    // The listing's view of a staged copy the manifest no longer lists.
    boost::json::object toOrphanView(const std::string& stagedName) const;
    // Newest version first, then file name ascending.
    static bool newerFirst(const RemoteFirmwareEntry& a, const RemoteFirmwareEntry& b);
    // The same published artifact: file name, version, SHA-256 and signature equal exactly (an
    // absent value equal only to an absent one), and the same size.
    static bool samePublishedArtifact(const RemoteFirmwareEntry& published, const RemoteFirmwareEntry& staged);
};

}  // namespace orv::firmware
