/*
 * Reads and writes files through raw descriptors, refusing a symbolic link as the last path
 * component when opening. openRegular gives its caller a descriptor fit for the two read
 * functions, while writeNew runs the whole write path: create or empty, write, sync. Read, create
 * and sync failures throw with the text of errno; openRegular and writeAll report through their
 * return value, and the path checks answer false on error.
 */
#include "platform/files/RegularFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/files/FileDescriptor.hpp"
#include "platform/files/PrivateFiles.hpp"

namespace orv::platform {

namespace fs = std::filesystem;

// Reads errno, so it must be called before anything else can change it.
std::string RegularFiles::errnoText(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

int RegularFiles::openRegular(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file checked is the file later read,
    // even if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int RegularFiles::openNew(const fs::path& path) {
    // O_EXCL is not among the flags, so an existing file is emptied rather than refused.
    const int fd = PrivateFiles::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error(errnoText("Cannot create", path));
    return fd;
}

std::string RegularFiles::readUpTo(int fd, std::size_t limit, const fs::path& path) {
    std::string out;
    char buf[8192];
    // Stops once the limit is passed, not at it, so a result longer than limit tells the caller
    // the file is too big. With limit 10000, two full reads return 16384 bytes.
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errnoText("Cannot read", path));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void RegularFiles::readBytesUpTo(int fd, std::size_t limit, const fs::path& path, std::vector<std::uint8_t>& out) {
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = std::min(static_cast<std::size_t>(st.st_size), limit);
    // The spare byte lets the read that reports the end happen without growing the buffer: a
    // 100-byte file gets 101 bytes, the first read fills 100 and the second returns 0.
    out.resize(expected + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // A result of limit + 1 bytes marks a file over the limit.
            if (used > limit) break;
            // Reached when the file outgrew its reported size or reported none. The buffer
            // doubles, to at least 8192 bytes, but stays within limit + 1.
            out.resize(std::min(limit + 1, std::max<std::size_t>(out.size() * 2, 8192)));
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errnoText("Cannot read", path));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    out.shrink_to_fit();
}

bool RegularFiles::writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, since retrying it could loop forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RegularFiles::writeNew(const fs::path& path, std::string_view bytes) {
    FileDescriptor fd(openNew(path));
    if (!writeAll(fd.get(), bytes)) throw std::runtime_error(errnoText("Cannot write", path));
    // Brings out write-back errors here, because the destructor's close ignores its result.
    syncFile(fd.get(), path);
}

void RegularFiles::syncFile(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) throw std::runtime_error(errnoText("Cannot sync", path));
}

bool RegularFiles::isRegularFile(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a regular file gives false.
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool RegularFiles::existsAsEntry(const fs::path& path) {
    std::error_code ec;
    // A dangling link counts as existing, because the link is not followed.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace orv::platform
