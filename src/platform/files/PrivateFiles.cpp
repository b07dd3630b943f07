#include "platform/files/PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orv::platform {

namespace fs = std::filesystem;

int PrivateFiles::open(const fs::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd >= 0) (void)::fchmod(fd, kFileMode);
    return fd;
}

void PrivateFiles::createDirectories(const fs::path& dir) {
    fs::path made;
    for (const auto& part : dir) {
        if (part.empty()) continue;  // the empty last element of a path ending with "/"
        made /= part;
        if (::mkdir(made.c_str(), kDirectoryMode) == 0) {
            (void)::chmod(made.c_str(), kDirectoryMode);  // the umask may have taken bits away
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // mkdir reports EEXIST before a missing permission: look at what is in the way.
        throw fs::filesystem_error("cannot create folder", made,
                                   std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category()));
    }
}

}  // namespace orv::platform
