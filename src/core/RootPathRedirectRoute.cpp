/*
 * Redirects a request for the root path without its trailing slash to the slashed form with a 301,
 * using a pre-routing filter and two strings fixed at construction.
 */
#include "core/RootPathRedirectRoute.hpp"

namespace orv::core {

RootPathRedirectRoute::RootPathRedirectRoute(std::string rootPath) {
    withSlash_ = rootPath.empty() ? "/" : rootPath;
    if (withSlash_.back() != '/') withSlash_ += '/';
    withoutSlash_ = withSlash_.substr(0, withSlash_.size() - 1);
}

void RootPathRedirectRoute::registerRedirect(platform::HttpServer& server) const {
    // A root of "/" or "" leaves no slashless form to redirect from.
    if (withoutSlash_.empty()) return;
    // The filter holds its own copies of both strings, so it does not depend on this object's
    // lifetime.
    server.addPreRoutingFilter(kPriority, [without = withoutSlash_, with = withSlash_](platform::HttpRequest& req)
                                              -> std::optional<platform::HttpResponse> {
        if (req.path != without) return std::nullopt;
        auto r = platform::HttpResponse::empty(301);
        r.header("location", with);
        return r;
    });
}

}  // namespace orv::core
