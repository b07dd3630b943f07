/*
 * Keeps the running configuration in memory as an immutable snapshot that is replaced whole, and
 * keeps it in step with its file. Text from the file is parsed, validated, filled with defaults
 * and has its plain passwords hashed before it goes live, whether it arrives at start, through the
 * watcher or as a hand edit found by update(). Writers take turns under one writer lock, and
 * knownText_ remembers the file text the live configuration corresponds to, so a differing file
 * reveals an edit not yet taken in. Lookups take the current snapshot and work on that, without
 * the writer lock. Changes are refused until one load has succeeded.
 */
#include "core/AppConfig.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "core/ConfigFileUtil.hpp"
#include "core/ConfigKeys.hpp"
#include "core/ConfigWatcher.hpp"
#include "core/IpUtils.hpp"
#include "core/JsonObjectReader.hpp"
#include "core/PasswordUtils.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/threads/DiagMutex.hpp"

namespace orv::core {
namespace json = boost::json;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.core.AppConfig");
    return l;
}

std::string safe(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }
std::string safePath(const std::filesystem::path& p) { return platform::LogSanitizer::escapeControl(p.string()); }

// One lock for every change of any store's configuration and every save of its file.
platform::DiagMutex& writerMutex() {
    static platform::DiagMutex m("configuration writer");
    return m;
}
// Set while this thread runs an edit under the writer lock.
thread_local bool tInsideEdit = false;

std::optional<std::string> normalized(const std::optional<std::string>& ip) {
    if (!ip) return std::nullopt;
    return IpUtils::normalizeIp(std::string_view(*ip));
}

constexpr std::chrono::milliseconds kJoinLimit{1000};
// These come on top of the first attempt, so a file that keeps failing is read four times.
constexpr int kReloadRetries = 3;
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{400};
// Hand edits found right before the replacement that one change merges before it gives up.
constexpr int kMergeRounds = 8;

// A read step that failed: the message names the step, the cause says why.
struct ReadFailure {
    std::string message;
    std::string cause;
};

}  // namespace

// What one read step found: unchanged, a failure or a model, exactly one of the three. The text is
// filled in as soon as the file could be read, and needsSave has a meaning only beside a model.
struct AppConfig::ReloadOutcome {
    bool unchanged = false;
    std::optional<ReadFailure> failure;
    std::shared_ptr<ConfigDTO> model;
    std::string text;
    bool needsSave = false;
};

// Starts with a snapshot of an empty configuration, so current_ is not null and lookups made
// before start() find no controllers instead of nothing to read.
AppConfig::AppConfig(std::filesystem::path configFile, const platform::Clock& clock)
    : path_(ConfigFileUtil::resolveConfigPath(configFile.string())),
      clock_(clock),
      current_(std::make_shared<const ConfigSnapshot>(std::make_shared<const ConfigDTO>())) {}

AppConfig::~AppConfig() {
    std::unique_ptr<ConfigWatcher> w;
    {
        // The watcher is taken out under the lock but joined after its release. The join has to
        // end before the members go, because the watcher's callback uses them through this object.
        std::lock_guard lk(lifecycleMutex_);
        w = std::move(watcher_);
    }
    w.reset();  // requests the stop and joins
}

std::filesystem::path AppConfig::resolveConfigPath() { return ConfigFileUtil::configPath(); }

// ---- lifecycle --------------------------------------------------------------------------------

void AppConfig::start() {
    std::lock_guard lk(lifecycleMutex_);
    if (started_) return;
    // Set before loading, so a second call returns at once even when the first one threw.
    started_ = true;
    log().info("Using configuration file {}", safePath(path_));
    std::optional<ConfigDTO> model = loadConfig();  // may throw the fatal configuration error
    if (!model) {
        std::lock_guard fl(loadFailureMutex_);
        log().warn("No valid configuration found in {}: using empty configuration ({}); logins are refused until it loads",
                   safePath(path_), safe(loadFailure_ ? *loadFailure_ : std::string("unknown cause")));
        log().info("Starting config watcher to detect file creation or correction.");
        // Without a model there is no autoReloadConfigFile to consult, so the watcher starts
        // regardless. The first reload that succeeds reads the setting and ends the watcher if it
        // is not true.
        startWatcher();
        return;
    }
    // Read now because the model is moved into the snapshot below.
    const bool autoReload = model->autoReloadConfigFile == true;
    {
        // The swap and loaded_ change under the writer lock, so update() sees either neither or
        // both.
        std::lock_guard wl(writerMutex());
        swapIn(std::make_shared<const ConfigDTO>(std::move(*model)), true);
        loaded_ = true;
    }
    if (autoReload) startWatcher();
    else log().info("autoReloadConfigFile disabled (default): config watcher will not start.");
}

