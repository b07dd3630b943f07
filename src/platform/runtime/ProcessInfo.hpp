#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::platform {

// Facts of the running process, read afresh at every call.
class ProcessInfo {
public:
    static std::int64_t pid();
    // Full path of the running executable; nothing when the system cannot tell.
    static std::optional<std::string> executablePath();
    // The arguments as the system reports them, joined by blanks; nothing when unknown.
    static std::optional<std::string> commandLine();
    // Absolute and normalised; "" when the current directory cannot be read.
    static std::string currentDirectory();
    // "Linux"; "" when the system does not say.
    static std::string osName();
    // Architecture named the way Java's os.arch does ("amd64", "aarch64", ...); "" when unknown.
    static std::string osArch();
    static std::map<std::string, std::string> environment();

    // The mapping behind osArch(), from the kernel's machine name.
    static std::string archFromMachine(std::string_view machine);
};

}  // namespace orv::platform
