#pragma once
#include <sys/types.h>

#include <filesystem>

namespace orv::platform {

// The bridge's own state (log files, launch information, staged updates) holds what other local
// users must not read: files end 0600 and folders the bridge creates 0700, whatever the umask.
class PrivateFiles {
public:
    static constexpr mode_t kFileMode = 0600;
    static constexpr mode_t kDirectoryMode = 0700;

    PrivateFiles() = delete;

    // ::open with O_CREAT and O_CLOEXEC added; the file is 0600 afterwards, also one that an
    // older version left wider (best effort: a file of another owner keeps its mode). Returns
    // the descriptor, or -1 with errno set.
    static int open(const std::filesystem::path& file, int flags);
    // Creates each missing folder of `dir` with 0700; existing ones keep their mode. Throws
    // std::filesystem::filesystem_error naming the folder that could not be made and why.
    static void createDirectories(const std::filesystem::path& dir);
};

}  // namespace orv::platform
