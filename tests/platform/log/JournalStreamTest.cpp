// Under the service manager the console is the journal: each line carries its syslog priority,
// so that `journalctl -p warning` finds the WARN and ERROR lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "platform/log/ConsoleHandler.hpp"
#include "platform/log/JournalStream.hpp"
#include "platform/log/Logger.hpp"
#include "support/Files.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

using namespace orv::platform;

namespace {

// Joins device and inode number as "device:inode", the form in which systemd fills JOURNAL_STREAM,
// so a test can name one of its own open files as the journal.
std::string streamId(std::FILE* f) {
    struct stat st {};
    EXPECT_EQ(::fstat(::fileno(f), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStreamTest, EachLineStartsWithThePriorityOfItsLevel) {
    orv::test::TempDir dir("journal");
    const auto file = dir.path() / "console.txt";
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
        // The last argument is true so that the lines get their priority prefix although the
        // output is a plain temp file and no JOURNAL_STREAM is set here.
        ConsoleHandler handler(out, ConsoleHandler::kDefaultCapacity, true);
        // Seven levels share five prefixes: info and config both map to <6>, debug and trace both
        // to <7>.
        const std::vector<std::pair<int, std::string>> levels = {
            {severity::kFatal, "<2>"},  {severity::kError, "<3>"}, {severity::kWarn, "<4>"}, {severity::kInfo, "<6>"},
            {severity::kConfig, "<6>"}, {severity::kDebug, "<7>"}, {severity::kTrace, "<7>"}};
        for (const auto& [sev, prefix] : levels) {
            LogRecord r;
            r.severity = sev;
            r.category = "orv.test";
            r.thread = "t";
            // The message repeats the expected prefix, so the reading loop can check a line
            // against itself without knowing which level wrote it.
            r.message = "level " + prefix;
            handler.publish(r);
        }
        // An attached failure spans lines: each of them keeps the record's priority.
        LogRecord r;
        r.severity = severity::kError;
        r.category = "orv.test";
        r.thread = "t";
        r.message = "failed";
        r.exception = "std::runtime_error: outer\nCaused by: std::runtime_error: inner";
        handler.publish(r);
        // The handler writes to the stream, so it is closed before fclose, and the file is read
        // only after both.
        handler.close();
    }
    std::fclose(out);
    std::istringstream lines(orv::test::readFile(file));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        if (n <= 7) {
            const std::string prefix = line.substr(0, 3);
            EXPECT_NE(line.find("level " + prefix), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.substr(0, 3), "<3>") << line;
        }
    }
    // Seven level lines plus two for the failure; a lost line or an extra break would change the
    // count.
    EXPECT_EQ(n, 9);
}

TEST(JournalStreamTest, OnlyTheStreamNamedByJournalStreamIsTheJournal) {
    orv::test::TempDir dir("journal");
    std::FILE* journal = std::fopen((dir.path() / "journal").c_str(), "w");
    std::FILE* other = std::fopen((dir.path() / "other").c_str(), "w");
    ASSERT_TRUE(journal && other);
    {
        // Both files lie in the same directory, so normally it is the inode that tells them apart.
        orv::test::ScopedEnv env("JOURNAL_STREAM", streamId(journal));
        EXPECT_TRUE(JournalStream::isJournal(::fileno(journal)));
        EXPECT_FALSE(JournalStream::isJournal(::fileno(other)));
    }
    {
        // Without a value for the variable, even the stream that matched in the block above no
        // longer counts as the journal.
        orv::test::ScopedEnv env("JOURNAL_STREAM", std::nullopt);
        EXPECT_FALSE(JournalStream::isJournal(::fileno(journal)));
    }
    std::fclose(journal);
    std::fclose(other);
}

}  // namespace
