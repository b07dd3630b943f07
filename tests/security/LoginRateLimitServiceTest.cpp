/*
 * Drives the login rate limiter directly, without HTTP, by moving a manual clock and comparing the
 * admissions, bucket snapshots and log text that result. While limiting is enabled, tryAcquire
 * charges an address bucket and an address-plus-user bucket and takes one of a few permits;
 * complete then returns the permit and reports how the login ended. An admission that is left open
 * therefore counts against later ones, which some tests use on purpose. Settings live in the
 * configuration store, so a test changes them there and expects the limiter's next call to follow
 * them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "SecurityFixture.hpp"

using namespace orv::security_test;
using orv::core::ConfigDTO;
using orv::platform::HttpRequest;
using Admission = LoginRateLimitService::LoginAdmission;

namespace {

class LoginRateLimit : public SecurityFixture {
protected:
    // An empty argument leaves the loginRateLimit section out, so the defaults apply: 30 attempts
    // per address and 6 per user in 600 s, with 2 permits. Any other text is inserted as raw JSON
    // and must be a complete object. The manual clock is selected, so time passes only through
    // clock_.advance.
    void startWith(const std::string& limiterJson) {
        start(configWith(limiterJson.empty() ? std::string(R"({"users":[]})")
                                             : R"({"users":[],"loginRateLimit":)" + limiterJson + "}"),
              true);
    }
    void setLimiter(const std::function<void(ConfigDTO::LoginRateLimitConfig&)>& f) {
        store_->update([&](ConfigDTO& c) {
            // The section is absent after startWith(""), so it has to be created before f can edit
            // it.
            if (!c.auth->loginRateLimit) c.auth->loginRateLimit.emplace();
            f(*c.auth->loginRateLimit);
        });
    }
    Admission attempt(const std::string& ip, const std::string& user, bool success = false) {
        auto a = limiter_->tryAcquire(ip, user);
        // Returning the permit at once lets a loop of attempts meet only the bucket limits, not
        // the limit on concurrent checks. A refused attempt holds no permit and is not completed.
        if (a.allowed) limiter_->complete(a, success);
        return a;
    }
    static HttpRequest request(const std::string& peer, std::optional<std::string> xff = std::nullopt) {
        HttpRequest r;
        r.remoteAddress = peer;
        if (xff) r.headers.set("X-Forwarded-For", *xff);
        return r;
    }
    // Returns -1 when there is no such bucket, as opposed to 0 for an emptied one. Without a user
    // it searches the address buckets, whose username is empty as well, so one comparison serves
    // both lists. The name must be given trimmed and in lower case, as the buckets hold it.
    std::int64_t available(const std::string& ip, const std::optional<std::string>& user) {
        auto snap = limiter_->getSnapshot();
        for (const auto& b : user ? snap.ipUserBuckets : snap.ipBuckets)
            if (b.ip == ip && b.username == user) return b.availableTokens;
        return -1;
    }
};

}  // namespace

TEST_F(LoginRateLimit, AddressBucketAllowsThirtyThenAnswersTheSecondsToTheRefillMoment) {
    startWith("");
    // Thirty different names put one attempt in each user bucket, so the later refusal can come
    // only from the address bucket.
    for (int i = 0; i < 30; ++i) {
        auto a = attempt("192.168.1.20", "user" + std::to_string(i));
        ASSERT_TRUE(a.allowed) << i;
        EXPECT_EQ(a.retryAfterSeconds, 0);
        clock_.advance(std::chrono::seconds(1));
    }
    clock_.advance(std::chrono::milliseconds(70'200));  // 100.2 s after the first attempt
    // The bucket refills as a whole 600 s after its first attempt, not token by token: at 100.2 s
    // nothing has come back yet, and 499.8 s remain.
    auto refused = attempt("192.168.1.20", "another");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfterSeconds, 500);  // 499.8 s rounded up
    EXPECT_FALSE(refused.ipUserKey);
    // Other addresses have buckets of their own.
    EXPECT_TRUE(attempt("192.168.1.21", "another").allowed);
    // At the 600-second mark the bucket is full again.
    clock_.advance(std::chrono::milliseconds(499'800));
    EXPECT_TRUE(attempt("192.168.1.20", "another").allowed);
    EXPECT_EQ(available("192.168.1.20", std::nullopt), 29);
}

TEST_F(LoginRateLimit, SeventhFailureOfOneUserIsRefusedAndStillChargesTheAddress) {
    startWith("");
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(attempt("10.1.1.1", "alice").allowed) << i;
    auto seventh = attempt("10.1.1.1", "alice");
    EXPECT_FALSE(seventh.allowed);
    EXPECT_EQ(seventh.retryAfterSeconds, 600);
    // The address is charged even when the user bucket refuses: six allowed attempts and the
    // refused one leave 30 - 7 = 23.
    EXPECT_EQ(available("10.1.1.1", std::nullopt), 23);
    EXPECT_EQ(available("10.1.1.1", std::string("alice")), 0);
    // Another user from the same address is unaffected.
    EXPECT_TRUE(attempt("10.1.1.1", "bob").allowed);
}

TEST_F(LoginRateLimit, SuccessGivesTheUserAFreshBucketFailureOnlyThePermit) {
    startWith("");
    for (int i = 0; i < 5; ++i) attempt("10.1.1.1", "alice");
    EXPECT_EQ(available("10.1.1.1", std::string("alice")), 1);
    // The success spends the last token and then removes the user's bucket, whereas the five
    // failures before it returned their permits but left their tokens spent.
    EXPECT_TRUE(attempt("10.1.1.1", "alice", true).allowed);
    EXPECT_EQ(available("10.1.1.1", std::string("alice")), -1);  // removed
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(attempt("10.1.1.1", "alice").allowed) << i;
    // The address has seen 13 attempts by now, well below its 30, so this refusal belongs to the
    // refilled user bucket.
    EXPECT_FALSE(attempt("10.1.1.1", "alice").allowed);
}

TEST_F(LoginRateLimit, UserNamesAreTrimmedAndLowerCasedBlankSharesOneKey) {
    startWith("");
    auto a = limiter_->tryAcquire("192.168.1.20", " Alice ");
    ASSERT_TRUE(a.allowed);
    EXPECT_EQ(a.ipUserKey, "ip:192.168.1.20:user:alice");
    limiter_->complete(a, false);
    attempt("192.168.1.20", "ALICE");
    attempt("192.168.1.20", "alice");
    EXPECT_EQ(available("192.168.1.20", std::string("alice")), 3);
    // Blank and empty input must meet under one key, with fixed words in place of the missing
    // address and the missing name.
    auto blank = limiter_->tryAcquire(" ", "   ");
    EXPECT_EQ(blank.ipUserKey, "ip:unknown:user:<blank>");
    limiter_->complete(blank, false);
    auto empty = limiter_->tryAcquire("", "");
    EXPECT_EQ(empty.ipUserKey, "ip:unknown:user:<blank>");
    limiter_->complete(empty, false);
    EXPECT_EQ(LoginRateLimitService::normalizeUsername("\u0130STANBUL"), "i\u0307stanbul");
}

TEST_F(LoginRateLimit, BoundedPasswordChecksRefuseAtOnceWithoutTouchingBuckets) {
    startWith("");
    auto first = limiter_->tryAcquire("10.0.0.5", "a");
    auto second = limiter_->tryAcquire("10.0.0.5", "b");
    ASSERT_TRUE(first.allowed && second.allowed);
    // The two open admissions hold both default permits. This address has no bucket yet, so only
    // the lack of a permit can refuse it.
    auto third = limiter_->tryAcquire("10.0.0.6", "c");
    EXPECT_FALSE(third.allowed);
    EXPECT_EQ(third.retryAfterSeconds, 2);
    EXPECT_EQ(available("10.0.0.6", std::nullopt), -1);  // no bucket created
    EXPECT_EQ(available("10.0.0.5", std::nullopt), 28);
    limiter_->complete(first, false);
    auto fourth = limiter_->tryAcquire("10.0.0.6", "c");
    EXPECT_TRUE(fourth.allowed);
    limiter_->complete(second, false);
    limiter_->complete(fourth, false);
}

TEST_F(LoginRateLimit, DisabledAllowsEverythingAndKeepsNothing) {
    startWith(R"({"enabled":false})");
    std::vector<Admission> open;
    // Fifty open admissions for one user exceed the default limits of 30, 6 and 2 together, so any
    // limit still in force would show up as a refusal.
    for (int i = 0; i < 50; ++i) {
        auto a = limiter_->tryAcquire("10.0.0.1", "x");
        EXPECT_TRUE(a.allowed);
        EXPECT_EQ(a.retryAfterSeconds, 0);
        EXPECT_FALSE(a.ipUserKey);
        EXPECT_FALSE(a.acquiredSemaphore);
        open.push_back(a);
    }
    for (auto& a : open) limiter_->complete(a, true);
    limiter_->purgeIdleBuckets();
    auto snap = limiter_->getSnapshot();
    EXPECT_FALSE(snap.enabled);
    EXPECT_TRUE(snap.ipBuckets.empty());
    EXPECT_TRUE(snap.ipUserBuckets.empty());
}

TEST_F(LoginRateLimit, MembersBelowOneMeanTheDefault) {
    startWith(R"({"ipCapacity":0,"ipUserCapacity":-5,"maxConcurrentPasswordChecks":0})");
    // Each value below one falls back to its own default, which makes the whole object equal to a
    // default-built one.
    auto s = LoginRateLimitService::Settings::from(*store_->getConfig());
    EXPECT_EQ(s, LoginRateLimitService::Settings{});
    const auto mark = logText().size();
    attempt("10.0.0.1", "a");
    // Values equal to the defaults never produce the "applied" line.
    EXPECT_EQ(logText().find("Auth login rate limiter settings applied", mark), std::string::npos);
}

TEST_F(LoginRateLimit, AnyChangeAppliesOnceClearsBucketsAndResizesThePermits) {
    startWith("");
    attempt("10.0.0.1", "a");
    setLimiter([](auto& l) {
        l.maxConcurrentPasswordChecks = 1;
        l.ipUserCapacity = 3;
        l.trustedProxies = std::vector<std::string>{"10.0.0.9", "10.0.0.8"};
    });
    auto a = limiter_->tryAcquire("10.0.0.2", "b");
    ASSERT_TRUE(a.allowed);
    EXPECT_EQ(available("10.0.0.1", std::nullopt), -1);  // emptied by the change
    // The admission held in a is still open and occupies the single permit.
    EXPECT_FALSE(limiter_->tryAcquire("10.0.0.3", "c").allowed);  // one permit only
    limiter_->complete(a, false);
    // Further calls under unchanged settings must not log the line again, so the count below stays
    // at 1.
    limiter_->resolveClientIp(nullptr);
    limiter_->purgeIdleBuckets();
    std::string log = logText();
    EXPECT_EQ(countOf(log,
                      "Auth login rate limiter settings applied: enabled=true, ip=30/600s, ipUser=3/600s, "
                      "maxConcurrentPasswordChecks=1"),
              1)
        << log;
    // Only the order of the proxies changes: that is a change too.
    setLimiter([](auto& l) { l.trustedProxies = std::vector<std::string>{"10.0.0.8", "10.0.0.9"}; });
    attempt("10.0.0.2", "b");
    // The count covers the whole log: one line for the first change and one for the reordering.
    EXPECT_EQ(countOf(logText(), "Auth login rate limiter settings applied"), 2);
}

TEST_F(LoginRateLimit, ClientAddressTable) {
    startWith(R"({"trustedProxies":["10.0.0.0/8"]})");
    struct Case {
        std::string peer;
        std::optional<std::string> xff;
        std::string expected;
    };
    const Case cases[] = {
        {"10.0.0.1", "203.0.113.7, 10.0.0.2", "203.0.113.7"},
        {"10.0.0.1", "unknown,10.0.0.3", "10.0.0.1"},
        {"10.0.0.1", std::nullopt, "10.0.0.1"},
        {"10.0.0.1", "  ", "10.0.0.1"},
        {"10.0.0.1", "198.51.100.1, ,unknown", "198.51.100.1"},
        {"198.51.100.9", "203.0.113.7", "198.51.100.9"},  // peer is no trusted proxy
        // Only IPv4 literals count; anything else leaves the peer address standing.
        {"10.0.0.1", "evil\r\nline", "10.0.0.1"},
        {"10.0.0.1", "203.0.113.7, [2001:db8::1]", "10.0.0.1"},
        {"10.0.0.1", "203.0.113.7:8080", "10.0.0.1"},
        {"10.0.0.1", "1.2.3.4, 010.1.1.1", "10.0.0.1"},
        {"", "203.0.113.7", "unknown"},
    };
    for (const auto& c : cases) {
        auto r = request(c.peer, c.xff);
        EXPECT_EQ(limiter_->resolveClientIp(&r), c.expected) << c.peer << " / " << c.xff.value_or("<none>");
    }
    EXPECT_EQ(limiter_->resolveClientIp(nullptr), "unknown");
    EXPECT_EQ(logText().find("evil"), std::string::npos);
}

TEST_F(LoginRateLimit, InvalidProxyEntriesWarnOnEveryCheckAndAreSkipped) {
    startWith(R"({"trustedProxies":["10.0.0.0/33","192.168.0.0/16","peer-name"]})");
    auto viaBlock = request("192.168.5.5", "203.0.113.7");
    EXPECT_EQ(limiter_->resolveClientIp(&viaBlock), "203.0.113.7");
    EXPECT_EQ(limiter_->resolveClientIp(&viaBlock), "203.0.113.7");
    std::string log = logText();
    // Two calls must give at least two warnings, because a bad entry is reported again on each
    // check. The exact number is left open, since one call may compare several addresses with the
    // list.
    EXPECT_GE(countOf(log, "Auth rate limiter: invalid trusted proxy entry '10.0.0.0/33': "), 2) << log;

    // A peer that is no dotted quad cannot be compared with a block, but matches an exact entry.
    const auto before = countOf(log, "Auth rate limiter: invalid trusted proxy entry '192.168.0.0/16'");
    auto named = request("peer-name", "203.0.113.8");
    EXPECT_EQ(limiter_->resolveClientIp(&named), "203.0.113.8");
    EXPECT_EQ(countOf(logText(), "Auth rate limiter: invalid trusted proxy entry '192.168.0.0/16'"), before + 1);
}

TEST_F(LoginRateLimit, PurgeKeepsExactlyTheIdleLimitAndCountsRemovals) {
    startWith("");
    attempt("10.0.0.1", "a");  // two buckets
    clock_.advance(std::chrono::milliseconds(1'200'000));
    limiter_->purgeIdleBuckets();
    EXPECT_NE(available("10.0.0.1", std::nullopt), -1);  // still there
    EXPECT_NE(available("10.0.0.1", std::string("a")), -1);
    EXPECT_EQ(logText().find("purged"), std::string::npos);
    // Reading the snapshot above must not count as use: it would make the buckets fresh again, and
    // they would survive the purge one millisecond past the limit.
    clock_.advance(std::chrono::milliseconds(1));
    limiter_->purgeIdleBuckets();
    EXPECT_EQ(available("10.0.0.1", std::nullopt), -1);
    EXPECT_NE(logText().find("Auth login rate limiter: purged 2 idle bucket(s)"), std::string::npos);

    LoginRateLimitService::Settings s;
    EXPECT_EQ(s.bucketIdleTtlMillis(), 1'200'000);
    // Twice 60 s is only 120,000 ms, so the expected 600,000 shows a lower bound. With 60 s and
    // 900 s the longer period decides: 2 x 900 s = 1,800,000 ms.
    s.ipRefillSeconds = s.ipUserRefillSeconds = 60;
    EXPECT_EQ(s.bucketIdleTtlMillis(), 600'000);
    s.ipUserRefillSeconds = 900;
    EXPECT_EQ(s.bucketIdleTtlMillis(), 1'800'000);
}

TEST_F(LoginRateLimit, SnapshotListsBucketsMostRecentFirst) {
    startWith("");
    attempt("192.168.1.20", "Alice");
    clock_.advance(std::chrono::seconds(5));
    attempt("192.168.1.30", "bob");
    auto snap = limiter_->getSnapshot();
    EXPECT_TRUE(snap.enabled);
    ASSERT_EQ(snap.ipBuckets.size(), 2u);
    EXPECT_EQ(snap.ipBuckets[0].ip, "192.168.1.30");
    EXPECT_EQ(snap.ipBuckets[1].ip, "192.168.1.20");
    EXPECT_FALSE(snap.ipBuckets[1].username);
    EXPECT_EQ(snap.ipBuckets[1].capacity, 30);
    EXPECT_EQ(snap.ipBuckets[1].availableTokens, 29);
    EXPECT_EQ(snap.ipBuckets[1].lastTouchedMs, clock_.millis() - 5000);
    ASSERT_EQ(snap.ipUserBuckets.size(), 2u);
    EXPECT_EQ(snap.ipUserBuckets[1].ip, "192.168.1.20");
    EXPECT_EQ(snap.ipUserBuckets[1].username, "alice");
    EXPECT_EQ(snap.ipUserBuckets[1].capacity, 6);

    // An emptied bucket shows 0 until its next refill moment.
    for (int i = 0; i < 6; ++i) attempt("192.168.1.40", "carol");
    EXPECT_EQ(available("192.168.1.40", std::string("carol")), 0);
    clock_.advance(std::chrono::seconds(600));
    // No attempt follows the wait, so the snapshot itself has to account for the refill that is
    // due.
    EXPECT_EQ(available("192.168.1.40", std::string("carol")), 6);
}
