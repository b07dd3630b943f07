#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/FirmwareBundle.hpp"
#include "firmware/FirmwareBundleException.hpp"
#include "firmware/FirmwareBundleManifest.hpp"
#include "firmware/FirmwareNameLocks.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::platform {
class WebClientProvider;
}

namespace orv::firmware {

// Controller firmware published by the signed remote manifest: lists it with its staged state,
// stages one file (download over HTTPS into "updates/firmware", size, SHA-256 and Ed25519
// checks, then firmware and metadata put in place by renames; a failed staging leaves an earlier
// copy of the name staged), deletes it, and loads a staged file verified again for the upload.
// Nothing of the manifest is kept between calls; the staging directory is the whole state.
// Every operation blocks its thread (worker or blocking pool, never the event loop). Each file
// name has a lock of its own, taken by staging (from the name check to the metadata write),
// deletion, loading and the staged-state check.
class FirmwareBundleService {
public:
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
        FirmwareBundleManifest toManifest() const;
    };

    struct StagedFirmware {
        std::string filename;
        std::string version;
        std::string sha256;
        std::int64_t size = 0;
    };

    // The text of the key resource; nothing when it does not exist. Throws when it cannot be read.
    using PublicKeySource = std::function<std::optional<std::string>()>;

    struct Timing {
        std::chrono::milliseconds manifestIdle{4000};
        std::chrono::milliseconds manifestWait{5000};
        std::chrono::milliseconds downloadIdle{60000};
        std::chrono::milliseconds downloadWait{65000};
    };

    struct Options {
        // Where "updates/firmware" lives; empty: the working directory.
        std::filesystem::path workDir;
        std::string builtInManifestUrl;  // empty: the configuration's built-in address
        // Empty: the embedded "keys/controller-fw.ed25519.public.hex".
        PublicKeySource publicKeySource;
        Timing timing;
    };

    static constexpr std::size_t kMaxManifestBytes = 262144;
    static constexpr std::int64_t kMaxFirmwareBytes = 2100000;
    static constexpr const char* kPublicKeyResource = "keys/controller-fw.ed25519.public.hex";

    // Cheap: the interrupted downloads are removed at the first call of any operation.
    FirmwareBundleService(const core::AppConfig& config, platform::WebClientProvider& webClients, Options options);
    FirmwareBundleService(const core::AppConfig& config, platform::WebClientProvider& webClients)
        : FirmwareBundleService(config, webClients, Options{}) {}
    FirmwareBundleService(const FirmwareBundleService&) = delete;
    FirmwareBundleService& operator=(const FirmwareBundleService&) = delete;

    // Manifest side.
    boost::json::array listRemoteFirmwares();
    std::vector<RemoteFirmwareEntry> fetchValidatedRemoteFirmwares();
    RemoteFirmwareEntry findRemoteFirmware(const std::string& filename);
    void validatePublishedEntry(RemoteFirmwareEntry& entry);
    static void validateFirmwareFilename(const std::optional<std::string>& filename);
    static std::string canonicalManifest(const FirmwareBundleManifest& manifest);
    static boost::json::object toPublicMap(const RemoteFirmwareEntry& entry, bool staged);
    // Newest version first, then file name ascending.
    static bool compareRemoteFirmwareEntries(const RemoteFirmwareEntry& a, const RemoteFirmwareEntry& b);
    std::string resolveManifestUrl() const;
    static void requireHttpsUrl(const std::string& url, const std::string& message);
    std::string fetchManifest(const std::string& url, std::size_t byteLimit);
    static std::string normalizeHex(const std::optional<std::string>& value, std::size_t length,
                                    const std::string& message);
    static std::vector<unsigned char> hexToBytes(const std::optional<std::string>& text);
    static std::string hex(const unsigned char* bytes, std::size_t n);
    bool verifySignature(const std::string& signedText, const std::string& signatureHex);
    std::vector<unsigned char> loadPublicKey();
    // The address without its user-info: what is requested, logged and written in messages.
    static std::string withoutUserInfo(const std::string& url);

    // Staging side.
    StagedFirmware stageRemoteFirmware(const std::string& filename);
    bool deleteStagedFirmware(const std::string& filename);
    std::shared_ptr<const FirmwareBundle> loadStagedFirmware(const std::string& filename);
    bool isStagedAndValid(RemoteFirmwareEntry& entry);
    boost::json::array listOrphanStagedFirmwares(const std::set<std::string>& listed);
    std::filesystem::path stagingDir() const;
    std::filesystem::path resolveStagedPath(const std::string& name) const;
    std::filesystem::path stagedFirmwarePath(const std::string& filename) const;
    std::filesystem::path stagedMetadataPath(const std::string& filename) const;
    std::filesystem::path stagedDownloadPath(const std::string& filename) const;
    static std::string sha256Hex(const std::filesystem::path& file);
    static std::string isoInstant(std::chrono::system_clock::time_point t);

private:
    void ensureCreated();
    void cleanTemporaryDownloads();
    static void validateManifestFields(FirmwareBundleManifest& manifest);
    static void requireEquals(const std::string& expected, const std::string& actual, const std::string& message);
    static void requireNonBlank(const std::optional<std::string>& value, const std::string& message);
    void downloadFirmwareToFile(const std::string& url, const std::filesystem::path& target, std::int64_t expectedSize);
    static void validateDownloadedFirmware(const RemoteFirmwareEntry& entry, const std::filesystem::path& file);
    std::optional<RemoteFirmwareEntry> readStagedMetadata(const std::string& filename) const;
    static bool samePublishedArtifact(const RemoteFirmwareEntry& published, const RemoteFirmwareEntry& staged);
    static bool stringEquals(const std::optional<std::string>& a, const std::optional<std::string>& b);
    static void deleteIfExists(const std::filesystem::path& path);
    bool deleteStagedLocked(const std::string& filename);
    StagedFirmware stageLocked(const std::string& filename);
    std::shared_ptr<const FirmwareBundle> loadLocked(const std::string& filename);
    void replaceStaged(const std::string& filename, const std::filesystem::path& download,
                       const std::filesystem::path& pendingMetadata);
    static void putBackFirmware(const std::filesystem::path& firmware, const std::filesystem::path& previous, bool kept);

    const core::AppConfig& config_;
    platform::WebClientProvider& webClients_;
    Options options_;
    std::once_flag created_;
    FirmwareNameLocks locks_;
    std::mutex keyMutex_;
    std::optional<std::vector<unsigned char>> publicKey_;
};

}  // namespace orv::firmware
