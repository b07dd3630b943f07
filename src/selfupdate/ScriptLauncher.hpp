#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace orv::selfupdate {

// Starts the update script as a process of its own that outlives the bridge: an argument
// vector only (no shell line), /dev/null as input, the given log file (appended) as output and
// error, a new session, and no descriptor of the bridge from 3 up, so that neither an unread
// pipe nor an inherited listener ties it to the bridge. The bridge does not wait for it.
class ScriptLauncher {
public:
    ScriptLauncher() = delete;

    // argv[0] is the program's path. Returns the child's pid; throws std::system_error when
    // the log cannot be opened or the process cannot be started.
    static int launch(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                      const std::filesystem::path& workingDirectory);
};

}  // namespace orv::selfupdate
