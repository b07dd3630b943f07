/*
 * Renders log records as text lines, and exceptions with their causes as the text a record can
 * carry. Both line layouts come from format(), which appends timestamp, level, category, optional
 * thread, message and failure to one buffer in that order. Two thread-local caches, one for the
 * last second formatted and one for recent category short forms, save work without any locking
 * between threads. format() prints the failure text already stored in the record and does not call
 * describeException() itself.
 */
#include "platform/log/LogFormatter.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "platform/log/LogLevel.hpp"

namespace orv::platform {

namespace {
std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the deleter has to be std::free rather
    // than delete. On failure the pointer is null and the mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return (status == 0 && p) ? std::string(p.get()) : std::string(mangled);
}

std::string typeName(const std::exception& ex) {
    std::string name = demangle(typeid(ex).name());
    // std::throw_with_nested wraps the thrown type; show the type the code threw.
    constexpr std::string_view kWrapper = "std::_Nested_exception<";
    // Both ends are checked before cutting, since the final character removed must be the
    // wrapper's own bracket: "std::_Nested_exception<Foo>" becomes "Foo".
    if (name.size() > kWrapper.size() && name.compare(0, kWrapper.size(), kWrapper) == 0 && name.back() == '>')
        name = name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
    return name;
}

std::string throwableLine(const std::exception& ex) {
    std::string line = typeName(ex);
    const char* what = ex.what();
    // A failure with no message shows its type alone, without a trailing colon.
    if (what && *what) {
        line += ": ";
        line += what;
    }
    return line;
}

std::tm localTm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return tm;
}

// "yyyy-MM-dd HH:mm:ss" of the second this thread formatted last: localtime_r takes a
// process-wide lock, which many threads logging at once would queue on for every line.
struct SecondText {
    std::time_t second = 0;
    // Second 0 is a real time, so `second` alone could not tell an empty cache from one filled at
    // the epoch.
    bool valid = false;
    std::string text;
};

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
    thread_local SecondText cache;
    const std::time_t second = std::chrono::system_clock::to_time_t(t);
    if (!cache.valid || cache.second != second) {
        std::tm tm{};
        ::localtime_r(&second, &tm);
        cache.text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.second = second;
        cache.valid = true;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    out += cache.text;
    // With ms in 0 to 999 the three digits keep their leading zeros: 47 gives '0', '4', '7' and so
    // ",047".
    const char digits[4] = {',', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    out.append(digits, 4);
}

void appendAbbreviated(std::string& out, std::string_view category) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = category.find('.', start);
        if (dot == std::string_view::npos) {
            out.append(category.substr(start));
            return;
        }
        // A segment shorter than three characters is taken whole, because the cut stops at its
        // dot: "ab.core.Main" becomes "ab.cor.Main".
        out.append(category.substr(start, std::min<std::size_t>(3, dot - start)));
        out.push_back('.');
        start = dot + 1;
    }
}
}  // namespace

std::string LogFormatter::abbreviateCategory(std::string_view category) {
    std::string out;
    out.reserve(category.size());
    appendAbbreviated(out, category);
    return out;
}

std::string LogFormatter::formatTimestamp(std::chrono::system_clock::time_point t) {
    std::string out;
    // 19 characters of date and time plus 4 for the comma and milliseconds.
    out.reserve(23);
    appendTimestamp(out, t);
    return out;
}

std::string LogFormatter::formatDate(std::chrono::system_clock::time_point t) {
    const std::tm tm = localTm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LogFormatter::describeException(const std::exception& ex) {
    std::string text = throwableLine(ex);
    // Walk std::nested_exception chains; depth-limited against self-referencing chains.
    const std::exception* cur = &ex;
    std::exception_ptr keep;
    // At most 16 causes are listed below the first line.
    for (int depth = 0; depth < 16 && cur; ++depth) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(cur);
        if (!nested || !nested->nested_ptr()) break;
        keep = nested->nested_ptr();
        // Stays null when the cause is not a std::exception, which ends the walk after its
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
    // Meant to avoid regrowing the buffer: timestamp, padded level, separators and newline take 34
    // characters (35 for a six-letter level), the thread adds 3 for its parentheses and space, and
    // a shortened category is never longer than the full one.
    line.reserve(40 + r.category.size() + (withThread ? r.thread.size() + 3 : 0) + r.message.size() +
                 (r.exception.empty() ? 0 : r.exception.size() + 2));
    appendTimestamp(line, r.time);
    line += ' ';
    const std::string level = LogLevel::name(r.severity);  // %-5p
    line += level;
    // "WARN" gets one space, while six-letter names such as "CONFIG" are not cut and push the rest
    // of the line one column right.
    if (level.size() < 5) line.append(5 - level.size(), ' ');
    line += " [";
    // A thread logs for a few categories over and over: their short forms are kept (plain
    // arrays, so that they stay usable while the thread's objects are torn down).
    struct Short {
        char category[72];
        char text[72];
        std::size_t categorySize;
        std::size_t textSize;
    };
    // Zero-initialised, and a textSize of 0 marks a free slot that the lookup skips.
    thread_local Short recent[4]{};
    thread_local unsigned next = 0;
    const Short* hit = nullptr;
    for (const auto& e : recent)
        if (e.textSize && std::string_view(e.category, e.categorySize) == r.category) hit = &e;
    if (hit) {
        line.append(hit->text, hit->textSize);
    } else {
        const std::size_t from = line.size();
        appendAbbreviated(line, r.category);
        const std::size_t size = line.size() - from;
        // Names that do not fit the arrays are shortened anew for each line. An empty short form
        // is not stored, as its size would read as a free slot.
        if (r.category.size() <= sizeof(Short::category) && size <= sizeof(Short::text) && size > 0) {
            // Slots are reused in turn, so a fifth category overwrites the first one stored.
            Short& e = recent[next++ % 4];
            r.category.copy(e.category, r.category.size());
            e.categorySize = r.category.size();
            line.copy(e.text, size, from);
            e.textSize = size;
        }
    }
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
