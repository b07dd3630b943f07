#pragma once
#include "core/SemanticVersion.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orv::core {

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
