#pragma once
#include <sys/types.h>

namespace orv::test {

// Sets the process's file mode creation mask and restores it afterwards; a child started
// meanwhile inherits it.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

}  // namespace orv::test
