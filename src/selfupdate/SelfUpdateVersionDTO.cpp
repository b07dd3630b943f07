#include "selfupdate/SelfUpdateVersionDTO.hpp"

namespace orv::selfupdate {

boost::json::object SelfUpdateVersionDTO::toJson() const {
    boost::json::object o;
    o["version"] = version;
    if (releaseDate) o["releaseDate"] = *releaseDate;
    if (changelog) o["changelog"] = *changelog;
    o["isNewer"] = isNewer;
    o["isPrevious"] = isPrevious;
    o["isInstallable"] = isInstallable;
    o["isStaged"] = isStaged;
    o["forceDisplay"] = forceDisplay;
    return o;
}

}  // namespace orv::selfupdate
