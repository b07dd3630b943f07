#pragma once
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::tools {

// Serves many fake LED controllers, each on port 80 of its own loopback address (127.0.x.y),
// speaking the controller HTTP protocol of modern (2.0.0 and later) or legacy firmware.
// Per controller and path it can delay, answer any status and body, stay silent, reset the
// connection or not listen at all; it records every request it reads.
class FakeController {
public:
    struct Request {
        std::chrono::steady_clock::time_point arrival;  // when the whole request had been read
        std::string method;
        std::string target;  // as sent: path and query
        std::vector<std::pair<std::string, std::string>> headers;  // in the order received
        std::string body;
        std::string path() const;  // target without query
        std::optional<std::string> header(std::string_view name) const;  // first, any letter case
    };

    enum class Action {
        Answer,  // answer after the delay
        Truncate,  // answer after the delay, but close cleanly half-way through the promised body
        Silent,  // read the request and never answer; the connection stays open
        Reset,  // close with a TCP reset after the delay, without answering
        Close,  // close cleanly after the delay, without answering
        ResetMidBody,  // after the delay, the answer's head and half its body, then a TCP reset
    };

    // How a controller treats requests for one path. Unset members take the protocol's answer
    // (a body given without a status answers 200).
    struct Behaviour {
        std::chrono::milliseconds delay{0};
        Action action = Action::Answer;
        std::optional<unsigned> status = std::nullopt;
        std::optional<std::string> body = std::nullopt;
        std::optional<std::string> contentType = std::nullopt;
        std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer
        bool lowerCaseVersionHeaders = false;  // "x-fwversion" / "x-hwversion" instead
        bool omitVersionHeaders = false;  // no X-FWVersion / X-HWVersion
        int interimAnswers = 0;  // "100 Continue" answers sent at once, before the final one
        // The answer body made from the request (replaces `body`); the status as above.
        std::function<std::string(const Request&)> bodyFromRequest = {};
    };

    // Behaviour presets of the provisioning commands.
    // A full getconfigs answer that also carries "wifiPassword" and members the bridge does not know.
    static Behaviour configsWithSecret(const std::string& wifiPassword);
    // A 200 setconfigs answer {"needsReboot": <jsonLiteral>}, the literal as written ("true", "\" true \"", "1.0").
    static Behaviour needsReboot(const std::string& jsonLiteral);
    // An error answer that echoes the request body: {"<member>": "<body>"}, or the plain text
    // "rejected: <body>" when member is empty.
    static Behaviour echoingError(unsigned status, const std::string& member);

    struct Options {
        std::string hostname = "fake-controller";
        std::string firmware = "2.1.0";  // "1.x" speaks the legacy command set
        std::string hardware = "HW-1";
        std::string ttd;  // X-TTD when not empty
        std::string ethMac = "AA:BB:CC:00:00:01";
        std::string wifiMac = "AA:BB:CC:00:00:02";
        std::string alias;
        // "fwVersion" of the "/health" document when it should differ from `firmware`.
        std::optional<std::string> healthFirmware;
    };

    // The firmware upload ("POST /update") as read. Every one is recorded; the checks run
    // only once a device has UploadChecks.
    struct Upload {
        std::chrono::steady_clock::time_point headerAt;  // when the request's head had been read
        std::chrono::steady_clock::time_point arrival;  // when the whole request had been read
        std::vector<std::pair<std::string, std::string>> headers;  // in the order received
        std::size_t partLength = 0;  // the firmware part (0 when the framing was not understood)
        std::string partSha256;  // lower-case hex of the part
        unsigned status = 0;  // what the checks answered (401, 400) or 200 when they passed
        std::string problem;  // why the checks refused it, empty when they passed
    };

    // What the controller firmware checks of an upload before it takes it: Basic credentials of
    // user "dmlapvpn-vbr" with this password (401), the multipart framing, Content-Length = part
    // + 156, "X-ORV-FW-Size" and "X-ORV-FW-SHA256" against the part (400). A refused upload is
    // answered that way whatever the path's Behaviour says; its delay and action still apply.
    struct UploadChecks {
        std::string password;
        // Bodies of every request are read at most this fast (0: as fast as they come).
        std::size_t readBytesPerSecond = 0;
    };

    class Device {
    public:
        const std::string& address() const { return address_; }
        const Options& options() const { return options_; }
        bool isModern() const;

        // Behaviour for a path ("/leds"); "*" for every path without one of its own.
        void setBehaviour(const std::string& path, Behaviour b);
        void clearBehaviours();
        // Not listening: connections are refused.
        void setListening(bool on);
        // Listening without ever accepting, its queue full: connection attempts hang until the
        // client's connect time-out. setListening(true) undoes it.
        void setStalled();

        // Requests for a held path wait (after being recorded) until the path is released.
        void hold(const std::string& path);
        void release(const std::string& path);
        // Requests for the path waiting on its hold now.
        int heldCount(const std::string& path) const;

        void setUploadChecks(UploadChecks checks);
        std::vector<Upload> uploads() const;

        // The requests read so far, in arrival order (the first 100000).
        std::vector<Request> requests() const;
        std::size_t requestCount() const;
        void clearRequests();
        // Connections open at once: the most since the start (or the last reset), and now.
        int maxConcurrentConnections() const;
        int openConnections() const;
        void resetConnectionCounters();

        // Controller state the provisioning commands read and change.
        struct State {
            std::string segments = "60.4";
            int brightness = 128;
            bool ethEnabled = true;
            std::string ethIp;
            bool wifiEnabled = false;
            std::string wifiIp;
            std::string wifiSsid;
            std::string wifiPassword;
        };
        State state() const;
        void setState(State s);

        // Wi-Fi scan state: once enabled, "wifiscan" answers at once and its scan finishes
        // `duration` later; "wifinetworks" answers [] until a scan has finished, then `networks`.
        struct ScanOptions {
            std::chrono::milliseconds duration{0};
            std::vector<std::pair<std::string, int>> networks = {{"HomeNet", -48}, {"<script>alert(1)</script>", -63}};
        };
        void enableScanState(ScanOptions options);
        int scanCount() const;

        struct Impl;
        explicit Device(std::shared_ptr<Impl> impl);

    private:
        friend class FakeController;
        std::shared_ptr<Impl> impl_;
        std::string address_;
        Options options_;
    };

    explicit FakeController(int threads = 2);
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    // Starts a controller on the given address, or on the next free 127.0.x.y.
    // Throws std::runtime_error when the address cannot be bound.
    Device& add(Options options, std::optional<std::string> address = std::nullopt);
    Device& add();
    Device* find(const std::string& address);
    std::vector<Device*> devices();
    void stop();

    // A loopback address that nothing listens on port 80 of (connections are refused).
    static std::string unusedAddress();

    boost::asio::io_context& ioContext() { return io_; }

private:
    std::string nextFreeAddress();

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Device>> devices_;
    bool stopped_ = false;
};

}  // namespace orv::tools
