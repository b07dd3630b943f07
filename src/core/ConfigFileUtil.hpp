#pragma once
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConfigDTO.hpp"

namespace orv::core {

// The configuration file's location, its exact written form, and small edit helpers.
// Stateless. The edit helpers only change the model they are given; persisting goes through
// AppConfig::update, which saves under the store's lock.
class ConfigFileUtil {
public:
    ConfigFileUtil() = delete;

    // ORVBRIDGECONFIG when set and not blank, else "conf/config.json"; absolute, normalised.
    static std::filesystem::path configPath();
    // Trimmed, absolute against the working directory, "." and ".." removed.
    static std::filesystem::path resolveConfigPath(std::string_view text);

    // Writes the persisted form to `file`: a temporary file beside it is written, flushed to
    // disk and renamed over it, so the file is never left partly written. A symbolic link is
    // followed to its target, which is replaced and the link kept. The file is private: 0600,
    // 0640 when it already had only group read, the owner and group kept where the process may.
    // Creates missing directories (0700). Never throws: logs "Error saving config.json" and
    // returns false.
    static bool saveConfig(const ConfigDTO& config, const std::filesystem::path& file);

    enum class SaveOutcome {
        Saved,
        Changed,  // the file no longer held the expected text: nothing was written
        Failed,  // logged at ERROR "Error saving config.json"
    };
    struct GuardedSave {
        SaveOutcome outcome = SaveOutcome::Failed;
        std::optional<std::string> found;  // Changed: the text found instead (nothing: no file)
    };
    // saveConfig, but only over `expected` (nothing: only where no file exists). The file is
    // compared again right before the replacement, which is an exchange: the text it displaced
    // is compared too, and put back when it is not the expected one. What remains is a writer
    // that opened the file before the exchange and writes into it only after that comparison.
    static GuardedSave saveConfigOver(const ConfigDTO& config, const std::filesystem::path& file,
                                      const std::optional<std::string>& expected);
    // Writes `text` to `copy` the same private, atomic way (no link followed), with the access
    // rights the configuration `like` has or would get. Throws std::system_error.
    static void writePrivateCopy(const std::filesystem::path& copy, std::string_view text,
                                 const std::filesystem::path& like);

    // `file` and each file its chain of symbolic links passes through, the target last (it may
    // not exist). Folders are resolved. Throws std::system_error (ELOOP) for a chain of more
    // than 40 links.
    static std::vector<std::filesystem::path> linkChain(const std::filesystem::path& file);

    // The file text: a compacted copy (defaults left out, never a "password" member), pretty
    // printed with two-space indentation and CR LF line breaks, no final line break.
    // Throws std::invalid_argument for text that is not valid UTF-8.
    static std::string toPersistedJson(const ConfigDTO& config);
    // Drops every rate-limit member equal to its default, and the section when nothing is left.
    static void compactLoginRateLimit(ConfigDTO::AuthConfig& auth);

    // Parses JSON text. A failure throws std::runtime_error naming only the line and column
    // (never the text around it, which may hold a password).
    static boost::json::value parseJson(std::string_view text);
    // Reads the whole file. Throws std::runtime_error on failure.
    static std::string readFile(const std::filesystem::path& file);
    // The file's text, nothing when it does not exist. A text that is not whole JSON is read
    // again for up to about 50 ms until it is, or stays the same for 10 ms: a writer caught
    // between truncating the file and writing it is waited for. Throws std::runtime_error.
    static std::optional<std::string> readSettled(const std::filesystem::path& file);

    // Removes the first entry with exactly this hostname.
    static bool removeController(ConfigDTO& config, std::string_view hostname);
    // Gives a provisionally named entry its announced name, merging into an entry that already
    // holds that name.
    static bool migrateLegacyToHostname(ConfigDTO& config, std::optional<std::string_view> legacy,
                                        std::optional<std::string_view> announced);
    // Records a reported firmware version on the entry with that address (ethIp, else wifiIp).
    static bool updateFirmwareVersion(ConfigDTO& config, std::optional<std::string_view> ip, std::string_view version);
};

}  // namespace orv::core
