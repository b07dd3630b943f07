/*
 * Builds log lines as strings from a LogRecord and renders exceptions as text. The file and
 * console variants share format and differ in whether the thread is included. describeException
 * works apart from them: format appends the text already in r.exception and does not look at an
 * exception object. Nothing here keeps state between calls, and times are shown in the local time
 * zone.
 */
#include "platform/LogFormatter.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "platform/LogLevel.hpp"

namespace orv::platform {

namespace {
std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. When it fails,
    // the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return (status == 0 && p) ? std::string(p.get()) : std::string(mangled);
}

std::string typeName(const std::exception& ex) {
    std::string name = demangle(typeid(ex).name());
    // std::throw_with_nested wraps the thrown type; show the type the code threw.
    constexpr std::string_view kWrapper = "std::_Nested_exception<";
    // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error"; the extra 1 taken
    // off the length drops the closing ">".
    if (name.size() > kWrapper.size() && name.compare(0, kWrapper.size(), kWrapper) == 0 && name.back() == '>')
        name = name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
    return name;
}

std::string throwableLine(const std::exception& ex) {
    std::string line = typeName(ex);
    const char* what = ex.what();
    // An empty text leaves the type name alone, with no dangling colon.
    if (what && *what) {
        line += ": ";
        line += what;
    }
    return line;
}

std::tm localTm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // localtime_r fills this local struct, so threads formatting at the same time do not share a
    // buffer as they would with std::localtime.
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return tm;
}
}  // namespace

// Cuts each part before a dot to at most three characters and keeps the last part whole:
// "orv.core.StartupLogger" becomes "orv.cor.StartupLogger". A category without dots is returned
// unchanged.
std::string LogFormatter::abbreviateCategory(std::string_view category) {
    std::string out;
    out.reserve(category.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = category.find('.', start);
        if (dot == std::string_view::npos) {
            out.append(category.substr(start));
            break;
        }
        out.append(category.substr(start, std::min<std::size_t>(3, dot - start)));
        out.push_back('.');
        start = dot + 1;
    }
    return out;
}

std::string LogFormatter::formatTimestamp(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? ms + 1000 : ms);
}

std::string LogFormatter::formatDate(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A runtime_error "save" with a nested logic_error "full" gives "std::runtime_error: save" and, on
// the next line, "Caused by: std::logic_error: full".
std::string LogFormatter::describeException(const std::exception& ex) {
    std::string text = throwableLine(ex);
    // Walk std::nested_exception chains; depth-limited against self-referencing chains.
    const std::exception* cur = &ex;
    // Owns the exception that cur points to once its catch block has ended; without it cur would
    // dangle on the next round.
    std::exception_ptr keep;
    for (int depth = 0; depth < 16 && cur; ++depth) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(cur);
        if (!nested || !nested->nested_ptr()) break;
        // nested_ptr returns its own copy, so the inner exception is already held when this
        // assignment releases the outer one that nested points into.
        keep = nested->nested_ptr();
        // Stays null when the cause is not a std::exception, which ends the loop after the
        // "unknown exception" line.
        cur = nullptr;
        try {
            std::rethrow_exception(keep);
        } catch (const std::exception& inner) {
            text += "\nCaused by: " + throwableLine(inner);
            cur = &inner;
            // `inner` lives in the exception object held by `keep`.
        } catch (...) {
            text += "\nCaused by: unknown exception";
        }
    }
    return text;
}

std::string LogFormatter::format(const LogRecord& r, bool withThread) {
    std::string line;
    line.reserve(64 + r.category.size() + r.message.size() + r.exception.size());
    line += formatTimestamp(r.time);
    line += ' ';
    // Pads to five characters so that the categories line up; a four-character name gets one
    // space, and a longer name is not cut.
    line += fmt::format("{:<5}", LogLevel::name(r.severity));
    line += " [";
    line += abbreviateCategory(r.category);
    line += "] ";
    if (withThread) {
        line += '(';
        line += r.thread;
        line += ") ";
    }
    line += r.message;
    if (!r.exception.empty()) {
        // As %e renders a failure: ": " and the failure on the message's line, causes below.
        line += ": ";
        line += r.exception;
    }
    line += '\n';
    return line;
}

std::string LogFormatter::formatFileLine(const LogRecord& r) { return format(r, false); }
std::string LogFormatter::formatConsoleLine(const LogRecord& r) { return format(r, true); }

}  // namespace orv::platform
