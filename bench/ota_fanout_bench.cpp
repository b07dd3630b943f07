// Firmware upload fan-out benchmark of the real executable.
//
//   build/ota_fanout_bench [--bridge build/src/testhooks/orventis-bridge-testhooks]
//        [--controllers 20] [--image-bytes 1572864] [--read-rate 2097152] [--max-delay-ms 1000]
//        [--rounds 3] [--bridge-env NAME=VALUE ...] [--max-seconds 300] [--host-network] [--keep]
//
// It starts the test-hooks bridge (the shipped start-up plus a test CA and a test controller
// firmware key) as a child in a temporary working directory whose configuration names the fake
// controllers and a manifest on a loopback HTTPS update server. It makes a CA and the server's
// certificate with the openssl CLI, an Ed25519 key pair and a signed manifest of one image, creates
// the first user through the setup endpoint, logs in, stages the image through the firmware
// management endpoint, then, per round, sends one updatefw per controller, all at once. Every fake
// controller checks the upload (credentials, framing, size, SHA-256), reads it at a set rate and
// answers after its own delay, spread from 0 to --max-delay-ms. Reported per round: the wall time
// from the start until the last reply against the floor, the longest of the controllers' least
// possible times (the upload's bytes at the read rate plus the controller's delay), and the
// bridge's peak resident-memory growth during the round.
// Everything runs in a network namespace of its own with only loopback (root; --host-network to
// stay in the host's, still loopback only).
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "BridgeChild.hpp"
#include "BridgeConnection.hpp"
#include "FakeController.hpp"
#include "FakeUpdateServer.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orv::bench::BridgeChild;
using orv::bench::BridgeConnection;
using orv::tools::FakeController;
using orv::tools::FakeUpdateServer;

