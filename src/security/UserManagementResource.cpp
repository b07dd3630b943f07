/*
 * Serves the user accounts held in the configuration. The handlers that change something check the
 * request, look at the current configuration to refuse early, and repeat the lookup inside the
 * ConfigWriter edit, because the list may have changed in between. Inside the edit a refusal is
 * thrown as HttpException rather than returned, so that it leaves the edit callback. Session
 * revocation and logging come after the edit has returned, so a refused change reaches neither.
 */
#include "security/UserManagementResource.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "core/PasswordUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/http/HttpException.hpp"
#include "platform/http/JsonBody.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "security/AuthTextUtils.hpp"
#include "security/CreateUserRequest.hpp"
#include "security/UpdateUserPasswordRequest.hpp"
#include "security/UpdateUserRolesRequest.hpp"
#include "security/UserListItemDTO.hpp"

namespace orv::security {

namespace http = boost::beast::http;
using core::ConfigDTO;
using platform::HttpException;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.security.UserManagementResource");
    return l;
}

using Operation = HttpResponse (UserManagementResource::*)(const HttpRequest&);

// Wraps a plain handler as the coroutine the router expects. The handler runs without suspending,
// but the coroutine holds only a pointer and a reference, so the resource and the request must
// outlive it.
boost::asio::awaitable<HttpResponse> run(UserManagementResource* self, Operation op, HttpRequest& request) {
    co_return (self->*op)(request);
}

// Null means there is no auth section or no user list in it, which callers treat differently from
// an empty list.
std::vector<ConfigDTO::UserSpec>* userList(ConfigDTO& c) { return c.auth && c.auth->users ? &*c.auth->users : nullptr; }
const std::vector<ConfigDTO::UserSpec>* userList(const ConfigDTO& c) {
    return c.auth && c.auth->users ? &*c.auth->users : nullptr;
}

// Matches the name exactly, case included, and skips entries without one. The result points into
// the vector, const or not as the list is, so adding or erasing users can invalidate it.
template <typename List>
auto findUser(List* users, std::string_view name) -> decltype(&(*users)[0]) {
    if (!users) return nullptr;
    for (auto& u : *users)
        if (u.username && *u.username == name) return &u;
    return nullptr;
}

std::string joinMessages(const std::vector<std::string>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ' ';
        out += messages[i];
    }
    return out;
}

HttpResponse statusOk() {
    boost::json::object o;
    o["status"] = "ok";
    return HttpResponse::json(200, o);
}

std::string alreadyExists(const std::string& name) { return "User '" + name + "' already exists"; }

std::string notFound(const std::string& name) { return "User not found: " + name; }

constexpr std::string_view kLastManager = "At least one user must keep the role management";

bool anyManager(const std::vector<ConfigDTO::UserSpec>* users) {
    if (!users) return false;
    for (const auto& u : *users)
        if (u.roles && std::find(u.roles->begin(), u.roles->end(), "management") != u.roles->end()) return true;
    return false;
}

// Runs `change` on the user list; refuses it (nothing changes) when it takes the last manager away.
template <typename Change>
void keepingAManager(std::vector<ConfigDTO::UserSpec>* users, Change&& change) {
    // Remembered first, so a list that had no manager to begin with can still be edited. With two
    // managers, demoting the first passes and demoting the second ends in the 409.
    const bool hadManager = anyManager(users);
    change();
    // By now the list has already been altered; the refusal works by throwing out of the update
    // callback, so this helper belongs inside one.
    if (hadManager && !anyManager(users)) throw HttpException(409, std::string(kLastManager));
}

// A blank name counts as missing. Any other name is returned untrimmed and must match the stored
// one exactly.
std::optional<std::string> pathName(const HttpRequest& request) {
    auto name = request.pathParam("username");
    if (!name || AuthTextUtils::isBlank(*name)) return std::nullopt;
    return name;
}

}  // namespace

// The AuthService is kept by reference and must outlive this object.
UserManagementResource::UserManagementResource(ConfigWriter writer, AuthService& authService)
    : writer_(std::move(writer)), authService_(authService) {}