void AppConfig::stop() {
    std::lock_guard lk(lifecycleMutex_);
    stopWatcher();
}

void AppConfig::startWatcher() {
    try {
        // The callback is handed the watcher as an argument, so reloadConfig need not read
        // watcher_, which lifecycleMutex_ guards. A watcher that cannot start is logged and
        // dropped, and the configuration already loaded stays in use.
        auto w = std::make_unique<ConfigWatcher>(
            path_, [this](ConfigWatcher& w) { reloadConfig(w); }, clock_);
        watcher_ = std::move(w);
        watcher_->start();
    } catch (const std::exception& e) {
        watcher_.reset();
        log().error("Unable to start configuration file watcher : {}", safe(e.what()));
    }
}

void AppConfig::stopWatcher() {
    if (watcher_) watcher_->stop(kJoinLimit);  // also joins a loop that already ended
    log().info("Configuration file watcher stopped");
}

bool AppConfig::isWatcherRunning() const {
    std::lock_guard lk(lifecycleMutex_);
    return watcher_ && watcher_->running();
}

bool AppConfig::isLoaded() const { return loaded_.load(); }

std::optional<std::string> AppConfig::loadFailure() const {
    // The cause comes from the load at start and is cleared by the first reload that succeeds. A
    // reload that fails does not replace it.
    std::lock_guard fl(loadFailureMutex_);
    if (!loadFailure_) return std::nullopt;
    return "the configuration file " + path_.string() + " did not load: " + *loadFailure_;
}

void AppConfig::setLoadFailure(std::optional<std::string> cause) {
    std::lock_guard fl(loadFailureMutex_);
    loadFailure_ = std::move(cause);
}

// ---- loading ----------------------------------------------------------------------------------

std::optional<ConfigDTO> AppConfig::loadConfig() {
    std::error_code ec;
    // The error_code overload reports a failing check without throwing filesystem_error.
    if (!std::filesystem::exists(path_, ec)) {
        log().warn("Configuration file {} not found, generating with default values", safePath(path_));
        ConfigDTO defaults;
        applyDefaults(defaults);
        {
            std::lock_guard wl(writerMutex());
            ConfigFileUtil::saveConfigOver(defaults, path_, std::nullopt);  // never over a file made meanwhile
        }
        log().info("Default configuration written to {}", safePath(path_));
    }
    // The result of the save is not looked at; whether a file is there now decides. The defaults
    // just written are then read back like any other file, so they pass the same parsing and
    // validation.
    if (!std::filesystem::exists(path_, ec)) {
        log().error("Configuration file {} still not found after generation attempt", safePath(path_));
        setLoadFailure("it does not exist and could not be created");
        return std::nullopt;
    }

    std::string text;
    std::optional<ConfigDTO> model;
    // Receives the list position of a null controller entry. The model holds no such entry, so
    // validateConfig needs the position separately to report it.
    std::optional<std::size_t> nullControllerAt;
    try {
        text = ConfigFileUtil::readFile(path_);
        model = ConfigDTO::fromJson(ConfigFileUtil::parseJson(text), &nullControllerAt);
    } catch (const std::exception& e) {
        log().error("Error while reading {}: {}", safePath(path_), safe(e.what()));
        setLoadFailure(e.what());
        return std::nullopt;
    }
    if (!model) {
        log().warn("File {} read but invalid content (null)", safePath(path_));
        setLoadFailure("invalid content (null)");
        return std::nullopt;
    }
    if (auto err = validateConfig(*model, nullControllerAt)) {
        log().error("Configuration loaded from {} but invalid: rejected", safePath(path_));
        // A bad firmware version ends the start with an exception, while the other validation
        // errors leave the empty configuration running. The case is told apart by this word, which
        // is part of the label validateConfig passes to parseStrict, so the two must be kept in
        // step.
        if (err->find("lastFirmwareVersion") != std::string::npos)
            throw ConfigValidationException("Invalid configuration: " + *err);
        setLoadFailure(*err);
        return std::nullopt;
    }
    // Plain passwords are hashed before the one save, so the file is written at most once and
    // never holds a user without a credential.
    const bool incomplete = needsResave(text);
    applyDefaults(*model);
    const bool hashed = ensurePasswordsAreHashed(*model);
    {
        std::lock_guard wl(writerMutex());
        // Recorded before the save. If the save finds another text or fails, knownText_ still
        // names the text this model came from, and the next update() notices the difference; a
        // successful save replaces it with what was written.
        knownText_ = text;
        if (incomplete || hashed) saveUnlessChanged(*model, text);  // a hand edit meanwhile is kept
    }
    // Comes before the summary, which is written at debug level and so depends on the level just
    // applied.
    applyLogLevel(*model);
    logConfigSummary(*model);
    logAuthConfigStatus(*model);
    log().debug("Configuration loaded from {}", safePath(path_));
    return model;
}