namespace {

constexpr const char* kUser = orv::bench::kBenchUser;
constexpr const char* kPassword = orv::bench::kBenchPassword;
// One name ties the parts of the run together: the manifest entry, the update server's route, the
// stage request and the firmware parameter of every updatefw all use it.
constexpr const char* kFirmware = "fw-2.2.0.bin";
// A loopback address of its own. makeCertificates writes the same value into the certificate, and
// the server listens on it, so both must go on using this constant.
constexpr const char* kUpdateServer = "127.0.1.77";
// The two targets only choose the word that verdict prints. After the rounds the exit code depends
// on failed replies and uploads alone, so a slow machine does not turn a correct run into a failed
// one.
constexpr double kTargetOverMs = 500;
constexpr double kTargetGrowthMiB = 48;

// The bridge path and the network choice come from the base. The defaults here are repeated in the
// text of kUsage, so a change to one needs the other.
struct Args : orv::bench::BridgeOptions {
    int controllers = 20;
    std::size_t imageBytes = 1572864;
    std::size_t readRate = 2097152;  // bytes per second, per controller
    int maxDelayMs = 1000;
    int rounds = 3;
    std::vector<std::string> bridgeEnv;
    int maxSeconds = 300;
    bool keep = false;
};

// Tries the layout of the build tree first, then the benchmark's own directory. When neither file
// exists it still returns the build tree path, so that main's error message names the place where
// the bridge was expected. A relative argv[0] is resolved against the current directory.
fs::path defaultBridge(const char* argv0) {
    const fs::path here = fs::absolute(fs::path(argv0)).parent_path();
    for (const fs::path& p : {here / "src" / "testhooks" / "orventis-bridge-testhooks", here / "orventis-bridge-testhooks"})
        if (fs::exists(p)) return p;
    return here / "src" / "testhooks" / "orventis-bridge-testhooks";
}

constexpr const char* kUsage =
    "usage: ota_fanout_bench [options]   (as root: a network namespace of its own)\n"
    "  --bridge PATH         the test-hooks bridge (default: build/src/testhooks/orventis-bridge-testhooks)\n"
    "  --controllers N       fake controllers, one updatefw each per round (20)\n"
    "  --image-bytes N       firmware image size, at most 2100000 (1572864)\n"
    "  --read-rate N         bytes per second each controller reads (2097152)\n"
    "  --max-delay-ms N      controller answer delays spread from 0 to N (1000)\n"
    "  --rounds N            rounds (3)\n"
    "  --bridge-env K=V      extra environment of the bridge, repeatable\n"
    "  --max-seconds N       time limit of the whole run (300)\n"
    "  --host-network        stay in the host's network namespace (still loopback only)\n"
    "  --keep                keep the working directory with the console and the log\n"
    "Targets: wall time within 500 ms of the floor (upload bytes / read rate + delay of the\n"
    "slowest controller), peak resident-memory growth at most 48 MiB, every upload answered 200.\n";

Args parse(int argc, char** argv) {
    Args a;
    // Set before the options are read, so that a path given on the command line replaces it.
    a.bridge = defaultBridge(argv[0]);
    // The callback handles the options that are the benchmark's own and returns false for any
    // other name, which tells the shared parser that it was not taken here.
    orv::bench::parseBridgeOptions(
        argc, argv, a,
        [&a](const std::string& k, const std::string& v) {
            // Numbers out of range are pulled to the nearest limit, not refused: --controllers 0
            // runs with 1 and --controllers 500 with 200. The delay is kept to 50000 ms, so the
            // product i * maxDelayMs in main stays below 10 million and fits an int.
            if (k == "--controllers") a.controllers = std::clamp(std::stoi(v), 1, 200);
            else if (k == "--image-bytes") a.imageBytes = std::clamp<std::size_t>(std::stoul(v), 1, 2100000);
            else if (k == "--read-rate") a.readRate = std::max<std::size_t>(1024, std::stoul(v));
            else if (k == "--max-delay-ms") a.maxDelayMs = std::clamp(std::stoi(v), 0, 50000);
            else if (k == "--rounds") a.rounds = std::clamp(std::stoi(v), 1, 100);
            else if (k == "--bridge-env") a.bridgeEnv.push_back(v);
            else if (k == "--max-seconds") a.maxSeconds = std::max(30, std::stoi(v));
            else return false;
            return true;
        },
        kUsage);
    return a;
}

// Positive when b is the later one. The fraction of a millisecond is kept, and the steady clock is
// not moved by changes of the system time.
double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0x3f gives '3' (0x3f >> 4 is 3) and then 'f'
        // (0x3f & 15 is 15). The result has 2 * n lower-case characters.
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Gives 64 lower-case hex characters. runRound compares this text directly with the hash each
// controller reports, so both must keep the same notation.
std::string sha256Hex(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(d, sizeof d);
}

// The parentheses make the redirection cover the whole command, which keeps openssl's chatter out
// of the report. A non-zero exit status and a shell that could not be started both give false.
bool sh(const std::string& command) { return std::system(("(" + command + ") > /dev/null 2>&1").c_str()) == 0; }

// A CA and the update server's certificate for its IP address, made now, removed with the
// working directory.
bool makeCertificates(const fs::path& d, const std::string& ip) {
    // With -nodes the private keys are written without a passphrase, so openssl never stops the
    // run to ask for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The stream is a temporary, so the file is closed at the end of this statement and complete
    // before openssl reads it. The address goes in as a subjectAltName of type IP because TLS
    // clients look there when they connect to an address and not to a host name.
    std::ofstream(d / "ext.cnf") << "subjectAltName=IP:" << ip
                                 << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // Three steps, each needing the files of the one before: the CA's key and self-signed
    // certificate, the server's key and request, then the request signed by the CA. The && stops
    // at the first failure, and that is the function's result.
    return sh("openssl req -x509" + ec + "-keyout " + (d / "ca.key").string() + " -out " + (d / "ca.pem").string() +
              " -days 2 -subj /CN=orv-bench-ca -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign") &&
           sh("openssl req" + ec + "-keyout " + (d / "server.key").string() + " -out " + (d / "server.csr").string() +
              " -subj /CN=" + ip) &&
           sh("openssl x509 -req -in " + (d / "server.csr").string() + " -CA " + (d / "ca.pem").string() + " -CAkey " +
              (d / "ca.key").string() + " -CAcreateserial -out " + (d / "server.pem").string() + " -days 2 -extfile " +
              (d / "ext.cnf").string());
}

// The manifest of one image, signed with the bench's own key.
struct SignedRelease {
    // The image is held as raw bytes and served unchanged; the hash and the public key are hex
    // text; the manifest is the finished JSON, signature included.
    std::string image, sha256, publicKeyHex, manifest;
};

// Works from the inside out: image, its hash, a fresh key pair, the manifest entry, the signature
// over a text made from the same values, and the serialized manifest. It draws random bytes, so
// sodium_init must have succeeded before the call.
SignedRelease release(std::size_t bytes) {
    SignedRelease r;
    r.image.resize(bytes);
    // Random content gives each run its own hash and leaves nothing for compression to shorten, so
    // the number of bytes sent follows from the size alone.
    randombytes_buf(r.image.data(), r.image.size());
    r.sha256 = sha256Hex(r.image);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    r.publicKeyHex = hex(pk, sizeof pk);
    json::object e{{"filename", kFirmware},
                   {"schema", "orv-firmware-bundle-v1"},
                   {"artifactType", "controller-firmware-esp32-gateway"},
                   {"name", "orventis-controller"},
                   {"version", "2.2.0"},
                   {"size", static_cast<std::int64_t>(bytes)},
                   {"sha256", r.sha256},
                   {"releaseDate", "2026-12-01"}};
    // The signature covers this text and not the JSON. It has one name=value line per field in a
    // fixed order, with no newline at the end; for the default image the size line reads
    // size=1572864. Every value in it must equal the one in the entry above, so a new version or
    // date has to be changed in both places.
    const std::string signedText =
        "ORV-FIRMWARE-BUNDLE-V1\nschema=orv-firmware-bundle-v1\nartifactType=controller-firmware-esp32-gateway"
        "\nname=orventis-controller\nversion=2.2.0\nsize=" +
        std::to_string(bytes) + "\nsha256=" + r.sha256 + "\nreleaseDate=2026-12-01";
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), sk);
    // The secret key is needed for this one signature only and is wiped as soon as it has been
    // made.
    sodium_memzero(sk, sizeof sk);
    // Added after signing, since the signature cannot be part of the text it covers. Its 64 bytes
    // become 128 hex characters.
    e["signature"] = hex(sig, sizeof sig);
    r.manifest = json::serialize(json::object{{"releases", json::array{std::move(e)}}});
    return r;
}

