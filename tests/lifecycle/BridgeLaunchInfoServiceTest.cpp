/*
 * Checks how BridgeLaunchInfoService turns a launch environment into restart information and keeps
 * it in runtime.json. The helpers build made-up Linux and Windows environments and options with a
 * controlled clock and file system check, so detection runs the same on any test host. A large
 * table covers detection; the later tests cover the JSON text, failed writes, refreshes,
 * concurrent use and the real process environment. Constructing a service already computes and
 * writes once, so many tests read the file or the log right after the constructor, and log capture
 * has to start before it where those warnings matter.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/BridgeLaunchInfoService.hpp"
#include "platform/runtime/ProcessInfo.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

using orv::lifecycle::BridgeLaunchInfoService;
using orv::lifecycle::SelfUpdateRuntimeInfoDTO;
using orv::test::LogCapture;
using orv::test::readFile;
using orv::test::ScopedTimeZone;
using orv::test::TempDir;
using orv::test::writeFile;
using Env = BridgeLaunchInfoService::LaunchEnvironment;
using namespace std::chrono;

namespace {

// 2025-03-14T08:26:53.589Z
system_clock::time_point sampleInstant() {
    // The milliseconds are not zero, so a timestamp that loses its fraction shows up in the
    // expected JSON.
    return sys_days{year{2025} / March / 14} + hours{8} + minutes{26} + seconds{53} + milliseconds{589};
}

// Each read of the wall clock is one step later than the one before.
class SteppingClock final : public orv::platform::Clock {
public:
    explicit SteppingClock(milliseconds step) : step_(step) {}
    // The post-increment makes the first read return sampleInstant() itself; with a one second
    // step the second read gives 08:26:54.589. The counter doubles as a count of computations, as
    // each one reads the clock once.
    WallTime now() const override { return sampleInstant() + step_ * reads_++; }
    SteadyTime steadyNow() const override { return {}; }
    int reads() const { return reads_.load(); }

private:
    const milliseconds step_;
    // Mutable because now() is const, and atomic because the concurrent test reads the clock from
    // two refreshing threads.
    mutable std::atomic<int> reads_{0};
};

// The working directory differs from the executable's directory on purpose: a result of
// /opt/orv/bin or /home/orv then tells which of the two the detection used.
Env linuxEnv() {
    Env e;
    e.osName = "Linux";
    e.osArch = "amd64";
    e.pid = 4242;
    e.executable = "/opt/orv/bin/orventis-bridge";
    e.commandLine = "/opt/orv/bin/orventis-bridge --port 1";
    e.workingDirectory = "/home/orv";
    return e;
}

// The paths keep forward slashes because std::filesystem on a Linux host does not split at
// backslashes, and the parent directory has to be found there. The architecture stays amd64, which
// the table expects as windows-x64.
Env windowsEnv() {
    Env e = linuxEnv();
    e.osName = "Windows 11";
    e.executable = "/opt/orv/bin/orventis-bridge.exe";
    e.commandLine = "orventis-bridge.exe";
    return e;
}

// Builds options whose environment, clock and file check are all under the test's control; dir is
// where runtime.json goes. Without isFile no path counts as a regular file, so a Windows launch
// finds no batch file and falls back to the executable.
BridgeLaunchInfoService::Options optionsIn(const std::filesystem::path& dir, Env env,
                                           std::function<bool(const std::filesystem::path&)> isFile = {}) {
    BridgeLaunchInfoService::Options o;
    o.environment = [env] { return env; };
    // Static because the options hold just a pointer to the clock, which has to stay valid after
    // this function returns.
    static const orv::test::ManualClock fixed(sampleInstant());
    o.clock = &fixed;
    o.isRegularFile = isFile ? std::move(isFile) : [](const std::filesystem::path&) { return false; };
    o.directory = dir;
    return o;
}

// One row of the detection table: the first fields change the default environment, the rest are
// the values expected back.
struct DetectCase {
    const char* name;
    bool windows;
    std::map<std::string, std::string> vars;
    // Three states are needed: "-" leaves the default path, no value removes the executable, and
    // other text replaces it.
    std::optional<std::string> executable;  // "-" keeps the environment's default
    // Empty keeps the default amd64.
    std::string osArch;
    // The answer the fake file check gives for every path it is asked about.
    bool batchExists;
    // expected
    std::string launchMode;
    // No value for development launches. The others depend on mode and system: process-start or
    // windows-console-start for a console, supervisor-restart for a Linux service, and
    // windows-service-runner or windows-service-control for a Windows service.
    std::optional<std::string> restartStrategy;
    // Console and development launches need a restart command for this to be true. A Linux service
    // is restartable without one, since its supervisor does the work, while
    // windows-service-control stays false even when a command is given.
    bool canRestart;
    // A trimmed ORVBRIDGE_RESTART_COMMAND wins in each row that sets it. Otherwise a Windows
    // service yields its service name, a Linux service nothing, and other launches the executable,
    // or on Windows the batch file beside it if there is one.
    std::optional<std::string> restartCommand;
    // On Linux aarch64 and arm64 in any letter case give linux-arm64, and an unlisted architecture
    // such as riscv64 falls back to linux-amd64. Windows gives windows-x64 even for aarch64.
    std::string platform;
    // Taken from ORVBRIDGE_WORKING_DIR if set, trimmed but not normalised: "  rel/../dir " becomes
    // rel/../dir. Otherwise it is the executable's parent, resolved against the process directory,
    // so bin/orventis-bridge under /home/orv gives /home/orv/bin. Without an executable it is the
    // process directory itself.
    std::string workingDirectory;
    int modeWarnings;
};

// These repeat the paths in linuxEnv() and windowsEnv() and must change together with them; kBatch
// is the Windows executable with its extension replaced.
const std::string kLinuxExe = "/opt/orv/bin/orventis-bridge";
const std::string kWinExe = "/opt/orv/bin/orventis-bridge.exe";
const std::string kBatch = "/opt/orv/bin/orventis-bridge.bat";

class DetectCases : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectCases, DetectsTheLaunch) {
    const auto& c = GetParam();
    Env env = c.windows ? windowsEnv() : linuxEnv();
    env.env = c.vars;
    // A row without an executable must clear the default, so the missing value is assigned here
    // too and just "-" is skipped.
    if (!c.executable || *c.executable != "-") env.executable = c.executable;
    if (!c.osArch.empty()) env.osArch = c.osArch;

    TempDir dir;
    std::vector<std::filesystem::path> checked;
    // The service is built from the plain Linux environment and the row's environment goes to
    // detectRuntimeInfo later. The construction thus does not depend on the row, and the file
    // check records each path so the test can see what was asked.
    BridgeLaunchInfoService svc(optionsIn(dir.path(), linuxEnv(), [&](const std::filesystem::path& p) {
        checked.push_back(p);
        return c.batchExists;
    }));
    // Forgets whatever construction may have asked, so the list holds the questions of the
    // detection under test.
    checked.clear();

    // Capture starts after construction, so the warning count belongs to the one detection below.
    LogCapture logs;
    const SelfUpdateRuntimeInfoDTO info = svc.detectRuntimeInfo(env);
    EXPECT_EQ(info.launchMode, c.launchMode);
    EXPECT_EQ(info.restartStrategy, c.restartStrategy);
    EXPECT_EQ(info.canRestart, c.canRestart);
    EXPECT_EQ(info.restartCommand, c.restartCommand);
    EXPECT_EQ(info.platform, c.platform);
    EXPECT_EQ(info.workingDirectory, c.workingDirectory);
    EXPECT_EQ(info.pid, 4242);
    EXPECT_EQ(info.executable, env.executable);
    EXPECT_EQ(info.commandLine, env.commandLine);
    // Comparing just the year keeps the test independent of the host's time zone, as no offset
    // moves 14 March into another year.
    EXPECT_EQ(info.capturedAt.substr(0, 4), "2025");
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Ignoring unsupported ORVBRIDGE_LAUNCH_MODE value: "), c.modeWarnings);
    // The file system is asked only for a console launch on Windows with a known executable.
    const bool asks = c.windows && c.launchMode != "service" && env.executable &&
                      std::filesystem::path(*env.executable).has_parent_path() && !c.vars.count("ORVBRIDGE_RESTART_COMMAND");
    // The condition covers development launches on Windows too. An executable without a parent,
    // such as plain orventis-bridge.exe, gives no directory to look in, and a restart command from
    // the environment makes the lookup pointless; both must leave the list empty.
    if (asks) {
        ASSERT_EQ(checked.size(), 1u);
        EXPECT_EQ(checked[0], std::filesystem::path(kBatch));
    } else {
        EXPECT_TRUE(checked.empty());
    }
}

// Marks a row that keeps the default executable; it has to equal the "-" tested in
// DetectsTheLaunch.
const std::string kNone = "-";

// A forced ORVBRIDGE_LAUNCH_MODE is trimmed and matched in any case, and beats the service
// markers; blank counts as unset, and an unknown value warns and falls through to detection. On
// Linux the mere presence of INVOCATION_ID or JOURNAL_STREAM means a service, even with an empty
// value, whereas Windows ignores both. ORVBRIDGE_SERVICE_RUNNER matters just for a Windows service
// and accepts true, 1 or yes, trimmed and in any case; "no" or no value selects
// windows-service-control.
INSTANTIATE_TEST_SUITE_P(
    Launches, DetectCases,
    ::testing::Values(
        // Linux
        DetectCase{"linuxConsole",
                   false,
                   {},
                   kNone,
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"linuxInvocationIdEmpty",
                   false,
                   {{"INVOCATION_ID", ""}},
                   kNone,
                   "",
                   false,
                   "service",
                   "supervisor-restart",
                   true,
                   std::nullopt,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"linuxJournalStream",
                   false,
                   {{"JOURNAL_STREAM", "8:12345"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "supervisor-restart",
                   true,
                   std::nullopt,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"linuxServiceWithRestartCommand",
                   false,
                   {{"INVOCATION_ID", "abc"}, {"ORVBRIDGE_RESTART_COMMAND", "  systemctl restart orv \t"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "supervisor-restart",
                   true,
                   "systemctl restart orv",
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"forcedServiceTrimmedAnyCase",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", " Service "}},
                   kNone,
                   "",
                   false,
                   "service",
                   "supervisor-restart",
                   true,
                   std::nullopt,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"forcedEmptyCountsAsUnset",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", ""}},
                   kNone,
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"forcedBlankCountsAsUnset",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", "   "}},
                   kNone,
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"unsupportedModeWarnsAndDetects",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", "prod"}, {"INVOCATION_ID", "x"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "supervisor-restart",
                   true,
                   std::nullopt,
                   "linux-amd64",
                   "/opt/orv/bin",
                   1},
        DetectCase{"forcedConsoleBeatsServiceMarker",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", "CONSOLE"}, {"INVOCATION_ID", "x"}},
                   kNone,
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"development",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", "development"}},
                   kNone,
                   "",
                   false,
                   "development",
                   std::nullopt,
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"developmentWithoutExecutable",
                   false,
                   {{"ORVBRIDGE_LAUNCH_MODE", "development"}},
                   std::nullopt,
                   "",
                   false,
                   "development",
                   std::nullopt,
                   false,
                   std::nullopt,
                   "linux-amd64",
                   "/home/orv",
                   0},
        DetectCase{"linuxConsoleWithoutExecutable",
                   false,
                   {},
                   std::nullopt,
                   "",
                   false,
                   "console",
                   "process-start",
                   false,
                   std::nullopt,
                   "linux-amd64",
                   "/home/orv",
                   0},
        DetectCase{"linuxConsoleRestartCommandOverride",
                   false,
                   {{"ORVBRIDGE_RESTART_COMMAND", " /usr/bin/orv "}},
                   std::nullopt,
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   "/usr/bin/orv",
                   "linux-amd64",
                   "/home/orv",
                   0},
        DetectCase{"relativeExecutable",
                   false,
                   {},
                   "bin/orventis-bridge",
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   "bin/orventis-bridge",
                   "linux-amd64",
                   "/home/orv/bin",
                   0},
        DetectCase{"executableAtRoot",
                   false,
                   {},
                   "/orventis-bridge",
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   "/orventis-bridge",
                   "linux-amd64",
                   "/",
                   0},
        DetectCase{"workingDirOverrideKeptAsWritten",
                   false,
                   {{"ORVBRIDGE_WORKING_DIR", "  rel/../dir "}},
                   kNone,
                   "",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "rel/../dir",
                   0},
        DetectCase{"linuxAarch64",
                   false,
                   {},
                   kNone,
                   "aarch64",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-arm64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"linuxArm64UpperCase",
                   false,
                   {},
                   kNone,
                   "ARM64",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-arm64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"linuxOtherArch",
                   false,
                   {},
                   kNone,
                   "riscv64",
                   false,
                   "console",
                   "process-start",
                   true,
                   kLinuxExe,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"serviceRunnerIgnoredOffWindows",
                   false,
                   {{"INVOCATION_ID", ""}, {"ORVBRIDGE_SERVICE_RUNNER", "true"}, {"ORVBRIDGE_SERVICE_NAME", "X"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "supervisor-restart",
                   true,
                   std::nullopt,
                   "linux-amd64",
                   "/opt/orv/bin",
                   0},
        // Windows
        DetectCase{"windowsIgnoresServiceMarkers",
                   true,
                   {{"INVOCATION_ID", ""}, {"JOURNAL_STREAM", "1"}},
                   kNone,
                   "",
                   false,
                   "console",
                   "windows-console-start",
                   true,
                   kWinExe,
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsConsoleWithBatch",
                   true,
                   {},
                   kNone,
                   "",
                   true,
                   "console",
                   "windows-console-start",
                   true,
                   kBatch,
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsConsoleWithoutExecutable",
                   true,
                   {},
                   std::nullopt,
                   "",
                   true,
                   "console",
                   "windows-console-start",
                   false,
                   std::nullopt,
                   "windows-x64",
                   "/home/orv",
                   0},
        DetectCase{"windowsConsoleExecutableWithoutParent",
                   true,
                   {},
                   "orventis-bridge.exe",
                   "",
                   true,
                   "console",
                   "windows-console-start",
                   true,
                   "orventis-bridge.exe",
                   "windows-x64",
                   "/home/orv",
                   0},
        DetectCase{"windowsServiceRunnerTrue",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "service"}, {"ORVBRIDGE_SERVICE_RUNNER", "TRUE"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "windows-service-runner",
                   true,
                   "Orventis-Bridge",
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsServiceRunnerOneWithName",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "service"},
                    {"ORVBRIDGE_SERVICE_RUNNER", " 1 "},
                    {"ORVBRIDGE_SERVICE_NAME", " OrvSvc "}},
                   kNone,
                   "",
                   false,
                   "service",
                   "windows-service-runner",
                   true,
                   "OrvSvc",
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsServiceRunnerYes",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "service"}, {"ORVBRIDGE_SERVICE_RUNNER", "Yes"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "windows-service-runner",
                   true,
                   "Orventis-Bridge",
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsServiceControl",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "service"}, {"ORVBRIDGE_SERVICE_RUNNER", "no"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "windows-service-control",
                   false,
                   "Orventis-Bridge",
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsServiceControlIgnoresRestartCommand",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "service"}, {"ORVBRIDGE_RESTART_COMMAND", "net start X"}},
                   kNone,
                   "",
                   false,
                   "service",
                   "windows-service-control",
                   false,
                   "net start X",
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsBlankServiceNameUsesDefault",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "service"}, {"ORVBRIDGE_SERVICE_NAME", "  "}},
                   kNone,
                   "",
                   false,
                   "service",
                   "windows-service-control",
                   false,
                   "Orventis-Bridge",
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsDevelopment",
                   true,
                   {{"ORVBRIDGE_LAUNCH_MODE", "Development"}},
                   kNone,
                   "",
                   true,
                   "development",
                   std::nullopt,
                   true,
                   kBatch,
                   "windows-x64",
                   "/opt/orv/bin",
                   0},
        DetectCase{"windowsOnArm",
                   true,
                   {},
                   kNone,
                   "aarch64",
                   false,
                   "console",
                   "windows-console-start",
                   true,
                   kWinExe,
                   "windows-x64",
                   "/opt/orv/bin",
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties the number of warnings to the number of computations: one at construction, none for a read,
// one for each refresh.
TEST(BridgeLaunchInfoServiceTest, UnsupportedModeWarnsOncePerComputationWithTheRawValue) {
    TempDir dir;
    Env env = linuxEnv();
    env.env = {{"ORVBRIDGE_LAUNCH_MODE", " prod "}};
    LogCapture logs;
    BridgeLaunchInfoService svc(optionsIn(dir.path(), env));
    // The two blanks before prod are intended: one ends the message prefix, the other belongs to
    // the untrimmed value " prod ".
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Ignoring unsupported ORVBRIDGE_LAUNCH_MODE value:  prod "), 1);
    svc.getRuntimeInfo();
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Ignoring unsupported"), 1);
    svc.refreshAndPersist();
    svc.refreshAndPersist();
    // One from construction plus two refreshes makes three; the read in between added none.
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Ignoring unsupported"), 3);
    // With the value ignored and no service marker set, detection ends at console.
    EXPECT_EQ(svc.getRuntimeInfo()->launchMode, "console");
}

// Leaves the file check at its default to show that the real file system is asked, and that a mere
// name match is not enough.
TEST(BridgeLaunchInfoServiceTest, WindowsBatchFileMustBeARegularFile) {
    TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    Env env = windowsEnv();
    env.executable = (bin / "orventis-bridge.exe").string();
    BridgeLaunchInfoService::Options o;
    o.environment = [env] { return env; };
    o.directory = dir.path();
    BridgeLaunchInfoService svc(o);  // the real file system answers

    EXPECT_EQ(svc.detectRuntimeInfo(env).restartCommand, env.executable);
    // A directory with the batch file's name exists but is not a regular file, so the executable
    // must remain the restart command.
    std::filesystem::create_directory(bin / "orventis-bridge.bat");
    EXPECT_EQ(svc.detectRuntimeInfo(env).restartCommand, env.executable);
    // The directory has to go first, as a file cannot be created under a name it still holds.
    std::filesystem::remove(bin / "orventis-bridge.bat");
    writeFile(bin / "orventis-bridge.bat", "@echo off\r\n");
    EXPECT_EQ(svc.detectRuntimeInfo(env).restartCommand, (bin / "orventis-bridge.bat").string());
    // A refresh asks the file system again.
    EXPECT_EQ(svc.refreshAndPersist()->restartCommand, (bin / "orventis-bridge.bat").string());
}

// The batch path is joined to the environment's working directory, whereas the table's
// relativeExecutable row shows that a relative executable is kept as written when it is the
// restart command.
TEST(BridgeLaunchInfoServiceTest, RelativeBatchPathIsMadeAbsolute) {
    Env env = windowsEnv();
    env.executable = "bin/orventis-bridge.exe";
    TempDir dir;
    BridgeLaunchInfoService svc(optionsIn(dir.path(), env, [](const std::filesystem::path&) { return true; }));
    // bin/orventis-bridge.exe under /home/orv becomes /home/orv/bin/orventis-bridge.bat; the test
    // host's own current directory plays no part.
    EXPECT_EQ(svc.getRuntimeInfo()->restartCommand, "/home/orv/bin/orventis-bridge.bat");
    EXPECT_EQ(svc.getRuntimeInfo()->workingDirectory, "/home/orv/bin");
}

// Pins the file byte for byte: member order, two-space indent, a blank on both sides of the colon,
// CRLF line ends and no line end after the closing brace.
TEST(BridgeLaunchInfoServiceTest, PersistWritesThePrettyJsonBytes) {
    // capturedAt is written in local time, so the zone is fixed before the service is built; a
    // zero offset is printed as Z.
    ScopedTimeZone tz("UTC0");
    TempDir dir;
    Env env = linuxEnv();
    // A quote and a backslash in the value force both JSON escapes into the expected text.
    env.commandLine = "/opt/orv/bin/orventis-bridge --name \"a\\b\"";
    BridgeLaunchInfoService svc(optionsIn(dir.path(), env));
    const std::string expected =
        "{\r\n"
        "  \"launchMode\" : \"console\",\r\n"
        "  \"restartStrategy\" : \"process-start\",\r\n"
        "  \"canRestart\" : true,\r\n"
        "  \"pid\" : 4242,\r\n"
        "  \"platform\" : \"linux-amd64\",\r\n"
        "  \"executable\" : \"/opt/orv/bin/orventis-bridge\",\r\n"
        "  \"commandLine\" : \"/opt/orv/bin/orventis-bridge --name \\\"a\\\\b\\\"\",\r\n"
        "  \"restartCommand\" : \"/opt/orv/bin/orventis-bridge\",\r\n"
        "  \"workingDirectory\" : \"/opt/orv/bin\",\r\n"
        "  \"capturedAt\" : \"2025-03-14T08:26:53.589Z\"\r\n"
        "}";
    EXPECT_EQ(readFile(dir.path() / "runtime.json"), expected);
    // The text goes to a temporary file that is renamed onto the target, so nothing may be left
    // under the temporary name after success.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "runtime.json.tmp"));
    EXPECT_EQ(BridgeLaunchInfoService::toPrettyJson(*svc.getRuntimeInfo()), expected);
}

TEST(BridgeLaunchInfoServiceTest, PersistLeavesAbsentFieldsOut) {
    // POSIX zone strings count offsets westward, so CET-1 is one hour ahead of UTC and 08:26:53 is
    // written as 09:26:53 with +01:00.
    ScopedTimeZone tz("CET-1");
    TempDir dir;
    Env env = linuxEnv();
    env.env = {{"ORVBRIDGE_LAUNCH_MODE", "development"}};
    env.executable.reset();
    env.commandLine.reset();
    // This is 2^53 + 1; passed through a double it would come out as 9007199254740992.
    env.pid = 9007199254740993;  // beyond a double's exact range
    BridgeLaunchInfoService svc(optionsIn(dir.path(), env));
    // Fields without a value are left out instead of written as null: here restartStrategy,
    // executable, commandLine and restartCommand. canRestart is false but still present.
    EXPECT_EQ(readFile(dir.path() / "runtime.json"),
              "{\r\n"
              "  \"launchMode\" : \"development\",\r\n"
              "  \"canRestart\" : false,\r\n"
              "  \"pid\" : 9007199254740993,\r\n"
              "  \"platform\" : \"linux-amd64\",\r\n"
              "  \"workingDirectory\" : \"/home/orv\",\r\n"
              "  \"capturedAt\" : \"2025-03-14T09:26:53.589+01:00\"\r\n"
              "}");
}

TEST(BridgeLaunchInfoServiceTest, ControlCharactersAreEscapedInTheFile) {
    TempDir dir;
    Env env = linuxEnv();
    // The six characters are a, tab, b, line feed, c and the control character 1.
    env.commandLine = std::string("a\tb\nc\x01", 6);
    BridgeLaunchInfoService svc(optionsIn(dir.path(), env));
    auto doc = boost::json::parse(readFile(dir.path() / "runtime.json"));
    // Parsing the file must give back the exact original, so the escaping loses nothing.
    EXPECT_EQ(doc.at("commandLine").as_string(), *env.commandLine);
    EXPECT_NE(readFile(dir.path() / "runtime.json").find("\"a\\tb\\nc\\u0001\""), std::string::npos);
}

TEST(BridgeLaunchInfoServiceTest, UnwritableDirectoryWarnsOnceAndStillAnswers) {
    TempDir dir;
    LogCapture logs;
    // The target directory does not exist, so the write fails during construction; the failure
    // must be logged, not thrown.
    BridgeLaunchInfoService svc(optionsIn(dir.path() / "missing", linuxEnv()));
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Could not persist launch runtime info: "), 1);
    auto info = svc.getRuntimeInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->launchMode, "console");
    // Still one warning: reading the information does not try the write again.
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Could not persist launch runtime info: "), 1);
    // The service must not create the directory to make the write succeed.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(BridgeLaunchInfoServiceTest, FailedRenameKeepsTheOldTargetAndLeavesTheTemporaryFile) {
    TempDir dir;
    // A non-empty directory named like the target cannot be replaced by the rename.
    std::filesystem::create_directories(dir.path() / "runtime.json" / "keep");
    LogCapture logs;
    // The temporary file can be written here and the step onto the target fails, unlike the
    // missing directory case, where no file can be created.
    BridgeLaunchInfoService svc(optionsIn(dir.path(), linuxEnv()));
    EXPECT_EQ(logs.count("WARN", "[SelfUpdate] Could not persist launch runtime info: "), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "runtime.json" / "keep"));
    // The leftover temporary file holds the complete document, which shows that the failure came
    // after the writing.
    EXPECT_EQ(readFile(dir.path() / "runtime.json.tmp"), BridgeLaunchInfoService::toPrettyJson(*svc.getRuntimeInfo()));
}

TEST(BridgeLaunchInfoServiceTest, RefreshReplacesTheInformationAsAWhole) {
    TempDir dir;
    // A full second between reads guarantees that two computations have different capturedAt
    // values.
    SteppingClock clock(seconds{1});
    auto o = optionsIn(dir.path(), linuxEnv());
    o.clock = &clock;
    BridgeLaunchInfoService svc(o);
    auto first = svc.getRuntimeInfo();
    EXPECT_EQ(svc.getRuntimeInfo(), first);  // no recomputation on reads
    auto second = svc.refreshAndPersist();
    EXPECT_NE(second, first);
    // first is still readable after the refresh and keeps its old time, so a caller holding
    // earlier information does not see it change.
    EXPECT_NE(second->capturedAt, first->capturedAt);
    EXPECT_EQ(svc.getRuntimeInfo(), second);
    EXPECT_EQ(readFile(dir.path() / "runtime.json"), BridgeLaunchInfoService::toPrettyJson(*second));
    // One read for construction and one for the refresh; the getRuntimeInfo calls used none.
    EXPECT_EQ(clock.reads(), 2);
}

// Two threads refresh while a third keeps parsing the file. A half-written file would fail to
// parse, and a mix-up between writers would show in the final comparison.
TEST(BridgeLaunchInfoServiceTest, ConcurrentRefreshesKeepOneWholeDocument) {
    TempDir dir;
    // Each computation gets its own millisecond, so documents from different refreshes can be told
    // apart at the end.
    SteppingClock clock(milliseconds{1});
    auto o = optionsIn(dir.path(), linuxEnv());
    o.clock = &clock;
    // Construction has already written runtime.json, so the reader finds a file from its first
    // pass on.
    BridgeLaunchInfoService svc(o);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            const auto text = readFile(dir.path() / "runtime.json");
            boost::system::error_code ec;
            // The overload with an error code reports bad text without throwing; an exception
            // leaving this thread would end the whole test program.
            auto doc = boost::json::parse(text, ec);
            ASSERT_FALSE(ec) << text;
            ASSERT_TRUE(doc.is_object());
            // A Linux console launch fills all ten members, so a smaller count would mean a
            // partial document.
            ASSERT_EQ(doc.as_object().size(), 10u);
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) svc.refreshAndPersist();
        });
    }
    for (auto& t : writers) t.join();
    // Set after the writers are joined, so the reader keeps checking for as long as refreshes run.
    stop = true;
    reader.join();
    // Without at least one completed pass the checks in the reader would have proved nothing.
    EXPECT_GT(reads.load(), 0);
    // Two writers times 200 refreshes plus the one at construction make 401, so no refresh was
    // skipped or merged with another.
    EXPECT_EQ(clock.reads(), 401);
    // The last computation published is the last one written.
    EXPECT_EQ(readFile(dir.path() / "runtime.json"), BridgeLaunchInfoService::toPrettyJson(*svc.getRuntimeInfo()));
}

TEST(BridgeLaunchInfoServiceTest, CurrentEnvironmentDescribesThisProcess) {
    // A variable set by the test shows that the environment map is read from the live process.
    orv::test::ScopedEnv var("ORV_LIFECYCLE_MARK", "1");
    const Env env = BridgeLaunchInfoService::currentEnvironment();
    using orv::platform::ProcessInfo;
    EXPECT_EQ(env.pid, ProcessInfo::pid());
    EXPECT_EQ(env.osName, "Linux");
    EXPECT_EQ(env.osArch, ProcessInfo::osArch());
    EXPECT_EQ(env.executable, ProcessInfo::executablePath());
    EXPECT_EQ(env.commandLine, ProcessInfo::commandLine());
    EXPECT_EQ(env.workingDirectory, ProcessInfo::currentDirectory());
    EXPECT_EQ(env.env.at("ORV_LIFECYCLE_MARK"), "1");
    // Two captures compare equal because nothing in the structure depends on the time of the call.
    EXPECT_EQ(env, BridgeLaunchInfoService::currentEnvironment());
}

TEST(BridgeLaunchInfoServiceTest, DefaultServiceWritesIntoTheCurrentDirectory) {
    TempDir dir;
    const auto before = std::filesystem::current_path();
    // The default service writes relative to the current directory, so the test moves into the
    // temporary one to keep runtime.json out of the directory it was started from. The change
    // affects the whole process.
    std::filesystem::current_path(dir.path());
    {
        BridgeLaunchInfoService svc;
        const auto info = svc.getRuntimeInfo();
        EXPECT_EQ(info->pid, orv::platform::ProcessInfo::pid());
        EXPECT_EQ(readFile(dir.path() / "runtime.json"), BridgeLaunchInfoService::toPrettyJson(*info));
    }
    // Goes back after the service is gone and before the temporary directory is removed, so that
    // later tests do not run in a deleted directory.
    std::filesystem::current_path(before);
}

}  // namespace
