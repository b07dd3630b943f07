#pragma once
// A helper program of a bench as a child process: its arguments, a pipe to its stdin (closing it
// ends the programs that read commands from it) and one from its stdout, read line by line;
// stderr goes to a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BridgeChild.hpp"

namespace orv::bench {

class PipedChild {
public:
    PipedChild(const std::string& exe, const std::vector<std::string>& args, const std::string& stderrFile) {
        std::vector<std::string> all{exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (err >= 0) ::dup2(err, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = ::fdopen(out[0], "r");
    }
    ~PipedChild() { stop(); }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t pid() const { return pid_; }
    double cpuSeconds() const { return procCpuSeconds(pid_); }

    // The next line of its output, without the line break; nothing once it closed its stdout.
    std::optional<std::string> readLine() {
        if (!fromChild_) return std::nullopt;
        std::string line;
        for (int c; (c = std::fgetc(fromChild_)) != EOF;) {
            if (c == '\n') return line;
            line.push_back(static_cast<char>(c));
        }
        return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    // Lines up to the one equal to `last` (not included); nothing when the output ends first.
    std::optional<std::vector<std::string>> readUntil(const std::string& last) {
        std::vector<std::string> lines;
        while (auto l = readLine()) {
            if (*l == last) return lines;
            lines.push_back(std::move(*l));
        }
        return std::nullopt;
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Closes its stdin and waits up to 10 s for it to end, then kills it.
    void stop() {
        if (pid_ <= 0) return;
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (i == 100) ::kill(pid_, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (fromChild_) std::fclose(fromChild_);
        fromChild_ = nullptr;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    std::FILE* fromChild_ = nullptr;
};

}  // namespace orv::bench
