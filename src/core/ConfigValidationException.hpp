#pragma once
#include <stdexcept>

namespace orv::core {

// A configuration the store refuses. what() is the validation text, e.g.
// "Duplicate hostname in config.json: 'ctl-a'". At start-up, the fatal form carries
// "Invalid configuration: " followed by that text.
class ConfigValidationException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orv::core
