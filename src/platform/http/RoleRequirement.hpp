/*
 * Holds an operation's access rule and turns a caller's identity into an allow or a refusal
 * status. Rules other than the default come from the static factories, as the constructor that
 * takes a kind is private.
 */
#pragma once
#include <initializer_list>
#include <set>
#include <string>

#include "platform/http/SecurityIdentity.hpp"

namespace orv::platform {

// What an operation demands of its caller. A default-constructed requirement refuses everybody.
class RoleRequirement {
public:
    enum class Kind { Nobody, Public, AnyAuthenticated, AnyOf };

    RoleRequirement() = default;
    static RoleRequirement publicAccess() { return RoleRequirement(Kind::Public, {}); }
    static RoleRequirement anyAuthenticated() { return RoleRequirement(Kind::AnyAuthenticated, {}); }
    static RoleRequirement anyOf(std::initializer_list<std::string> roles) { return RoleRequirement(Kind::AnyOf, roles); }
    static RoleRequirement nobody() { return RoleRequirement(); }

    Kind kind() const { return kind_; }
    const std::set<std::string>& roles() const { return roles_; }

    // 0 = allowed, 401 = needs authentication, 403 = authenticated but not allowed.
    unsigned check(const SecurityIdentity* identity) const {
        if (kind_ == Kind::Public) return 0;
        // Public has already returned, so a caller without an identity gets 401 here even from a
        // rule that refuses everybody.
        if (identity == nullptr) return 401;
        if (kind_ == Kind::AnyAuthenticated) return 0;
        // One shared role is enough: with a and b demanded, a caller holding b and c gets 0. An
        // empty set lets nobody through.
        if (kind_ == Kind::AnyOf) {
            for (const auto& r : identity->roles)
                if (roles_.count(r)) return 0;
        }
        return 403;
    }

private:
    RoleRequirement(Kind k, std::set<std::string> roles) : kind_(k), roles_(std::move(roles)) {}
    Kind kind_ = Kind::Nobody;
    std::set<std::string> roles_;
};

}  // namespace orv::platform
