#pragma once

namespace orv::platform {

// An open file descriptor, closed when the owner goes; -1 holds nothing.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now, for a caller that must see the result (a write-back error); -1 with errno on
    // failure. The descriptor is given up either way.
    int close();

private:
    int fd_;
};

}  // namespace orv::platform