void UserManagementResource::registerRoutes(platform::Router& router) {
    using platform::RoleRequirement;
    using platform::RouteSpec;
    using platform::ThreadKind;
    // The stored handler captures `this`, so the resource must live as long as the router can call
    // its routes. Each route added here demands the management role; the two that hash a password
    // ask for the PasswordCheck thread kind.
    auto route = [&](http::verb method, const char* pattern, Operation op, ThreadKind thread = ThreadKind::Worker) {
        router.add(RouteSpec{method, pattern, thread, RoleRequirement::anyOf({"management"}),
                             [this, op](HttpRequest& r) { return run(this, op, r); },
                             platform::BodyPolicy::buffered(kMaxBodyBytes)});
    };
    route(http::verb::get, "api/v2/management/users", &UserManagementResource::listUsers);
    route(http::verb::post, "api/v2/management/users", &UserManagementResource::createUser, ThreadKind::PasswordCheck);
    route(http::verb::patch, "api/v2/management/users/{username}", &UserManagementResource::updateUser);
    route(http::verb::put, "api/v2/management/users/{username}/password", &UserManagementResource::updateUserPassword,
          ThreadKind::PasswordCheck);
    route(http::verb::delete_, "api/v2/management/users/{username}", &UserManagementResource::deleteUser);
}

// Unknown names and nullopt entries are dropped silently and duplicates stay: "setup", "admin",
// nullopt, "setup" gives "setup", "setup". The comparison is case-sensitive.
std::vector<std::string> UserManagementResource::filterRoles(const std::vector<std::optional<std::string>>& requested) {
    std::vector<std::string> out;
    for (const auto& r : requested) {
        if (r && (*r == "management" || *r == "ledcontrol" || *r == "setup")) out.push_back(*r);
    }
    return out;
}

HttpResponse UserManagementResource::listUsers(const HttpRequest&) {
    boost::json::array out;
    // `users` points into this configuration, so it has to stay in scope through the loop. Without
    // a user list the answer is an empty array, and a user without roles is shown with an empty
    // list.
    const auto config = writer_.store().getConfig();
    if (const auto* users = userList(*config)) {
        for (const auto& u : *users)
            out.push_back(UserListItemDTO{u.username, u.roles.value_or(std::vector<std::string>{})}.toJson());
    }
    return HttpResponse::json(200, out);
}

HttpResponse UserManagementResource::createUser(const HttpRequest& request) {
    const auto json = platform::JsonBody::read(request, core::TextUtils::isUnicodeBlank);
    const auto body = json ? std::optional<CreateUserRequest>(CreateUserRequest::fromJson(*json)) : std::nullopt;
    // credentialError also gets the missing body as nullopt. It must refuse a missing body, name
    // or password, because the code below dereferences all three unchecked.
    if (auto refused = CreateUserRequest::credentialError(body)) return HttpResponse::error(400, *refused);
    const std::string name = AuthTextUtils::trimControl(*body->username);
    // Only an absent role list gets the default. A list that is given but holds no known role
    // creates a user with no roles.
    const std::vector<std::string> roles = body->roles ? filterRoles(*body->roles) : std::vector<std::string>{"ledcontrol"};

    {
        // Refuses a taken name before the hash is computed; the scope lets go of the configuration
        // before hashing starts.
        const auto config = writer_.store().getConfig();
        const auto* users = userList(*config);
        if (!users) return HttpResponse::error(500, "Auth not initialized");
        if (findUser(users, name)) return HttpResponse::error(409, alreadyExists(name));
    }

    // Hashed outside the store's lock; the checks are repeated inside the edit, where they count.
    const std::string hash = core::PasswordUtils::hashPassword(*body->password);
    writer_.update([&](ConfigDTO& c) {
        auto* users = userList(c);
        if (!users) throw HttpException(500, "Auth not initialized");
        if (findUser(users, name)) throw HttpException(409, alreadyExists(name));
        ConfigDTO::UserSpec user;
        user.username = name;
        user.passwordHash = hash;
        user.roles = roles;
        users->push_back(std::move(user));
    });
    log().info("UserMgmt: created user '{}' with roles {}", name, AuthTextUtils::formatList(roles));
    return HttpResponse::json(200, UserListItemDTO{name, roles}.toJson());
}

