#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orv::core {

// IPv4 dotted-quad checks. Pure and thread-safe; never throws.
class IpUtils {
public:
    IpUtils() = delete;

    // Whole text is a dotted quad without leading zeros; no blanks, no port.
    static bool isValidIp(std::string_view value) noexcept;

    // Trims blanks/control characters, drops a ":port" suffix, returns the address when valid.
    static std::optional<std::string> normalizeIp(std::optional<std::string_view> value);
};

}  // namespace orv::core