// Returns the first violation in list order, or nothing when the model is valid. An absent
// controller list is valid.
std::optional<std::string> AppConfig::validateConfig(const ConfigDTO& model, std::optional<std::size_t> nullControllerAt) {
    if (!model.controllers) return std::nullopt;
    std::unordered_set<std::string> hostnames;
    std::unordered_set<std::string> addresses;
    const auto& list = *model.controllers;
    // Runs one step past the last controller so that a null noted at the end is reported too: with
    // two controllers and a null at 2, the step i = 2 returns the error before the break.
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (nullControllerAt && *nullControllerAt == i) return std::string("Null ControllerSpec in list");
        if (i == list.size()) break;
        const auto& c = list[i];
        if (TextUtils::trim(c.hostname).empty()) return std::string("Controller without hostname in configuration");
        // Trimming serves only the blank test. Hostnames are compared as written, so "a" and "A"
        // are two different controllers, in line with the exact match in findControllerByHostname.
        if (!hostnames.insert(c.hostname).second) return "Duplicate hostname in config.json: '" + c.hostname + "'";
        if (c.lastFirmwareVersion) {
            try {
                SemverUtils::parseStrict(std::string_view(*c.lastFirmwareVersion),
                                         "lastFirmwareVersion for controller '" + c.hostname + "'");
            } catch (const std::invalid_argument& e) {
                return std::string(e.what());
            }
        }
        // Both addresses of all controllers go into one set in normalised form. The same address
        // is therefore a duplicate when it is wired for one controller and wifi for another, when
        // it appears twice in one controller, or when only its spelling differs. Blank addresses
        // are skipped and may repeat.
        for (const auto* ip : {&c.ethIp, &c.wifiIp}) {
            if (!*ip || TextUtils::trim(**ip).empty()) continue;
            if (!isValidIpNoPort(**ip)) return "Invalid IP in config.json: '" + **ip + "' (controller '" + c.hostname + "')";
            auto n = IpUtils::normalizeIp(std::string_view(**ip));
            if (!n || !addresses.insert(*n).second) return "Duplicate IP in config.json: '" + **ip + "'";
        }
    }
    return std::nullopt;
}

bool AppConfig::isValidIpNoPort(std::string_view text) {
    const std::string_view t = TextUtils::trim(text);
    return !t.empty() && IpUtils::isValidIp(t);
}

namespace {

// Fills the absent members of one section from its table, logging each one that asks for it.
template <typename Section, typename Table>
void fillSection(Section& s, const Table& table, std::string_view prefix) {
    ConfigKeys::forEach(table, [&](const auto& key) {
        using D = std::decay_t<decltype(key.defaultValue)>;
        if (!key.fillIn(s)) return;
        // A default whose type fmt cannot format is still filled in; only its log line is left
        // out, since that call would not compile.
        if constexpr (fmt::is_formattable<D>::value)
            log().debug("[Config] Default applied: {}{} = {}", prefix, key.name, key.defaultValue);
    });
}

template <typename Table>
bool sectionWantsResave(const json::object& o, const Table& table) {
    bool wanted = false;
    // Once one key has asked for a rewrite, the short circuit spares the remaining keys their
    // check.
    ConfigKeys::forEach(table, [&](const auto& key) { wanted = wanted || key.wantsResave(o); });
    return wanted;
}

bool missingOrNull(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return !v || v->is_null();
}

}  // namespace

// Creates each absent section before filling it, so afterwards controllers, firmwareUpdate, auth
// and auth.loginRateLimit exist. It must run after needsResave has judged the text and before the
// model is shared, as shared models are const.
void AppConfig::applyDefaults(ConfigDTO& m) {
    if (!m.controllers) {
        m.controllers.emplace();
        log().debug("[Config] Default applied: controllers = []");
    }
    fillSection(m, ConfigKeys::root(), "");
    if (!m.firmwareUpdate) {
        m.firmwareUpdate.emplace();
        // The doubled braces are fmt's escape and print as {}.
        log().debug("[Config] Default applied: firmwareUpdate = {{}}");
    }
    fillSection(*m.firmwareUpdate, ConfigKeys::firmwareUpdate(), "firmwareUpdate.");
    if (!m.auth) m.auth.emplace();
    fillSection(*m.auth, ConfigKeys::auth(), "auth.");
    applyLoginRateLimitDefaults(*m.auth);
}

