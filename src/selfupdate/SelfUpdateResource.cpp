/*
 * Offers the self-update service over four HTTP routes. registerRoutes binds each route to a
 * member function; a request then passes through run, which checks the role and calls that member.
 * A handler takes the version, where it needs one, from the JSON body or the query, makes its
 * service call and turns the result or the exception into a status and a JSON body. The only state
 * is the reference to the service, which must outlive this object.
 */
#include "selfupdate/SelfUpdateResource.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "core/TextUtils.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/http/RoleRequirement.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::selfupdate {

namespace http = boost::beast::http;
using platform::HttpException;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.selfupdate.SelfUpdateResource");
    return l;
}

std::string clean(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }

const platform::RoleRequirement& managementOnly() {
    static const auto r = platform::RoleRequirement::anyOf({"management"});
    return r;
}

using Operation = HttpResponse (SelfUpdateResource::*)(const HttpRequest&);

// The route's requirement is checked again around every call of the class.
boost::asio::awaitable<HttpResponse> run(SelfUpdateResource* self, Operation op, HttpRequest& request) {
    // A request without an identity is checked as null. A result other than zero is the refusing
    // status and ends the request before the operation runs.
    const platform::SecurityIdentity* who = request.identity ? &*request.identity : nullptr;
    if (const unsigned refused = managementOnly().check(who)) co_return HttpResponse::empty(refused);
    co_return (self->*op)(request);
}

HttpResponse statusBody(unsigned status, std::string_view text, const std::optional<std::string>& version) {
    boost::json::object o;
    o["status"] = text;
    // Without a version the member is left out, not sent as null; a deletion answers this way.
    if (version) o["version"] = *version;
    return HttpResponse::json(status, o);
}

// A blank body has no members; anything but a JSON object whose members are all text is refused.
std::optional<std::string> versionOf(const HttpRequest& request) {
    const auto body = platform::JsonBody::textMembers(request, core::TextUtils::isSpaceBlank, false);
    if (!body) return std::nullopt;
    auto it = body->find("version");
    if (it == body->end()) return std::nullopt;
    // The text is not judged here: a blank version is returned as it stands, which downloadVersion
    // refuses and the service reads as the latest staged update.
    return it->second;
}

}  // namespace

SelfUpdateResource::SelfUpdateResource(SelfUpdateService& service) : selfUpdateService_(service) {}

void SelfUpdateResource::registerRoutes(platform::Router& router) {
    auto route = [&](http::verb method, const char* pattern, Operation op) {
        // run is a plain function, so self and op are copied into its coroutine frame and stay
        // valid after the lambda has returned. The request is held by reference and must outlive
        // the coroutine.
        router.add(platform::RouteSpec{method, pattern, platform::ThreadKind::Worker, managementOnly(),
                                       [this, op](HttpRequest& r) { return run(this, op, r); }});
    };
    route(http::verb::get, "api/v2/management/self-update/check", &SelfUpdateResource::checkManifest);
    route(http::verb::post, "api/v2/management/self-update/download", &SelfUpdateResource::downloadVersion);
    route(http::verb::post, "api/v2/management/self-update/apply", &SelfUpdateResource::applyUpdate);
    route(http::verb::delete_, "api/v2/management/self-update/staged", &SelfUpdateResource::deleteStagedUpdate);
}

HttpResponse SelfUpdateResource::checkManifest(const HttpRequest&) {
    try {
        return HttpResponse::json(200, selfUpdateService_.checkManifest().toJson());
    } catch (const std::exception& e) {
        // A manifest that is not valid JSON ends here too, since the parser's exception reaches
        // this handler: the caller sees 502, not 500.
        log().errorEx(e, "[SelfUpdate] Manifest check failed");
        return HttpResponse::error(502, std::string("Failed to fetch update manifest: ") + e.what());
    }
}

HttpResponse SelfUpdateResource::downloadVersion(const HttpRequest& request) {
    const auto version = versionOf(request);
    // Unlike applying and deleting, a download has no default version, so a missing or blank one
    // is refused before the service is called.
    if (!version || core::TextUtils::isSpaceBlank(*version))
        return HttpResponse::error(400, "Missing required field: version");
    try {
        const auto staged = selfUpdateService_.downloadVersion(*version);
        return statusBody(200, "staged", staged.version);
    } catch (const SelfUpdateService::VerificationException& e) {
        log().warn("[SelfUpdate] Verification failed for version {}: {}", clean(*version), e.code());
        boost::json::object o;
        o["error"] = "Verification failed";
        o["verificationError"] = e.code();
        return HttpResponse::json(422, o);
    } catch (const SelfUpdateService::NonInstallableVersionRejectedException& e) {
        // This type derives from std::invalid_argument and must be caught before it; the other way
        // round, a refused version would answer 404 instead of 400.
        log().warn("[SelfUpdate] Non-installable version rejected for staging: {}", clean(*version));
        return HttpResponse::error(400, e.what());
    } catch (const std::invalid_argument& e) {
        return HttpResponse::error(404, e.what());
    } catch (const SelfUpdateService::ApplyInProgressException& e) {
        return HttpResponse::error(409, e.what());
    } catch (const std::exception& e) {
        log().errorEx(e, "[SelfUpdate] Download failed for version {}", clean(*version));
        return HttpResponse::error(500, std::string("Download failed: ") + e.what());
    }
}

HttpResponse SelfUpdateResource::applyUpdate(const HttpRequest& request) {
    const auto version = versionOf(request);
    const std::string principal = request.principal();
    // The name serves only the closing log lines of a console launch.
    const std::string user = principal.empty() ? "unknown" : principal;
    try {
        // 202, because the service has only started the apply thread. A failure after that shows
        // in the log, not in this answer.
        return statusBody(202, "applying", selfUpdateService_.scheduleApplyUpdate(version, user));
    } catch (const SelfUpdateService::InvalidStateException& e) {
        return HttpResponse::error(409, e.what());
    } catch (const SelfUpdateService::NonInstallableVersionRejectedException& e) {
        return HttpResponse::error(400, e.what());
    } catch (const std::exception& e) {
        log().errorEx(e, "[SelfUpdate] Apply failed");
        return HttpResponse::error(500, std::string("Failed to apply update: ") + e.what());
    }
}

HttpResponse SelfUpdateResource::deleteStagedUpdate(const HttpRequest& request) {
    try {
        // False means that nothing matched, so deleting the same version a second time answers
        // 404.
        if (!selfUpdateService_.deleteStagedUpdate(request.query("version")))
            return HttpResponse::error(404, "No staged update to delete");
        return statusBody(200, "deleted", std::nullopt);
    } catch (const SelfUpdateService::InvalidStateException& e) {
        return HttpResponse::error(409, e.what());
    } catch (const std::exception& e) {
        log().errorEx(e, "[SelfUpdate] Failed to delete staged update");
        // The exception's text goes to the log only, unlike the 500 answers of download and apply.
        return HttpResponse::error(500, "Failed to delete staged update");
    }
}

}  // namespace orv::selfupdate
