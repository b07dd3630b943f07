#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Plain reads and writes of regular files that never follow a link; the failures that throw
// are std::runtime_error with the errno text ("Cannot read <path>: <why>").
class RegularFiles {
public:
    RegularFiles() = delete;

    // "<what> <path>: <strerror(errno)>".
    static std::string errnoText(const std::string& what, const std::filesystem::path& path);
    // Opens an existing regular file for reading without following a link; -1 with errno
    // otherwise (EINVAL for a file that is not regular).
    static int openRegular(const std::filesystem::path& path);
    // Creates (0600, see PrivateFiles) or truncates the file for writing, never through a link.
    // Throws "Cannot create".
    static int openNew(const std::filesystem::path& path);
    // Reads until the file ends or more than `limit` bytes are in (a block at a time), so a
    // caller sees that the file is longer than the limit.
    static std::string readUpTo(int fd, std::size_t limit, const std::filesystem::path& path);
    // At most `limit` + 1 bytes straight into `out`, sized from the file's length, so the bytes
    // are held once.
    static void readBytesUpTo(int fd, std::size_t limit, const std::filesystem::path& path, std::vector<std::uint8_t>& out);
    // Every byte, retried after a signal; false with errno when the file takes no more.
    static bool writeAll(int fd, std::string_view bytes);
    // The whole file at once: created or truncated, written and synced.
    static void writeNew(const std::filesystem::path& path, std::string_view bytes);
    // Throws "Cannot sync".
    static void syncFile(int fd, const std::filesystem::path& path);
    // By the entry itself, never a link's target; false when it cannot be inspected.
    static bool isRegularFile(const std::filesystem::path& path);
    static bool existsAsEntry(const std::filesystem::path& path);
};

}  // namespace orv::platform
