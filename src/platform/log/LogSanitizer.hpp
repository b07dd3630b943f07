#pragma once
#include <string>
#include <string_view>

namespace orv::platform {

// Makes outside text safe to log.
class LogSanitizer {
public:
    // Control characters (C0 including CR, LF and TAB, DEL, and the C1 range) become \n, \r, \t or
    // \uXXXX, so that no text can start a forged log line.
    static std::string escapeControl(std::string_view text);
    // First 4 and last 4 characters around "..."; tokens shorter than 12 characters become "***".
    static std::string maskToken(std::string_view token);
    // Replaces every string value of a "wifiPassword" member, at any depth, by "***"; also escapes
    // control characters. Text that is not JSON is scanned for the same pattern.
    static std::string maskJsonSecrets(std::string_view jsonText);
};

}  // namespace orv::platform
