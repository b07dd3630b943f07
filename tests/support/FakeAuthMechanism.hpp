#pragma once
#include <map>
#include <string>

#include "platform/http/HttpServer.hpp"

namespace orv::test {

// Knows a fixed table of bearer tokens: "Authorization: Bearer <token>" of a listed token is
// that identity, anything else anonymous. The 401 answer carries `challenge` as
// WWW-Authenticate.
class FakeAuthMechanism : public platform::AuthenticationMechanism {
public:
    FakeAuthMechanism(std::map<std::string, platform::SecurityIdentity> tokens, std::string challenge = "Bearer");

    std::optional<platform::SecurityIdentity> authenticate(const platform::HttpRequest& request) override;
    void challenge(platform::HttpResponse& response) override;

private:
    std::map<std::string, platform::SecurityIdentity> tokens_;
    std::string challenge_;
};

}  // namespace orv::test
