/*
 * Handles login, logout, session info, first-user setup and password change over HTTP. Each
 * operation is a synchronous method that run() wraps in a coroutine, on the thread kind its route
 * names. Login passes through the rate limiter before the password check and reports the outcome
 * back to it. The stored configuration decides between first run and normal use: while it has no
 * users, info announces setup and setup may create one. The setup gate and the setup operation
 * share one refusal check, which is repeated inside the configuration update.
 */
#include "security/AuthResource.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <stdexcept>

#include "core/ConfigKeys.hpp"
#include "core/PasswordUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "security/AuthInfoDTO.hpp"
#include "security/AuthTextUtils.hpp"
#include "security/AutologinPolicy.hpp"
#include "security/ChangePasswordRequest.hpp"
#include "security/CreateUserRequest.hpp"

namespace orv::security {

namespace http = boost::beast::http;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.security.AuthResource");
    return l;
}

// The gate's filter is attached under this path. registerRoutes() spells the same text, and the
// two must stay equal for the filter to cover the setup route.
constexpr std::string_view kSetupRoute = "api/auth/setup";
constexpr std::string_view kAlreadyConfigured = "Initial user is already configured";

// A missing auth section, a missing user list and an empty list all count as having no users.
bool hasUsers(const core::ConfigDTO& c) { return c.auth && c.auth->users && !c.auth->users->empty(); }

// Puts one space between messages and none at the ends: "a" and "b" give "a b", and no messages
// give an empty string.
std::string joinMessages(const std::vector<std::string>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ' ';
        out += messages[i];
    }
    return out;
}

using Operation = HttpResponse (AuthResource::*)(const HttpRequest&);

// The frame holds copies of its arguments, so nothing depends on the closure that made it.
boost::asio::awaitable<HttpResponse> run(AuthResource* self, Operation op, HttpRequest& request) {
    // The operation runs without suspending and holds its thread until it returns. The request is
    // held by reference and must outlive this coroutine.
    co_return (self->*op)(request);
}

HttpResponse statusOk() {
    boost::json::object o;
    o["status"] = "ok";
    return HttpResponse::json(200, o);
}

}  // namespace

// The writer is taken over by value; the three services are kept as references and must outlive
// this object.
AuthResource::AuthResource(ConfigWriter writer, AuthService& authService, AuthenticationProvider& authenticationProvider,
                           LoginRateLimitService& loginRateLimitService)
    : writer_(std::move(writer)),
      authService_(authService),
      authenticationProvider_(authenticationProvider),
      loginRateLimitService_(loginRateLimitService) {}

void AuthResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::RouteSpec;
    using platform::ThreadKind;
    // Password hashes and checks on a pool of their own, so info and logout never wait for one.
    auto route = [&](http::verb method, const char* pattern, RoleRequirement roles, Operation op, ThreadKind thread) {
        // The handler captures `this`, so the resource must live as long as the router can call
        // it. Every route registered here buffers its body up to the same limit.
        router.add(RouteSpec{method, pattern, thread, std::move(roles),
                             [this, op](HttpRequest& r) { return run(this, op, r); },
                             platform::BodyPolicy::buffered(kMaxBodyBytes)});
    };
    route(http::verb::post, "api/auth/login", RoleRequirement::publicAccess(), &AuthResource::login,
          ThreadKind::PasswordCheck);
    route(http::verb::post, "api/auth/logout", RoleRequirement::anyAuthenticated(), &AuthResource::logout,
          ThreadKind::Worker);
    route(http::verb::get, "api/auth/info", RoleRequirement::publicAccess(), &AuthResource::getInfo, ThreadKind::Worker);
    // Public because before the first setup there is no user who could hold a role. Once one
    // exists, the refusal check answers 409.
    route(http::verb::post, "api/auth/setup", RoleRequirement::publicAccess(), &AuthResource::setup,
          ThreadKind::PasswordCheck);
    route(http::verb::post, "api/auth/change-password", RoleRequirement::anyAuthenticated(), &AuthResource::changePassword,
          ThreadKind::PasswordCheck);
}