void AppConfig::applyLoginRateLimitDefaults(ConfigDTO::AuthConfig& auth) {
    if (!auth.loginRateLimit) auth.loginRateLimit.emplace();
    fillSection(*auth.loginRateLimit, ConfigKeys::loginRateLimit(), "auth.loginRateLimit.");
}

namespace {

// The parts of the rule that are structure: sections and lists, the old map form of the registry.
bool resaveRuleHolds(const json::value& tree) {
    // Another kind of root, such as null or an array, is not a matter of missing members; parsing
    // and validation deal with it.
    if (!tree.is_object()) return false;
    const json::object& root = tree.get_object();
    for (std::string_view k : {"controllers", "auth"})
        if (missingOrNull(root, k)) return true;
    if (sectionWantsResave(root, ConfigKeys::root())) return true;
    // Unlike controllers and auth, a missing firmwareUpdate is no reason here to rewrite the file,
    // while an explicit null is.
    if (const json::value* fw = root.if_contains("firmwareUpdate")) {
        if (fw->is_null()) return true;
        if (fw->is_object() && sectionWantsResave(fw->get_object(), ConfigKeys::firmwareUpdate())) return true;
    }
    if (const json::value* a = root.if_contains("auth"); a && a->is_object()) {
        const json::object& auth = a->get_object();
        if (missingOrNull(auth, "users")) return true;
        if (sectionWantsResave(auth, ConfigKeys::auth())) return true;
        if (const json::value* l = auth.if_contains("loginRateLimit")) {
            if (l->is_null()) return true;
            if (l->is_object()) {
                const json::object& lo = l->get_object();
                // An empty object counts as incomplete without asking the keys. A missing
                // loginRateLimit does not by itself ask for a rewrite at this point.
                if (lo.empty()) return true;
                if (sectionWantsResave(lo, ConfigKeys::loginRateLimit())) return true;
            }
        }
    }
    if (const json::value* c = root.if_contains("controllers"); c && c->is_object()) {
        log().warn("[Config] controllers is an object/map (old format) \u2014 will be rewritten as an array");
        return true;
    }
    if (const json::value* c = root.if_contains("controllers"); c && c->is_array()) {
        for (const auto& e : c->get_array()) {
            // The key has to be present, whatever its value: an entry with only "hostname"
            // triggers the rewrite, one with "ethIp": null does not. One such entry is enough.
            if (!e.is_object() || !e.get_object().contains("hostname") || !e.get_object().contains("ethIp")) return true;
        }
    }
    return false;
}

}  // namespace

bool AppConfig::needsResave(std::string_view fileText) {
    try {
        if (!resaveRuleHolds(ConfigFileUtil::parseJson(fileText))) return false;
        log().info("config.json incomplete or not concise: re-saving with normalized defaults...");
        return true;
    } catch (const std::exception& e) {
        // A text that cannot be judged counts as complete, so a failed check alone does not cause
        // a rewrite.
        log().warn("Could not verify missing properties in config.json: {}", safe(e.what()));
        return false;
    }
}

// Returns whether the model now differs from its file, which tells the callers that load a file to
// save it.
bool AppConfig::ensurePasswordsAreHashed(ConfigDTO& model) {
    if (!model.auth || !model.auth->users) return false;
    bool changed = false;
    for (auto& u : *model.auth->users) {
        if (!u.password) continue;
        if (TextUtils::trim(*u.password).empty()) {
            // A blank password next to a hash is a leftover and is removed. Without a hash the
            // entry is left as it is, which does not count as a change.
            if (!TextUtils::isBlank(u.passwordHash)) {
                u.password.reset();
                changed = true;
            }
            continue;
        }
        const std::string name = safe(u.username.value_or("null"));
        log().info("Auth: plain-text password detected for user '{}' -> hashing with Argon2id...", name);
        // The hash replaces one that is already there, so a plain password written into the file
        // by hand takes the place of the old credential. The plain text is dropped from the model
        // afterwards and does not reach the next save.
        u.passwordHash = PasswordUtils::hashPassword(std::string_view(*u.password));
        u.password.reset();
        log().info("Auth: password for user '{}' hashed and saved.", name);
        changed = true;
    }
    return changed;
}

void AppConfig::applyLogLevel(const ConfigDTO& model) {
    platform::LogManager::applyLogLevels(model.appLogLevel, model.globalLogLevel, &log());
}

