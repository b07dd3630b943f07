#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::security {

// Text rules shared by the login, session and user endpoints. Pure and thread-safe.
class AuthTextUtils {
public:
    AuthTextUtils() = delete;

    // Empty, or only white space in the Java sense (U+0009..U+000D, U+001C..U+001F and the Unicode
    // space, line and paragraph separators except the no-break spaces). Invalid UTF-8 is not blank.
    static bool isBlank(std::string_view text);
    // Drops every leading and trailing character of code U+0020 or lower.
    static std::string trimControl(std::string_view text);
    // Locale-independent full Unicode lower-case mapping.
    static std::string toLowerUnicode(std::string_view text);
    // Invalid UTF-8 sequences become U+FFFD.
    static std::string sanitizeUtf8(std::string_view bytes);
    // The whole text matches [A-Za-z0-9_-]{1,32}.
    static bool isValidUsername(std::string_view name);
    // Standard Base64 alphabet (RFC 4648, not URL-safe); the trailing "=" may be left out, but
    // when present must be complete. Nothing for any other input.
    static std::optional<std::string> decodeBase64(std::string_view text);
    // "[a, b, c]"
    static std::string formatList(const std::vector<std::string>& items);

    static constexpr std::string_view kUsernameRuleMessage = "Username must be 1–32 characters: letters, digits, _ or -";
};

}  // namespace orv::security
