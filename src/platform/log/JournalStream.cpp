/*
 * Tells whether a descriptor is the stream the journal reads and puts syslog priorities in front
 * of text lines for it. printError() uses both halves, checking stderr anew at each call.
 */
#include "platform/log/JournalStream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <string>

#include "platform/log/Logger.hpp"

namespace orv::platform {

bool JournalStream::isJournal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // The whole string must match: with device 8 and inode 1234 only "8:1234" passes, so a stream
    // redirected elsewhere is not mistaken for the journal.
    return std::string(stream) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

int JournalStream::priorityOf(int severity) {
    if (severity >= severity::kFatal) return 2;
    if (severity >= severity::kError) return 3;
    if (severity >= severity::kWarn) return 4;
    if (severity >= severity::kConfig) return 6;
    return 7;
}

std::string JournalStream::prefixLines(std::string_view text, int priority) {
    const std::string prefix = "<" + std::to_string(priority) + ">";
    std::string out;
    out.reserve(text.size() + prefix.size() * 2);
    bool lineStart = true;
    for (char c : text) {
        if (lineStart) out += prefix;
        out += c;
        // A closing newline adds no empty prefixed line: "a\nb\n" at priority 4 becomes
        // "<4>a\n<4>b\n".
        lineStart = c == '\n';
    }
    return out;
}

void JournalStream::printError(std::string_view text) {
    std::string line = "orventis-bridge: " + std::string(text) + "\n";
    if (isJournal(STDERR_FILENO)) line = prefixLines(line, priorityOf(severity::kError));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace orv::platform
