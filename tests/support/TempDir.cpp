/*
 * Makes a directory with mkdtemp, throwing on failure, and ignores errors when removing it.
 */
#include "support/TempDir.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace orv::test {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside tmpl, which then holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Collects removal errors, since an exception leaving the destructor would terminate the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace orv::test
