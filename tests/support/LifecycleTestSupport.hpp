#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogManager.hpp"

namespace orv::lifecycle_test {

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh directory below the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv-lifecycle-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nothing, removes) one environment variable and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs with a fixed POSIX time zone ("UTC0", "CET-1", ...).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) : env_("TZ", tz) { ::tzset(); }

private:
    // Members go in reverse order: TZ is restored first, then re-read.
    struct Retzset {
        ~Retzset() { ::tzset(); }
    } retzset_;
    ScopedEnv env_;
};

// Sends the console output of the logging system to a file of its own for the life of the object.
class LogCapture {
public:
    LogCapture() {
        path_ = dir_.path() / "console.log";
        out_ = std::fopen(path_.c_str(), "w");
        orv::platform::LogManager::Options o;
        o.file = false;
        o.consoleStream = out_;
        orv::platform::LogManager::init(o);
    }
    ~LogCapture() {
        orv::platform::LogManager::Options o;
        o.file = false;
        orv::platform::LogManager::init(o);
        std::fclose(out_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        orv::platform::LogManager::flush();  // the console writes on a thread of its own
        std::fflush(out_);
        return readFile(path_);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The message part of each record line: what follows "[category] (thread) ".
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            auto cat = line.find("] (");
            if (cat == std::string::npos) continue;
            auto end = line.find(") ", cat + 3);
            if (end == std::string::npos) continue;
            out.push_back(line.substr(end + 2));
        }
        return out;
    }
    // Record lines of the given level ("INFO", "WARN", ...) whose message starts with `prefix`.
    int count(std::string_view level, std::string_view prefix) {
        int n = 0;
        for (const auto& line : lines()) {
            auto cat = line.find("] (");
            if (cat == std::string::npos) continue;
            auto end = line.find(") ", cat + 3);
            if (end == std::string::npos) continue;
            const std::string head = line.substr(0, cat);
            if (head.find(" " + std::string(level) + " ") == std::string::npos) continue;
            if (std::string_view(line).substr(end + 2).substr(0, prefix.size()) == prefix) ++n;
        }
        return n;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::FILE* out_ = nullptr;
};

}  // namespace orv::lifecycle_test
