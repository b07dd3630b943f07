#pragma once
#include <memory>
#include <set>
#include <string>

namespace orv::platform {

// The session an identity was resolved from, as its authentication mechanism keeps it; opaque
// to the server. Lets the session be ended by the identity alone.
class SessionHandle {
public:
    virtual ~SessionHandle() = default;
};

// Who an authenticated caller is. Anonymous callers carry no identity at all.
struct SecurityIdentity {
    std::string principal;
    std::set<std::string> roles;
    std::shared_ptr<const SessionHandle> session = nullptr;  // none when not resolved from a session
};

}  // namespace orv::platform
