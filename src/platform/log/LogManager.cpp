/*
 * Keeps the process-wide logging state: category levels behind a shared mutex, and a set of output
 * handlers that init() and shutdown() replace as a whole. publish() passes a record to those
 * handlers of the current set whose own level admits it; category levels play no part there and
 * are answered by effectiveLevel(). Each kind of change bumps its own generation counter, which
 * lets a thread keep what it last read until the number moves. Configuration text reaches the
 * levels through applyEarlyLevels() and applyLogLevels().
 */
#include "platform/log/LogManager.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "platform/log/AsyncHandler.hpp"
#include "platform/log/ConsoleHandler.hpp"
#include "platform/log/JournalStream.hpp"
#include "platform/log/LogLevel.hpp"
#include "platform/log/LogSanitizer.hpp"

namespace orv::platform {

namespace {
namespace json = boost::json;

constexpr std::string_view kAcceptedLevels = "SEVERE, WARNING, INFO, CONFIG, FINE, FINER, FINEST, ALL, OFF";

// One set of outputs, whose membership is fixed once it is stored in State. `console` and `file`
// point to the same objects as `ordered` and are null when that output is not installed.
struct Handlers {
    std::shared_ptr<ConsoleHandler> console;
    std::shared_ptr<AsyncHandler> file;
    std::vector<std::shared_ptr<LogHandler>> ordered;  // as the root category holds them
};

struct State {
    std::shared_mutex levelsMutex;
    // The empty key is the root category. std::less<> lets find() take a string_view without
    // building a string.
    std::map<std::string, int, std::less<>> levels;
    std::atomic<std::uint32_t> generation{1};

    std::mutex configMutex;  // serialises init/shutdown
    std::atomic<std::shared_ptr<const Handlers>> handlers;
    // Bumped after every change of `handlers`: a thread keeps the set it read last until then,
    // so that logging threads do not meet on the shared pointer for every record. Every set
    // stays allocated (closed once replaced), so a thread's plain pointer to it stays valid at
    // any point of the process, thread and static teardown included.
    std::atomic<std::uint64_t> handlersGeneration{1};
    std::vector<std::shared_ptr<const Handlers>> retired;  // under configMutex
    // First touched while state() is still constructing its object, before another thread can
    // reach it, and afterwards only under configMutex.
    bool atexitRegistered = false;

