/*
 * Describes which files a release bundle may and must hold on Linux, and how each is installed.
 * The build architecture picks a key, forLinux maps it to one of two shared profiles, and the two
 * methods answer per file name from that profile.
 */
#include "selfupdate/PlatformProfile.hpp"

namespace orv::selfupdate {

namespace {
#if defined(__aarch64__)
constexpr std::string_view kBuildPlatform = "linux-arm64";
#else
constexpr std::string_view kBuildPlatform = "linux-amd64";
#endif

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

// The named script and the bridge binary are executable by their owner; other names, such as the
// service unit, get 0600.
mode_t PlatformProfile::modeFor(const std::string& name) const {
    return name == script || name == "orventis-bridge" ? 0700 : 0600;
}

bool PlatformProfile::isScript(const std::string& name) const {
    std::string lower = name;
    // Folds ASCII letters only, independent of locale, so "X.SH" counts as a script.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return endsWith(lower, scriptSuffix);
}

const PlatformProfile& PlatformProfile::forLinux(std::string_view key) {
    static const PlatformProfile amd64{"linux-amd64",
                                       {"orventis-bridge", "self-update.sh", "orventis-bridge.service"},
                                       {"orventis-bridge", "self-update.sh"},
                                       {},
                                       "self-update.sh",
                                       ".sh"};
    // Copied from the amd64 profile, which must therefore be initialized first; only the key
    // differs.
    static const PlatformProfile arm64 = [] {
        PlatformProfile p = amd64;
        p.key = "linux-arm64";
        return p;
    }();
    // An unknown key falls back to amd64.
    return key == "linux-arm64" ? arm64 : amd64;
}

const PlatformProfile& PlatformProfile::current() { return forLinux(kBuildPlatform); }

}  // namespace orv::selfupdate