void AppConfig::logConfigSummary(const ConfigDTO& m) const {
    // Returns before building the text, which would be wasted when debug output is off.
    if (!log().isEnabled(platform::severity::kDebug)) return;
    const char* v1 = ConfigKeys::enableApiV1.get(m) ? "true" : "false";
    const std::string level = m.appLogLevel ? safe(*m.appLogLevel) : std::string("null");
    const auto& list = m.controllerList();
    if (list.empty()) {
        log().debug("Config summary: no controllers, appLogLevel = {}, enableApiV1 = {}", level, v1);
        return;
    }
    std::string entries = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        if (i > 0) entries += ", ";
        entries += safe(c.hostname) + "[";
        if (c.ethIp) entries += "eth=" + safe(*c.ethIp);
        // The comma appears only after a wired address: an entry reads h[eth=A,wifi=B] with both,
        // h[wifi=B] with wifi alone and h[] with none.
        if (c.wifiIp) entries += std::string(c.ethIp ? "," : "") + "wifi=" + safe(*c.wifiIp);
        entries += "]";
    }
    entries += "]";
    log().debug("Config summary: {} controller(s) = {}, appLogLevel = {}, enableApiV1 = {}", list.size(), entries, level,
                v1);
}

void AppConfig::logAuthConfigStatus(const ConfigDTO& m) const {
    const auto& users = m.userList();
    if (users.empty()) {
        log().warn(
            "Auth configuration is missing or empty (auth.users): login requests will be rejected until users are "
            "configured.");
        return;
    }
    log().debug("Auth configuration loaded: users={}", users.size());
    for (const auto& u : users) {
        if (u.autologin == true) {
            log().warn("Auth: autologin is set for user '{}' but IGNORED outside dev mode: remove it from {}.",
                       safe(u.username.value_or("null")), safePath(path_));
            // One warning is enough, so only the first such user is named.
            break;
        }
    }
}

// ---- reload -----------------------------------------------------------------------------------

void AppConfig::reloadConfig(ConfigWatcher& watcher) {
    // Does the reading, parsing, validation and hashing, and returns expected errors as a failure
    // so that the loop below can try again. A file caught half-written, for example, fails to
    // parse and gets another chance.
    auto readStep = [this]() -> ReloadOutcome {
        ReloadOutcome out;
        std::error_code ec;
        if (!std::filesystem::exists(path_, ec)) {
            out.failure = ReadFailure{"Configuration file not found: " + path_.string(), {}};
            return out;
        }
        try {
            out.text = ConfigFileUtil::readFile(path_);
        } catch (const std::exception& e) {
            out.failure = ReadFailure{"Error reading configuration file", e.what()};
            return out;
        }
        {
            std::lock_guard lk(lastReloadedMutex_);
            if (lastReloadedContent_ && *lastReloadedContent_ == out.text) {
                log().debug("Config file content unchanged, reload skipped.");
                out.unchanged = true;
                return out;
            }
        }
        std::optional<ConfigDTO> model;
        std::optional<std::size_t> nullAt;
        try {
            model = ConfigDTO::fromJson(ConfigFileUtil::parseJson(out.text), &nullAt);
        } catch (const std::exception& e) {
            out.failure = ReadFailure{"Error parsing configuration JSON file", e.what()};
            return out;
        }
        std::optional<std::string> err =
            model ? validateConfig(*model, nullAt) : std::optional<std::string>("Null configuration");
        if (err) {
            out.failure = ReadFailure{"Invalid configuration: " + *err, {}};
            return out;
        }
        const bool incomplete = needsResave(out.text);
        applyDefaults(*model);
        const bool hashed = ensurePasswordsAreHashed(*model);  // outside the writer lock
        out.needsSave = hashed || incomplete;
        out.model = std::make_shared<ConfigDTO>(std::move(*model));
        return out;
    };

    ReloadOutcome out;
    std::chrono::milliseconds pause = kFirstBackoff;
    std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0; attempt <= kReloadRetries; ++attempt) {
        if (attempt > 0) {
            std::uniform_int_distribution<long> jitter(0, pause.count() / 2);
            // The waits grow with some jitter and are held between both limits: 100 to 150 ms,
            // then 200 to 300 ms, then 400 ms, because a pause of 400 plus its jitter is cut back
            // to 400.
            auto wait = std::clamp(pause + std::chrono::milliseconds(jitter(rng)), kFirstBackoff, kMaxBackoff);
            // False means the watcher is being stopped; the reload is given up without an error
            // line and the running configuration stays.
            if (!watcher.sleepUnlessStopped(wait)) return;
            pause = std::min(pause * 2, kMaxBackoff);
        }
        out = readStep();
        if (!out.failure) break;
    }
    // After the last attempt the live snapshot, loaded_ and the stored load failure all stay as
    // they were.
    if (out.failure) {
        if (out.failure->cause.empty())
            log().error("Failed to reload configuration after {} attempts: {}", kReloadRetries, safe(out.failure->message));
        else
            log().error("Failed to reload configuration after {} attempts: {} ({})", kReloadRetries,
                        safe(out.failure->message), safe(out.failure->cause));
        return;
    }
    if (out.unchanged) return;

    std::shared_ptr<const ConfigDTO> next = out.model;
    {
        // Taken only now, so that slow hashing and the waits between attempts do not hold up
        // update(). The price is that the file may have moved on since the read, hence the second
        // read under the lock.
        std::lock_guard wl(writerMutex());
        // A change saved or written since the read must not be replaced by the older text; the
        // event of that change brings another reload.
        std::string now;
        try {
            // If this read fails, now stays empty and counts as a change against any non-empty
            // text, so the model read earlier is not put in place.
            now = ConfigFileUtil::readFile(path_);
        } catch (const std::exception&) {
        }
        bool changed = now != out.text;
        if (!changed) {
            knownText_ = out.text;
            // The save runs only when defaults or hashes have to reach the file. It reports a
            // change only when the file held another text; a write that fails still lets the new
            // model go live.
            changed = out.needsSave && !saveUnlessChanged(*next, out.text);
        }
        if (changed) {
            log().debug("Configuration file changed during reload, waiting for the next change.");
            return;
        }
        swapIn(next, true);
        // After a start without a valid file, this is the point from which update() accepts
        // changes.
        loaded_ = true;
        setLoadFailure(std::nullopt);
        std::lock_guard lk(lastReloadedMutex_);
        // This is the text that was read, not the one a save above may have written. An event
        // caused by that save therefore brings another full reload, which records the saved text.
        lastReloadedContent_ = out.text;
    }
    applyLogLevel(*next);
    logConfigSummary(*next);
    logAuthConfigStatus(*next);
    log().info("Configuration reloaded from {}", safePath(path_));
    if (next->autoReloadConfigFile != true) {
        // This runs inside the watcher's own callback, so it can only ask for the stop: waiting
        // for the loop here would mean waiting for itself. The join is left to stop() or the
        // destructor.
        watcher.requestStop();
        log().info("Configuration file watcher stopped");
        log().info("autoReloadConfigFile disabled: watcher stopped after reload.");
    }
}

