#pragma once
#include <string>

#include "platform/http/HttpServer.hpp"

namespace orv::platform {

// Sends "/Orventis-Bridge" (no final slash) to "/Orventis-Bridge/" so the page's relative links work.
class RootPathRedirectRoute {
public:
    explicit RootPathRedirectRoute(std::string rootPath);
    // Registers the redirect filter ahead of everything else; nothing when the root is "/".
    void registerRedirect(HttpServer& server) const;

    const std::string& rootWithSlash() const { return withSlash_; }
    const std::string& rootWithoutSlash() const { return withoutSlash_; }

    static constexpr int kPriority = 1000;

private:
    std::string withSlash_;
    std::string withoutSlash_;
};

}  // namespace orv::platform
