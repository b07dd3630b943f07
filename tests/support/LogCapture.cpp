/*
 * Redirects the console output of the process-wide LogManager into a file in a temporary directory
 * and answers questions about it. Each query except writtenByNow() goes through text(), which
 * drains the logger and then reads the whole file again. Queries by level or message run that text
 * through parse(), which keeps record lines only. Nothing is cached, so two calls in a row may see
 * different content.
 */
#include "support/LogCapture.hpp"

#include <stdexcept>

#include "platform/log/LogManager.hpp"
#include "support/Files.hpp"

namespace orv::test {

using platform::LogManager;

LogCapture::LogCapture() : path_(dir_.path() / "console.log") {
    out_ = std::fopen(path_.c_str(), "w");
    if (out_ == nullptr) throw std::runtime_error("cannot open " + path_.string());
    LogManager::resetLevels();
    LogManager::Options o;
    o.file = false;
    o.consoleStream = out_;
    LogManager::init(o);
}

LogCapture::~LogCapture() {
    LogManager::Options o;
    o.file = false;
    // The logger must let go of out_ before fclose below, or it would be left writing to a closed
    // stream.
    LogManager::init(o);  // back to stdout
    LogManager::resetLevels();
    std::fclose(out_);
}

std::string LogCapture::text() const {
    LogManager::flush();  // the console writes on a thread of its own
    // Second stage after the logger's own flush: moves what stdio still buffers into the file,
    // which readFile opens separately by its path.
    std::fflush(out_);
    return readFile(path_);
}

std::string LogCapture::writtenByNow() const { return readFile(path_); }

std::vector<std::string> LogCapture::lines() const { return splitLines(text()); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& l : parse(text())) out.push_back(std::move(l.message));
    return out;
}

bool LogCapture::contains(const std::string& s) const { return text().find(s) != std::string::npos; }

std::size_t LogCapture::count(const std::string& s) const {
    const std::string t = text();
    std::size_t n = 0;
    // Steps by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
}

int LogCapture::count(std::string_view level, std::string_view prefix) const {
    int n = 0;
    for (const auto& l : parse(text()))
        if (l.level == level && std::string_view(l.message).substr(0, prefix.size()) == prefix) ++n;
    return n;
}

std::vector<LogCapture::Line> LogCapture::since(std::size_t mark) const {
    const std::string t = text();
    // The mark is a byte offset into the text. With nothing written since, it equals the size and
    // the result is empty.
    return parse(mark < t.size() ? t.substr(mark) : std::string());
}

std::vector<std::string> LogCapture::find(std::size_t mark, std::string_view level, std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : since(mark))
        if (l.level == level && std::string_view(l.message).substr(0, prefix.size()) == prefix)
            out.push_back(std::move(l.message));
    return out;
}

// A record line reads "<time> <LEVEL> [category] (thread) message"; other lines (banners,
// continuation lines) are no records.
std::vector<LogCapture::Line> LogCapture::parse(const std::string& text) {
    std::vector<Line> out;
    for (const auto& line : splitLines(text)) {
        const auto cat = line.find("] (");
        if (cat == std::string::npos) continue;
        // Skips the three characters of "] (", so the search for the closing ") " begins at the
        // thread name.
        const auto end = line.find(") ", cat + 3);
        if (end == std::string::npos) continue;
        // Cuts before the category, so that a level word in the category or message is not taken
        // for the level. "10:00 INFO [db] (main) ERROR seen" leaves "10:00 INFO".
        const std::string head = line.substr(0, line.rfind(" [", cat));
        Line l;
        // The level now ends the head, so a space is appended to let " INFO " match as a whole
        // word. Without a match the level stays empty.
        for (const char* level : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE", "FATAL"})
            if ((head + " ").find(std::string(" ") + level + " ") != std::string::npos) l.level = level;
        l.message = line.substr(end + 2);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace orv::test
