#pragma once
// Windows only (not part of the Linux build): the hand-over to the service runner of a bridge
// that runs as a Windows service started through the runner batch file.
#ifdef _WIN32
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv::selfupdate {

class WindowsServiceRunnerHandOver {
public:
    WindowsServiceRunnerHandOver() = delete;

    // Installs the bootstrap files beside the executable and writes
    // "pending-self-update.properties" in the current directory; the runner installs the
    // update after the bridge has exited.
    static void writeWindowsServiceRunnerPendingProperties(const std::string& pid, const std::filesystem::path& stagedDir,
                                                           const std::string& targetExe,
                                                           const std::optional<std::string>& workingDir);
    static void installWindowsServiceRunnerBootstrapFiles(const std::filesystem::path& stagedDir,
                                                          const std::filesystem::path& targetDir);
    // The deferred-replacement script: 70 lines joined by CR LF, ending with CR LF.
    static std::string windowsSelfUpdateFinalizerScript();
    // The parent (runner) and grandparent (service wrapper) of this process; "" when unknown.
    static std::string parentPid();
    static std::string grandparentPid();
    // Every line end of a staged batch file becomes CR LF; text that is not UTF-8 fails.
    static std::string toCrLfLineEnds(const std::string& text);
    // One command line from an argument vector, quoted by the usual Windows rules.
    static std::wstring commandLine(const std::vector<std::string>& argv);
};

}  // namespace orv::selfupdate
#endif
