/*
 * Drives the session service through its whole life cycle: login, lookup, expiry, eviction,
 * revocation, purge and logging. Time moves only when a test advances the fixture's clock, so ages
 * are exact to the millisecond. Expiry is judged against the live configuration, which the tests
 * change while tokens are outstanding. Stored and alive are separate matters here: an expired
 * session stays counted until some call meets and removes it, so the order of lookups decides many
 * of the expected counts. Log checks first note the current log length and then look only at what
 * was written after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include "SecurityFixture.hpp"

using namespace orv::security_test;
using orv::core::ConfigDTO;
using namespace std::chrono_literals;

namespace {

// Two users cover both role cases: alice carries two roles, bob carries an empty list and must
// still be able to log in.
class AuthServiceTest : public SecurityFixture {
protected:
    void SetUp() override {
        SecurityFixture::SetUp();
        start(configWithUsers(
                  {userJson("alice", kPassword, R"(["ledcontrol","setup"])"), userJson("bob", kPassword, R"([])")}),
              true);
    }
    // Writes through the store, so the running service sees the new limit without a restart. It
    // dereferences c.auth, which means the configuration in force must have an auth section.
    void setExpiryHours(int hours) {
        store_->update([&](ConfigDTO& c) { c.auth->tokenExpiryHours = hours; });
    }
};

// 64 digits at four bits each make 256 bits. Upper case is refused because tokens are later
// compared exactly.
bool isLowerHex64(const std::string& t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

TEST_F(AuthServiceTest, LoginIssuesRandomLowerHexTokensCarryingTheUsersRoles) {
    auto t1 = auth_->login("alice", kPassword);
    auto t2 = auth_->login("alice", kPassword);
    // Stops the test here if either login failed, since the lines below dereference both results.
    ASSERT_TRUE(t1 && t2);
    EXPECT_TRUE(isLowerHex64(t1->token())) << t1->token();
    EXPECT_NE(t1->token(), t2->token());
    auto id = auth_->resolveIdentity(t1->token());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->principal, "alice");
    EXPECT_EQ(id->roles, (std::set<std::string>{"ledcontrol", "setup"}));
    EXPECT_EQ(auth_->getRolesForToken(t2->token()), (std::set<std::string>{"ledcontrol", "setup"}));
    EXPECT_TRUE(auth_->getRolesForToken("nope").empty());

    EXPECT_FALSE(auth_->login("alice", "wrong"));
    EXPECT_FALSE(auth_->login("Alice", kPassword));
    auto b = auth_->login("bob", kPassword);
    ASSERT_TRUE(b);
    EXPECT_TRUE(auth_->resolveIdentity(b->token())->roles.empty());
    // Two sessions of alice and one of bob. The two refused logins stored nothing, and looking a
    // token up does not use it up.
    EXPECT_EQ(auth_->sessionCount(), 3u);
}

TEST_F(AuthServiceTest, ExpiryIsAbsoluteFromCreationAndFollowsTheSetting) {
    auto token = auth_->login("alice", kPassword)->token();
    // Used every hour, it still ends 12 hours after issue.
    for (int h = 0; h < 12; ++h) {
        // The last pass stands at exactly 12 h and must still succeed: a session ends only when
        // its age is greater than the limit, as the extra millisecond after the loop shows.
        clock_.advance(1h);
        EXPECT_TRUE(auth_->resolveIdentity(token)) << h;
    }
    clock_.advance(1ms);
    EXPECT_FALSE(auth_->resolveIdentity(token));
    EXPECT_EQ(auth_->sessionCount(), 0u);  // removed on that occasion

    auto young = auth_->login("alice", kPassword)->token();
    // Leaves the first token 2 h old while the next one is new, so a limit of 1 h separates them.
    clock_.advance(2h);
    auto old = young;
    young = auth_->login("alice", kPassword)->token();
    setExpiryHours(1);  // applies at once to tokens already issued
    // Reading the roles neither checks the age nor removes the entry. Only because of that can
    // raising the limit again bring the token back two lines below.
    EXPECT_FALSE(auth_->getRolesForToken(old).empty());  // still stored until met
    setExpiryHours(12);
    EXPECT_TRUE(auth_->resolveIdentity(old));  // raised before it was removed: alive again
    setExpiryHours(1);
    // This lookup meets the token at 2 h against a limit of 1 h and removes it, which is why the
    // last raise to 12 h cannot help it.
    EXPECT_FALSE(auth_->resolveIdentity(old));
    EXPECT_TRUE(auth_->resolveIdentity(young));
    setExpiryHours(12);
    EXPECT_FALSE(auth_->resolveIdentity(old));  // once removed, gone for good
}

TEST_F(AuthServiceTest, ExpiryArithmeticNeverOverflows) {
    const auto t0 = clock_.now();
    AuthService::TokenEntry e("u", {}, t0);
    // The comparison is strict: with a limit of zero hours, age 0 is still alive and one
    // nanosecond is too old. A negative limit is already exceeded at age 0.
    EXPECT_FALSE(e.isExpired(0, t0));
    EXPECT_TRUE(e.isExpired(0, t0 + 1ns));
    EXPECT_TRUE(e.isExpired(-1, t0));
    EXPECT_TRUE(e.isExpired(std::numeric_limits<std::int64_t>::min(), t0));
    // The largest hour count cannot be turned into seconds or clock ticks within 64 bits, so it
    // has to behave as a limit that is not reached. The age used is 876,000 h, about a century,
    // which nanosecond ticks can still hold.
    EXPECT_FALSE(e.isExpired(std::numeric_limits<std::int64_t>::max(), t0 + 24h * 365 * 100));
    EXPECT_EQ(e.remainingSeconds(std::numeric_limits<std::int64_t>::max(), t0), std::numeric_limits<std::int64_t>::max());
    // Remaining time is cut to whole seconds and does not go below zero: 3600 - 1.5 = 3598.5 gives
    // 3598, 3600 - 3599.001 = 0.999 gives 0, and an age of 5 h gives 0 instead of a negative
    // number.
    EXPECT_EQ(e.remainingSeconds(1, t0 + 1s + 500ms), 3598);
    EXPECT_EQ(e.remainingSeconds(1, t0 + 3599s + 1ms), 0);
    EXPECT_EQ(e.remainingSeconds(1, t0 + 5h), 0);
}

TEST_F(AuthServiceTest, AtMostFiveLiveSessionsPerUserTheOldestGoesFirst) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) {
        tokens.push_back(auth_->login("alice", kPassword)->token());
        // Gives each session its own creation time; with equal times there would be no single
        // oldest one to expect.
        clock_.advance(1s);
    }
    auto other = auth_->login("bob", kPassword)->token();
    const auto mark = logText().size();
    // The sixth login succeeds and pushes out tokens[0]. Bob's session lies between but belongs to
    // another user, so it neither counts toward alice's five nor gets evicted.
    tokens.push_back(auth_->login("alice", kPassword)->token());
    EXPECT_FALSE(auth_->resolveIdentity(tokens[0]));
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(auth_->resolveIdentity(tokens[i])) << i;
    EXPECT_TRUE(auth_->resolveIdentity(other));
    EXPECT_EQ(countOf(logText().substr(mark), "Auth session limit: evicted oldest session for user='alice'"), 1);

    // Expired sessions do not count toward the limit.
    clock_.advance(13h);
    auto fresh = auth_->login("alice", kPassword)->token();
    EXPECT_TRUE(auth_->resolveIdentity(fresh));
    // Still 1, the eviction from before: all five older sessions had passed 12 h, so this login
    // had nothing live to push out.
    EXPECT_EQ(countOf(logText().substr(mark), "evicted oldest session"), 1);
}

TEST_F(AuthServiceTest, AutologinReusesALiveTokenWithItsOwnRoles) {
    auto t1 = auth_->getOrCreateTokenForUser("dev", {"setup"});
    // The roles passed here are ignored because a live token exists. New roles take effect only
    // after that token is revoked or has expired, as the rest of the test shows.
    auto t2 = auth_->getOrCreateTokenForUser("dev", {"management"});
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(auth_->getRolesForToken(t2), (std::set<std::string>{"setup"}));
    EXPECT_TRUE(auth_->revokeToken(t1));
    auto t3 = auth_->getOrCreateTokenForUser("dev", {"management"});
    EXPECT_NE(t3, t1);
    EXPECT_EQ(auth_->getRolesForToken(t3), (std::set<std::string>{"management"}));
    clock_.advance(12h + 1ms);
    EXPECT_NE(auth_->getOrCreateTokenForUser("dev", {}), t3);
}

TEST_F(AuthServiceTest, RevocationIsExactAndCountsPerUser) {
    auto a1 = auth_->login("alice", kPassword)->token();
    auto a2 = auth_->login("alice", kPassword)->token();
    auto b1 = auth_->login("bob", kPassword)->token();
    // Differs from the token only if it contains a letter. 64 evenly drawn hex digits have none in
    // about one case out of ten trillion.
    std::string upper = a1;
    // std::toupper is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(auth_->revokeToken(upper));
    EXPECT_FALSE(auth_->revokeToken("  "));
    EXPECT_FALSE(auth_->revokeToken(""));
    EXPECT_EQ(auth_->revokeTokensForUser(" "), 0);
    EXPECT_EQ(auth_->revokeTokensForUser("ALICE"), 0);
    clock_.advance(13h);  // expired ones are revoked too
    // Both sessions are an hour past their end, but nothing has looked them up since, so they are
    // still stored and counted.
    EXPECT_EQ(auth_->revokeTokensForUser("alice"), 2);
    EXPECT_FALSE(auth_->getRolesForToken(a2).size());
    // Bob's session is just as old and still counts, because sessionCount reports what is stored.
    // It can be revoked once, and the second attempt finds nothing.
    EXPECT_EQ(auth_->sessionCount(), 1u);
    EXPECT_TRUE(auth_->revokeToken(b1));
    EXPECT_FALSE(auth_->revokeToken(b1));
}

TEST_F(AuthServiceTest, AnIdentityEndsItsOwnSessionOnce) {
    auto a1 = auth_->login("alice", kPassword);
    auto a2 = auth_->login("alice", kPassword);
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(a1->roles(), (std::set<std::string>{"ledcontrol", "setup"}));
    auto id = auth_->resolveIdentity(a1->token());
    ASSERT_TRUE(id && id->session);
    EXPECT_TRUE(auth_->revokeSession(*id));
    EXPECT_FALSE(auth_->revokeSession(*id));  // ended already
    EXPECT_FALSE(auth_->resolveIdentity(a1->token()));
    EXPECT_TRUE(auth_->resolveIdentity(a2->token()));
    // Name and roles match a user with a live session, yet this identity carries no session of its
    // own, so there is nothing to end and a2 survives.
    EXPECT_FALSE(auth_->revokeSession({"alice", {"setup"}}));  // not resolved from a session
    EXPECT_EQ(auth_->sessionCount(), 1u);
}

TEST_F(AuthServiceTest, PurgeClearAndDumpLogLines) {
    auto mark = logText().size();
    auth_->purgeExpiredTokens();
    EXPECT_EQ(logText().find("Auth token GC", mark), std::string::npos);  // nothing removed: silent
    auth_->clearAllSessions();
    EXPECT_NE(logText().find("Auth sessions cleared: 0 session(s) revoked", mark), std::string::npos);

    auto a = auth_->login("alice", kPassword)->token();
    auth_->login("bob", kPassword);
    clock_.advance(13h);
    auto live = auth_->login("alice", kPassword)->token();
    // Sets the expected lifetime in the dump: 12 h is 43,200 s, less 3,600.5 s leaves 39,599.5,
    // shown as 39599. The two earlier logins are now over 14 h old and make up expiredRemoved=2.
    clock_.advance(1h + 500ms);

    mark = logText().size();
    auth_->dumpActiveSessionsToLog();
    std::string log = logText().substr(mark);
    EXPECT_EQ(countOf(log, "Auth session active: user='alice' roles=[ledcontrol, setup] createdAt="), 1) << log;
    EXPECT_NE(log.find("ttlSec=39599 token=" + live.substr(0, 4) + "..." + live.substr(60)), std::string::npos) << log;
    EXPECT_NE(log.find("Auth sessions dump: active=1 expiredRemoved=2"), std::string::npos) << log;
    EXPECT_EQ(log.find("no active API session"), std::string::npos);
    EXPECT_EQ(log.find(live), std::string::npos);  // never the whole token
    // The dump has already removed this session, so it is not a read-only operation.
    EXPECT_FALSE(auth_->resolveIdentity(a));

    // Brings the remaining session to just over 13 h, so the purge finds exactly one and the next
    // dump finds none.
    clock_.advance(12h);
    mark = logText().size();
    auth_->purgeExpiredTokens();
    EXPECT_NE(logText().find("Auth token GC: removed 1 expired session(s)", mark), std::string::npos);
    mark = logText().size();
    auth_->dumpActiveSessionsToLog();
    log = logText().substr(mark);
    EXPECT_NE(log.find("Auth sessions dump: active=0 expiredRemoved=0"), std::string::npos) << log;
    EXPECT_NE(log.find("Auth sessions dump: no active API session"), std::string::npos) << log;
}

TEST_F(AuthServiceTest, MaskAndTimestampFormats) {
    EXPECT_EQ(AuthService::maskToken(std::nullopt), "<empty>");
    EXPECT_EQ(AuthService::maskToken(""), "<empty>");
    EXPECT_EQ(AuthService::maskToken("   "), "<empty>");
    // Up to eight characters, showing four at each end would reveal everything, so nothing is
    // shown. At nine, one character stays hidden.
    EXPECT_EQ(AuthService::maskToken("12345678"), "***");
    EXPECT_EQ(AuthService::maskToken("123456789"), "1234...6789");
    const std::string token = AuthService::generateToken();
    EXPECT_EQ(AuthService::maskToken(token), token.substr(0, 4) + "..." + token.substr(60));

    const char* oldTz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. The pointer itself later
    // serves only to tell a variable that was unset from one that was empty.
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The 999 ms must be cut off and not rounded, or the text would end in :21.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 999ms);
    EXPECT_EQ(AuthService::formatLocalTimestamp(t), "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(AuthService::formatLocalTimestamp(std::nullopt), "null");
    if (oldTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    // Roles come out sorted whatever order they were given in, and the last use starts out equal
    // to the creation time.
    AuthService::TokenEntry e("u", {"b", "a"}, std::chrono::system_clock::time_point(std::chrono::seconds(0)));
    EXPECT_EQ(e.toString(),
              "TokenEntry[username=u, roles=[a, b], createdAt=1970-01-01T00:00:00Z, lastUsed=1970-01-01T00:00:00Z]");
}
