/*
 * Tests the user management endpoints over HTTP against a real configuration file, checking the
 * answers along with the stored users, the sessions and the log. Requests normally carry a
 * management token that AuthService issued directly, so no login is needed first. Most tests run a
 * table of cases against one store, so a case sees what the earlier ones changed and the order of
 * the rows matters. Besides the answer, the tests check which changes end a user's sessions and
 * that a refused or failed change leaves the file as it was.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "SecurityFixture.hpp"

using namespace orv::security_test;
namespace json = boost::json;

namespace {

// Compared in full with the server's text; the range is written with an en dash, not a hyphen.
const std::string kRule = "Username must be 1\u201332 characters: letters, digits, _ or -";

class UserEndpoints : public SecurityFixture {
protected:
    // The base SetUp must come first because start writes to the path it prepares, and the token
    // needs the AuthService that start builds. The user bare is stored without a roles member to
    // cover that case; it never logs in, so a fixed hash text is enough.
    void SetUp() override {
        SecurityFixture::SetUp();
        start(configWithUsers({userJson("admin", kPassword, R"(["management"])"),
                               userJson("alice", kPassword, R"(["ledcontrol"])"),
                               R"({"username":"bare","passwordHash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"})"}));
        startServer();
        admin_ = auth_->getOrCreateTokenForUser("admin", {"management"});
    }
    orv::test::RawResponse as(const std::string& method, const std::string& path, const std::string& body = "") {
        return callAs(admin_, method, path, body);
    }
    static std::string error(const orv::test::RawResponse& r) {
        return std::string(json::parse(r.body).at("error").as_string());
    }
    // The pointer leads into the configuration held by snapshot_, so it is good only until the
    // next call of user, which replaces that snapshot. Changes made later do not show through it.
    // Null means there is no user with exactly this name.
    const orv::core::ConfigDTO::UserSpec* user(const std::string& name) {
        snapshot_ = store_->getConfig();
        for (const auto& u : snapshot_->userList())
            if (u.username == name) return &u;
        return nullptr;
    }
    // All arguments are raw JSON: strings need their quotes from q, and "null" yields a real null.
    // An empty roles argument leaves the member out, which is how the default role is tested.
    std::string createBody(const std::string& name, const std::string& password, const std::string& roles = "") {
        return R"({"username":)" + name + R"(,"password":)" + password + (roles.empty() ? "" : R"(,"roles":)" + roles) + "}";
    }
    std::string admin_;
    std::shared_ptr<const orv::core::ConfigDTO> snapshot_;
};

// Adds quotes but escapes nothing, so a JSON escape in the argument survives: q(" \\t") is a
// string of a space and a tab once parsed.
std::string q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

TEST_F(UserEndpoints, ListAnswersNamesAndRolesOnly) {
    auto r = as("GET", "api/v2/management/users");
    ASSERT_EQ(r.status, 200u);
    // The user stored without roles is listed with an empty array, although an empty PATCH answers
    // null for the same entry.
    EXPECT_EQ(r.body, R"([{"username":"admin","roles":["management"]},{"username":"alice","roles":["ledcontrol"]},)"
                      R"({"username":"bare","roles":[]}])");
}

TEST_F(UserEndpoints, CreateNamesRolesAndTheOrderOfChecks) {
    // The rows fix the order of the checks: name present, name rule, password present, password
    // policy, duplicate. Each row that breaks two rules expects the message of the earlier one;
    // alice with the password weak gets the policy text, not the 409. The trimmed duplicate near
    // the end relies on bob having been created further up.
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string answer;  // error text, or the created user's JSON
    };
    const Case cases[] = {
        {"no body", "", 400, "username is required"},
        {"blank name", createBody(q("   "), q(kPassword)), 400, "username is required"},
        {"name with blank", createBody(q("bo b"), q(kPassword)), 400, kRule},
        {"33 characters", createBody(q(std::string(33, 'b')), q(kPassword)), 400, kRule},
        {"non-ASCII letter", createBody(q("j\u00f6rg"), q(kPassword)), 400, kRule},
        {"name checked before password", createBody(q("a b"), q("  ")), 400, kRule},
        {"blank password", createBody(q("carl"), q(" \\t")), 400, "password is required"},
        {"policy before duplicate", createBody(q("alice"), q("weak")), 400,
         [] {
             // The expected message is built from the policy's own list, joined by spaces, so the
             // test follows the policy when its wording changes.
             std::string j;
             for (const auto& m : orv::core::PasswordUtils::validatePassword("weak")) j += (j.empty() ? "" : " ") + m;
             return j;
         }()},
        {"duplicate", createBody(q("alice"), q(kPassword)), 409, "User 'alice' already exists"},
        {"trimmed name, default role", createBody(q("  bob "), q(kPassword)), 200,
         R"({"username":"bob","roles":["ledcontrol"]})"},
        {"other case is another user", createBody(q("Alice"), q(kPassword), "[]"), 200,
         R"({"username":"Alice","roles":[]})"},
        {"only exact role names kept", createBody(q("carol"), q(kPassword), R"(["Management","setup","admin"])"), 200,
         R"({"username":"carol","roles":["setup"]})"},
        {"duplicates stay, null dropped", createBody(q("dave"), q(kPassword), R"(["setup",null,"setup",5])"), 200,
         R"({"username":"dave","roles":["setup","setup"]})"},
        {"null roles is the default", createBody(q("erin"), q(kPassword), "null"), 200,
         R"({"username":"erin","roles":["ledcontrol"]})"},
        {"trimmed duplicate", createBody(q(" bob"), q(kPassword)), 409, "User 'bob' already exists"},
    };
    for (const auto& c : cases) {
        auto r = as("POST", "api/v2/management/users", c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) EXPECT_EQ(r.body, c.answer) << c.name;
        else EXPECT_EQ(error(r), c.answer) << c.name;
    }
    auto* carol = user("carol");
    ASSERT_TRUE(carol);
    // Role names are matched with their case: Management is dropped along with the unknown admin,
    // and setup remains.
    EXPECT_EQ(carol->roles, (std::vector<std::string>{"setup"}));
    EXPECT_FALSE(carol->password);
    EXPECT_FALSE(carol->autologin);
    EXPECT_TRUE(orv::core::PasswordUtils::verifyPassword(kPassword, *carol->passwordHash));
    EXPECT_NE(logText().find("UserMgmt: created user 'dave' with roles [setup, setup]"), std::string::npos);
    // A login over HTTP shows that the account is stored under the trimmed name with a usable
    // password hash.
    EXPECT_EQ(loginToken("bob", kPassword).empty(), false);
}

TEST_F(UserEndpoints, UpdateRenamesRerolesAndEndsTheFormerNamesSessions) {
    const std::string aliceToken = auth_->getOrCreateTokenForUser("alice", {"ledcontrol"});
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        unsigned status;
        std::string answer;
        // The one row that sets this must stay last, because the same token is checked after each
        // row and cannot come back once revoked. Sending roles at all is what ends the sessions,
        // even if they equal the stored ones.
        bool revokesAlice;
    };
    const Case cases[] = {
        {"no body", "alice", "", 400, "Request body is required", false},
        {"unknown user before the name rule", "nobody", R"({"username":"a b"})", 404, "User not found: nobody", false},
        {"path is exact", "Alice", "{}", 404, "User not found: Alice", false},
        {"bad new name", "alice", R"({"username":"a b","roles":["setup"]})", 400, kRule, false},
        {"taken name changes nothing", "alice", R"({"username":"admin","roles":["setup"]})", 409,
         "User 'admin' already exists", false},
        {"empty object saves and keeps sessions", "alice", "{}", 200, R"({"username":"alice","roles":["ledcontrol"]})",
         false},
        {"same name, blank name: no rename", "alice", R"({"username":" alice "})", 200,
         R"({"username":"alice","roles":["ledcontrol"]})", false},
        {"blank name is ignored", "alice", R"({"username":"   "})", 200, R"({"username":"alice","roles":["ledcontrol"]})",
         false},
        {"same roles still end the sessions", "alice", R"({"roles":["ledcontrol"]})", 200,
         R"({"username":"alice","roles":["ledcontrol"]})", true},
    };
    for (const auto& c : cases) {
        auto r = as("PATCH", "api/v2/management/users/" + c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) EXPECT_EQ(r.body, c.answer) << c.name;
        else EXPECT_EQ(error(r), c.answer) << c.name;
        EXPECT_EQ(auth_->resolveIdentity(aliceToken).has_value(), !c.revokesAlice) << c.name;
    }
    EXPECT_EQ(user("alice")->roles, (std::vector<std::string>{"ledcontrol"}));

    // A rename keeps the position and ends the sessions of the former name.
    const std::string again = auth_->getOrCreateTokenForUser("alice", {"ledcontrol"});
    // The new name is trimmed like a created one, and an empty array takes all roles away instead
    // of restoring the default.
    auto r = as("PATCH", "api/v2/management/users/alice", R"({"username":" alicia ","roles":[]})");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"username":"alicia","roles":[]})");
    // The answer is 401, not a refusal for lack of a role: the session issued to the former name
    // no longer exists.
    EXPECT_EQ(callAs(again, "GET", "api/v2/management/users").status, 401u);
    // Index 1 is where alice stood, so the entry was renamed in place and not removed and
    // appended.
    EXPECT_EQ(store_->getConfig()->userList()[1].username, "alicia");
    EXPECT_NE(logText().find("UserMgmt: updated user 'alice' -> username='alicia' roles=[]"), std::string::npos);

    // An entry stored without roles answers them as stored.
    EXPECT_EQ(as("PATCH", "api/v2/management/users/bare", "{}").body, R"({"username":"bare","roles":null})");
    // A manager may take the role away from themselves while another manager remains.
    EXPECT_EQ(as("PATCH", "api/v2/management/users/bare", R"({"roles":["management"]})").status, 200u);
    // This is allowed only because bare became a manager in the step before. The role change also
    // ends the caller's own session, hence the 401 on the next request.
    EXPECT_EQ(as("PATCH", "api/v2/management/users/admin", R"({"roles":["setup"]})").status, 200u);
    EXPECT_EQ(as("GET", "api/v2/management/users").status, 401u);
}

TEST_F(UserEndpoints, SetPasswordChecksInOrderAndEndsOtherUsersSessions) {
    const std::string aliceToken = auth_->getOrCreateTokenForUser("alice", {"ledcontrol"});
    // A missing password is reported before an unknown user: nobody with a null password gets 400,
    // and only a usable password leads on to the 404.
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {"no body", "alice", "", 400, "password is required"},
        {"blank", "alice", R"({"password":"  "})", 400, "password is required"},
        {"password before user", "nobody", R"({"password":null})", 400, "password is required"},
        {"unknown user", "nobody", R"({"password":")" + kOtherPassword + "\"}", 404, "User not found: nobody"},
    };
    for (const auto& c : cases) {
        auto r = as("PUT", "api/v2/management/users/" + c.path + "/password", c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(error(r), c.error) << c.name;
    }
    // None of the refused requests may have ended alice's session.
    EXPECT_TRUE(auth_->resolveIdentity(aliceToken));

    auto own = as("PUT", "api/v2/management/users/admin/password", R"({"password":")" + kOtherPassword + "\"}");
    EXPECT_EQ(own.status, 200u);
    EXPECT_EQ(own.body, R"({"status":"ok"})");
    // The token that made the request stays valid, so managers do not log themselves out by
    // changing their own password.
    EXPECT_TRUE(auth_->resolveIdentity(admin_));  // own password: sessions stay

    auto other = as("PUT", "api/v2/management/users/alice/password", R"({"password":")" + kOtherPassword + "\"}");
    EXPECT_EQ(other.status, 200u);
    EXPECT_FALSE(auth_->resolveIdentity(aliceToken));  // somebody else's: that user logs in again
    // The old password must fail and the new one work, which shows that the stored hash was
    // replaced.
    EXPECT_TRUE(loginToken("alice", kPassword).empty());
    EXPECT_FALSE(loginToken("alice", kOtherPassword).empty());
    EXPECT_NE(logText().find("UserMgmt: password changed for user 'alice'"), std::string::npos);
}

TEST_F(UserEndpoints, DeleteRefusesOwnAccountAndEndsTheUsersSessions) {
    const std::string aliceToken = auth_->getOrCreateTokenForUser("alice", {"ledcontrol"});
    auto self = as("DELETE", "api/v2/management/users/admin");
    EXPECT_EQ(self.status, 409u);
    EXPECT_EQ(error(self), "Cannot delete your own account");
    // Names are compared with their case, so ADMIN is neither the caller's own account nor an
    // existing user.
    auto unknown = as("DELETE", "api/v2/management/users/ADMIN");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(error(unknown), "User not found: ADMIN");
    // The encoded space is decoded to a blank name, which is refused before any user is looked up.
    auto blank = as("DELETE", "api/v2/management/users/%20");
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(error(blank), "username path parameter is required");

    auto r = as("DELETE", "api/v2/management/users/alice");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_FALSE(user("alice"));
    EXPECT_EQ(callAs(aliceToken, "GET", "api/v2/management/users").status, 401u);
    EXPECT_NE(logText().find("UserMgmt: deleted user 'alice'"), std::string::npos);
}

TEST_F(UserEndpoints, NoChangeLeavesTheBridgeWithoutAManager) {
    const std::string lastManager = "At least one user must keep the role management";
    // A token whose user is not in the file, so that deleting a manager is not a self-delete.
    const std::string ghost = auth_->getOrCreateTokenForUser("ghost", {"management"});
    // The steps build on one another, and each names its caller. Once admin has been renamed to
    // root its old token is no longer used; ghost carries on from there.
    struct Step {
        const char* name;
        const std::string* caller;
        const char* method;
        std::string path;
        std::string body;
        unsigned status;
        std::string error;  // empty on success
    };
    // The managers go from admin to root by the rename, then to root and alice, then to alice
    // alone. She can now be neither deleted nor stripped of the role, but may swap her other
    // roles. After root regains the role, alice can be deleted and root is the last one.
    const Step steps[] = {
        {"self: own roles without management", &admin_, "PATCH", "admin", R"({"roles":["setup","ledcontrol"]})", 409,
         lastManager},
        {"self: no roles at all", &admin_, "PATCH", "admin", R"({"roles":[]})", 409, lastManager},
        {"self: a rename alone is no role change", &admin_, "PATCH", "admin", R"({"username":"root","roles":null})", 200,
         ""},
        {"last manager, deleted by another caller", &ghost, "DELETE", "root", "", 409, lastManager},
        {"a second manager", &ghost, "PATCH", "alice", R"({"roles":["ledcontrol","management"]})", 200, ""},
        {"another manager remains: role removed", &ghost, "PATCH", "root", R"({"roles":["setup"]})", 200, ""},
        {"last manager again: delete", &ghost, "DELETE", "alice", "", 409, lastManager},
        {"last manager again: role removed", &ghost, "PATCH", "alice", R"({"roles":["ledcontrol"]})", 409, lastManager},
        {"last manager keeps the role among others", &ghost, "PATCH", "alice", R"({"roles":["setup","management"]})", 200,
         ""},
        {"manager again", &ghost, "PATCH", "root", R"({"roles":["management"]})", 200, ""},
        {"another manager remains: delete", &ghost, "DELETE", "alice", "", 200, ""},
    };
    for (const auto& s : steps) {
        // Read again before each step, since the allowed steps rewrite the file; a refused step
        // must leave it unchanged to the byte.
        const std::string fileBefore = readFile(path_);
        auto r = callAs(*s.caller, s.method, "api/v2/management/users/" + s.path, s.body);
        EXPECT_EQ(r.status, s.status) << s.name;
        if (!s.error.empty()) {
            EXPECT_EQ(error(r), s.error) << s.name;
            EXPECT_EQ(readFile(path_), fileBefore) << s.name;
        }
    }
    // Collects the managers from the stored configuration. The roles must be checked for presence
    // first, because bare has none stored.
    std::vector<std::string> managers;
    for (const auto& u : store_->getConfig()->userList())
        if (u.roles && std::find(u.roles->begin(), u.roles->end(), "management") != u.roles->end())
            managers.push_back(*u.username);
    EXPECT_EQ(managers, std::vector<std::string>{"root"});
    // A refused change ends no session.
    EXPECT_TRUE(auth_->resolveIdentity(ghost));
}

TEST_F(UserEndpoints, AFailedSaveChangesNothingAndRevokesNothing) {
    const std::string aliceToken = auth_->getOrCreateTokenForUser("alice", {"ledcontrol"});
    const std::string fileBefore = readFile(path_);
    // A copy by value, so the later comparisons set the contents against the state before the
    // first case.
    const auto modelBefore = *store_->getConfig();
    // Switched on only after the token and both reference copies are taken.
    failSaves_ = true;
    struct Case {
        const char* method;
        std::string path;
        std::string body;
    };
    // Each request would succeed if saving worked, so the 500 can only come from the save. As
    // nothing is kept, alice is still there for every row.
    const Case cases[] = {
        {"POST", "api/v2/management/users", createBody(q("zed"), q(kPassword))},
        {"PATCH", "api/v2/management/users/alice", R"({"username":"alicia","roles":["setup"]})"},
        {"PUT", "api/v2/management/users/alice/password", R"({"password":")" + kOtherPassword + "\"}"},
        {"DELETE", "api/v2/management/users/alice", ""},
    };
    for (const auto& c : cases) {
        auto r = as(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 500u) << c.method;
        EXPECT_EQ(r.body, R"({"error":"Failed to save configuration"})") << c.method;
        EXPECT_EQ(*store_->getConfig(), modelBefore) << c.method;
        // Sessions may be ended only after a successful save; otherwise alice would be logged out
        // by a change that never happened.
        EXPECT_TRUE(auth_->resolveIdentity(aliceToken)) << c.method;
    }
    EXPECT_EQ(readFile(path_), fileBefore);
    failSaves_ = false;
    EXPECT_FALSE(loginToken("alice", kPassword).empty());  // old password still valid
}

TEST_F(UserEndpoints, WithoutAUserList) {
    // Takes the first setup down in the same order as TearDown, then starts again on a file whose
    // auth object has no users member.
    server_->stop();
    executors_->stop();
    server_.reset();
    store_->stop();
    start(configWith(R"({"allowRememberMe":false})"));
    startServer();
    // The token from SetUp belonged to the former AuthService, so a new one is needed. Its user
    // need not be in the file.
    admin_ = auth_->getOrCreateTokenForUser("ghost", {"management"});
    EXPECT_EQ(as("GET", "api/v2/management/users").body, "[]");
    auto create = as("POST", "api/v2/management/users", createBody(q("bob"), q(kPassword)));
    // Creating a user does not start a missing list but answers 500. Listing treats the missing
    // list as empty, and the requests for a single user answer 404.
    EXPECT_EQ(create.status, 500u);
    EXPECT_EQ(error(create), "Auth not initialized");
    EXPECT_EQ(as("PATCH", "api/v2/management/users/bob", "{}").status, 404u);
    EXPECT_EQ(as("PUT", "api/v2/management/users/bob/password", R"({"password":")" + kPassword + "\"}").status, 404u);
    EXPECT_EQ(as("DELETE", "api/v2/management/users/bob").status, 404u);
}
