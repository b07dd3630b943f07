// The log file is its user's only, and a log folder that cannot be made is reported with its
// own cause, not as a missing file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log/RotatingFileSink.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;
using orv::platform::RotatingFileSink;

namespace {

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(RotatingFileSinkFolderTest, NewFolderAndFileArePrivateAndAnOlderFileIsTightened) {
    orv::test::TempDir dir("sink-modes");
    const mode_t old = ::umask(0);
    {
        RotatingFileSink sink(dir.path() / "log" / "a.log");
        sink.write("line\n");
    }
    orv::test::writeFile(dir.path() / "b.log", "older\n");
    fs::permissions(dir.path() / "b.log", fs::perms(0644));
    {
        RotatingFileSink sink(dir.path() / "b.log");
        sink.write("line\n");
    }
    ::umask(old);
    EXPECT_EQ(modeOf(dir.path() / "log"), fs::perms(0700));
    EXPECT_EQ(modeOf(dir.path() / "log" / "a.log"), fs::perms(0600));
    EXPECT_EQ(modeOf(dir.path() / "b.log"), fs::perms(0600));
    EXPECT_EQ(orv::test::readFile(dir.path() / "b.log"), "older\nline\n");
}

// Root may write anywhere, so the folder is made by a child that is not root.
TEST(RotatingFileSinkFolderTest, AFolderThatMayNotBeMadeIsReportedWithTheRealCause) {
    orv::test::TempDir dir("sink-denied");
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path err = dir.path() / "stderr.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(fd, 2);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        RotatingFileSink sink(dir.path() / "log" / "x.log");
        sink.write("line\n");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = orv::test::readFile(err);
    EXPECT_NE(text.find("cannot create log folder " + (dir.path() / "log").string() + ": Permission denied"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
}

}  // namespace
