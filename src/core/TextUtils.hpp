#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orv::core {

// The blank sets of the bridge's texts, each named after what fixes it. Pure and thread-safe.
struct TextUtils {
    // The trim of the configuration and its clients: every byte up to and including space
    // (control characters too) counts as blank at either end.
    static std::string_view trim(std::string_view s) {
        while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
        while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
        return s;
    }
    // Absent, empty or only blanks of trim.
    static bool isBlank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }
    static bool isControlBlank(std::string_view s) { return trim(s).empty(); }

    // Empty, or only white space in the Java sense read as UTF-8 (U+0009..U+000D, U+001C..U+001F
    // and the Unicode space, line and paragraph separators except the no-break spaces). Invalid
    // UTF-8 is not blank.
    static bool isUnicodeBlank(std::string_view text);
    // The same set read byte by byte: only its ASCII members count.
    static bool isAsciiBlank(std::string_view text);
    // Empty, or only what C's isspace counts in the "C" locale: space and U+0009..U+000D.
    static bool isSpaceBlank(std::string_view text);
    // Separators of a properties file: space, tab and form feed.
    static bool isPropertiesBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
};

}  // namespace orv::core
