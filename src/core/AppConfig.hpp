#pragma once
#include "core/ConfigDTO.hpp"
#include "core/ConfigSaveException.hpp"
#include "core/ConfigSnapshot.hpp"
#include "core/ConfigValidationException.hpp"
#include "platform/clock/Clock.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orv::core {

class ConfigWatcher;

// The configuration store: owns the live configuration for the life of the process.
//
// The live configuration is an immutable snapshot, swapped as a whole. Readers take a snapshot
// (getConfig) and never see a half-made change. Every change goes through update(), which runs
// under one process-wide lock: copy the snapshot, edit the copy, validate it like a load would,
// save it atomically, swap it in. The reload of an outside edit takes the same lock.
//
// When the file exists but cannot be loaded, the store stays "not loaded": lookups answer as
// for an empty registry, isLoaded() is false, every update() is refused and the file is left
// alone until the watcher loads a corrected version.
//
// A configuration file that is a symbolic link stays one: saves replace the link's target, and
// the watcher follows the chain of links to it.
class AppConfig {
public:
    using AllowedIps = std::unordered_set<std::string>;

    // Does nothing else; the path is made absolute and normalised. `clock` times the watcher's
    // debounce; it outlives the store.
    explicit AppConfig(std::filesystem::path configFile, const platform::Clock& clock = platform::Clock::system());
    ~AppConfig();
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // The configured path: environment variable ORVBRIDGECONFIG, else "conf/config.json";
    // absolute and normalised.
    static std::filesystem::path resolveConfigPath();

    // Loads the file (creating it with defaults when missing, validating, completing, hashing
    // plain passwords, re-saving), applies the log levels and starts the watcher. Runs once;
    // concurrent or later calls wait for the first and return. Throws ConfigValidationException
    // ("Invalid configuration: ...") when a lastFirmwareVersion is not strict SemVer: start-up
    // must then be aborted.
    void start();
    // Stops the watcher (joined for at most 1 s). Safe to call more than once.
    void stop();

    // False while the file exists but failed to load (see above), or could not be created.
    bool isLoaded() const;
    // While not loaded: why, naming the file and the parser's position ("the configuration
    // file <path> did not load: <cause>"). Nothing once a configuration is loaded.
    std::optional<std::string> loadFailure() const;
    const std::filesystem::path& configFilePath() const { return path_; }

    // Never null; an immutable snapshot (the all-absent model while not loaded).
    std::shared_ptr<const ConfigDTO> getConfig() const;
    // The same configuration with its registry index, built when it was swapped in. Never null.
    std::shared_ptr<const ConfigSnapshot> getSnapshot() const;
    // Copy of the registry list in file order; empty when absent.
    std::vector<ConfigDTO::ControllerSpec> getControllers() const;
    // Exact, case-sensitive, untrimmed match; first in list order.
    std::optional<ConfigDTO::ControllerSpec> findControllerByHostname(std::string_view hostname) const;
    // Normalised comparison (IpUtils::normalizeIp) against ethIp, then wifiIp, per entry in order.
    std::optional<ConfigDTO::ControllerSpec> findControllerByIp(std::optional<std::string_view> ip) const;
    // Normalised ethIp/wifiIp of every entry; the same set object until the registry changes.
    std::shared_ptr<const AllowedIps> getAllowedIps() const;
    bool isAllowedIp(std::optional<std::string_view> ip) const;
    void invalidateAllowedIpsCache();
    // controllerEthTimeoutMs for a controller's ethIp, else controllerWifiTimeoutMs (defaults in ConfigKeys).
    std::int64_t getTimeoutMs(std::optional<std::string_view> ip) const;
    // enableApiV1, its default when absent.
    bool isV1ApiEnabled() const;

