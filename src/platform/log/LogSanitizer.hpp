#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Makes outside text safe to log.
class LogSanitizer {
public:
    // Control characters (C0 including CR, LF and TAB, DEL, and the C1 range) become \n, \r, \t or
    // \uXXXX, so that no text can start a forged log line.
    static std::string escapeControl(std::string_view text);
    // First 4 and last 4 characters around "..." (control characters escaped); tokens shorter
    // than 9 characters become "***".
    static std::string maskToken(std::string_view token);
    // Replaces every string value of a "wifiPassword" member, at any depth, by "***"; also escapes
    // control characters. Text that is not JSON is scanned for the same pattern.
    static std::string maskJsonSecrets(std::string_view jsonText);
    // The same member masked in the text as it stands, also inside JSON text carried in a string
    // (every quote of the member then preceded by the same run of backslashes); the text keeps
    // its form otherwise. Control characters stay as they are.
    static std::optional<std::string> maskSensitiveFields(std::optional<std::string_view> text);
    // Every occurrence of each non-empty secret becomes "***"; with jsonEscaped also as a JSON
    // string escapes it, for text that echoes the secret inside JSON.
    static std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets, bool jsonEscaped = false);
};

}  // namespace orv::platform
