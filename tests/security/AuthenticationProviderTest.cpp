/*
 * Checks how credentials, token lifetime and password changes are answered from the configured
 * user list. Each test starts the service with its own list, calls the provider, and then compares
 * the result with the live configuration, the file on disk or the log. Lookup of a name differs by
 * purpose: validation passes over entries without a hash, while a password change stops at the
 * first entry with that name. A change has to reach the file before the new hash becomes visible
 * in memory.
 */
#include <gtest/gtest.h>

#include "SecurityFixture.hpp"

using namespace orv::security_test;
using orv::core::ConfigDTO;
using orv::core::PasswordUtils;

namespace {

class Provider : public SecurityFixture {
protected:
    // Fetches the configuration anew on each call, so a test sees the state after its last change.
    // The reference stays good only until the next call replaces the snapshot, so callers copy
    // what they want to keep; an index past the end throws.
    const ConfigDTO::UserSpec& entry(std::size_t i) {
        snapshot_ = store_->getConfig();
        return snapshot_->userList().at(i);
    }
    // Keeps the configuration alive that the reference returned by entry() points into.
    std::shared_ptr<const ConfigDTO> snapshot_;
};

}  // namespace

TEST_F(Provider, CredentialTable) {
    start(configWithUsers({
        R"({"username":"twin","roles":["setup"]})",  // no hash: passed over
        userJson("twin", "Second-Twin-1", R"(["ledcontrol"])"),
        userJson("dup", "First-Dup-111", R"(["setup"])"),
        userJson("dup", "Second-Dup-22", R"(["management"])"),
        R"({"username":"noroles","passwordHash":")" + PasswordUtils::hashPassword(kPassword) + R"("})",
        userJson("many", kPassword, R"(["ledcontrol","ledcontrol","setup"])"),
        userJson("", kPassword, R"(["setup"])"),
    }));
    using Roles = std::optional<std::set<std::string>>;
    // No value means the login is refused; an empty set means it is accepted without roles, as for
    // "noroles".
    struct Case {
        std::string user, password;
        Roles roles;
    };
    const Case cases[] = {
        {"twin", "Second-Twin-1", std::set<std::string>{"ledcontrol"}},
        {"dup", "First-Dup-111", std::set<std::string>{"setup"}},
        {"dup", "Second-Dup-22", std::nullopt},  // only the first entry with a hash is tried
        {"noroles", kPassword, std::set<std::string>{}},
        {"many", kPassword, std::set<std::string>{"ledcontrol", "setup"}},
        {"MANY", kPassword, std::nullopt},
        {" many", kPassword, std::nullopt},
        {"many", kPassword + " ", std::nullopt},
        {"ghost", kPassword, std::nullopt},
        {"", kPassword, std::set<std::string>{"setup"}},
    };
    // User names and passwords are matched as they stand, without trimming or folding case. Even
    // an empty name matches the entry configured with one, and a role listed twice appears once in
    // the resulting set.
    for (const auto& c : cases)
        EXPECT_EQ(provider_->validateCredentials(c.user, c.password), c.roles) << c.user << " / " << c.password;
}

TEST_F(Provider, UndecodableStoredHashRaises) {
    start(configWithUsers({R"({"username":"broken","passwordHash":"garbage","roles":[]})"}));
    // An unreadable stored hash is reported as an exception, so it cannot be mistaken for a wrong
    // password, which gives an empty result.
    EXPECT_THROW(provider_->validateCredentials("broken", "x"), std::invalid_argument);
}

TEST_F(Provider, TokenLifetimeFromTheLiveSetting) {
    start(configWithUsers({}, R"(,"tokenExpiryHours":24)"));
    EXPECT_EQ(provider_->getTokenExpiryHours(), 24);
    // No bound here: a value that reaches the live configuration is answered as it stands.
    store_->update([](ConfigDTO& c) { c.auth->tokenExpiryHours = 0; });
    EXPECT_EQ(provider_->getTokenExpiryHours(), 0);
    // Has to come before the auth section itself is dropped, because this step dereferences it. A
    // missing value and a missing section both fall back to 12 hours.
    store_->update([](ConfigDTO& c) { c.auth->tokenExpiryHours.reset(); });
    EXPECT_EQ(provider_->getTokenExpiryHours(), 12);
    store_->update([](ConfigDTO& c) { c.auth.reset(); });
    EXPECT_EQ(provider_->getTokenExpiryHours(), 12);
}

TEST_F(Provider, PasswordChangeRefusals) {
    start(configWithUsers({R"({"username":"twin","roles":["setup"]})", userJson("twin", kPassword, "[]"),
                           userJson("alice", kPassword, "[]")}));
    // The file is compared as a whole at the end, so a refused change may not even rewrite it in
    // another layout.
    const std::string before = readFile(path_);
    EXPECT_FALSE(provider_->changeUserPassword("alice", std::nullopt, kOtherPassword));
    EXPECT_FALSE(provider_->changeUserPassword("alice", kPassword, std::nullopt));
    // A blank new password is refused although the current one is right; the next line does the
    // same for an empty one.
    EXPECT_FALSE(provider_->changeUserPassword("alice", kPassword, "   "));
    EXPECT_FALSE(provider_->changeUserPassword("alice", kPassword, ""));
    EXPECT_FALSE(provider_->changeUserPassword("alice", "", kOtherPassword));
    EXPECT_FALSE(provider_->changeUserPassword("ALICE", kPassword, kOtherPassword));
    // The first entry of that name has no hash: no other entry is tried.
    EXPECT_FALSE(provider_->changeUserPassword("twin", kPassword, kOtherPassword));
    EXPECT_EQ(readFile(path_), before);
    EXPECT_EQ(logText().find("Auth: password"), std::string::npos);
}

TEST_F(Provider, PasswordChangeSavesANewHashAndAFailedSaveKeepsTheOld) {
    start(configWithUsers({userJson("alice", kPassword, "[]")}));
    // Takes a copy, since later calls to entry() replace the snapshot it came from.
    const std::string oldHash = *entry(0).passwordHash;

    failSaves_ = true;
    EXPECT_FALSE(provider_->changeUserPassword("alice", kPassword, kOtherPassword));
    EXPECT_NE(logText().find("Auth: failed to persist new password for user 'alice'."), std::string::npos);
    // A failed save must leave memory as it was. Otherwise the new password would work until a
    // restart and then stop, because the file still holds the old hash.
    EXPECT_EQ(*entry(0).passwordHash, oldHash);
    EXPECT_TRUE(provider_->validateCredentials("alice", kPassword));

    failSaves_ = false;
    // Hashing the same password again yields a different string, so comparing hash strings cannot
    // tell whether a password is the same; that takes validateCredentials.
    EXPECT_TRUE(provider_->changeUserPassword("alice", kPassword, kPassword));  // same password, new hash
    const std::string newHash = *entry(0).passwordHash;
    EXPECT_NE(newHash, oldHash);
    EXPECT_FALSE(entry(0).password);
    EXPECT_NE(readFile(path_).find(newHash), std::string::npos);
    // The closing quote is part of the search text, so the "passwordHash" key does not match, only
    // a plain password key would.
    EXPECT_EQ(readFile(path_).find("\"password\""), std::string::npos);
    EXPECT_NE(logText().find("Auth: password changed for user 'alice'."), std::string::npos);
    EXPECT_TRUE(provider_->validateCredentials("alice", kPassword));
}