    State() {
        levels.emplace("", severity::kInfo);
        levels.emplace(std::string(kBridgeCategory), severity::kDebug);
        auto h = std::make_shared<Handlers>();
        h->console = std::make_shared<ConsoleHandler>(stdout, ConsoleHandler::kDefaultCapacity,
                                                      JournalStream::isJournal(::fileno(stdout)));
        h->ordered.push_back(h->console);
        handlers.store(std::move(h));
    }
};

void registerAtExit(State& s);

// Never destroyed, so that logging keeps working while static objects are torn down.
State& state() {
    // The local static is initialised once even when several threads make the first call together.
    static State* s = [] {
        auto* created = new State();
        registerAtExit(*created);
        return created;
    }();
    return *s;
}

// At exit the queued console lines (and the file's) are written before the process ends.
void registerAtExit(State& s) {
    if (s.atexitRegistered) return;
    s.atexitRegistered = true;
    // The lambda calls state() only at exit. Calling shutdown() directly from here would re-enter
    // the initialiser of the static in state(), which is still running on the first registration.
    std::atexit([] { LogManager::shutdown(); });
}

void bumpGeneration(State& s) { s.generation.fetch_add(1, std::memory_order_acq_rel); }

const Logger& storeLogger() {
    static const Logger& l = Logger::get("orv.core.AppConfig");
    return l;
}

// The member's text as a JSON tree reader gives it: strings as they are, numbers and booleans as
// written, containers as empty text; none for a missing member or null.
std::optional<std::string> memberText(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return std::string(v->get_string());
    // Callers see empty text as blank, so a member holding {} or [] is passed over like a missing
    // one instead of counting as an unknown level.
    if (v->is_object() || v->is_array()) return std::string();
    // A bare number works as a level: 900 becomes "900", which LogLevel::parse() reads as an
    // integer.
    return json::serialize(*v);
}
}  // namespace

std::uint32_t LogManager::levelGeneration() noexcept { return state().generation.load(std::memory_order_acquire); }

void LogManager::setCategoryLevel(std::string_view category, int sev) {
    auto& s = state();
    std::unique_lock lock(s.levelsMutex);
    auto it = s.levels.find(category);
    if (it == s.levels.end()) s.levels.emplace(std::string(category), sev);
    else it->second = sev;
    // Bumped after the map has changed and still under the lock. A thread that reads the
    // generation first and the level second can at worst keep a new level under the old number,
    // which costs one more lookup; bumping before the change could leave an old level under the
    // new number.
    bumpGeneration(s);
}

std::optional<int> LogManager::categoryLevel(std::string_view category) {
    auto& s = state();
    std::shared_lock lock(s.levelsMutex);
    auto it = s.levels.find(category);
    if (it == s.levels.end()) return std::nullopt;
    return it->second;
}

int LogManager::effectiveLevel(std::string_view category) {
    auto& s = state();
    std::shared_lock lock(s.levelsMutex);
    std::string_view name = category;
    // Drops one segment from the right per round: "orv.core.AppConfig", then "orv.core", then
    // "orv", then empty, which leaves the loop for the root entry. The view only shrinks, so no
    // strings are built.
    while (!name.empty()) {
        if (auto it = s.levels.find(name); it != s.levels.end()) return it->second;
        const auto dot = name.rfind('.');
        name = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
    }
    auto root = s.levels.find(std::string_view());
    return root == s.levels.end() ? severity::kInfo : root->second;
}

void LogManager::setRootLevel(int sev) { setCategoryLevel("", sev); }

int LogManager::rootLevel() { return categoryLevel("").value_or(severity::kInfo); }

void LogManager::resetLevels() {
    auto& s = state();
    std::unique_lock lock(s.levelsMutex);
    // Cleared and refilled under one exclusive lock, so no reader meets the map without its root
    // entry.
    s.levels.clear();
    s.levels.emplace("", severity::kInfo);
    s.levels.emplace(std::string(kBridgeCategory), severity::kDebug);
    bumpGeneration(s);
}

void LogManager::init(const Options& options) {
    auto& s = state();
    std::lock_guard lock(s.configMutex);
    // The new set is finished before anything shared is touched, so an exception while a handler
    // or the file sink is built leaves the previous handlers installed and open.
    auto next = std::make_shared<Handlers>();
    if (options.console) {
        std::FILE* stream = options.consoleStream ? options.consoleStream : stdout;
        const bool journal = options.journalPriorities.value_or(JournalStream::isJournal(::fileno(stream)));
        next->console = std::make_shared<ConsoleHandler>(stream, ConsoleHandler::kDefaultCapacity, journal);
        next->ordered.push_back(next->console);
    }
    if (options.file) {
        // options.clock is dereferenced here and must not be null when the file is enabled.
        auto sink = std::make_unique<RotatingFileSink>(options.directory / options.fileName, options.maxFileBytes,
                                                       options.maxBackups, *options.clock);
        next->file = std::make_shared<AsyncHandler>(std::move(sink), options.queueCapacity);
        // Added after the console, which makes the console first in both publish() and flush().
        next->ordered.push_back(next->file);
    }
    auto previous = s.handlers.exchange(std::move(next));
    // Must follow the exchange: a thread that sees the new number is then sure to load the new
    // set. The other way round it could remember the old set under the new number and go on
    // publishing to closed handlers.
    s.handlersGeneration.fetch_add(1, std::memory_order_acq_rel);
    // Kept before its handlers are closed, because other threads may still be using a plain
    // pointer to the set. Each init() therefore adds one set for the life of the process.
    if (previous) s.retired.push_back(previous);
    if (previous && previous->file) previous->file->close();
    // Its lines written and its thread ended; a late record still holding it is written directly.
    if (previous && previous->console) previous->console->close();
    registerAtExit(s);
}

void LogManager::init() { init(Options{}); }

void LogManager::shutdown() {
    auto& s = state();
    std::lock_guard lock(s.configMutex);
    auto current = s.handlers.load();
    // The console stays, writing directly from now on, so that nothing logged later (static
    // destructors included) waits in a queue when the process ends.
    if (!current || !current->file) {
        // With no file handler the set stays as it is, so nothing is retired and the generation
        // does not move. A second shutdown() also ends here, such as the one at exit after an
        // explicit call, and relies on close() being repeatable.
        if (current && current->console) current->console->close();
        return;
    }
    auto next = std::make_shared<Handlers>();
    // The same console object moves to the new set, so its level survives the shutdown.
    next->console = current->console;
    if (next->console) next->ordered.push_back(next->console);
    s.handlers.store(next);
    s.handlersGeneration.fetch_add(1, std::memory_order_acq_rel);
    s.retired.push_back(current);
    // Closed only after the set without it is in place, so threads that notice the new generation
    // no longer send to the file. One already looping over the old set may still reach this
    // handler.
    current->file->close();
    if (next->console) next->console->close();
}

void LogManager::flush() {
    // The local shared pointer holds on to one set, so a concurrent init() does not change which
    // handlers this call waits for.
    auto h = state().handlers.load();
    if (!h) return;
    for (const auto& handler : h->ordered) handler->flush();
}

void LogManager::publish(const SharedLogRecord& record) {
    // Trivially destructible: usable until the thread's very end.
    struct Seen {
        std::uint64_t generation;
        const Handlers* handlers;
    };
    // The counter starts at 1, so generation 0 never matches at first and a thread's first record
    // loads the set.
    thread_local Seen seen{0, nullptr};
    auto& s = state();
    const std::uint64_t generation = s.handlersGeneration.load(std::memory_order_acquire);
    if (seen.generation != generation) {
        // The temporary shared pointer ends with this statement. The plain pointer stays valid
        // because the set is owned by `handlers` while current and by `retired` afterwards.
        seen.handlers = s.handlers.load(std::memory_order_acquire).get();
        seen.generation = generation;
    }
    const Handlers* h = seen.handlers;
    if (!h) return;
    // Each handler decides by its own level, so one record may go to the file and not to the
    // console. They share the same constant record instead of copies.
    for (const auto& handler : h->ordered)
        if (handler->isLoggable(record->severity)) handler->publish(record);
}

void LogManager::setConsoleLevel(int sev) {
    // The level belongs to the handler object, so it has no effect on the console that a later
    // init() creates.
    if (auto h = state().handlers.load(); h && h->console) h->console->setLevel(sev);
}

void LogManager::setFileLevel(int sev) {
    if (auto h = state().handlers.load(); h && h->file) h->file->setLevel(sev);
}

std::optional<int> LogManager::consoleLevel() {
    if (auto h = state().handlers.load(); h && h->console) return h->console->level();
    return std::nullopt;
}

std::optional<int> LogManager::fileLevel() {
    if (auto h = state().handlers.load(); h && h->file) return h->file->level();
    return std::nullopt;
}

std::filesystem::path LogManager::logFile() {
    if (auto h = state().handlers.load(); h && h->file) return h->file->sink().file();
    return {};
}

void LogManager::applyLogLevels(std::optional<std::string> appLogLevel, std::optional<std::string> globalLogLevel,
                                const Logger* logger) {
    const Logger& log = logger ? *logger : storeLogger();
    if (appLogLevel && !LogLevel::isBlank(*appLogLevel)) {
        auto level = LogLevel::parseNamed(*appLogLevel);
        if (!level) {
            log.warn("Log level '{}' not recognized, accepted values: {}", LogSanitizer::escapeControl(*appLogLevel),
                     kAcceptedLevels);
            // An unknown name does not stop the call: INFO is applied to the category and the
            // handlers just as if it had been configured.
            level = LogLevel::Named{severity::kInfo, "INFO"};
        }
        setCategoryLevel(kBridgeCategory, level->severity);
        log.debug("Dynamic application log level applied to category {}: {}", kBridgeCategory, level->name);
        try {
            auto h = state().handlers.load();
            if (h) {
                for (const auto& handler : h->ordered) {
                    // Handlers already at the level are skipped, so applying the same value again
                    // reports no handler change.
                    if (handler->level() != level->severity) {
                        handler->setLevel(level->severity);
                        log.debug("Handler {} log level synchronized to: {}", handler->typeName(), level->name);
                    }
                }
            }
        } catch (const std::exception& e) {
            log.warn("Unable to synchronize handler log levels: {}", e.what());
        }
    }
    if (globalLogLevel && !LogLevel::isBlank(*globalLogLevel)) {
        auto level = LogLevel::parseNamed(*globalLogLevel);
        if (!level) {
            log.warn("Global log level '{}' not recognized, accepted values: {}",
                     LogSanitizer::escapeControl(*globalLogLevel), kAcceptedLevels);
            level = LogLevel::Named{severity::kInfo, "INFO"};
        }
        // The handlers are not touched here. With appLogLevel WARNING and globalLogLevel FINE the
        // root category admits debug records, but the handlers, now at WARNING, still drop them.
        setRootLevel(level->severity);
        log.debug("Dynamic global log level applied to root logger: {}", level->name);
    }
}

void LogManager::applyEarlyLevels(const std::filesystem::path& configFile) {
    try {
        std::error_code ec;
        // A missing file is an ordinary case and leaves the levels as they are. The error_code
        // form keeps a failed lookup from throwing.
        if (!std::filesystem::exists(configFile, ec) || ec) return;
        std::ifstream in(configFile, std::ios::binary);
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file passes this test but ends at the parse below, as empty text is not valid
        // JSON.
        if (in.bad()) return;
        json::value root = json::parse(text.str(), ec);
        if (ec || !root.is_object()) return;
        const auto& obj = root.get_object();
        // The result says whether to go on: an absent or blank member counts as success and
        // changes nothing, an unknown name as failure. Unlike applyLogLevels(), it does not fall
        // back to INFO.
        const auto apply = [&](std::string_view member, std::string_view category) {
            auto value = memberText(obj, member);
            if (!value || LogLevel::isBlank(*value)) return true;
            auto level = LogLevel::parse(*value);
            if (!level) return false;
            setCategoryLevel(category, *level);
            return true;
        };
        // An unknown appLogLevel also keeps globalLogLevel from being applied, whereas an unknown
        // globalLogLevel leaves the bridge level already set in place.
        if (!apply("appLogLevel", kBridgeCategory)) return;
        apply("globalLogLevel", "");
    } catch (...) {
        // Not this step's business: the store reports a bad file when it loads it.
    }
}

}  // namespace orv::platform
