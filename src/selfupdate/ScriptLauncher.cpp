/*
 * Starts one detached child process with posix_spawn. launch opens the log in the parent, records
 * the descriptor, directory and signal changes the child makes before it runs the program, then
 * spawns it and returns the pid. Small RAII holders release the spawn objects and the log
 * descriptor on each way out, and check turns error codes into exceptions.
 */
#include "selfupdate/ScriptLauncher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/PrivateFiles.hpp"

extern char** environ;

namespace orv::selfupdate {

namespace {
struct Actions {
    posix_spawn_file_actions_t a;
    Actions() { posix_spawn_file_actions_init(&a); }
    ~Actions() { posix_spawn_file_actions_destroy(&a); }
};
struct Attributes {
    posix_spawnattr_t a;
    Attributes() { posix_spawnattr_init(&a); }
    ~Attributes() { posix_spawnattr_destroy(&a); }
};
// The posix_spawn functions return their error number instead of setting errno, so rc goes
// straight into the exception.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}
}  // namespace

int ScriptLauncher::launch(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                           const std::filesystem::path& workingDirectory) {
    try {
        platform::PrivateFiles::createDirectories(logFile.parent_path());
    } catch (const std::filesystem::filesystem_error&) {
        // Opening the log below says what is wrong.
    }
    // Opened here, not by the child, so that an older log written 0644 is made private too.
    const int log = platform::PrivateFiles::open(logFile, O_WRONLY | O_APPEND);
    if (log < 0) throw std::system_error(errno, std::generic_category(), "self-update log " + logFile.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{log};
    Actions actions;
    Attributes attributes;
    // File actions run in the order they are added: the log must be on 1 before 1 is copied to 2,
    // and descriptors from 3 up may close only after the log has been duplicated.
    check(posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0), "stdin");
    check(posix_spawn_file_actions_adddup2(&actions.a, log, 1), "self-update log");
    check(posix_spawn_file_actions_adddup2(&actions.a, 1, 2), "stderr");
    check(posix_spawn_file_actions_addclosefrom_np(&actions.a, 3), "close descriptors");
    if (!workingDirectory.empty())
        check(posix_spawn_file_actions_addchdir_np(&actions.a, workingDirectory.c_str()), "working directory");
    check(posix_spawnattr_setflags(&attributes.a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "attributes");
    // Blocked and ignored signals survive exec, so without the two resets below the script would
    // inherit the bridge's.
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&attributes.a, &none), "signal mask");
    sigset_t all;
    sigfillset(&all);
    check(posix_spawnattr_setsigdefault(&attributes.a, &all), "signal defaults");
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    // exec needs a null-terminated vector; its pointers borrow from argv, which outlives the call.
    args.push_back(nullptr);
    pid_t pid = 0;
    check(posix_spawn(&pid, argv.at(0).c_str(), &actions.a, &attributes.a, args.data(), environ), "start update script");
    return pid;
}

}  // namespace orv::selfupdate
