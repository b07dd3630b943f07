#pragma once
#include <cstdint>
#include <filesystem>

namespace orv::platform {

// How a route takes its request body. Buffered: held in memory, at most `maxBytes`. Streamed:
// written to a new file in `directory` while it arrives, at most `maxBytes` counted as the bytes
// come in; the handler finds the file in HttpRequest::bodyFile and may move it away, else the
// server removes it once the handler is done. A larger body is answered 413 and the connection
// closed: before any of it is read when Content-Length tells, else as soon as the count passes.
// The server's own maxBodyBytes caps every route.
struct BodyPolicy {
    enum class Mode { Buffered, Streamed };
    static constexpr std::uint64_t kKiB = 1024;
    static constexpr std::uint64_t kMiB = 1024 * kKiB;
    // What a route that states nothing takes: enough for every small JSON document of the API.
    static constexpr std::uint64_t kDefaultMaxBytes = 64 * kKiB;

    Mode mode = Mode::Buffered;
    std::uint64_t maxBytes = kDefaultMaxBytes;
    std::filesystem::path directory;  // Streamed only

    static BodyPolicy buffered(std::uint64_t maxBytes) { return BodyPolicy{Mode::Buffered, maxBytes, {}}; }
    static BodyPolicy streamed(std::filesystem::path directory, std::uint64_t maxBytes) {
        return BodyPolicy{Mode::Streamed, maxBytes, std::move(directory)};
    }
};

}  // namespace orv::platform
