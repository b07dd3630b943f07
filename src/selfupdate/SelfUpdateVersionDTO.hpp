#pragma once
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace orv::selfupdate {

// One listed release of the self-update check.
struct SelfUpdateVersionDTO {
    std::string version;
    std::optional<std::string> releaseDate;
    std::optional<std::string> changelog;
    bool isNewer = false;
    bool isPrevious = false;
    bool isInstallable = false;
    bool isStaged = false;
    bool forceDisplay = false;

    // Members in field order; absent texts left out, the booleans always written.
    boost::json::object toJson() const;
};

}  // namespace orv::selfupdate
