#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::security {

// Parts of the autologin decision that do not depend on the build.
class AutologinPolicy {
public:
    AutologinPolicy() = delete;

    using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;

    // Some forwarding header carries a value that is not blank.
    static bool isForwarded(const HeaderLookup& firstValue);
    // 127.0.0.0/8 or ::1 (also as an IPv4-mapped address).
    static bool isLoopback(std::string_view address);

    static constexpr std::string_view kForwardingHeaders[] = {
        "Forwarded",          "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Forwarded-Port",
        "X-Forwarded-Server", "X-Real-IP",       "X-Client-IP",      "True-Client-IP",    "X-Original-Forwarded-For"};
};

}  // namespace orv::security