// Parses the Basic credentials, asks the limiter, checks the password and returns token and roles.
// From the moment the limiter admits the attempt, each way out must call complete() once.
HttpResponse AuthResource::login(const HttpRequest& request) {
    const auto header = request.header("Authorization");
    // A header shorter than the scheme is handled as well: substr then yields a shorter text,
    // which compares unequal.
    if (!header || std::string_view(*header).substr(0, kBasicScheme.size()) != kBasicScheme) {
        static const std::string name = "WWW-Authenticate";
        static const std::string value(kBasicChallenge);
        HttpResponse r = HttpResponse::empty(401);
        r.headers.emplace_back(name, value);
        return r;
    }
    const auto decoded = AuthTextUtils::decodeBase64(std::string_view(*header).substr(kBasicScheme.size()));
    if (!decoded) return HttpResponse::empty(400);
    const std::string credentials = AuthTextUtils::sanitizeUtf8(*decoded);
    // Only the first colon separates, so a password may contain colons: "ann:a:b" gives user "ann"
    // and password "a:b". "ann:" passes with an empty password.
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return HttpResponse::empty(400);
    const std::string username = credentials.substr(0, colon);
    const std::string password = credentials.substr(colon + 1);

    const std::string clientIp = loginRateLimitService_.resolveClientIp(&request);
    // Asked after parsing and before the password check: malformed credentials never reach the
    // limiter, and a refused attempt never reaches authService_.login().
    const auto admission = loginRateLimitService_.tryAcquire(clientIp, username);
    // A refused attempt holds no permit, so this path returns without complete().
    if (!admission.allowed) {
        log().warn("Auth login rate-limited for user '{}' from '{}' (retryAfter={}s)", LogSanitizer::escapeControl(username),
                   LogSanitizer::escapeControl(clientIp), admission.retryAfterSeconds);
        HttpResponse r = HttpResponse::error(429, kTooManyAttempts);
        r.header("Retry-After", std::to_string(admission.retryAfterSeconds));
        return r;
    }

    AuthService::Session session;
    try {
        session = authService_.login(username, password);
    } catch (const std::invalid_argument&) {
        // A stored hash that cannot be decoded: the permit goes back all the same.
        loginRateLimitService_.complete(admission, false);
        return HttpResponse::empty(400);
    } catch (...) {
        // Any other failure also gives the permit back, then travels on to the caller.
        loginRateLimitService_.complete(admission, false);
        throw;
    }
    // A null session means the login was refused, so the limiter learns success or failure from
    // the pointer alone.
    loginRateLimitService_.complete(admission, session != nullptr);

    if (!session) {
        // Without a loaded configuration no login can succeed: the line says where to look.
        if (auto failure = writer_.store().loadFailure())
            log().warn("Auth login failed for user '{}': {}", LogSanitizer::escapeControl(username),
                       LogSanitizer::escapeControl(*failure));
        else log().warn("Auth login failed for user '{}'", LogSanitizer::escapeControl(username));
        return HttpResponse::empty(401);
    }
    log().info("Auth login success for user '{}'", LogSanitizer::escapeControl(username));
    boost::json::array roles;
    for (const auto& role : session->roles()) roles.emplace_back(role);
    boost::json::object body;
    body["token"] = session->token();
    body["roles"] = std::move(roles);
    return HttpResponse::json(200, body);
}

HttpResponse AuthResource::logout(const HttpRequest& request) {
    // The caller's identity names the session to end; one not resolved from a session (no
    // bearer token) has nothing to revoke.
    if (!request.identity || !request.identity->session) return HttpResponse::empty(200);
    // The client gets 200 whether or not a session was revoked; the result shows only in the log
    // line.
    const bool revoked = authService_.revokeSession(*request.identity);
    log().info("Auth logout for user '{}' (revoked={})", LogSanitizer::escapeControl(request.identity->principal), revoked);
    return HttpResponse::empty(200);
}

// Every condition must hold: development mode, a known remote address, a loopback address and no
// sign of forwarding. The last one matters because a proxy on the same machine makes distant
// clients appear as loopback.
bool AuthResource::isAutologinAllowed(const HttpRequest* request) {
    if (!kDevelopmentMode) return false;
    if (!request || AuthTextUtils::isBlank(request->remoteAddress)) return false;
    if (!AutologinPolicy::isLoopback(request->remoteAddress)) return false;
    return !AutologinPolicy::isForwarded([request](std::string_view name) { return request->header(name); });
}

