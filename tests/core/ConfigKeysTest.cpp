#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/AppConfig.hpp"
#include "core/ConfigExceptionMapper.hpp"
#include "core/ConfigFileUtil.hpp"
#include "core/ConfigKeys.hpp"

using orv::core::AppConfig;
using orv::core::ConfigDTO;
using orv::core::ConfigFileUtil;
using orv::core::ConfigKeys;

namespace {

// A model as the store holds it after loading the default file.
ConfigDTO loadedDefaults() {
    ConfigDTO m;
    AppConfig::applyDefaults(m);
    m.auth->users.emplace();
    return m;
}

ConfigDTO reread(const std::string& text) {
    auto m = ConfigDTO::fromJson(ConfigFileUtil::parseJson(text));
    AppConfig::applyDefaults(*m);
    return *m;
}

template <typename T>
T otherThan(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_integral_v<T>) return v + 7;
    else if constexpr (std::is_same_v<T, std::string>) return v + "/other";
    else return T{"10.0.0.1"};
}

// Runs `f(key, section-of-model)` for every key of every table.
template <typename F>
void forEveryKey(ConfigDTO& m, F&& f) {
    ConfigKeys::forEach(ConfigKeys::root(), [&](const auto& k) { f(k, m); });
    ConfigKeys::forEach(ConfigKeys::firmwareUpdate(), [&](const auto& k) { f(k, *m.firmwareUpdate); });
    ConfigKeys::forEach(ConfigKeys::auth(), [&](const auto& k) { f(k, *m.auth); });
    ConfigKeys::forEach(ConfigKeys::loginRateLimit(), [&](const auto& k) { f(k, *m.auth->loginRateLimit); });
}

}  // namespace

// The file the store writes for its defaults is stable: reading it back needs no re-save and
// gives the same model.
TEST(ConfigKeys, DefaultsRoundTripWithoutAResave) {
    const ConfigDTO m = loadedDefaults();
    const std::string text = ConfigFileUtil::toPersistedJson(m);
    EXPECT_FALSE(AppConfig::needsResave(text)) << text;
    EXPECT_EQ(reread(text), m);
}

// Every key of the tables: at its default it is written only when the table says so and a
// file holding it then asks for a re-save exactly when the table says so; any other value is
// written, read back and seen at run time.
TEST(ConfigKeys, EveryKeyIsWrittenReadAndSeenAsItsTableSays) {
    ConfigDTO probe = loadedDefaults();
    forEveryKey(probe, [](const auto& key, auto&) {
        SCOPED_TRACE(std::string(key.name));
        ConfigDTO m = loadedDefaults();
        forEveryKey(m, [&](const auto& k, auto& section) {
            if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::decay_t<decltype(key)>>) {
                if (k.name != key.name || k.member != key.member) return;
                section.*k.member = k.defaultOf();
                const std::string atDefault = ConfigFileUtil::toPersistedJson(m);
                const bool written = atDefault.find("\"" + std::string(k.name) + "\" :") != std::string::npos;
                EXPECT_EQ(written, k.writtenAtDefault);

                const auto other = otherThan(k.defaultOf());
                section.*k.member = other;
                const std::string text = ConfigFileUtil::toPersistedJson(m);
                EXPECT_NE(text.find("\"" + std::string(k.name) + "\" :"), std::string::npos) << text;
                EXPECT_FALSE(AppConfig::needsResave(text)) << text;
                ConfigDTO back = reread(text);
                EXPECT_EQ(back, m);
                EXPECT_EQ(k.get(section), other);
            }
        });
    });
}

TEST(ConfigKeys, AValueFailingItsCheckReadsAsTheDefault) {
    ConfigDTO::LoginRateLimitConfig l;
    l.ipCapacity = 0;
    EXPECT_EQ(ConfigKeys::ipCapacity.get(l), 30);
    l.ipCapacity = 5;
    EXPECT_EQ(ConfigKeys::ipCapacity.get(l), 5);
    ConfigDTO m;
    EXPECT_EQ(ConfigKeys::controllerEthTimeoutMs.get(m), 500);
    EXPECT_EQ(ConfigKeys::controllerWifiTimeoutMs.get(m), 1000);
    EXPECT_TRUE(ConfigKeys::enableApiV1.get(m));
    EXPECT_EQ(ConfigKeys::tokenExpiryHours.get(m.auth), 12);
}

TEST(ConfigExceptionMapper, AnswersTheStoresRefusalsOnly) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool mapped;
    };
    const Case cases[] = {
        {"save", std::make_exception_ptr(orv::core::ConfigSaveException("Error saving config.json")), true},
        {"not loaded", std::make_exception_ptr(orv::core::ConfigSaveException("No valid configuration is loaded")), true},
        {"validation",
         std::make_exception_ptr(orv::core::ConfigValidationException("Duplicate hostname in config.json: 'a'")), true},
        {"other", std::make_exception_ptr(std::runtime_error("boom")), false},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            auto r = orv::core::ConfigExceptionMapper::toResponse(e);
            ASSERT_EQ(r.has_value(), c.mapped) << c.name;
            if (!r) continue;
            EXPECT_EQ(r->status, 500u) << c.name;
            EXPECT_EQ(r->body, R"({"error":"Failed to save configuration"})") << c.name;
        }
    }
}
