#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/DiagMutex.hpp"
#include "selfupdate/PlatformProfile.hpp"
#include "selfupdate/SelfUpdateCheckResponseDTO.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::lifecycle {
class BridgeBuildInfoService;
class BridgeLaunchInfoService;
}  // namespace orv::lifecycle
namespace orv::platform {
class WebClientProvider;
}

namespace orv::selfupdate {

// The bridge's own update: lists the installable releases of the signed manifest, downloads one
// over HTTPS into "updates/bridge", proves it untouched (SHA-256, Ed25519) before anything is
// extracted, stages it, and hands the installation to the staged update script, then exits 0.
// One instance per process; downloads, deletions, lookups and the hand-over run under its one
// lock. Every operation blocks its (worker) thread.
class SelfUpdateService {
public:
    // The downloaded bundle does not match the manifest; the code is also the message.
    class VerificationException : public std::runtime_error {
    public:
        explicit VerificationException(const std::string& code) : std::runtime_error(code), code_(code) {}
        const std::string& code() const { return code_; }

    private:
        std::string code_;
    };
    // An invalid-argument failure: the version may not be installed.
    class NonInstallableVersionRejectedException : public std::invalid_argument {
    public:
        NonInstallableVersionRejectedException(const std::string& requested, const std::string& running);
    };
    class InvalidStateException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // An apply has been accepted: nothing else may touch the staged updates.
    class ApplyInProgressException : public InvalidStateException {
    public:
        ApplyInProgressException() : InvalidStateException("Self-update is already being applied") {}
    };
    class SecurityException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class IoException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // A verified, extracted release. Kept in memory only; re-verified before it is applied.
    struct StagedUpdate {
        std::string version;
        std::string sha256;  // of the downloaded archive, lower case
        std::filesystem::path path;
        std::string canonicalText;
        std::string signatureHex;
        std::map<std::string, std::string> fileSha256;  // every extracted file
    };

    // Every wait and time-out of the service, so tests can run on milliseconds.
    struct Timing {
        std::chrono::milliseconds manifestRequest{4000};
        std::chrono::milliseconds manifestWait{5000};
        std::chrono::milliseconds bundleIdle{60000};
        std::chrono::milliseconds headWait{15000};
        std::chrono::milliseconds bodyWait{65000};
        std::chrono::milliseconds closeWait{10000};
        std::chrono::milliseconds applyDelay{1500};
        std::chrono::milliseconds exitDelay{500};
    };

    // The process facts and effects of the hand-over; defaults are the real ones.
    struct Hooks {
        std::function<std::int64_t()> pid;
        std::function<std::optional<std::string>()> executablePath;
        // Starts argv[0] with the rest as its arguments; throws when it cannot.
        std::function<void(const std::vector<std::string>& argv)> launch;
        std::function<void(int code)> exit;
        // Default: a pause that the service's destruction ends early (with a failure).
        std::function<void(std::chrono::milliseconds)> sleep;
    };

    struct Options {
        std::string currentVersion;  // empty: the build's version
        std::string builtInManifestUrl = "https://updates.orventis.com/bridge/manifest.json";
        // Test-only builds: 64 hex digits replacing the embedded release key.
        std::optional<std::string> publicKeyHex;
        // Where "updates/bridge" and "log" live; empty: the current directory.
        std::filesystem::path workDir;
        Timing timing;
        Hooks hooks;
    };

    static constexpr std::uint64_t kMaxBundleBytes = 200000000;
    static constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
    static constexpr const char* kPublicKeyResource = "keys/bridge-self-update.ed25519.public.hex";

    // Creation removes residual files from "updates/bridge".
    SelfUpdateService(const core::AppConfig& config, const lifecycle::BridgeBuildInfoService& buildInfo,
                      lifecycle::BridgeLaunchInfoService& launchInfo, platform::WebClientProvider& webClients,
                      Options options);
    ~SelfUpdateService();
    SelfUpdateService(const SelfUpdateService&) = delete;
    SelfUpdateService& operator=(const SelfUpdateService&) = delete;