// ---- writing ----------------------------------------------------------------------------------

void AppConfig::swapIn(std::shared_ptr<const ConfigDTO> next, bool registryChanged) {
    // The registry index is built here, once per configuration, before anyone can read it.
    auto snapshot = std::make_shared<const ConfigSnapshot>(std::move(next));
    // Held across the swap and the reset. getAllowedIps holds the same lock while it reads the
    // snapshot and stores its set, so it cannot store a set of the old controllers after the
    // reset. The order is cacheMutex_, then snapshotMutex_, in both places.
    std::lock_guard lk(cacheMutex_);
    {
        std::lock_guard sl(snapshotMutex_);
        // Only the pointer changes. Readers that already hold the previous snapshot keep it alive
        // and go on with it unchanged.
        current_ = std::move(snapshot);
    }
    if (registryChanged) allowedIpsCache_.reset();
}

std::shared_ptr<const ConfigDTO> AppConfig::update(const std::function<void(ConfigDTO&)>& edit) {
    // Must precede the lock, which this thread already holds while an edit runs.
    if (tInsideEdit) throw std::logic_error("AppConfig::update called from inside a configuration edit");
    std::lock_guard wl(writerMutex());
    // The base would otherwise be the empty configuration, and saving it would overwrite a file
    // that perhaps only has a typing error.
    if (!loaded_) {
        log().error("No valid configuration is loaded from {}: change refused, the file is left untouched", safePath(path_));
        throw ConfigSaveException("No valid configuration is loaded: change refused");
    }
    const std::shared_ptr<const ConfigDTO> before = snapshot();
    std::shared_ptr<const ConfigDTO> base = before;
    std::optional<std::string> onDisk;
    try {
        onDisk = ConfigFileUtil::readSettled(path_);
    } catch (const std::exception& e) {
        log().errorEx(e, "Error saving config.json");
        throw ConfigSaveException("Error saving config.json");
    }
    std::shared_ptr<ConfigDTO> next;
    // Each round applies the edit to a fresh copy of the newest base, so the callback may run up
    // to eight times. It must work from its argument alone and not add up anything in captured
    // state.
    for (int round = 1;; ++round) {
        // A hand edit not reloaded yet is the base of the change, not lost to it.
        std::optional<std::string> rejected;
        // Equal texts mean the base already reflects the file. A text that does not load leaves
        // the base alone and sets rejected.
        if (onDisk != knownText_) base = adoptFileText(onDisk, base, rejected);
        next = std::make_shared<ConfigDTO>(*base);
        {
            tInsideEdit = true;
            // Clears the flag when the edit throws as well; otherwise each later update() on this
            // thread would be refused.
            struct Reset {
                ~Reset() { tInsideEdit = false; }
            } reset;
            edit(*next);
        }
        if (auto err = validateConfig(*next)) throw ConfigValidationException(*err);
        // Comes after validation, so a refused change leaves no copy behind, and before the save,
        // which replaces the rejected text. The text is present here, because adoptFileText
        // rejects nothing when the file is gone.
        if (rejected) keepRejected(*onDisk, *rejected);
        const auto saved = ConfigFileUtil::saveConfigOver(*next, path_, onDisk);
        if (saved.outcome == ConfigFileUtil::SaveOutcome::Failed) throw ConfigSaveException("Error saving config.json");
        if (saved.outcome == ConfigFileUtil::SaveOutcome::Saved) {
            // Recorded in the form the file is persisted in, so that the next comparison with the
            // disk finds no difference unless someone edited the file.
            knownText_ = ConfigFileUtil::toPersistedJson(*next);
            break;
        }
        // Reached only when the file again differed from the expected text. After the eighth such
        // round the change is dropped with an exception.
        if (round == kMergeRounds) {
            log().error("Configuration file {} keeps changing: change refused", safePath(path_));
            throw ConfigSaveException("Configuration file keeps changing: change refused");
        }
        // Edited right before the replacement: that edit is merged too.
        onDisk = saved.found;
    }
    {
        // The file now holds text no reload has seen: the next one reads it in full.
        std::lock_guard lk(lastReloadedMutex_);
        lastReloadedContent_.reset();
    }
    std::shared_ptr<const ConfigDTO> snapshot = std::move(next);
    swapIn(snapshot, before->controllers != snapshot->controllers);
    return snapshot;
}

