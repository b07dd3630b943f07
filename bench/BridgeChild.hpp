#pragma once
// The real executable as a child process in a working directory of its own, as a user starts it:
// its shipped configuration (only the controllers written in), console output on (kept in
// console.txt there), the port given by ORVBRIDGEPORT.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::bench {

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 when the process is gone.
inline long procStatusKiB(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// User plus system CPU time of a process so far, from /proc/<pid>/stat.
inline double procCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resets the peak resident memory (VmHWM) of a process to its resident memory now.
inline void resetPeakRss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class BridgeChild {
public:
    BridgeChild(const std::filesystem::path& exe, const std::filesystem::path& dir, std::uint16_t port,
                const std::vector<std::string>& extraEnv)
        : dir_(dir) {
        // Everything the child needs is built before fork: after it only async-signal-safe calls.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const std::string name = kv.substr(0, kv.find('='));
            if (name == "INVOCATION_ID" || name == "JOURNAL_STREAM" || name.rfind("ORVBRIDGE", 0) == 0) continue;
            env.push_back(kv);
        }
        env.push_back("ORVBRIDGEPORT=" + std::to_string(port));
        for (const auto& kv : extraEnv) env.push_back(kv);
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::string exeText = exe.string();
        char* argv[] = {exeText.data(), nullptr};
        const std::string console = (dir / "console.txt").string();

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~BridgeChild() { stop(); }
    BridgeChild(const BridgeChild&) = delete;
    BridgeChild& operator=(const BridgeChild&) = delete;

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL after 15 s. Returns the exit code (128 + signal when killed).
    int stop() {
        if (!running()) return exitCode_;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitCode_ = 128 + SIGKILL;
            pid_ = -1;
        }
        return exitCode_;
    }

    // Resident memory now and at its highest, from /proc/<pid>/status.
    long rssKiB() const { return procStatusKiB(pid_, "VmRSS:"); }
    long peakRssKiB() const { return procStatusKiB(pid_, "VmHWM:"); }
    double cpuSeconds() const { return procCpuSeconds(pid_); }

    std::string consoleText() const {
        std::ifstream in(dir_ / "console.txt", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

}  // namespace orv::bench
