#pragma once
#include <string>
#include <string_view>

namespace orv::platform {

// The service manager's journal behind a console stream: it reads a "<N>" syslog priority at the
// start of each line, so that `journalctl -p warning` finds the WARN and ERROR lines.
class JournalStream {
public:
    JournalStream() = delete;

    // True when the descriptor is the stream named by JOURNAL_STREAM ("<device>:<inode>"), which
    // the service manager sets for the processes whose output it connects to the journal.
    static bool isJournal(int fd);
    // FATAL 2, ERROR 3, WARN 4, INFO and CONFIG 6, everything finer 7.
    static int priorityOf(int severity);
    // Every line of `text` (one record may span several) behind "<priority>".
    static std::string prefixLines(std::string_view text, int priority);
    // "orventis-bridge: <text>" on stderr, at once, for what cannot go through the log; an
    // error in the journal when stderr is the journal.
    static void printError(std::string_view text);
};

}  // namespace orv::platform
