#pragma once
#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firmware/FirmwareBundle.hpp"
#include "firmware/FirmwareBundleException.hpp"
#include "firmware/FirmwareManifestVerifier.hpp"
#include "firmware/FirmwareNameLocks.hpp"
#include "firmware/FirmwareStagingDirectory.hpp"
#include "firmware/RemoteFirmwareEntry.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::platform {
class WebClientProvider;
}

namespace orv::firmware {

// Controller firmware published by the signed remote manifest: lists it with its staged state,
// stages one file (download over HTTPS into "updates/firmware", hashed while it comes in, size,
// SHA-256 and Ed25519 checks, then firmware and metadata put in place by renames; a failed
// staging leaves an earlier copy of the name staged), deletes it, and loads a staged file
// verified again for the upload. Nothing of the manifest is kept between calls; the staging
// directory is the whole state. Every operation blocks its thread (worker or blocking pool,
// never the event loop). Each file name has a lock of its own, taken by staging (from the name
// check to the metadata write), deletion, loading and the staged-state check. Every refusal is a
// FirmwareBundleException.
class FirmwareBundleService {
public:
    using RemoteFirmwareEntry = firmware::RemoteFirmwareEntry;

    struct StagedFirmware {
        std::string filename;
        std::string version;
        std::string sha256;
        std::int64_t size = 0;
    };

    using PublicKeySource = FirmwareManifestVerifier::PublicKeySource;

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
    static constexpr std::int64_t kMaxFirmwareBytes = FirmwareManifestVerifier::kMaxFirmwareBytes;
    static constexpr const char* kPublicKeyResource = "keys/controller-fw.ed25519.public.hex";

    // Cheap: the interrupted downloads are removed at the first call of any operation.
    FirmwareBundleService(const core::AppConfig& config, platform::WebClientProvider& webClients, Options options);
    FirmwareBundleService(const core::AppConfig& config, platform::WebClientProvider& webClients)
        : FirmwareBundleService(config, webClients, Options{}) {}
    FirmwareBundleService(const FirmwareBundleService&) = delete;
    FirmwareBundleService& operator=(const FirmwareBundleService&) = delete;

    // Manifest side. The listing checks every entry, its signature included.
    boost::json::array listRemoteFirmwares();
    std::vector<RemoteFirmwareEntry> fetchValidatedRemoteFirmwares();
    // The first entry of that name that passes every rule; only entries of that name are
    // checked. 404 when none does.
    RemoteFirmwareEntry findRemoteFirmware(const std::string& filename);
    // The checks of FirmwareManifestVerifier under the service's key.
    void validatePublishedEntry(RemoteFirmwareEntry& entry);
    std::vector<unsigned char> loadPublicKey();
    std::string resolveManifestUrl() const;
    std::string fetchManifest(const std::string& url, std::size_t byteLimit);

    // Staging side.
    StagedFirmware stageRemoteFirmware(const std::string& filename);
    bool deleteStagedFirmware(const std::string& filename);
    std::shared_ptr<const FirmwareBundle> loadStagedFirmware(const std::string& filename);
    bool isStagedAndValid(RemoteFirmwareEntry& entry);
    boost::json::array listOrphanStagedFirmwares(const std::set<std::string>& listed);
    std::filesystem::path resolveStagedPath(const std::string& name) const;

private:
    void ensureCreated();
    // The manifest's "releases" as read, and the address the download addresses derive from.
    struct Releases {
        std::string url;
        boost::json::array elements;
    };
    Releases fetchReleases();
    // The element as an entry with its download address; throws for a broken one.
    static RemoteFirmwareEntry entryOf(const boost::json::value& element, const std::string& manifestUrl);
    // Downloads into `target`, hashed on the way; the lower-case SHA-256 of what was written.
    std::string downloadFirmwareToFile(const std::string& url, const std::filesystem::path& target,
                                       std::int64_t expectedSize);
    StagedFirmware stageLocked(const std::string& filename);
    std::shared_ptr<const FirmwareBundle> loadLocked(const std::string& filename);

    const core::AppConfig& config_;
    platform::WebClientProvider& webClients_;
    Options options_;
    std::once_flag created_;
    FirmwareNameLocks locks_;
    std::unique_ptr<FirmwareManifestVerifier> verifier_;
    FirmwareStagingDirectory directory_;
};

}  // namespace orv::firmware
