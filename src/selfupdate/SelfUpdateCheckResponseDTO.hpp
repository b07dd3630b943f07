#pragma once
#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "selfupdate/SelfUpdateVersionDTO.hpp"

namespace orv::selfupdate {

// The answer of the self-update check: the running version, how it was launched, and the
// listed releases, newest first.
struct SelfUpdateCheckResponseDTO {
    std::string currentVersion;
    std::string launchMode;
    std::vector<SelfUpdateVersionDTO> releases;

    boost::json::object toJson() const;
};

}  // namespace orv::selfupdate