bool AppConfig::saveUnlessChanged(const ConfigDTO& model, const std::optional<std::string>& expected) {
    const auto saved = ConfigFileUtil::saveConfigOver(model, path_, expected);
    if (saved.outcome == ConfigFileUtil::SaveOutcome::Saved) knownText_ = ConfigFileUtil::toPersistedJson(model);
    // False stands only for a file that held another text than expected. A failed write gives
    // true: the caller goes on with its model in memory, and knownText_ keeps the text set before
    // the call.
    return saved.outcome != ConfigFileUtil::SaveOutcome::Changed;
}

// Returns the configuration to apply the change to: the file's own when its text loads, else the
// given base, with the cause in rejected if the text was unusable. The caller holds the writer
// lock.
std::shared_ptr<const ConfigDTO> AppConfig::adoptFileText(const std::optional<std::string>& text,
                                                          std::shared_ptr<const ConfigDTO> base,
                                                          std::optional<std::string>& rejected) {
    if (!text) return base;  // gone: the change is saved anew
    std::optional<ConfigDTO> model;
    std::optional<std::size_t> nullAt;
    try {
        model = ConfigDTO::fromJson(ConfigFileUtil::parseJson(*text), &nullAt);
    } catch (const std::exception& e) {
        rejected = e.what();
        return base;
    }
    rejected = model ? validateConfig(*model, nullAt) : std::optional<std::string>("Null configuration");
    if (rejected) return base;
    applyDefaults(*model);
    ensurePasswordsAreHashed(*model);
    knownText_ = *text;
    log().info("Configuration file {} changed since it was last read: loaded before applying the change", safePath(path_));
    auto edited = std::make_shared<const ConfigDTO>(std::move(*model));
    // The hand edit goes live on its own, before the caller's change is applied, so it stays in
    // force even when that change is then refused.
    swapIn(edited, base->controllers != edited->controllers);
    applyLogLevel(*edited);
    return edited;
}

