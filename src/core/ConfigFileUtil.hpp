#pragma once
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
    // disk and renamed over it, so the file is never left partly written. Creates missing
    // directories. Never throws: logs "Error saving config.json" and returns false.
    static bool saveConfig(const ConfigDTO& config, const std::filesystem::path& file);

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
