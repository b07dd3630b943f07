#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::core {

// A strict SemVer 2.0.0 version as parsed by SemverUtils::parseStrict. Immutable.
class SemanticVersion {
public:
    SemanticVersion(std::int32_t major, std::int32_t minor, std::int32_t patch, std::vector<std::string> preRelease,
                    std::vector<std::string> build, std::string text)
        : major_(major),
          minor_(minor),
          patch_(patch),
          preRelease_(std::move(preRelease)),
          build_(std::move(build)),
          text_(std::move(text)) {}

    std::int32_t major() const noexcept { return major_; }
    std::int32_t minor() const noexcept { return minor_; }
    std::int32_t patch() const noexcept { return patch_; }
    const std::vector<std::string>& preRelease() const noexcept { return preRelease_; }
    const std::vector<std::string>& build() const noexcept { return build_; }
    // The text the version was parsed from.
    const std::string& text() const noexcept { return text_; }

    // Precedence order: -1, 0 or 1; build identifiers are ignored.
    int compareTo(const SemanticVersion& other) const noexcept;

private:
    std::int32_t major_;
    std::int32_t minor_;
    std::int32_t patch_;
    std::vector<std::string> preRelease_;
    std::vector<std::string> build_;
    std::string text_;
};

// Strict SemVer 2.0.0 checks and ordering for bridge and controller firmware versions.
// Every function is pure and thread-safe.
class SemverUtils {
public:
    SemverUtils() = delete;

    // Throws std::invalid_argument with a message beginning with label ("version" when the
    // label is blank), e.g. "lastFirmwareVersion must be strict SemVer (...): 1.2".
    static SemanticVersion parseStrict(std::optional<std::string_view> value, std::string_view label);

    // Never throws.
    static bool isValidStrict(std::string_view value) noexcept;

    // -1, 0 or 1 by precedence; parses with the labels "version a" / "version b" and throws like parseStrict.
    static int compare(std::string_view a, std::string_view b);
    static bool isNewer(std::string_view candidate, std::string_view reference);
    // False for an absent version; throws for a present but invalid one.
    static bool isAtLeast(std::optional<std::string_view> version, std::string_view minimum);
    static bool sameMajor(std::string_view a, std::string_view b);

    // Trimmed strict version, a two-part "X.Y" completed to "X.Y.0", or nothing. Never throws.
    static std::optional<std::string> normalizeDetectedFirmwareVersion(std::optional<std::string_view> value);
};

}  // namespace orv::core
