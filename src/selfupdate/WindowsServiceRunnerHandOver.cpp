#include "selfupdate/WindowsServiceRunnerHandOver.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "selfupdate/SelfUpdateService.hpp"

namespace orv::selfupdate {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw SelfUpdateService::IoException("Cannot write " + file.string());
}

std::optional<DWORD> parentOf(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::optional<DWORD> parent;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw SelfUpdateService::IoException("Text is not UTF-8");
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace

std::string WindowsServiceRunnerHandOver::windowsSelfUpdateFinalizerScript() {
    static const char* const lines[] = {
        "@echo off",
        "setlocal EnableExtensions",
        "",
        "set \"TARGET_DIR=%~1\"",
        "if \"%TARGET_DIR%\"==\"\" set \"TARGET_DIR=%~dp0\"",
        "if not \"%TARGET_DIR:~-1%\"==\"\\\" set \"TARGET_DIR=%TARGET_DIR%\\\"",
        "",
        "set \"RUNNER_PID=%~2\"",
        "set \"SERVICE_PID=%~3\"",
        "set \"LOG=%TARGET_DIR%log\\self-update.log\"",
        "set \"MAX_ATTEMPTS=30\"",
        "",
        "mkdir \"%TARGET_DIR%log\" 2>NUL",
        "echo [%DATE% %TIME%] Deferred self-update finalizer started. >> \"%LOG%\"",
        "",
        "if \"%RUNNER_PID%\"==\"\" if \"%SERVICE_PID%\"==\"\" (",
        "    echo [%DATE% %TIME%] Deferred finalizer did not receive process ids; waiting before replacement. >> \"%LOG%\"",
        "    timeout /t 5 /nobreak >NUL",
        ")",
        "call :wait_for_pid \"%RUNNER_PID%\" \"service runner\"",
        "call :wait_for_pid \"%SERVICE_PID%\" \"service wrapper\"",
        "",
        "call :copy_pending \"orventis-bridge-service.exe\" || exit /b 1",
        "call :copy_pending \"orventis-bridge-service-runner.bat\" || exit /b 1",
        "call :copy_pending \"self-update.bat\" || exit /b 1",
        "",
        "echo [%DATE% %TIME%] Deferred self-update finalizer complete. >> \"%LOG%\"",
        "exit /b 0",
        "",
        ":copy_pending",
        "set \"NAME=%~1\"",
        "set \"PENDING=%TARGET_DIR%%NAME%.self-update-pending\"",
        "set \"TARGET=%TARGET_DIR%%NAME%\"",
        "if not exist \"%PENDING%\" exit /b 0",
        "",
        "set /A ATTEMPT=0",
        "",
        ":retry_copy",
        "set /A ATTEMPT+=1",
        "copy /Y \"%PENDING%\" \"%TARGET%\" >> \"%LOG%\" 2>&1",
        "if not errorlevel 1 (",
        "    del /F /Q \"%PENDING%\" >NUL 2>&1",
        "    echo [%DATE% %TIME%] Deferred replacement installed: %NAME%. >> \"%LOG%\"",
        "    exit /b 0",
        ")",
        "",
        "if %ATTEMPT% GEQ %MAX_ATTEMPTS% (",
        "    echo [%DATE% %TIME%] ERROR: Deferred replacement failed for %NAME% after %MAX_ATTEMPTS% attempts. >> \"%LOG%\"",
        "    exit /b 1",
        ")",
        "",
        "timeout /t 1 /nobreak >NUL",
        "goto retry_copy",
        "",
        ":wait_for_pid",
        "set \"WAIT_PID=%~1\"",
        "set \"WAIT_LABEL=%~2\"",
        "if \"%WAIT_PID%\"==\"\" exit /b 0",
        "if \"%WAIT_PID%\"==\"0\" exit /b 0",
        "echo [%DATE% %TIME%] Waiting for %WAIT_LABEL% PID %WAIT_PID% to exit before deferred replacement. >> \"%LOG%\"",
        "",
        ":wait_pid_loop",
        "tasklist /FI \"PID eq %WAIT_PID%\" 2>NUL | find /I \"%WAIT_PID%\" >NUL 2>&1",
        "if not errorlevel 1 (",
        "    timeout /t 1 /nobreak >NUL",
        "    goto wait_pid_loop",
        ")",
        "echo [%DATE% %TIME%] %WAIT_LABEL% PID %WAIT_PID% exited. >> \"%LOG%\"",
        "exit /b 0",
        ""
    };
    std::string text;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        if (i) text += "\r\n";
        text += lines[i];
    }
    return text;
}

std::string WindowsServiceRunnerHandOver::parentPid() {
    const auto parent = parentOf(GetCurrentProcessId());
    return parent ? std::to_string(*parent) : std::string();
}

std::string WindowsServiceRunnerHandOver::grandparentPid() {
    const auto parent = parentOf(GetCurrentProcessId());
    if (!parent) return {};
    const auto grandparent = parentOf(*parent);
    return grandparent ? std::to_string(*grandparent) : std::string();
}

void WindowsServiceRunnerHandOver::installWindowsServiceRunnerBootstrapFiles(const fs::path& stagedDir,
                                                                             const fs::path& targetDir) {
    fs::create_directories(targetDir);
    const fs::path script = stagedDir / "self-update.bat";
    if (fs::is_regular_file(script)) fs::copy_file(script, targetDir / "self-update.bat", fs::copy_options::overwrite_existing);
    writeText(targetDir / "self-update-finalize.bat", windowsSelfUpdateFinalizerScript());
}

void WindowsServiceRunnerHandOver::writeWindowsServiceRunnerPendingProperties(const std::string& pid,
                                                                              const fs::path& stagedDir,
                                                                              const std::string& targetExe,
                                                                              const std::optional<std::string>& workingDir) {
    const fs::path target = fs::absolute(targetExe).parent_path();
    if (target.empty())
        throw SelfUpdateService::IoException("Cannot determine self-update target directory for " + targetExe);
    installWindowsServiceRunnerBootstrapFiles(stagedDir, target);
    std::string text;
    text += "pid=" + pid + "\r\n";
    text += "stagedDir=" + fs::absolute(stagedDir).string() + "\r\n";
    text += "targetExe=" + targetExe + "\r\n";
    text += "workingDir=" + workingDir.value_or("") + "\r\n";
    text += "runnerPid=" + parentPid() + "\r\n";
    text += "servicePid=" + grandparentPid() + "\r\n";
    writeText("pending-self-update.properties", text);
}

std::string WindowsServiceRunnerHandOver::toCrLfLineEnds(const std::string& text) {
    widen(text);  // refuses text that is not UTF-8
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::wstring WindowsServiceRunnerHandOver::commandLine(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line += L' ';
        const std::wstring w = widen(a);
        if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) {
            line += w;
            continue;
        }
        line += L'"';
        std::size_t slashes = 0;
        for (wchar_t c : w) {
            if (c == L'\\') {
                ++slashes;
            } else if (c == L'"') {
                line.append(slashes * 2 + 1, L'\\');
                slashes = 0;
            } else {
                slashes = 0;
            }
            line += c;
        }
        line.append(slashes, L'\\');
        line += L'"';
    }
    return line;
}

}  // namespace orv::selfupdate
#endif