// 32 random bytes in base64url: the 43 characters of an upload password.
std::string uploadPassword() {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    // The length macro counts the terminating zero: 32 bytes are ten groups of three (40
    // characters) and two bytes more (3 characters), so 43 characters and the zero make 44.
    std::string out(sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Cuts off that terminating zero. Left in, it would become part of the password the
    // controllers compare with.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// What a request to the bridge needs. The io_context is only referred to and must outlive this
// object. The token is empty until main has logged in and is only read after that, so the
// coroutines of a round share it without a lock.
struct Bridge {
    asio::io_context& io;
    std::uint16_t port;
    std::string token;

    std::unique_ptr<BridgeConnection> connection() const {
        return std::make_unique<BridgeConnection>(io.get_executor(), port);
    }

    // One request on a connection of its own, for the steps that are not measured. It blocks the
    // caller until the coroutine has ended, and the local connection lives until then. An empty
    // result means that no answer came.
    std::optional<BridgeConnection::Reply> send(http::verb method, const std::string& target, const std::string& body,
                                                BridgeConnection::Headers headers) const {
        auto c = connection();
        return orv::bench::runOn(io, c->send(method, target, body, std::move(headers)));
    }
};

std::string describe(const std::optional<BridgeConnection::Reply>& r) {
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
}

// The two failure counts come from different sides: failedReplies from what the bridge answered,
// failedUploads from what the controllers recorded. One updatefw that goes wrong can therefore
// count in both.
struct RoundResult {
    double wallMs = 0;  // start to the last reply
    double lastAnswerMs = 0;  // start to the moment the last controller answered
    long growthKiB = 0;
    long baselineKiB = 0;
    int failedReplies = 0;
    int failedUploads = 0;
};

// Opens all connections first, lets every call wait for one common moment, and then judges the
// round by the controllers' own records as well as by the bridge's replies.
RoundResult runRound(const Bridge& bridge, BridgeChild& child, FakeController& fakes, const std::vector<int>& delays,
                     const SignedRelease& rel, int controllers) {
    RoundResult r;
    auto devices = fakes.devices();
    std::vector<std::size_t> seen;
    // The uploads recorded so far, so that the check below sees only what this round adds. The
    // upload before the rounds leaves bench-0 at 1 when the others are still at 0.
    for (auto* d : devices) seen.push_back(d->uploads().size());
    std::vector<std::unique_ptr<BridgeConnection>> conns;
    std::vector<std::future<bool>> connecting;
    // Connecting is done ahead, so it is not part of the measured time. The connections are held
    // by pointer because a coroutine is already using each of them while the vector still grows.
    for (int c = 0; c < controllers; ++c) {
        conns.push_back(bridge.connection());
        connecting.push_back(asio::co_spawn(bridge.io, conns.back()->connect(), asio::use_future));
    }
    for (auto& f : connecting) f.get();
    orv::bench::MemorySampler memory(child.pid());
    // A moment slightly in the future gives the loop below time to start all the coroutines. They
    // wait for the same time point, so the requests leave together and not in the order of their
    // creation.
    const auto go = Clock::now() + 50ms;
    // Guards lastReply and the reply failures: the calls run on separate strands over several
    // threads and can finish at the same moment.
    std::mutex m;
    std::vector<std::future<void>> calls;
    Clock::time_point lastReply = go;
    for (int c = 0; c < controllers; ++c) {
        // The lambda takes c by value because the loop goes on changing it, and everything else by
        // reference. Those locals have to live until the last coroutine is done, which the wait on
        // all futures below ensures.
        calls.push_back(asio::co_spawn(
            asio::make_strand(bridge.io),
            [&, c]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, go);
                co_await t.async_wait(asio::use_awaitable);
                BridgeConnection::Headers headers;  // built outside co_await: g++ 12 mishandles braced lists there
                headers.emplace_back("Authorization", "Bearer " + bridge.token);
                auto reply = co_await conns[static_cast<std::size_t>(c)]->send(
                    http::verb::post, "api/v2/setup/updatefw?hostname=bench-" + std::to_string(c) + "&firmware=" + kFirmware,
                    "", std::move(headers));
                // Taken before the lock, so that waiting for another coroutine does not count as
                // the bridge's time.
                const auto at = Clock::now();
                std::lock_guard lock(m);
                lastReply = std::max(lastReply, at);
                // A missing or refused reply has already moved lastReply, so failed calls count in
                // the wall time too.
                if (!reply || reply->status != 200) {
                    ++r.failedReplies;
                    std::fprintf(stderr, "  bench-%d: %s\n", c, describe(reply).c_str());
                }
            },
            asio::use_future));
    }
    // Once all futures are ready no coroutine touches the results any more, and the code below
    // reads them without the lock.
    for (auto& f : calls) f.get();
    r.growthKiB = memory.finish() - memory.baseline();
    r.baselineKiB = memory.baseline();
    r.wallMs = msBetween(go, lastReply);
    // The same index is used for devices, seen and delays. This rests on main adding a controller
    // and its delay in the same pass and on devices() keeping that order.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto uploads = devices[i]->uploads();
        // Exactly one new upload is expected. None at all or a repeated one counts as one failure,
        // and the rest is skipped because the last record would then not be a sound sample of this
        // round.
        if (uploads.size() != seen[i] + 1) {
            ++r.failedUploads;
            continue;
        }
        const auto& u = uploads.back();
        if (u.status != 200 || u.partLength != rel.image.size() || u.partSha256 != rel.sha256) ++r.failedUploads;
        // Worked out, not measured: the recorded arrival plus the delay set for this controller.
        // An arrival 760 ms after the start with a delay of 1000 ms gives 1760 ms.
        r.lastAnswerMs = std::max(r.lastAnswerMs, msBetween(go, u.arrival) + delays[i]);
    }
    return r;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    // Line buffering also when the output goes to a pipe or file, so the lines printed so far are
    // there if the run is cut short.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Args args = parse(argc, argv);
    // Exit code 2 stands for something missing on the machine, found before any work is done; 1
    // stands for a run that began and failed.
    if (!fs::exists(args.bridge)) {
        std::cerr << "no bridge executable at " << args.bridge << " (build orventis-bridge-testhooks, or give --bridge)\n";
        return 2;
    }
    if (sodium_init() < 0 || std::system("command -v openssl > /dev/null 2>&1") != 0) {
        std::cerr << "needs libsodium and the openssl command\n";
        return 2;
    }
    orv::bench::raiseDescriptorLimit();
    // Comes before the first socket and the first extra thread. On Linux a network namespace
    // belongs to a thread and is inherited by the threads and children it starts later, so the
    // fakes, the update server and the bridge all end up in the same one.
    const bool isolated = !args.hostNetwork && orv::bench::enterPrivateNetwork();
    orv::bench::startWatchdog(args.maxSeconds);

    // The process id keeps runs at the same time apart. Anything left under the same name is
    // cleared first, so the bridge starts without earlier state.
    const fs::path dir = fs::temp_directory_path() / ("orv-ota-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "pki");
    if (!makeCertificates(dir / "pki", kUpdateServer)) {
        std::cerr << "openssl could not make the test certificates\n";
        return 1;
    }
    const SignedRelease rel = release(args.imageBytes);
    const std::string otaPassword = uploadPassword();

    // The update server, the fake controllers, the configuration that names them, the bridge.
    const std::uint16_t serverPort = orv::bench::freePort(kUpdateServer);
    FakeUpdateServer server(kUpdateServer, serverPort, (dir / "pki" / "server.pem").string(),
                            (dir / "pki" / "server.key").string());
    FakeUpdateServer::Route manifest, image;
    manifest.body = rel.manifest;
    image.body = rel.image;
    server.set("/controller/manifest.json", manifest);
    // The image lies beside the manifest under its file name; the bridge's configuration names
    // only the manifest.
    server.set(std::string("/controller/") + kFirmware, image);

    FakeController fakes(4);
    std::vector<int> delays;
    json::array registry;
    for (int i = 0; i < args.controllers; ++i) {
        FakeController::Options o;
        o.hostname = "bench-" + std::to_string(i);
        o.firmware = "2.1.0";
        auto& d = fakes.add(o);
        d.setUploadChecks({otaPassword, args.readRate});
        // Spreads the delays evenly in whole milliseconds: with 20 controllers and 1000 ms, i = 0
        // gives 0, i = 1 gives 52, i = 10 gives 526 and i = 19 gives 1000. A single controller
        // gets the full delay, which also avoids dividing by zero.
        delays.push_back(args.controllers == 1 ? args.maxDelayMs : i * args.maxDelayMs / (args.controllers - 1));
        FakeController::Behaviour b;
        b.delay = std::chrono::milliseconds(delays.back());
        d.setBehaviour("/update", b);
        registry.push_back(json::object{{"hostname", o.hostname}, {"ethIp", d.address()}, {"lastFirmwareVersion", "2.1.0"}});
    }
    // Written and closed within this statement, before the child is created below, because the
    // bridge runs in this directory and needs the configuration at its start.
    std::ofstream(dir / "conf" / "config.json") << json::serialize(
        json::object{{"controllers", std::move(registry)},
                     {"firmwareUpdate", json::object{{"manifestUrl", server.baseUrl() + "/controller/manifest.json"}}}});

    const std::uint16_t port = orv::bench::freePort();
    // These match the bridge to this run: the CA that signed the update server's certificate, the
    // public half of the key that signed the manifest, and the password each fake controller was
    // told to expect.
    std::vector<std::string> env = {"ORVBRIDGE_TEST_CA_FILE=" + (dir / "pki" / "ca.pem").string(),
                                    "ORVBRIDGE_TEST_CONTROLLER_FW_KEY=" + rel.publicKeyHex,
                                    "ORVBRIDGE_OTA_PASSWORD=" + otaPassword};
    env.insert(env.end(), args.bridgeEnv.begin(), args.bridgeEnv.end());
    BridgeChild child(args.bridge, dir, port, env);
    // Set as soon as the child exists and put back to -1 in finish once it has stopped, so the
    // watchdog does not hold the id of a process that is gone.
    orv::bench::g_watchedPid = child.pid();

    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, such as in the pauses between
    // rounds.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    // The one way out once the bridge runs. The bridge is stopped first, while the servers it
    // talks to still exist; then the client threads are joined, and the fakes and the update
    // server go last. The bridge's own exit code is printed but does not change the result.
    auto finish = [&](int code) {
        const int exitCode = child.stop();
        orv::bench::g_watchedPid = -1;
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        fakes.stop();
        server.stop();
        // Read before the directory that holds it is removed.
        const std::string console = child.consoleText();
        std::printf("bridge stopped with exit code %d (console %s)\n", exitCode,
                    args.keep ? (dir / "console.txt").c_str() : "removed with its directory");
        // At most the last 4000 characters: of 10000 the output starts at 6000. The comparison
        // keeps the unsigned subtraction from wrapping when the text is shorter, which is then
        // shown whole.
        if (code != 0)
            std::fprintf(stderr, "last console lines:\n%s\n",
                         console.substr(console.size() > 4000 ? console.size() - 4000 : 0).c_str());
        std::error_code ec;
        if (!args.keep) fs::remove_all(dir, ec);
        return code;
    };

    Bridge bridge{io, port, {}};
    bool listening = false;
    // Up to 600 tries with 50 ms between them, so at least 30 seconds for a slow start. The loop
    // ends early when the child has exited, since no port will open then.
    for (int i = 0; i < 600 && !listening && child.running(); ++i) {
        auto probe = bridge.connection();
        listening = orv::bench::runOn(io, probe->connect());
        if (!listening) std::this_thread::sleep_for(50ms);
    }
    if (!listening) {
        std::cerr << "the bridge did not start listening\n";
        return finish(1);
    }
    std::printf("Firmware upload fan-out benchmark: %s (pid %d) on 127.0.0.1:%u, %s\n", args.bridge.c_str(), child.pid(),
                port, isolated ? "in a network namespace of its own" : "in the host's network namespace");
    std::printf(
        "%d fake controllers on 127.0.x.y:80 reading %.2f MiB/s each, answering after 0 to %d ms; image %.2f MiB; "
        "update server %s\n",
        args.controllers, static_cast<double>(args.readRate) / (1024.0 * 1024.0), args.maxDelayMs,
        static_cast<double>(args.imageBytes) / (1024.0 * 1024.0), server.baseUrl().c_str());
    for (const auto& e : args.bridgeEnv) std::printf("bridge environment: %s\n", e.c_str());

    // First user, a real login, then the image staged through the management endpoint.
    {
        if (const std::string failed = orv::bench::setUpFirstUser(io, port, kUser, kPassword); !failed.empty()) {
            std::cerr << "setup failed: " << failed << "\n";
            return finish(1);
        }
        auto login = bridge.send(http::verb::post, "api/auth/login", "",
                                 {{"Authorization", orv::bench::basicAuth(kUser, kPassword)}});
        boost::system::error_code ec;
        // The body is parsed only after a 200. In any other case the value is null, so the one
        // test below covers no answer, a refusal, broken JSON and a missing token.
        const auto j = login && login->status == 200 ? json::parse(login->body, ec) : json::value();
        if (ec || !j.is_object() || !j.as_object().contains("token")) {
            std::cerr << "login failed: " << describe(login) << "\n";
            return finish(1);
        }
        bridge.token = std::string(j.as_object().at("token").as_string());
    }
    const BridgeConnection::Headers auth{{"Authorization", "Bearer " + bridge.token}, {"Content-Type", "application/json"}};
    const auto t0 = Clock::now();
    // Staging comes before the rounds, so that they time the upload to the controllers and not the
    // fetching of the image.
    auto staged = bridge.send(http::verb::post, "api/v2/management/updatefw/firmwares/stage",
                              json::serialize(json::object{{"firmware", kFirmware}}), auth);
    if (!staged || staged->status != 200) {
        std::cerr << "staging failed: " << describe(staged) << "\n";
        return finish(1);
    }
    std::printf("staged %s in %.0f ms: %s\n", kFirmware, msBetween(t0, Clock::now()), staged->body.c_str());
    // One upload before the rounds: the whole road once, and what a first use allocates.
    auto warm =
        bridge.send(http::verb::post, std::string("api/v2/setup/updatefw?hostname=bench-0&firmware=") + kFirmware, "", auth);
    if (!warm || warm->status != 200) {
        std::cerr << "first upload failed: " << describe(warm) << "\n";
        return finish(1);
    }
    std::this_thread::sleep_for(500ms);

    // The least time any controller can take: the whole upload (the image and 156 bytes of
    // multipart framing) read at its rate, then its answer delay.
    double floorMs = 0;
    // Default values: 1572864 + 156 bytes at 2097152 bytes per second take 750 ms, and the longest
    // delay of 1000 ms makes the floor 1750 ms. The controllers read side by side, so their number
    // does not enter into it.
    for (int d : delays)
        floorMs =
            std::max(floorMs, 1000.0 * static_cast<double>(args.imageBytes + 156) / static_cast<double>(args.readRate) + d);
    std::printf("floor: %.0f ms (%zu bytes at %zu bytes/s plus the longest delay, %d ms)\n", floorMs, args.imageBytes + 156,
                args.readRate, delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()));
    std::printf("\n%5s | %9s %9s %8s %11s | %9s %9s | %s\n", "round", "wall ms", "floor ms", "over ms", "last ans ms",
                "rss MiB", "growth", "failed replies/uploads");
    // Starts at 0, so if every round stays under the floor the report says 0 and not a negative
    // excess. The targets are judged by the worst round, not by an average.
    double worstOver = 0;
    long worstGrowth = 0;
    int failures = 0;
    for (int round = 1; round <= args.rounds; ++round) {
        const RoundResult r = runRound(bridge, child, fakes, delays, rel, args.controllers);
        const double over = r.wallMs - floorMs;
        worstOver = std::max(worstOver, over);
        worstGrowth = std::max(worstGrowth, r.growthKiB);
        failures += r.failedReplies + r.failedUploads;
        std::printf("%5d | %9.0f %9.0f %8.0f %11.0f | %9.1f %8.1fM | %d/%d\n", round, r.wallMs, floorMs, over,
                    r.lastAnswerMs, orv::bench::mib(r.baselineKiB), orv::bench::mib(r.growthKiB), r.failedReplies,
                    r.failedUploads);
        // As long as the decay time for freed pages set in src/JemallocSettings.cpp, which gives
        // the memory of one round time to go back before the next baseline.
        std::this_thread::sleep_for(1s);
    }
    std::printf(
        "\nwall = start of %d updatefw at once until the last reply; floor = the longest least time of a controller "
        "(its upload's bytes at its read rate plus its answer delay); over = wall - floor;\n"
        "last ans = start until the last controller answered; growth = peak resident memory of the bridge over "
        "its resident memory before the round.\n",
        args.controllers);
    std::printf("\nTargets:\n");
    std::printf("  wall time within %.0f ms of the floor (worst %.0f ms over it): %s\n", kTargetOverMs, worstOver,
                verdict(worstOver <= kTargetOverMs));
    std::printf("  peak resident-memory growth at most %.0f MiB (worst %.1f MiB): %s\n", kTargetGrowthMiB,
                orv::bench::mib(worstGrowth), verdict(orv::bench::mib(worstGrowth) <= kTargetGrowthMiB));
    std::printf("  every upload answered 200 and checked by its controller: %s (%d failures)\n", verdict(failures == 0),
                failures);
    std::fflush(stdout);
    return finish(failures == 0 ? 0 : 1);
}