// Answers in a fixed order: configuration not loaded, no users yet, no usable autologin, autologin
// with a token. Each step relies on the ones before it; auth, for example, is dereferenced only
// after hasUsers() has proved it present.
HttpResponse AuthResource::getInfo(const HttpRequest& request) {
    auto& store = writer_.store();
    // A file that failed to load is not a first run: nobody may claim the bridge meanwhile.
    if (!store.isLoaded()) return HttpResponse::json(200, AuthInfoDTO::noAutologin(false).toJson());
    const auto config = store.getConfig();
    if (!hasUsers(*config)) return HttpResponse::json(200, AuthInfoDTO::forSetup().toJson());
    const auto& auth = *config->auth;
    const bool rememberMe = core::ConfigKeys::allowRememberMe.get(auth);

    const core::ConfigDTO::UserSpec* autologinUser = nullptr;
    // The first user with the flag set wins; later ones are not considered, even if this one is
    // refused below.
    for (const auto& user : *auth.users) {
        if (user.autologin.value_or(false)) {
            autologinUser = &user;
            break;
        }
    }
    if (!autologinUser) return HttpResponse::json(200, AuthInfoDTO::noAutologin(rememberMe).toJson());
    // The empty fallback serves the debug line only, since a flagged user without a name is
    // refused by the next test.
    const std::string username = autologinUser->username.value_or("");
    if (!isAutologinAllowed(&request) || !autologinUser->username) {
        log().debug("Auth autologin: refused for user '{}' (dev mode and direct loopback request only)",
                    LogSanitizer::escapeControl(username));
        // The same answer as when no user has autologin set, so the client cannot tell the two
        // cases apart.
        return HttpResponse::json(200, AuthInfoDTO::noAutologin(rememberMe).toJson());
    }
    std::set<std::string> roles;
    // Copying into a set drops duplicates and sorts. A user without a role list gets an empty set,
    // which the answer shows as [] and not as null.
    if (autologinUser->roles) roles.insert(autologinUser->roles->begin(), autologinUser->roles->end());
    const std::string token = authService_.getOrCreateTokenForUser(username, roles);
    log().info("Auth autologin: token resolved for user '{}'", LogSanitizer::escapeControl(username));
    return HttpResponse::json(200, AuthInfoDTO{rememberMe, false, token, username, roles}.toJson());
}

void AuthResource::installSetupGate(platform::HttpServer& server) {
    // Rides on the setup route, so it runs after its role check and before its body is read.
    server.router().addGroupFilter(std::string(kSetupRoute), [this](HttpRequest& request) -> std::optional<HttpResponse> {
        // Other methods pass through untouched; for POST, an empty optional from setupRefusal()
        // lets the request continue.
        if (request.method != http::verb::post) return std::nullopt;
        return setupRefusal();
    });
}

// Tells why setup may not run, or returns nothing when it may. The load state is tested first, so
// an unloaded configuration gives 500 and is never judged by its user list.
std::optional<HttpResponse> AuthResource::setupRefusal() const {
    auto& store = writer_.store();
    if (!store.isLoaded()) return HttpResponse::error(500, "Configuration not loaded");
    if (hasUsers(*store.getConfig())) return HttpResponse::error(409, kAlreadyConfigured);
    return std::nullopt;
}

