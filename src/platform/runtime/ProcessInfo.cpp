/*
 * Answers questions about the running process from Linux's /proc files, uname and the process
 * environment. The methods are static and share no state; osArch() alone builds on another,
 * handing uname's machine field to archFromMachine(). A failed system query comes back as an empty
 * optional or an empty string, not as an exception.
 */
#include "platform/runtime/ProcessInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace orv::platform {

std::int64_t ProcessInfo::pid() { return static_cast<std::int64_t>(::getpid()); }

std::optional<std::string> ProcessInfo::executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p.string();
}

std::optional<std::string> ProcessInfo::commandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    // Read up to the end of the stream, because /proc files report a size of zero.
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments are NUL-terminated; drop the last terminator, the others become blanks.
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    if (raw.empty()) return std::nullopt;
    // An argument that itself holds a blank cannot be told from two arguments afterwards: "a\0b
    // c\0" becomes "a b c".
    for (char& c : raw) {
        if (c == '\0') c = ' ';
    }
    return raw;
}

std::string ProcessInfo::currentDirectory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return {};
    p = p.lexically_normal();
    auto s = p.string();
    // lexically_normal keeps a trailing separator ("/a/b/"); the directory's name has none.
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string ProcessInfo::osName() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.sysname;
}

std::string ProcessInfo::osArch() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return archFromMachine(u.machine);
}

std::string ProcessInfo::archFromMachine(std::string_view machine) {
    if (machine == "x86_64") return "amd64";
    // The length test comes first and keeps the indexing in range; "i686" has '6' within 3 to 6
    // and "86" after it, so it gives "i386".
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6') {
        return "i386";
    }
    // "armv7l" becomes "arm", while "arm64" and "aarch64" reach the last line unchanged.
    if (machine.substr(0, 3) == "arm" && machine != "arm64") return "arm";
    return std::string(machine);
}

std::map<std::string, std::string> ProcessInfo::environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // getenv() answers the first entry of a name; keep the same one.
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

}  // namespace orv::platform
