/*
 * umask() returns the mask it replaces, which the destructor puts back.
 */
#include "support/ScopedUmask.hpp"

#include <sys/stat.h>

namespace orv::test {

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(old_); }

}  // namespace orv::test