HttpResponse AuthResource::setup(const HttpRequest& request) {
    // Asked again although the gate has already done so, because the configuration can change
    // while the body is being read. It also spares the password hash when the answer is already
    // known.
    if (auto refused = setupRefusal()) return std::move(*refused);

    const auto json = platform::JsonBody::read(request, core::TextUtils::isUnicodeBlank);
    // A body that yields no JSON becomes an empty optional, which credentialError() receives like
    // any other input. The dereferences of username and password below depend on it refusing
    // whatever lacks them.
    const auto body = json ? std::optional<CreateUserRequest>(CreateUserRequest::fromJson(*json)) : std::nullopt;
    if (auto refused = CreateUserRequest::credentialError(body)) return HttpResponse::error(400, *refused);
    // The trimmed name is what gets stored, so surrounding characters removed here are not part of
    // the user name.
    const std::string name = AuthTextUtils::trimControl(*body->username);

    // Hash first, outside the store's lock; the test for "no user yet" and the creation are then
    // one step under that lock, so of several simultaneous setups exactly one wins.
    const std::string hash = core::PasswordUtils::hashPassword(*body->password);
    try {
        writer_.update([&](core::ConfigDTO& c) {
            // Thrown before the configuration is touched. If two setups both pass the first check,
            // the second to enter finds the first one's user here and ends with 409; the handler
            // below does not catch this exception.
            if (hasUsers(c)) throw platform::HttpException(409, std::string(kAlreadyConfigured));
            // Defaults are filled in only for a new auth section; an existing one keeps its own
            // expiry and remember-me settings.
            if (!c.auth) {
                c.auth.emplace();
                c.auth->tokenExpiryHours = core::ConfigKeys::tokenExpiryHours.defaultValue;
                c.auth->allowRememberMe = core::ConfigKeys::allowRememberMe.defaultValue;
                c.auth->users.emplace();
            }
            // Covers an auth section that exists but has no user list; push_back below needs one.
            if (!c.auth->users) c.auth->users.emplace();
            core::ConfigDTO::UserSpec user;
            user.username = name;
            user.passwordHash = hash;
            // The first user gets all three roles at once; "setup" is the one the Wi-Fi setup
            // routes require.
            user.roles = std::vector<std::string>{"setup", "management", "ledcontrol"};
            c.auth->users->push_back(std::move(user));
        });
    } catch (const core::ConfigSaveException&) {
        // The file stopped loading since the first check: that, not the save, is the cause.
        if (!writer_.store().isLoaded()) return HttpResponse::error(500, "Configuration not loaded");
        // The configuration is still loaded, so the save itself failed, and the caller gets that
        // exception.
        throw;
    }
    log().info("Auth setup: initial user '{}' created with all roles.", name);
    return statusOk();
}

// Checks the body first, then the caller's identity, then lets the provider verify and store the
// password. Sessions are revoked last.
HttpResponse AuthResource::changePassword(const HttpRequest& request) {
    const auto json = platform::JsonBody::read(request, core::TextUtils::isUnicodeBlank);
    const auto body = json ? std::optional<ChangePasswordRequest>(ChangePasswordRequest::fromJson(*json)) : std::nullopt;
    // Only the presence of the current password is tested here; whether it is right is left to the
    // provider.
    if (!body || !body->currentPassword || !body->newPassword)
        return HttpResponse::error(400, "currentPassword and newPassword are required");
    if (AuthTextUtils::isBlank(*body->newPassword)) return HttpResponse::error(400, "newPassword must not be empty");
    const auto violations = core::PasswordUtils::validatePassword(*body->newPassword);
    // All rule violations go back in one message, so the user can correct them together.
    if (!violations.empty()) return HttpResponse::error(400, joinMessages(violations));
    if (!request.identity || AuthTextUtils::isBlank(request.identity->principal)) return HttpResponse::empty(401);
    // The name comes from the authenticated identity and not from the body, so callers can change
    // only their own password.
    const std::string name = request.identity->principal;

    // One false result stands for a wrong current password and for a failed update alike, which is
    // why the message names both. Existing sessions are left alone in that case.
    if (!authenticationProvider_.changeUserPassword(name, *body->currentPassword, *body->newPassword)) {
        log().warn("Auth change-password failed for user '{}'", LogSanitizer::escapeControl(name));
        return HttpResponse::error(400, "Current password is invalid or password update failed");
    }
    // Runs only after the change has succeeded; done earlier, a mistyped current password would
    // end the user's sessions. It goes by user name, so it is not limited to the session that made
    // this request.
    const std::int32_t revoked = authService_.revokeTokensForUser(name);
    log().info("Auth change-password success for user '{}' (revokedSessions={})", LogSanitizer::escapeControl(name),
               revoked);
    return statusOk();
}

}  // namespace orv::security
