#pragma once
#include <sys/types.h>
#include <set>
#include <string>
#include <string_view>

namespace orv::selfupdate {

// What a release bundle of one platform may hold and how its files are staged: the file names
// allowed, required and ignored, the update script, line ends and file modes, and the names
// the start-up clean-up removes. Data only.
struct PlatformProfile {
    std::string key;  // the manifest's platform key, "linux-amd64", ...
    std::set<std::string> allowed;
    std::set<std::string> required;
    std::set<std::string> ignored;
    std::string script;  // the update script inside the bundle
    std::string scriptSuffix;  // ".sh" / ".bat": scripts staged with the platform's line ends
    std::string runnerPrefix = "self-update-runner-";

    // Staged files are the bridge user's only: 0700 for the executable and the script, 0600
    // for the rest (Linux). The update script gives installed files their own modes.
    mode_t modeFor(const std::string& name) const;
    bool isScript(const std::string& name) const;

    // The profile of the platform this build runs on.
    static const PlatformProfile& current();
    static const PlatformProfile& forLinux(std::string_view key);
};

}  // namespace orv::selfupdate
