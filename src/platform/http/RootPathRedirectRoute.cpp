/*
 * Answers the root path without its final slash with a 301 to the form that has it, as a
 * pre-routing filter.
 */
#include "platform/http/RootPathRedirectRoute.hpp"

namespace orv::platform {

RootPathRedirectRoute::RootPathRedirectRoute(std::string rootPath) {
    withSlash_ = rootPath.empty() ? "/" : rootPath;
    if (withSlash_.back() != '/') withSlash_ += '/';
    // "/a" and "/a/" both give "/a/" and "/a"; an empty path or "/" leaves this one empty.
    withoutSlash_ = withSlash_.substr(0, withSlash_.size() - 1);
}

void RootPathRedirectRoute::registerRedirect(HttpServer& server) const {
    if (withoutSlash_.empty()) return;
    server.addPreRoutingFilter(
        kPriority, [without = withoutSlash_, with = withSlash_](HttpRequest& req) -> std::optional<HttpResponse> {
            if (req.path != without) return std::nullopt;
            auto r = HttpResponse::empty(301);
            r.header("location", with);
            return r;
        });
}

}  // namespace orv::platform
