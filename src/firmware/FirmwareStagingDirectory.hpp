#pragma once
#include <boost/json/array.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "firmware/RemoteFirmwareEntry.hpp"

namespace orv::firmware {

// "updates/firmware": per staged file name the firmware file, its metadata ("<name>.json") and,
// while a staging runs, the download ("<name>.download"). Paths are resolved at every use and
// never leave the directory (400 "Invalid firmware filename"). Holds no state of its own; the
// caller serialises the operations on one name.
class FirmwareStagingDirectory {
public:
    // `workDir` empty: the working directory.
    explicit FirmwareStagingDirectory(std::filesystem::path workDir);

    std::filesystem::path path() const;
    std::filesystem::path resolve(const std::string& name) const;
    std::filesystem::path firmwarePath(const std::string& filename) const;
    std::filesystem::path metadataPath(const std::string& filename) const;
    std::filesystem::path downloadPath(const std::string& filename) const;
    // Where the metadata is written before it is put in place.
    std::filesystem::path pendingMetadataPath(const std::string& filename) const;

    // Removes every "*.download" entry; the first failure stops with a WARN.
    void cleanTemporaryDownloads() const;
    // Nothing when the metadata file is not a regular file; 400 when it cannot be read or names
    // another file.
    std::optional<RemoteFirmwareEntry> readMetadata(const std::string& filename) const;
    // Writes the entry's metadata once, then puts the checked download and it in place (see the
    // definition); throws std::runtime_error for a file-system failure.
    void place(const std::string& filename, const std::filesystem::path& download, const RemoteFirmwareEntry& entry) const;
    // True when the firmware or the metadata file existed; both are gone afterwards.
    bool deleteStaged(const std::string& filename) const;
    // The orphan views of the metadata files whose names are not `listed`.
    boost::json::array listOrphans(const std::set<std::string>& listed) const;

    // Size, then SHA-256 of the file against the entry.
    static void verifyFile(const RemoteFirmwareEntry& entry, const std::filesystem::path& file);
    static std::string sha256Hex(const std::filesystem::path& file);
    // A failure only logs a WARN.
    static void deleteIfExists(const std::filesystem::path& path);

private:
    void replaceStaged(const std::string& filename, const std::filesystem::path& download,
                       const std::filesystem::path& pendingMetadata) const;
    static void putBackFirmware(const std::filesystem::path& firmware, const std::filesystem::path& previous, bool kept);

    std::filesystem::path workDir_;
};

}  // namespace orv::firmware
