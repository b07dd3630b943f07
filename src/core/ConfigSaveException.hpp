#pragma once
#include <stdexcept>

namespace orv::core {

// A change that was not persisted: the file could not be written, or no valid configuration is
// loaded (the file on disk is then left untouched). Nothing in the store changed.
class ConfigSaveException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orv::core
