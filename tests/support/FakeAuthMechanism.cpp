/*
 * Looks up the bearer token of a request in a fixed table and writes the configured challenge into
 * a response.
 */
#include "support/FakeAuthMechanism.hpp"

namespace orv::test {

FakeAuthMechanism::FakeAuthMechanism(std::map<std::string, platform::SecurityIdentity> tokens, std::string challenge)
    : tokens_(std::move(tokens)), challenge_(std::move(challenge)) {}

std::optional<platform::SecurityIdentity> FakeAuthMechanism::authenticate(const platform::HttpRequest& request) {
    const auto h = request.header("Authorization");
    // rfind from position 0 matches at the start only, and case counts: "Bearer abc" looks up
    // "abc", "bearer abc" is anonymous.
    if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
    const auto it = tokens_.find(std::string(h->substr(7)));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

void FakeAuthMechanism::challenge(platform::HttpResponse& response) { response.header("WWW-Authenticate", challenge_); }

}  // namespace orv::test
