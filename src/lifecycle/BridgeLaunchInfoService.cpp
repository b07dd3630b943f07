/*
 * Works out how the running process was started and how it could be started again, keeps the
 * result in memory and writes it to a JSON file. Detection is a chain of helpers that read one
 * LaunchEnvironment value, where a usable ORVBRIDGE_ variable takes precedence over what the
 * system name and executable path suggest. The result is an immutable snapshot in latest_:
 * getRuntimeInfo loads it without the lock, while refreshMutex_ keeps a refresh and its file write
 * together. A failed write is logged and leaves the snapshot in place.
 */
#include "lifecycle/BridgeLaunchInfoService.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/Iso8601.hpp"
#include "core/TextUtils.hpp"
#include "platform/files/PrivateFiles.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/ProcessInfo.hpp"

namespace orv::lifecycle {

namespace {

const orv::platform::Logger& log() {
    static const auto& l = orv::platform::Logger::get("orv.core.BridgeLaunchInfoService");
    return l;
}

constexpr std::string_view kLaunchModeVar = "ORVBRIDGE_LAUNCH_MODE";
constexpr std::string_view kServiceRunnerVar = "ORVBRIDGE_SERVICE_RUNNER";
constexpr std::string_view kRestartCommandVar = "ORVBRIDGE_RESTART_COMMAND";
constexpr std::string_view kServiceNameVar = "ORVBRIDGE_SERVICE_NAME";
constexpr std::string_view kWorkingDirVar = "ORVBRIDGE_WORKING_DIR";
constexpr std::string_view kDefaultServiceName = "Orventis-Bridge";
constexpr std::string_view kConsoleBatch = "orventis-bridge.bat";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The pointer refers into env.env and is valid only as long as that map is. A variable that is set
// but empty gives a non-null pointer, unlike in trimmedVar.
const std::string* rawVar(const BridgeLaunchInfoService::LaunchEnvironment& env, std::string_view name) {
    auto it = env.env.find(std::string(name));
    return it == env.env.end() ? nullptr : &it->second;
}

// A blank value counts as unset, so callers fall back to their defaults for both.
std::optional<std::string> trimmedVar(const BridgeLaunchInfoService::LaunchEnvironment& env, std::string_view name) {
    const std::string* v = rawVar(env, name);
    if (!v) return std::nullopt;
    auto t = core::TextUtils::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool isWindows(const BridgeLaunchInfoService::LaunchEnvironment& env) {
    return lower(env.osName).find("windows") != std::string::npos;
}

// The architecture is looked at only off Windows, and every system that is not Windows gets a
// linux key; an unrecognised architecture ends up as linux-amd64.
std::string detectPlatformKey(const BridgeLaunchInfoService::LaunchEnvironment& env) {
    if (isWindows(env)) return "windows-x64";
    auto arch = lower(env.osArch);
    if (arch.find("aarch64") != std::string::npos || arch.find("arm64") != std::string::npos) return "linux-arm64";
    return "linux-amd64";
}

std::filesystem::path absoluteAgainst(const std::filesystem::path& p, const std::string& base) {
    if (p.is_absolute() || base.empty()) return p;
    return std::filesystem::path(base) / p;
}

// A parent only for paths that name something below a root or a relative directory.
std::optional<std::filesystem::path> parentOf(const std::filesystem::path& p) {
    // The parent_path of "/" is "/" itself, so a root has to be refused here. A bare name such as
    // "bridge" has an empty parent and is refused below.
    if (!p.has_relative_path()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// The variable is taken as written, without a check that the directory exists. Otherwise the
// executable's directory comes before the current one: "bin/bridge" started in "/opt/orv" gives
// "/opt/orv/bin".
std::string resolveWorkingDirectory(const BridgeLaunchInfoService::LaunchEnvironment& env) {
    if (auto dir = trimmedVar(env, kWorkingDirVar)) return *dir;
    if (env.executable) {
        if (auto parent = parentOf(absoluteAgainst(*env.executable, env.workingDirectory))) return parent->string();
    }
    return env.workingDirectory;
}

std::string detectLaunchMode(const BridgeLaunchInfoService::LaunchEnvironment& env) {
    if (auto forced = trimmedVar(env, kLaunchModeVar)) {
        auto mode = lower(*forced);
        if (mode == "service" || mode == "console" || mode == "development") return mode;
        // An unsupported value does not fail detection; it is reported and the automatic rules
        // below decide. The raw text is escaped so that control characters in it cannot break up
        // the log line.
        log().warn("[SelfUpdate] Ignoring unsupported {} value: {}", kLaunchModeVar,
                   orv::platform::LogSanitizer::escapeControl(*rawVar(env, kLaunchModeVar)));
    }
    if (isWindows(env)) return "console";
    // systemd sets INVOCATION_ID for the units it starts and JOURNAL_STREAM when output goes to
    // the journal. Being set is enough, even with an empty value.
    if (rawVar(env, "INVOCATION_ID")) return "service";
    if (rawVar(env, "JOURNAL_STREAM")) return "service";
    return "console";
}

// What the returned text means depends on the mode: for a Windows service it is the service name,
// otherwise a program or batch file. A service elsewhere gets nothing, because its supervisor
// restarts it. An explicit command variable wins in every mode.
std::optional<std::string> resolveRestartCommand(const BridgeLaunchInfoService::LaunchEnvironment& env,
                                                 const std::string& launchMode,
                                                 const BridgeLaunchInfoService::RegularFileCheck& isRegularFile) {
    if (auto cmd = trimmedVar(env, kRestartCommandVar)) return cmd;
    const bool windows = isWindows(env);
    if (launchMode == "service") {
        if (!windows) return std::nullopt;
        if (auto name = trimmedVar(env, kServiceNameVar)) return name;
        return std::string(kDefaultServiceName);
    }
    if (!windows || !env.executable) return env.executable;
    std::filesystem::path exe(*env.executable);
    auto dir = parentOf(exe);
    if (!dir) return env.executable;
    // On Windows the batch file beside the executable is preferred, but only if it exists as a
    // regular file; otherwise the executable itself is the command.
    const auto batch = absoluteAgainst(*dir / kConsoleBatch, env.workingDirectory);
    if (isRegularFile(batch)) return batch.string();
    return env.executable;
}

std::optional<std::string> resolveRestartStrategy(const BridgeLaunchInfoService::LaunchEnvironment& env,
                                                  const std::string& launchMode) {
    const bool windows = isWindows(env);
    if (launchMode == "service") {
        if (!windows) return "supervisor-restart";
        // Only 1, true or yes, in any letter case, selects the runner; an unset variable or any
        // other value means windows-service-control.
        auto runner = trimmedVar(env, kServiceRunnerVar);
        auto r = runner ? lower(*runner) : std::string();
        if (r == "1" || r == "true" || r == "yes") return "windows-service-runner";
        return "windows-service-control";
    }
    if (launchMode == "development") return std::nullopt;
    return windows ? "windows-console-start" : "process-start";
}

bool canRestart(const SelfUpdateRuntimeInfoDTO& info) {
    // Must come before the service test, which would otherwise accept this strategy too. A service
    // under a supervisor passes that test without any command.
    if (info.restartStrategy && *info.restartStrategy == "windows-service-control") return false;
    if (info.launchMode == "service") return true;
    return info.restartCommand && !core::TextUtils::trim(*info.restartCommand).empty();
}

std::string errnoText(int err) { return std::generic_category().message(err); }

}  // namespace

BridgeLaunchInfoService::BridgeLaunchInfoService() : BridgeLaunchInfoService(Options{}) {}

// Missing callbacks are filled in first, since detection calls both. Either branch then stores a
// snapshot, which persistLatest relies on when it dereferences latest_.
BridgeLaunchInfoService::BridgeLaunchInfoService(Options options) : options_(std::move(options)) {
    if (!options_.environment) options_.environment = &BridgeLaunchInfoService::currentEnvironment;
    if (!options_.isRegularFile) {
        options_.isRegularFile = [](const std::filesystem::path& p) {
            // With the error_code overload a failed look-up reads as "not a regular file" and does
            // not throw.
            std::error_code ec;
            return std::filesystem::is_regular_file(p, ec);
        };
    }
    if (options_.writeAtCreation) {
        refreshAndPersist();
    } else {
        std::lock_guard lock(refreshMutex_);
        latest_.store(std::make_shared<const SelfUpdateRuntimeInfoDTO>(detectRuntimeInfo(options_.environment())));
    }
}

std::shared_ptr<const SelfUpdateRuntimeInfoDTO> BridgeLaunchInfoService::getRuntimeInfo() {
    if (auto info = latest_.load()) return info;
    return refreshAndPersist();
}

// The snapshot is published before the file is written, so readers get the new data even if the
// write fails. Holding the lock across both steps keeps two refreshes from using the same
// temporary file at once and keeps the file in step with the latest snapshot.
std::shared_ptr<const SelfUpdateRuntimeInfoDTO> BridgeLaunchInfoService::refreshAndPersist() {
    std::lock_guard lock(refreshMutex_);
    auto info = std::make_shared<const SelfUpdateRuntimeInfoDTO>(detectRuntimeInfo(options_.environment()));
    latest_.store(info);
    persistLogged(*info);
    return info;
}

// Writes the stored snapshot again without new detection, so capturedAt keeps its earlier time.
void BridgeLaunchInfoService::persistLatest() {
    std::lock_guard lock(refreshMutex_);
    persistLogged(*latest_.load());
}

// Both callers hold refreshMutex_, and neither sees a write failure as an exception.
void BridgeLaunchInfoService::persistLogged(const SelfUpdateRuntimeInfoDTO& info) const {
    try {
        persist(info);
    } catch (const std::exception& ex) {
        log().warn("[SelfUpdate] Could not persist launch runtime info: {}",
                   orv::platform::LogSanitizer::escapeControl(ex.what()));
    }
}

// The order matters: command and strategy depend on launchMode, and canRestart reads all three.
// Relative paths are resolved against env.workingDirectory, not against the info.workingDirectory
// computed here.
SelfUpdateRuntimeInfoDTO BridgeLaunchInfoService::detectRuntimeInfo(const LaunchEnvironment& env) const {
    SelfUpdateRuntimeInfoDTO info;
    info.platform = detectPlatformKey(env);
    info.workingDirectory = resolveWorkingDirectory(env);
    info.launchMode = detectLaunchMode(env);
    info.restartCommand = resolveRestartCommand(env, info.launchMode, options_.isRegularFile);
    info.restartStrategy = resolveRestartStrategy(env, info.launchMode);
    info.pid = env.pid;
    info.executable = env.executable;
    info.commandLine = env.commandLine;
    info.canRestart = canRestart(info);
    info.capturedAt = core::Iso8601::local(options_.clock->now());
    return info;
}

BridgeLaunchInfoService::LaunchEnvironment BridgeLaunchInfoService::currentEnvironment() {
    using orv::platform::ProcessInfo;
    LaunchEnvironment env;
    env.env = ProcessInfo::environment();
    env.osName = ProcessInfo::osName();
    env.osArch = ProcessInfo::osArch();
    env.pid = ProcessInfo::pid();
    env.executable = ProcessInfo::executablePath();
    env.commandLine = ProcessInfo::commandLine();
    env.workingDirectory = ProcessInfo::currentDirectory();
    return env;
}

// Puts each top-level member on its own line with CRLF and two blanks of indent, as in "pid" : 42;
// nested values stay in compact form. Keys also go through serialize, which quotes and escapes
// them.
std::string BridgeLaunchInfoService::toPrettyJson(const SelfUpdateRuntimeInfoDTO& info) {
    const auto obj = info.toJson();
    if (obj.empty()) return "{ }";
    std::string out = "{";
    bool first = true;
    for (const auto& member : obj) {
        out += first ? "\r\n  " : ",\r\n  ";
        first = false;
        out += boost::json::serialize(member.key());
        out += " : ";
        out += boost::json::serialize(member.value());
    }
    out += "\r\n}";
    return out;
}

// Writes a temporary file in the same directory and renames it over the target, so a reader finds
// the old content or the new, not half of it.
void BridgeLaunchInfoService::persist(const SelfUpdateRuntimeInfoDTO& info) const {
    const auto target = options_.directory / kRuntimeFile;
    const auto temp = options_.directory / kRuntimeTempFile;
    const std::string body = toPrettyJson(info);

    // O_TRUNC discards what an earlier failed attempt left behind, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    const int fd = orv::platform::PrivateFiles::open(temp, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        // errno is saved before close can change it. When fdopen fails the descriptor is still
        // ours to close; once it succeeds, fclose closes it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(fmt::format("{}: {}", temp.string(), errnoText(err)));
    }
    const bool written = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    const int writeErr = errno;
    // fclose comes first in the condition so that it runs even after a short write. It also
    // flushes the buffer, so a full disk may show up only here; writeErr keeps the earlier error
    // from being overwritten.
    if (std::fclose(f) != 0 || !written) {
        throw std::runtime_error(fmt::format("{}: {}", temp.string(), errnoText(written ? errno : writeErr)));
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) throw std::runtime_error(fmt::format("{} -> {}: {}", temp.string(), target.string(), ec.message()));
}

}  // namespace orv::lifecycle
