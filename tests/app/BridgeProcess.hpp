/*
 * Starts the bridge as a child process with its own directory, port and output file, and lets a
 * test wait for it, signal it and collect its exit code. Both constructors end in start(), which
 * sets pid; the two waiting methods set it back to -1 once the child is reaped. The destructor
 * relies on that value to kill only a child that is still unreaped.
 */
#pragma once
// Runs the real executable in a directory of its own, as a user would start it.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Files.hpp"
#include "support/ListenPorts.hpp"
#include "support/RawHttpClient.hpp"
#include "support/TempDir.hpp"

namespace orv::test {

namespace fs = std::filesystem;

struct BridgeProcess {
    pid_t pid = -1;
    TempDir tmp{"bridge-proc"};
    // Declared after tmp because its initial value reads tmp. A bridge built from Beside overrides
    // it with the directory of the first.
    fs::path dir = tmp.path();
    unsigned short port = 0;

    // `configText`, when given, is written to conf/config.json before the start.
    explicit BridgeProcess(const std::vector<std::pair<std::string, std::string>>& env = {},
                           const std::string& configText = "", const std::string& executable = ORV_BRIDGE_EXE) {
        if (!configText.empty()) {
            fs::create_directories(dir / "conf");
            std::ofstream(dir / "conf" / "config.json", std::ios::binary) << configText;
        }
        start(ListenPorts::next(), env, executable, "stdout.txt");
    }
    // A second bridge in the directory and on the port of `first`; its output goes to `output`.
    struct Beside {
        const BridgeProcess& first;
        std::string output;
    };
    explicit BridgeProcess(const Beside& beside) : dir(beside.first.dir) {
        const auto& [first, output] = beside;
        start(first.port, {}, ORV_BRIDGE_EXE, output);
    }
    // Waits for the end; the exit code, or -1 when it did not end within `limit`.
    int waitForExit(std::chrono::milliseconds limit) {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A normal exit gives its own code, a death by signal 128 plus the signal number,
                // so SIGKILL (9) gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // pid is kept, so the destructor still kills and reaps the child.
        return -1;
    }
    void start(unsigned short listenPort, const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& executable, const std::string& output) {
        port = listenPort;
        pid = ::fork();
        if (pid == 0) {
            // _exit skips the exit handlers and stream buffers copied from the test process, which
            // must not run twice.
            if (::chdir(dir.c_str()) != 0) _exit(127);
            ::umask(0022);  // what a login shell usually has
            // A relative name lands in the bridge's directory, since the chdir came first.
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("ORVBRIDGEPORT", std::to_string(port).c_str(), 1);
            ::unsetenv("INVOCATION_ID");
            ::unsetenv("JOURNAL_STREAM");
            ::unsetenv("ORVBRIDGE_LAUNCH_MODE");
            ::unsetenv("ORVBRIDGECONFIG");
            // Applied after the unsetenv calls, so a test can give back a variable cleared above,
            // such as ORVBRIDGE_LAUNCH_MODE.
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    bool waitUntilListening() {
        // 300 tries with pauses of 50 ms make about 15 seconds before giving up.
        for (int i = 0; i < 300; ++i) {
            try {
                RawHttpClient c(port);
                return true;
            } catch (...) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    }
    int stopWith(int sig) {
        ::kill(pid, sig);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    ~BridgeProcess() {
        // Both a failed fork and a reaped child leave -1 here, and kill(-1) would signal every
        // process the user may reach.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace orv::test
