/*
 * Compares what ProcessInfo reports with what Linux says through /proc, getpid and the filesystem
 * library. The tests that change the working directory or the environment put them back, since
 * both belong to the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/runtime/ProcessInfo.hpp"
#include "support/Files.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

using orv::platform::ProcessInfo;

namespace {

TEST(ProcessInfoTest, ReportsThisProcess) {
    EXPECT_EQ(ProcessInfo::pid(), static_cast<std::int64_t>(::getpid()));
    auto exe = ProcessInfo::executablePath();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
    EXPECT_EQ(ProcessInfo::osName(), "Linux");
}

TEST(ProcessInfoTest, CommandLineJoinsTheArgumentsWithBlanks) {
    // The kernel ends each argument with a NUL. Trailing ones are cut and the rest become blanks,
    // so "prog\0-a\0" turns into "prog -a".
    auto raw = orv::test::readFile("/proc/self/cmdline");
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& c : raw) {
        if (c == '\0') c = ' ';
    }
    auto cmd = ProcessInfo::commandLine();
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(*cmd, raw);
    EXPECT_EQ(cmd->find('\0'), std::string::npos);
}

TEST(ProcessInfoTest, CurrentDirectoryIsAbsoluteAndNormalised) {
    orv::test::TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::create_directories(dir.path() / "a" / "b");
    std::filesystem::current_path(dir.path() / "a" / "b" / ".." / ".");
    const auto cwd = ProcessInfo::currentDirectory();
    // Restored before the check and before the temporary directory goes away, so later code does
    // not run in a removed directory.
    std::filesystem::current_path(before);
    EXPECT_EQ(cwd, std::filesystem::weakly_canonical(dir.path() / "a").string());
}

TEST(ProcessInfoTest, EnvironmentHoldsTheProcessVariables) {
    // The value holds an equals sign itself, so an entry must be split at its first one only.
    orv::test::ScopedEnv a("ORV_LIFECYCLE_TEST_VAR", "x=y z");
    orv::test::ScopedEnv b("ORV_LIFECYCLE_TEST_EMPTY", "");
    auto env = ProcessInfo::environment();
    EXPECT_EQ(env.at("ORV_LIFECYCLE_TEST_VAR"), "x=y z");
    // A variable set to nothing must still be listed, not treated as unset.
    ASSERT_TRUE(env.count("ORV_LIFECYCLE_TEST_EMPTY"));
    EXPECT_EQ(env.at("ORV_LIFECYCLE_TEST_EMPTY"), "");
}

TEST(ProcessInfoTest, ArchitectureNamesFollowTheJavaConvention) {
    struct Case {
        const char* machine;
        const char* arch;
    };
    // Some names are mapped, such as i686 to i386 and armv7l to arm; others, such as riscv64 and
    // the empty one, pass through unchanged.
    const Case cases[] = {
        {"x86_64", "amd64"}, {"aarch64", "aarch64"}, {"i686", "i386"},       {"i386", "i386"},
        {"armv7l", "arm"},   {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessInfo::archFromMachine(c.machine), c.arch) << c.machine;
    EXPECT_FALSE(ProcessInfo::osArch().empty());
}

}  // namespace
