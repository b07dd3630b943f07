#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/http/BodyPolicy.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"
#include "security/AuthService.hpp"
#include "security/ConfigWriter.hpp"

namespace orv::security {

// "/api/v2/management/users": list, create, rename or re-role, set password, delete. Role
// "management"; all run on the worker pool. A user whose name, roles or password another caller
// changed, or who was deleted, loses every session once the change is saved.
class UserManagementResource {
public:
    UserManagementResource(ConfigWriter writer, AuthService& authService);

    static constexpr std::uint64_t kMaxBodyBytes = 64 * platform::BodyPolicy::kKiB;

    void registerRoutes(platform::Router& router);

    platform::HttpResponse listUsers(const platform::HttpRequest& request);
    platform::HttpResponse createUser(const platform::HttpRequest& request);
    platform::HttpResponse updateUser(const platform::HttpRequest& request);
    platform::HttpResponse updateUserPassword(const platform::HttpRequest& request);
    platform::HttpResponse deleteUser(const platform::HttpRequest& request);

    // Keeps, in order, the entries that are exactly one of the three role names.
    static std::vector<std::string> filterRoles(const std::vector<std::optional<std::string>>& requested);

private:
    ConfigWriter writer_;
    AuthService& authService_;
};

}  // namespace orv::security
