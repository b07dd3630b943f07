#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orv::core {

// The trim of the configuration and its clients: every byte up to and including space
// (control characters too) counts as blank at either end.
struct TextUtils {
    static std::string_view trim(std::string_view s) {
        while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
        while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
        return s;
    }
    // Absent, empty or only blanks.
    static bool isBlank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }
};

}  // namespace orv::core
