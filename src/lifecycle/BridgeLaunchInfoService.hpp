#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lifecycle/SelfUpdateRuntimeInfoDTO.hpp"
#include "platform/clock/Clock.hpp"

namespace orv::lifecycle {

// Works out how the bridge was launched (and so how it can be restarted after updating itself),
// keeps the latest answer and writes it to "runtime.json" in the current directory.
class BridgeLaunchInfoService {
public:
    // The raw facts of the process, gathered afresh for every computation.
    struct LaunchEnvironment {
        std::map<std::string, std::string> env;
        std::string osName;  // "" when not reported
        std::string osArch;  // "" when not reported
        std::int64_t pid = 0;
        std::optional<std::string> executable;
        std::optional<std::string> commandLine;
        std::string workingDirectory;  // absolute, normalised

        bool operator==(const LaunchEnvironment&) const = default;
    };

    using RegularFileCheck = std::function<bool(const std::filesystem::path&)>;

    struct Options {
        std::function<LaunchEnvironment()> environment;  // default: currentEnvironment
        const platform::Clock* clock = &platform::Clock::system();
        RegularFileCheck isRegularFile;  // default: the file system
        std::filesystem::path directory;  // where "runtime.json" goes; empty: current directory
        // false: creation only computes; the bridge writes the file once it listens, so that a
        // start that fails (a port in use) leaves the running bridge's file alone.
        bool writeAtCreation = true;
    };

    static constexpr const char* kRuntimeFile = "runtime.json";
    static constexpr const char* kRuntimeTempFile = "runtime.json.tmp";

    // Both compute the information and, unless told otherwise, write "runtime.json" once.
    BridgeLaunchInfoService();
    explicit BridgeLaunchInfoService(Options options);
    BridgeLaunchInfoService(const BridgeLaunchInfoService&) = delete;
    BridgeLaunchInfoService& operator=(const BridgeLaunchInfoService&) = delete;

    // The latest information; no lock taken.
    std::shared_ptr<const SelfUpdateRuntimeInfoDTO> getRuntimeInfo();
    // Recomputes, publishes and rewrites "runtime.json"; a failed write is logged only.
    std::shared_ptr<const SelfUpdateRuntimeInfoDTO> refreshAndPersist();
    // Writes the information held now to "runtime.json" (0600); a failed write is logged only.
    void persistLatest();
    // Reads only the given facts, the clock and (Windows console) whether one file exists.
    SelfUpdateRuntimeInfoDTO detectRuntimeInfo(const LaunchEnvironment& env) const;

    static LaunchEnvironment currentEnvironment();
    // The file body: two-space indent, "name" : value, CR LF, no final line end.
    static std::string toPrettyJson(const SelfUpdateRuntimeInfoDTO& info);

private:
    void persist(const SelfUpdateRuntimeInfoDTO& info) const;
    void persistLogged(const SelfUpdateRuntimeInfoDTO& info) const;

    Options options_;
    std::atomic<std::shared_ptr<const SelfUpdateRuntimeInfoDTO>> latest_;
    std::mutex refreshMutex_;
};

}  // namespace orv::lifecycle