    SelfUpdateCheckResponseDTO checkManifest();
    StagedUpdate downloadVersion(const std::string& version);
    bool deleteStagedUpdate(const std::optional<std::string>& version);
    bool isVersionStaged(const std::string& version);
    // Returns the version that will be applied; the hand-over follows on a thread of its own.
    std::string scheduleApplyUpdate(const std::optional<std::string>& version, const std::optional<std::string>& user);
    // Waits for a scheduled apply thread to end (tests, stop).
    void joinApplyThread();
    // Ends a pending apply's pause with a failure, so a stopping bridge hands nothing over.
    void interruptApply();

    std::string resolveManifestUrl() const;
    std::string fetchUrl(const std::string& url);
    const std::string& currentVersion() const { return currentVersion_; }
    const PlatformProfile& profile() const { return profile_; }
    std::filesystem::path stagingRoot() const;

    // Manifest reading helpers (pure).
    static std::optional<std::string> textOrNull(const boost::json::value* object, std::string_view member);
    static const boost::json::value* findVersionEntry(const boost::json::value& manifest, const std::string& version);
    static const boost::json::value* findPlatformNodeForVersion(const boost::json::value& manifest,
                                                                const std::string& version, const std::string& platformKey);
    static bool isForceDisplay(const boost::json::value* release);
    static std::string buildCanonicalText(const boost::json::value& manifest, const std::string& version,
                                          const std::string& platformKey, const boost::json::value* platformNode);
    static bool isResidualSelfUpdateFile(const std::string& name, const PlatformProfile& profile);
    // "scheme://user:pass@host/..." without the user part, for messages and logs.
    static std::string withoutUserInfo(const std::string& url);

private:
    void cleanStagingDir();
    std::optional<std::string> findPreviousVersion(const boost::json::value& manifest, const std::string& platformKey) const;
    void rejectIfNotInstallable(const boost::json::value& manifest, const std::string& version,
                                const std::string& platformKey) const;
    void rejectIfSameVersion(const std::string& version) const;
    void validateManifestEntry(const boost::json::value& manifest, const std::string& version,
                               const boost::json::value* platformNode) const;
    boost::json::value fetchManifest();
    StagedUpdate downloadLocked(const std::string& version);
    void downloadToFile(const std::string& url, const std::filesystem::path& file);
    const std::vector<unsigned char>& loadPublicKey();
    bool verifySignature(const std::string& canonicalText, const std::string& signatureHex);
    void reverifyStaged(const StagedUpdate& staged);

    const StagedUpdate* latestStagedUpdate() const;
    std::optional<StagedUpdate> removeLatestStagedUpdate();
    const StagedUpdate& stagedUpdateFor(const std::optional<std::string>& version) const;
    void validateUpdateCanBeApplied(const StagedUpdate& staged);
    void applyScheduledUpdate(std::string version, std::optional<std::string> user);
    void applyUpdate(const std::string& version, const std::optional<std::string>& user);
    void logConsoleUpdateCartouche(const std::optional<std::string>& user, const std::string& version) const;

    const core::AppConfig& config_;
    const lifecycle::BridgeBuildInfoService& buildInfo_;
    lifecycle::BridgeLaunchInfoService& launchInfo_;
    platform::WebClientProvider& webClients_;
    Options options_;
    std::string currentVersion_;
    const PlatformProfile& profile_;

    platform::DiagMutex lock_{"self-update"};
    std::vector<StagedUpdate> stagedUpdates_;  // insertion order
    bool applyInProgress_ = false;
    std::mutex keyMutex_;
    std::vector<unsigned char> publicKey_;
    std::mutex threadMutex_;
    std::vector<std::thread> applyThreads_;
    // Ends the apply thread's pause when the bridge stops first.
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};

}  // namespace orv::selfupdate