void AppConfig::keepRejected(const std::string& text, const std::string& cause) {
    try {
        // Takes the last entry of the link chain, so the copy lands beside that file: for a target
        // config.json it is config.json.rejected in the same directory.
        const std::filesystem::path target = ConfigFileUtil::linkChain(path_).back();
        const std::filesystem::path copy = target.parent_path() / (target.filename().string() + ".rejected");
        ConfigFileUtil::writePrivateCopy(copy, text, target);
        log().warn(
            "[Config] {} was edited but does not load ({}): the edit is kept in {}, the running configuration is saved over "
            "it",
            safePath(path_), safe(cause), safePath(copy));
    } catch (const std::exception& e) {
        log().error("[Config] {} was edited but does not load ({}), and the edit could not be kept: {}", safePath(path_),
                    safe(cause), safe(e.what()));
        // Without a copy the save must not happen. The exception leaves update() before the file
        // is replaced, so the hand edit stays where it is.
        throw ConfigSaveException("Error saving config.json");
    }
}

// ---- lookups ----------------------------------------------------------------------------------

std::shared_ptr<const ConfigDTO> AppConfig::snapshot() const {
    // The lock covers no more than copying the pointer; the configuration behind it is const and
    // is read without a lock.
    std::lock_guard sl(snapshotMutex_);
    return current_->sharedConfig();
}

std::shared_ptr<const ConfigDTO> AppConfig::getConfig() const { return snapshot(); }

std::shared_ptr<const ConfigSnapshot> AppConfig::getSnapshot() const {
    std::lock_guard sl(snapshotMutex_);
    return current_;
}

// Returns a copy of the list, made while the temporary pointer still holds the configuration, so
// the caller's vector does not follow later changes.
std::vector<ConfigDTO::ControllerSpec> AppConfig::getControllers() const { return snapshot()->controllerList(); }

std::optional<ConfigDTO::ControllerSpec> AppConfig::findControllerByHostname(std::string_view hostname) const {
    // The local pointer keeps this configuration alive during the loop, even if a reload swaps in
    // another one.
    auto cfg = snapshot();
    for (const auto& c : cfg->controllerList())
        if (!c.hostname.empty() && c.hostname == hostname) return c;
    return std::nullopt;
}

std::optional<ConfigDTO::ControllerSpec> AppConfig::findControllerByIp(std::optional<std::string_view> ip) const {
    auto want = IpUtils::normalizeIp(ip);
    // Must come before the loop: an absent address normalises to nothing as well, so an invalid ip
    // would otherwise match the first controller that lacks one of its addresses.
    if (!want) return std::nullopt;
    auto cfg = snapshot();
    for (const auto& c : cfg->controllerList())
        if (normalized(c.ethIp) == want || normalized(c.wifiIp) == want) return c;
    return std::nullopt;
}

std::shared_ptr<const AppConfig::AllowedIps> AppConfig::getAllowedIps() const {
    std::lock_guard lk(cacheMutex_);
    if (allowedIpsCache_) return allowedIpsCache_;
    auto set = std::make_shared<AllowedIps>();
    // The loop walks a list reached through a temporary pointer. It stays alive because
    // cacheMutex_ is held, which swapIn needs before it can replace current_.
    for (const auto& c : snapshot()->controllerList()) {
        if (auto n = normalized(c.ethIp)) set->insert(std::move(*n));
        if (auto n = normalized(c.wifiIp)) set->insert(std::move(*n));
    }
    allowedIpsCache_ = std::move(set);
    // The set is built at most once between two resets and shared as const, so a caller may go on
    // using it after a reset.
    return allowedIpsCache_;
}

bool AppConfig::isAllowedIp(std::optional<std::string_view> ip) const {
    // Text that does not normalise is refused without building the set.
    auto n = IpUtils::normalizeIp(ip);
    return n && getAllowedIps()->count(*n) > 0;
}

void AppConfig::invalidateAllowedIpsCache() {
    std::lock_guard lk(cacheMutex_);
    allowedIpsCache_.reset();
}

// The time-out follows the kind of address that matches: the wired value for an ethIp, the wifi
// value for a wifiIp. An ip that is invalid or belongs to no controller gets the wifi value.
// Time-outs and list come from one snapshot.
std::int64_t AppConfig::getTimeoutMs(std::optional<std::string_view> ip) const {
    auto cfg = snapshot();
    const std::int64_t eth = ConfigKeys::controllerEthTimeoutMs.get(*cfg);
    const std::int64_t wifi = ConfigKeys::controllerWifiTimeoutMs.get(*cfg);
    auto want = IpUtils::normalizeIp(ip);
    if (!want) return wifi;
    for (const auto& c : cfg->controllerList()) {
        if (normalized(c.ethIp) == want) return eth;
        if (normalized(c.wifiIp) == want) return wifi;
    }
    return wifi;
}

// Reads the switch as it is at this moment; V1AuthFilter instead reads it from the snapshot tied
// to its request.
bool AppConfig::isV1ApiEnabled() const { return ConfigKeys::enableApiV1.get(*snapshot()); }

}  // namespace orv::core
