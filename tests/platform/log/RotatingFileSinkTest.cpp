/*
 * Checks on disk how a log sink rotates, names and prunes its files, with a hand-set clock
 * wherever the date matters. Tests write through a sink that lives in an inner block and read the
 * folder after that block, when the sink is gone and holds nothing back. Two events start a
 * rotation: the local date moving on, and a line that would take the file over its byte limit.
 * Both kinds of backup are named after the day of their content, with a number added once that
 * day's plain name has been used.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "platform/log/LogFormatter.hpp"
#include "platform/log/RotatingFileSink.hpp"
#include "support/Files.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"

using orv::platform::RotatingFileSink;
using orv::test::localTime;
using orv::test::readFile;
namespace fs = std::filesystem;

namespace {
using orv::test::ManualClock;

// Lists the whole folder, so an unexpected extra file fails a test as surely as a missing one. The
// sort is needed because directory_iterator gives entries in no fixed order.
std::vector<std::string> dirNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The size holds for a one-digit n only. Under the limit of 25 used below, two lines make 22 bytes
// and a third would make 33, so every third line starts a new file.
std::string line(char c, int n = 1) { return std::string(9, c) + std::to_string(n) + "\n"; }  // 11 bytes
}  // namespace

// The size limit is far out of reach, so only the date can rotate here. One millisecond before
// midnight still belongs to the old file; one millisecond after, the write first moves that file
// away under the 19th, the day its lines were written.
TEST(RotatingFileSinkTest, RotatesAtLocalMidnightUnderThePreviousDaysName) {
    orv::test::TempDir dir;
    ManualClock clock;
    clock.set(localTime(2026, 12, 19, 23, 59, 58));
    const fs::path file = dir.path() / "orventis-bridge.log";
    {
        RotatingFileSink sink(file, 1'000'000, 3, clock);
        sink.write("day one\n");
        clock.set(localTime(2026, 12, 19, 23, 59, 59, 999));
        sink.write("still day one\n");
        clock.set(localTime(2026, 12, 20, 0, 0, 0, 1));
        sink.write("day two\n");
        sink.flush();
    }
    EXPECT_EQ(dirNames(dir.path()), (std::vector<std::string>{"orventis-bridge.log", "orventis-bridge.log.2026-12-19"}));
    EXPECT_EQ(readFile(dir.path() / "orventis-bridge.log.2026-12-19"), "day one\nstill day one\n");
    EXPECT_EQ(readFile(file), "day two\n");
}

TEST(RotatingFileSinkTest, RotatesBySizeWithinADayAndKeepsThreeNewest) {
    orv::test::TempDir dir;
    ManualClock clock;
    clock.set(localTime(2026, 12, 19, 10, 0, 0));
    const fs::path file = dir.path() / "orventis-bridge.log";
    {
        RotatingFileSink sink(file, 25, 3, clock);  // two 11-byte lines per file
        for (int i = 0; i < 10; ++i) sink.write(line('a' + i, i));
    }
    // Files of the day in order: .D (lines 0-1), .D.1 (2-3), .D.2 (4-5), .D.3 (6-7), current (8-9).
    EXPECT_EQ(dirNames(dir.path()),
              (std::vector<std::string>{"orventis-bridge.log", "orventis-bridge.log.2026-12-19.1",
                                        "orventis-bridge.log.2026-12-19.2", "orventis-bridge.log.2026-12-19.3"}));
    EXPECT_EQ(readFile(dir.path() / "orventis-bridge.log.2026-12-19.1"), line('c', 2) + line('d', 3));
    EXPECT_EQ(readFile(dir.path() / "orventis-bridge.log.2026-12-19.3"), line('g', 6) + line('h', 7));
    EXPECT_EQ(readFile(file), line('i', 8) + line('j', 9));
}

// Four backups arise, .19, .19.1, .20 and .20.1, and the first is pruned whichever event made it.
// The numbering starts again with the new day: the first backup of the 20th has no number although
// the 19th already reached .1.
TEST(RotatingFileSinkTest, DailyAndSizeRotationsShareTheLimit) {
    orv::test::TempDir dir;
    ManualClock clock;
    clock.set(localTime(2026, 12, 19, 22, 0, 0));
    const fs::path file = dir.path() / "bridge.log";
    {
        RotatingFileSink sink(file, 25, 3, clock);
        for (int i = 0; i < 3; ++i) sink.write(line('a', i));  // size rotation -> .19
        clock.set(localTime(2026, 12, 20, 0, 0, 1));
        sink.write(line('b', 0));  // daily rotation of the rest of the 19th -> .19.1
        for (int i = 1; i < 5; ++i) sink.write(line('b', i));  // two size rotations -> .20, .20.1
    }
    EXPECT_EQ(dirNames(dir.path()), (std::vector<std::string>{"bridge.log", "bridge.log.2026-12-19.1",
                                                              "bridge.log.2026-12-20", "bridge.log.2026-12-20.1"}));
    EXPECT_EQ(readFile(dir.path() / "bridge.log.2026-12-19.1"), line('a', 2));
    EXPECT_EQ(readFile(dir.path() / "bridge.log.2026-12-20"), line('b', 0) + line('b', 1));
    EXPECT_EQ(readFile(file), line('b', 4));
}

// The file has just been written, so its modification time is the real present. The clock must
// show the same day, or the first write would take the file for one left from an earlier day and
// rotate it.
TEST(RotatingFileSinkTest, AppendsToAnExistingFileWithoutRotatingAtStart) {
    orv::test::TempDir dir;
    const fs::path file = dir.path() / "orventis-bridge.log";
    orv::test::writeFile(file, "from the last run\n");
    ManualClock clock;
    clock.set(std::chrono::system_clock::now());
    {
        RotatingFileSink sink(file, 1'000'000, 3, clock);
        sink.write("this run\n");
    }
    EXPECT_EQ(dirNames(dir.path()), std::vector<std::string>{"orventis-bridge.log"});
    EXPECT_EQ(readFile(file), "from the last run\nthis run\n");
}

// The old text fits under 25 bytes alone but not with 11 more. A sink that started counting at
// zero would append the line instead of rotating first.
TEST(RotatingFileSinkTest, ExistingFileCountsTowardsTheSizeLimit) {
    orv::test::TempDir dir;
    const fs::path file = dir.path() / "x.log";
    const std::string old = "oooooooooooooooooooo\n";
    orv::test::writeFile(file, old);
    ManualClock clock;
    const auto now = std::chrono::system_clock::now();
    clock.set(now);
    {
        RotatingFileSink sink(file, 25, 3, clock);
        sink.write(line('n'));
    }
    EXPECT_EQ(readFile(file), line('n'));
    // The backup's day is the day of the run, so the expected name has to be worked out from the
    // same instant the clock was given.
    const std::string backup = fmt::format("x.log.{}", orv::platform::LogFormatter::formatDate(now));
    EXPECT_EQ(readFile(dir.path() / backup), old);
}

TEST(RotatingFileSinkTest, FileLeftFromAnEarlierDayIsRotatedUnderThatDayByTheFirstWrite) {
    orv::test::TempDir dir;
    const fs::path file = dir.path() / "orventis-bridge.log";
    orv::test::writeFile(file, "old day\n");
    const auto yesterday = localTime(2026, 12, 18, 21, 0, 0);
    // The modification time is all that tells which day the old text belongs to. It is set back to
    // the 18th while the clock shows the 19th.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(yesterday));
    ManualClock clock;
    clock.set(localTime(2026, 12, 19, 8, 0, 0));
    {
        RotatingFileSink sink(file, 1'000'000, 3, clock);
        sink.write("new day\n");
    }
    EXPECT_EQ(readFile(dir.path() / "orventis-bridge.log.2026-12-18"), "old day\n");
    EXPECT_EQ(readFile(file), "new day\n");
}

// Only names ending in a full date, with or without a number, count as backups. The two January
// files that fit and the two new ones make four, so 2026-01-01 goes. The names with .bak, a
// one-digit month, .x after the date or another base name neither count nor get deleted.
TEST(RotatingFileSinkTest, PruningLeavesOtherFilesAlone) {
    orv::test::TempDir dir;
    const fs::path file = dir.path() / "orventis-bridge.log";
    for (const char* n : {"orventis-bridge.log.2026-01-01", "orventis-bridge.log.2026-01-02", "orventis-bridge.log.bak",
                          "orventis-bridge.log.2026-1-03", "orventis-bridge.log.2026-01-04.x", "other.log.2026-01-01"})
        orv::test::writeFile(dir.path() / n, "keep?\n");
    ManualClock clock;
    clock.set(localTime(2026, 12, 19, 10, 0, 0));
    {
        RotatingFileSink sink(file, 25, 3, clock);
        for (int i = 0; i < 6; ++i) sink.write(line('z', i));  // two rotations: .19, .19.1
    }
    EXPECT_EQ(dirNames(dir.path()),
              (std::vector<std::string>{"orventis-bridge.log", "orventis-bridge.log.2026-01-02",
                                        "orventis-bridge.log.2026-01-04.x", "orventis-bridge.log.2026-1-03",
                                        "orventis-bridge.log.2026-12-19", "orventis-bridge.log.2026-12-19.1",
                                        "orventis-bridge.log.bak", "other.log.2026-01-01"}));
}

TEST(RotatingFileSinkTest, CreatesTheDirectory) {
    orv::test::TempDir dir;
    const fs::path file = dir.path() / "log" / "orventis-bridge.log";
    {
        RotatingFileSink sink(file);
        sink.write("x\n");
    }
    EXPECT_EQ(readFile(file), "x\n");
}
