#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orv::platform {

// The level names accepted in the configuration and the names printed in log lines.
class LogLevel {
public:
    struct Named {
        int severity;
        std::string name;  // the level's own name, e.g. "WARNING" for "warning" or "900"
    };

    // Looks a name up after upper-casing it: OFF, FATAL, SEVERE, ERROR, WARNING, WARN, INFO, CONFIG,
    // FINE, DEBUG, FINER, TRACE, FINEST, ALL, or a decimal integer standing for that severity.
    static std::optional<int> parse(std::string_view text);
    // The same, keeping the level's name for messages.
    static std::optional<Named> parseNamed(std::string_view text);
    // Name of a severity as printed by %p: FATAL, ERROR, WARN, INFO, CONFIG, DEBUG, TRACE, FINEST,
    // OFF, ALL; any other severity prints as its number.
    static std::string name(int severity);
    // ASCII upper case, as the level names are ASCII.
    static std::string upper(std::string_view text);
    // True when empty or only white space.
    static bool isBlank(std::string_view text);
};

}  // namespace orv::platform