    // The single writer entry point. Under the process-wide lock: when the file changed since
    // the store last loaded or saved it and the new text loads, load it first (a hand edit not
    // reloaded yet is kept); copy the live snapshot, run
    // `edit` on the copy (it may throw to abort; nothing changes), validate the result
    // (ConfigValidationException with the validation text), save it atomically
    // (ConfigSaveException; always refused while not loaded), swap it in and drop the
    // address cache when the registry changed. Returns the new snapshot.
    // A hand edit that lands while the change is being saved is found right before the
    // replacement: it is loaded and `edit` runs again on it. A changed text that does not load
    // is kept as "<file>.rejected" (the latest only, WARN naming it) before it is saved over.
    // `edit` must be quick: no password hashing, no network, no call back into update().
    // Passwords are hashed by the caller beforehand and stored in passwordHash.
    std::shared_ptr<const ConfigDTO> update(const std::function<void(ConfigDTO&)>& edit);

    bool isWatcherRunning() const;

    // Load-time validation. Returns the failure text, or nothing when the model may be used.
    // nullControllerAt: position of a JSON null entry of `controllers` (see ConfigDTO::fromJson).
    static std::optional<std::string> validateConfig(const ConfigDTO& model,
                                                     std::optional<std::size_t> nullControllerAt = std::nullopt);
    static bool isValidIpNoPort(std::string_view text);
    // Fills absent members with their defaults (idempotent).
    static void applyDefaults(ConfigDTO& model);
    static void applyLoginRateLimitDefaults(ConfigDTO::AuthConfig& auth);
    // Whether the file text is incomplete or not concise and should be re-saved.
    static bool needsResave(std::string_view fileText);
    // Replaces non-blank plain passwords by Argon2id hashes; true when a user changed.
    static bool ensurePasswordsAreHashed(ConfigDTO& model);
    // Applies appLogLevel and globalLogLevel to the logging system.
    static void applyLogLevel(const ConfigDTO& model);

private:
    struct ReloadOutcome;

    std::optional<ConfigDTO> loadConfig();
    void startWatcher();
    void stopWatcher();
    // Runs on the watcher thread after the debounce; retries, then swaps or keeps the model.
    void reloadConfig(ConfigWatcher& watcher);
    void swapIn(std::shared_ptr<const ConfigDTO> next, bool registryChanged);
    // Under the writer lock: saves the model over `expected` and remembers the text written.
    // False when the file no longer held `expected` (nothing written); a failed save is logged.
    bool saveUnlessChanged(const ConfigDTO& model, const std::optional<std::string>& expected);
    // Under the writer lock, for a file text other than the one last loaded or saved: its model,
    // swapped in, when it loads; `base` otherwise (no file, or `rejected` set to its cause).
    std::shared_ptr<const ConfigDTO> adoptFileText(const std::optional<std::string>& text,
                                                   std::shared_ptr<const ConfigDTO> base,
                                                   std::optional<std::string>& rejected);
    // Keeps a text that did not load as "<file>.rejected" beside the file's target.
    void keepRejected(const std::string& text, const std::string& cause);
    void setLoadFailure(std::optional<std::string> cause);
    void logConfigSummary(const ConfigDTO& model) const;
    void logAuthConfigStatus(const ConfigDTO& model) const;
    std::shared_ptr<const ConfigDTO> snapshot() const;

    std::filesystem::path path_;
    const platform::Clock& clock_;
    mutable std::mutex snapshotMutex_;  // held only to copy or replace the pointer
    std::shared_ptr<const ConfigSnapshot> current_;
    std::atomic<bool> loaded_{false};
    mutable std::mutex cacheMutex_;  // swap of config_ together with the cache
    mutable std::shared_ptr<const AllowedIps> allowedIpsCache_;
    mutable std::mutex lifecycleMutex_;
    bool started_ = false;
    std::unique_ptr<ConfigWatcher> watcher_;
    std::mutex lastReloadedMutex_;
    std::optional<std::string> lastReloadedContent_;
    std::optional<std::string> knownText_;  // the file as last loaded or saved; writer lock
    mutable std::mutex loadFailureMutex_;
    std::optional<std::string> loadFailure_;
};

}  // namespace orv::core