HttpResponse UserManagementResource::updateUser(const HttpRequest& request) {
    const auto target = pathName(request);
    if (!target) return HttpResponse::error(400, "username path parameter is required");
    const auto json = platform::JsonBody::read(request, core::TextUtils::isUnicodeBlank);
    if (!json) return HttpResponse::error(400, "Request body is required");
    const UpdateUserRolesRequest body = UpdateUserRolesRequest::fromJson(*json);
    {
        const auto config = writer_.store().getConfig();
        if (!findUser(userList(*config), *target)) return HttpResponse::error(404, notFound(*target));
    }

    bool renamed = false;
    bool rolesApplied = false;
    std::optional<std::string> nameAfter;
    std::optional<std::vector<std::string>> rolesAfter;
    writer_.update([&](ConfigDTO& c) {
        auto* users = userList(c);
        auto* entry = findUser(users, *target);
        if (!entry) throw HttpException(404, notFound(*target));
        // A blank new name is treated like an absent one, not as an error.
        if (body.username && !AuthTextUtils::isBlank(*body.username)) {
            const std::string newName = AuthTextUtils::trimControl(*body.username);
            if (!AuthTextUtils::isValidUsername(newName))
                throw HttpException(400, std::string(AuthTextUtils::kUsernameRuleMessage));
            // Sending the current name is no rename. Without this test the duplicate search would
            // find the entry itself and answer 409.
            if (newName != *target) {
                if (findUser(users, newName)) throw HttpException(409, alreadyExists(newName));
                entry->username = newName;
                renamed = true;
            }
        }
        if (body.roles) {
            // An empty or wholly unknown list removes all roles, unless that would take the last
            // manager away. That refusal must also drop the rename above, which is why both
            // changes sit in one edit.
            keepingAManager(users, [&] { entry->roles = filterRoles(*body.roles); });
            rolesApplied = true;
        }
        // Copied out here because `entry` points into the configuration being edited and is not to
        // be used after the callback.
        nameAfter = entry->username;
        rolesAfter = entry->roles;
    });
    // Uses the name from before the edit, not the new one. Sending a role list counts as a change
    // even when it equals the old one, and callers who edit their own account are not exempt,
    // unlike in updateUserPassword.
    if (renamed || rolesApplied) authService_.revokeTokensForUser(*target);
    log().info("UserMgmt: updated user '{}' -> username='{}' roles={}", LogSanitizer::escapeControl(*target),
               LogSanitizer::escapeControl(nameAfter.value_or("null")),
               rolesAfter ? AuthTextUtils::formatList(*rolesAfter) : std::string("null"));
    return HttpResponse::json(200, UserListItemDTO{nameAfter, rolesAfter}.toJson());
}

HttpResponse UserManagementResource::updateUserPassword(const HttpRequest& request) {
    const auto target = pathName(request);
    if (!target) return HttpResponse::error(400, "username path parameter is required");
    const auto json = platform::JsonBody::read(request, core::TextUtils::isUnicodeBlank);
    const auto body =
        json ? std::optional<UpdateUserPasswordRequest>(UpdateUserPasswordRequest::fromJson(*json)) : std::nullopt;
    if (!body || !body->password || AuthTextUtils::isBlank(*body->password))
        return HttpResponse::error(400, "password is required");
    // All violations are reported together, joined by spaces, before the user is looked up. A weak
    // password for an unknown user therefore gets 400, not 404.
    const auto violations = core::PasswordUtils::validatePassword(*body->password);
    if (!violations.empty()) return HttpResponse::error(400, joinMessages(violations));
    {
        const auto config = writer_.store().getConfig();
        if (!findUser(userList(*config), *target)) return HttpResponse::error(404, notFound(*target));
    }

    const std::string hash = core::PasswordUtils::hashPassword(*body->password);
    writer_.update([&](ConfigDTO& c) {
        // Looked up afresh, since the user may have been renamed or deleted while the password was
        // being hashed.
        auto* entry = findUser(userList(c), *target);
        if (!entry) throw HttpException(404, notFound(*target));
        entry->passwordHash = hash;
    });
    // Somebody else's password was reset: whoever held that user's sessions must log in again.
    // Callers setting their own password keep their sessions.
    if (!request.identity || request.identity->principal != *target) authService_.revokeTokensForUser(*target);
    log().info("UserMgmt: password changed for user '{}'", LogSanitizer::escapeControl(*target));
    return statusOk();
}

HttpResponse UserManagementResource::deleteUser(const HttpRequest& request) {
    const auto target = pathName(request);
    if (!target) return HttpResponse::error(400, "username path parameter is required");
    // Decided from the caller's identity alone, so it comes before any lookup and holds even when
    // other managers exist.
    if (request.identity && request.identity->principal == *target)
        return HttpResponse::error(409, "Cannot delete your own account");
    {
        const auto config = writer_.store().getConfig();
        if (!findUser(userList(*config), *target)) return HttpResponse::error(404, notFound(*target));
    }
    writer_.update([&](ConfigDTO& c) {
        auto* users = userList(c);
        // A missing list means the user cannot exist, hence 404 here where createUser answers 500.
        if (!users) throw HttpException(404, notFound(*target));
        for (auto it = users->begin(); it != users->end(); ++it) {
            if (it->username && *it->username == *target) {
                // Erasing invalidates `it`, so the callback returns at once instead of continuing
                // the loop.
                keepingAManager(users, [&] { users->erase(it); });
                return;
            }
        }
        throw HttpException(404, notFound(*target));
    });
    // Reached only when the edit did not throw, so a refused deletion leaves the user's sessions
    // alone.
    authService_.revokeTokensForUser(*target);
    log().info("UserMgmt: deleted user '{}'", LogSanitizer::escapeControl(*target));
    return statusOk();
}

}  // namespace orv::security
