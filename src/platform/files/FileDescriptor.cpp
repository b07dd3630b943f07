/*
 * Closes the held descriptor at most once: close() clears fd_ first, so the destructor cannot
 * close a number the system has since reused.
 */
#include "platform/files/FileDescriptor.hpp"

#include <unistd.h>

namespace orv::platform {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace orv::platform
