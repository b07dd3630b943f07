#pragma once
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace orv::platform {

// Severities: higher is more severe. Names map onto these (see LogLevel).
namespace severity {
inline constexpr int kOff = std::numeric_limits<int>::max();
inline constexpr int kFatal = 1100;
inline constexpr int kError = 1000;  // SEVERE, ERROR
inline constexpr int kWarn = 900;  // WARNING, WARN
inline constexpr int kInfo = 800;
inline constexpr int kConfig = 700;
inline constexpr int kDebug = 500;  // FINE, DEBUG
inline constexpr int kTrace = 400;  // FINER, TRACE
inline constexpr int kFinest = 300;
inline constexpr int kAll = std::numeric_limits<int>::min();
}  // namespace severity

// The bridge's own loggers all live below this category; everything else (platform,
// libraries) sits under the root category "" only.
inline constexpr std::string_view kBridgeCategory = "orv";

// A named logger. Cheap to hold by reference; obtained once per component with
// Logger::get("orv.core.AppConfig"). Messages are formatted only when enabled.
class Logger {
public:
    static Logger& get(std::string_view category);

    const std::string& name() const { return name_; }
    bool isEnabled(int sev) const;

    // Writes one record; `ex` (may be null) is appended like a stack trace would be.
    void write(int sev, std::string_view message, const std::exception* ex = nullptr) const;
    void write(int sev, std::string&& message, const std::exception* ex = nullptr) const;

    template <typename... A>
    void trace(fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kTrace, nullptr, f, std::forward<A>(a)...);
    }
    template <typename... A>
    void debug(fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kDebug, nullptr, f, std::forward<A>(a)...);
    }
    template <typename... A>
    void info(fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kInfo, nullptr, f, std::forward<A>(a)...);
    }
    template <typename... A>
    void warn(fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kWarn, nullptr, f, std::forward<A>(a)...);
    }
    template <typename... A>
    void error(fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kError, nullptr, f, std::forward<A>(a)...);
    }
    // The same with a failure attached.
    template <typename... A>
    void warnEx(const std::exception& ex, fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kWarn, &ex, f, std::forward<A>(a)...);
    }
    template <typename... A>
    void errorEx(const std::exception& ex, fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kError, &ex, f, std::forward<A>(a)...);
    }
    template <typename... A>
    void debugEx(const std::exception& ex, fmt::format_string<A...> f, A&&... a) const {
        emit(severity::kDebug, &ex, f, std::forward<A>(a)...);
    }

    explicit Logger(std::string name) : name_(std::move(name)) {}

private:
    template <typename... A>
    void emit(int sev, const std::exception* ex, fmt::format_string<A...> f, A&&... a) const {
        if (isEnabled(sev)) write(sev, fmt::format(f, std::forward<A>(a)...), ex);
    }
    std::string name_;
    // Effective level cached with the level generation it was computed for (generation << 32 | level).
    mutable std::atomic<std::uint64_t> cachedLevel_{0};
};

}  // namespace orv::platform
