/*
 * Drives the signed firmware upload against fake controllers on loopback addresses and checks both
 * ends: the exact request the controller received, and the response and log lines the service
 * produced. A typical test adds a controller, builds a configuration and command path around it,
 * creates the upload with service() and sends a bundle with upload(), which blocks until the
 * callback has delivered a result. service() must come before upload(), because it stores the
 * configuration in which the address is resolved. A result with status 0 stands for an upload that
 * ended without an HTTP answer; the reason is then looked up in the captured log.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "support/Base64.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/LoopbackAddresses.hpp"
#include "support/ScopedEnv.hpp"

#include "firmware/FirmwareBundle.hpp"
#include "firmware/OtaUpload.hpp"

namespace orv::test {
namespace {

using controllers::ControllerResponse;
using firmware::FirmwareBundle;
using firmware::FirmwareBundleManifest;
using firmware::OtaUpload;
using tools::FakeController;
using Clock = std::chrono::steady_clock;

// The fixture's password source and the controller's check both start from this value, so an
// upload is accepted unless a test changes one side.
const std::string kPassword = "k9_Zr-2mXq4Lw8TbN1vYc7HsD0pEfGa3uJiKoR5nWlM";
// The expected multipart framing, byte for byte: 134 bytes here and 22 in kClose, so a body is 156
// bytes longer than its image.
const std::string kOpen =
    "--OrventisBridge\r\n"
    "Content-Disposition: form-data; name=\"firmware\"; filename=\"firmware.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";
const std::string kClose = "\r\n--OrventisBridge--\r\n";

std::string sha256Hex(const std::string& data) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string out;
    char two[3];
    for (unsigned char c : h) {
        // Two digits and the terminating NUL fill the buffer; the zero padding keeps 0x0a as "0a",
        // so a digest has 64 characters.
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Every byte value, line breaks and the boundary itself inside the image.
std::string image(std::size_t size) {
    // The index counts pieces, not bytes: one piece in 97 is the 18-byte boundary line, the others
    // are single bytes. The last piece may overshoot, hence the resize. image(10) is just the
    // boundary line cut to 10 bytes, and image(1000) runs far enough to hold every byte value.
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i)
        s += i % 97 == 0 ? std::string("\r\n--OrventisBridge") : std::string(1, char(i));
    s.resize(size);
    return s;
}

// Size and digest are computed from the bytes, so this manifest passes the controller's checks.
// Tests for refusals start from it and spoil one field at a time.
FirmwareBundleManifest manifestOf(const std::string& bytes) {
    FirmwareBundleManifest m;
    m.schema = "orv-fw-bundle/1";
    m.artifactType = "controller-firmware";
    m.name = "orventis-controller";
    m.version = "2.2.0";
    m.size = static_cast<std::int64_t>(bytes.size());
    m.sha256 = sha256Hex(bytes);
    m.releaseDate = "2026-11-30";
    return m;
}

// The manifest is a separate argument so that it can contradict the bytes, while the last
// constructor argument remains the true byte count. The signature is 128 letters "a", which the
// golden test expects to find unchanged in its header.
std::shared_ptr<const FirmwareBundle> bundleOf(const std::string& bytes, FirmwareBundleManifest m) {
    auto data = std::make_shared<const FirmwareBundle::Bytes>(bytes.begin(), bytes.end());
    return std::make_shared<const FirmwareBundle>(data, std::move(m), std::string(128, 'a'), "fw-2.2.0.bin",
                                                  static_cast<std::int64_t>(bytes.size()));
}

std::shared_ptr<const FirmwareBundle> bundleOf(const std::string& bytes) { return bundleOf(bytes, manifestOf(bytes)); }

std::vector<ControllerEntry> registryOf(const FakeController::Device& d) {
    return {ControllerEntry{"c1", d.address(), std::nullopt, std::nullopt, std::nullopt}};
}

class OtaUploadTest : public ::testing::Test {
protected:
    // By default the controller expects kPassword and reads with a rate value of 0; the
    // slow-reading test passes its own rate. Each controller gets its own loopback address.
    FakeController::Device& controller(FakeController::UploadChecks checks = {kPassword, 0}) {
        auto& d = fakes.add(FakeController::Options{}, LoopbackAddresses::next());
        d.setUploadChecks(std::move(checks));
        return d;
    }

    FakeController::Device& silentController() {
        auto& d = controller();
        d.setBehaviour("/update", silence());
        return d;
    }
    // The request is taken and counted but gets no answer, so only a timeout or the deadline can
    // end such an upload.
    static FakeController::Behaviour silence() {
        FakeController::Behaviour b;
        b.action = FakeController::Action::Silent;
        return b;
    }

    // The upload's ERROR line since `mark`, with `why` in the failure attached to it.
    bool failedWith(std::size_t mark, const std::string& ip, const std::string& why) {
        // Polls for the ERROR line, then searches the text after `mark` for the reason, because
        // the attached failure need not be on that same line. Without the mark, a line from an
        // earlier upload in the same test could satisfy the check.
        return eventually(
                   [&] { return !logs.find(mark, "ERROR", "OTA update failed for " + ip + " | duration=").empty(); }) &&
               logs.text().find(why, mark) != std::string::npos;
    }

    // A service whose password source answers `password` as it is at each upload.
    std::unique_ptr<OtaUpload> service(CommandPath& path, core::AppConfig& config, OtaUpload::Settings settings = {}) {
        // The lambda reads the fixture's member at call time, so a test can change `password`
        // between uploads without building a new service. A source already set in the settings is
        // kept.
        if (!settings.password) settings.password = [this] { return password; };
        config_ = &config;
        return std::make_unique<OtaUpload>(path.provider, path.executors, std::move(settings));
    }

    // One upload to the controller at `ip`, resolved in the registry's current snapshot.
    ControllerResponse upload(OtaUpload& svc, const std::string& ip, std::shared_ptr<const FirmwareBundle> b) {
        // The callback shares ownership of the promise: a std::promise cannot be copied, and a
        // callback that captured it by move could not be copied either.
        auto p = std::make_shared<std::promise<ControllerResponse>>();
        auto f = p->get_future();
        svc.sendOtaUpdate(controllers::ControllerResolver::resolveAddress(config_->getSnapshot(), ip), std::move(b),
                          [p](ControllerResponse r) { p->set_value(std::move(r)); });
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        return f.get();
    }

    LogCapture logs;
    FakeController fakes{2};
    // No value means that no password is configured, which differs from an empty one.
    std::optional<std::string> password = kPassword;
    // Set by service(), or by hand where a test builds OtaUpload itself; upload() dereferences it.
    core::AppConfig* config_ = nullptr;
};

TEST_F(OtaUploadTest, GoldenUploadAtTheController) {
    auto& d = controller();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    auto svc = service(path, cfg.config());
    const std::string bytes = image(1000);
    auto bundle = bundleOf(bytes);
    auto r = upload(*svc, d.address(), bundle);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Update OK");
    ASSERT_EQ(d.requests().size(), 1u);
    const auto req = d.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/update?name=firmware");
    // Compared as an ordered list, so an extra, missing or moved header fails the test just as a
    // wrong value does.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", d.address()},
        {"Connection", "close"},
        {"Authorization", basicAuth("dmlapvpn-vbr", kPassword)},
        {"X-ORV-FW-Schema", "orv-fw-bundle/1"},
        {"X-ORV-FW-Artifact-Type", "controller-firmware"},
        {"X-ORV-FW-Name", "orventis-controller"},
        {"X-ORV-FW-Version", "2.2.0"},
        {"X-ORV-FW-Size", "1000"},
        {"X-ORV-FW-SHA256", sha256Hex(bytes)},
        {"X-ORV-FW-Release-Date", "2026-11-30"},
        {"X-ORV-FW-Signature", std::string(128, 'a')},
        {"Content-Type", "multipart/form-data; boundary=OrventisBridge"},
        {"Content-Length", "1156"},
    };
    EXPECT_EQ(req.headers, headers);
    EXPECT_EQ(req.body, kOpen + bytes + kClose);
    // 134 bytes of opening, 1000 of image and 22 of closing, the same number as in Content-Length.
    EXPECT_EQ(req.body.size(), 1156u);
    const auto uploads = d.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].status, 200u) << uploads[0].problem;
    // The image starts with a line break and the boundary text, yet the part still counts 1000
    // bytes: the boundary inside it did not end the part early.
    EXPECT_EQ(uploads[0].partLength, 1000u);
    EXPECT_EQ(uploads[0].partSha256, sha256Hex(bytes));
    EXPECT_EQ(
        logs.count("INFO", "Sending signed OTA update to " + d.address() + " (source: fw-2.2.0.bin, size: 1000 bytes)"), 1);
    // Polled, since the log line may be written after the result has reached the test.
    EXPECT_TRUE(eventually([&] {
        return logs.count("INFO", "OTA update response from " + d.address() + " | status=200 | duration=") == 1 &&
               logs.contains("ms | body=Update OK");
    }));
    // Only the bundle holds the image once the upload is over.
    EXPECT_TRUE(eventually([&] { return bundle.use_count() == 1; }));
}

TEST_F(OtaUploadTest, MetadataThatDoesNotFitThePartIsSentAsItIsAndRefusedByTheController) {
    auto& d = controller();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    auto svc = service(path, cfg.config());
    const std::string bytes = image(64);
    struct Row {
        std::function<void(FirmwareBundleManifest&)> change;
        std::string sizeHeader;
        std::string refusal;
    };
    // Each row breaks one field of a correct 64-byte manifest. A missing size goes out as the text
    // "null", 65 is one byte too many, and the last row keeps the right size but carries the
    // digest of other data.
    const std::vector<Row> rows = {
        {[](FirmwareBundleManifest& m) { m.size.reset(); }, "null", "size mismatch"},
        {[](FirmwareBundleManifest& m) { m.size = 65; }, "65", "size mismatch"},
        {[](FirmwareBundleManifest& m) { m.sha256 = sha256Hex("other"); }, "64", "SHA-256 mismatch"},
    };
    for (const auto& row : rows) {
        // Forgets the previous row's request, so that index 0 below is this row's.
        d.clearRequests();
        auto m = manifestOf(bytes);
        row.change(m);
        auto r = upload(*svc, d.address(), bundleOf(bytes, m));
        ASSERT_EQ(d.requests().size(), 1u);
        EXPECT_EQ(d.requests()[0].header("X-ORV-FW-Size"), row.sizeHeader);
        EXPECT_EQ(d.requests()[0].header("X-ORV-FW-SHA256"), m.sha256);
        EXPECT_EQ(d.requests()[0].body, kOpen + bytes + kClose);
        // The controller's refusal comes back as it is.
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, row.refusal);
    }
}

TEST_F(OtaUploadTest, SlowReadingControllerGetsTheWholeImage) {
    // The second value limits how fast the controller reads, in bytes per second. 300 KiB at 400
    // KiB/s takes about 750 ms, so the 500 ms asserted at the end leaves some margin.
    auto& d = controller({kPassword, 400 * 1024});
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    auto svc = service(path, cfg.config());
    const std::string bytes = image(300 * 1024);
    auto r = upload(*svc, d.address(), bundleOf(bytes));
    EXPECT_EQ(r.status, 200);
    const auto uploads = d.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].partLength, bytes.size());
    EXPECT_EQ(uploads[0].partSha256, sha256Hex(bytes));
    // 300 KiB at 400 KiB/s: the reading took its time.
    EXPECT_GE(msBetween(uploads[0].headerAt, uploads[0].arrival), 500);
}

TEST_F(OtaUploadTest, BlankPasswordSendsNothing) {
    auto& d = controller();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    auto svc = service(path, cfg.config());
    // Absent, empty and whitespace-only passwords must be treated alike.
    for (const std::optional<std::string>& p :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t ")}) {
        password = p;
        const auto mark = logs.mark();
        auto r = upload(*svc, d.address(), bundleOf(image(10)));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.body);
        EXPECT_TRUE(failedWith(mark, d.address(), "Controller OTA Basic Auth credentials are missing"));
    }
    EXPECT_EQ(d.requestCount(), 0u);
    // Not even a connection was opened, so the password is checked before the upload reaches for
    // the network.
    EXPECT_EQ(d.maxConcurrentConnections(), 0);
}

TEST_F(OtaUploadTest, PasswordIsReadFromTheEnvironmentAtEachUpload) {
    auto& d = controller();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    // Built without settings, and so without the fixture's password source: this exercises the
    // service's own reading of the environment.
    OtaUpload svc(path.provider, path.executors);
    config_ = &cfg.config();
    {
        ScopedEnv env("ORVBRIDGE_OTA_PASSWORD", kPassword);
        EXPECT_EQ(upload(svc, d.address(), bundleOf(image(10))).status, 200);
    }
    {
        // Has 43 characters like kPassword, so the 401 is due to the content and not the length.
        ScopedEnv env("ORVBRIDGE_OTA_PASSWORD", "another-password-of-forty-three-characters-");
        EXPECT_EQ(upload(svc, d.address(), bundleOf(image(10))).status, 401);
    }
    {
        ScopedEnv env("ORVBRIDGE_OTA_PASSWORD", std::nullopt);
        EXPECT_EQ(upload(svc, d.address(), bundleOf(image(10))).status, 0);
    }
    // The accepted and the denied upload reached the controller; the one without a password did
    // not.
    EXPECT_EQ(d.requestCount(), 2u);
}

TEST_F(OtaUploadTest, HeaderValueThatWouldBreakTheRequestIsRefused) {
    auto& d = controller();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    auto svc = service(path, cfg.config());
    const std::string bytes = image(10);
    struct Row {
        std::string header;
        std::function<void(FirmwareBundleManifest&)> change;
    };
    // Covers CR LF, a lone LF, a NUL and a lone CR. The date is built with an explicit length of
    // 8, because a plain C string would end at the NUL and leave a harmless "2026".
    const std::vector<Row> rows = {
        {"X-ORV-FW-Name", [](FirmwareBundleManifest& m) { m.name = "fw\r\nX-Injected: 1"; }},
        {"X-ORV-FW-Version", [](FirmwareBundleManifest& m) { m.version = "2.2.0\n"; }},
        {"X-ORV-FW-Release-Date", [](FirmwareBundleManifest& m) { m.releaseDate = std::string("2026\0-11", 8); }},
        {"X-ORV-FW-Schema", [](FirmwareBundleManifest& m) { m.schema = "\r"; }},
    };
    for (const auto& row : rows) {
        auto m = manifestOf(bytes);
        row.change(m);
        const auto mark = logs.mark();
        auto r = upload(*svc, d.address(), bundleOf(bytes, m));
        EXPECT_EQ(r.status, 0) << row.header;
        EXPECT_TRUE(failedWith(mark, d.address(), "Header " + row.header + " holds a line break or NUL character"));
    }
    // The refusal comes before any connection, so no part of a broken request is sent.
    EXPECT_EQ(d.maxConcurrentConnections(), 0);
    // The failure names the header but does not repeat its value, which would otherwise put a
    // forged line into the log.
    EXPECT_FALSE(logs.contains("X-Injected"));
}

TEST_F(OtaUploadTest, AnswersBecomeResponses) {
    auto& d = controller();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    OtaUpload::Settings settings;
    settings.responseTimeout = 400ms;
    auto svc = service(path, cfg.config(), settings);
    struct Row {
        std::optional<unsigned> status;  // none: silence
        std::string body;
        int expected;
    };
    // Any HTTP status counts as an answer and is passed on, including the 300 and the 500; only
    // silence turns into status 0.
    const std::vector<Row> rows = {{200, "Update OK", 200}, {204, "", 204},     {300, "Choose", 300},
                                   {401, "Denied", 401},    {500, "boom", 500}, {std::nullopt, "", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        FakeController::Behaviour b;
        if (row.status) {
            b.status = *row.status;
            b.body = row.body;
            b.headers = {{"X-Upload-Id", "7"}, {"x-lower", "dropped"}};
        } else {
            b = silence();
        }
        d.setBehaviour("/update", b);
        const auto mark = logs.mark();
        auto r = upload(*svc, d.address(), bundleOf(image(100)));
        EXPECT_EQ(r.ip, d.address());
        EXPECT_EQ(r.status, row.expected);
        // These remain empty even though the answer carries X-FWVersion and X-HWVersion; the
        // upload reports those as plain headers only.
        EXPECT_FALSE(r.fw);
        EXPECT_FALSE(r.hw);
        EXPECT_FALSE(r.ttd);
        if (row.status) {
            // For the 204 row this expects a body that is present but empty, unlike the silent
            // row, where there is none.
            EXPECT_EQ(r.body, row.body);
            // The lower-case "x-lower" is missing from the result while the names starting with a
            // capital "X-" are kept. The two version headers come from the fake controller itself.
            EXPECT_EQ(r.headers, (std::map<std::string, std::string>{
                                     {"X-FWVersion", "2.1.0"}, {"X-HWVersion", "HW-1"}, {"X-Upload-Id", "7"}}));
            EXPECT_TRUE(eventually([&] {
                return logs.find(mark, "INFO",
                                 "OTA update response from " + d.address() + " | status=" + std::to_string(row.expected) +
                                     " | duration=")
                           .size() == 1;
            }));
        } else {
            EXPECT_FALSE(r.body);
            EXPECT_TRUE(r.headers.empty());
            // The silent row cannot finish before the 400 ms response timeout set above.
            EXPECT_GE(r.durationMs, 400);
            EXPECT_TRUE(failedWith(mark, d.address(), "Read timed out"));
        }
    }
}

TEST_F(OtaUploadTest, DeadlineEndsTheUploadAndCancelsIt) {
    auto& d = silentController();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    OtaUpload::Settings settings;
    // Only the overall deadline is shortened; the response timeout keeps its default, so it is the
    // deadline that ends this upload.
    settings.deadline = 300ms;
    auto svc = service(path, cfg.config(), settings);
    auto bundle = bundleOf(image(2000));
    const auto started = Clock::now();
    auto r = upload(*svc, d.address(), bundle);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.durationMs, 300);
    // A wide bound for slow machines, still below the 30 s that upload() waits.
    EXPECT_LT(msBetween(started, Clock::now()), 20000);
    // The deadline is logged as a WARN with its own wording, not as the ERROR line that
    // failedWith() looks for.
    EXPECT_TRUE(eventually(
        [&] { return logs.count("WARN", "OTA update timeout or error for " + d.address() + ": null | duration=") == 1; }));
    // Cancelled: the controller's connection is closed and the image let go.
    EXPECT_TRUE(eventually([&] { return d.openConnections() == 0 && bundle.use_count() == 1; }));
    EXPECT_EQ(path.provider.getConnectionPoolStats().leased, 0);
}

TEST_F(OtaUploadTest, PoolWaitIsBounded) {
    auto& d = silentController();
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    OtaUpload::Settings holding;
    // Long enough for the holders to keep their connections while the fifth upload waits 100 ms
    // and gives up.
    holding.deadline = 4s;
    auto holders = service(path, cfg.config(), holding);
    OtaUpload::Settings waiting;
    waiting.connectionRequestTimeout = 100ms;
    // Both services use the same provider and therefore compete for the same connection pool.
    auto svc = service(path, cfg.config(), waiting);
    // The four connections a controller may have are all held by silent uploads.
    std::vector<std::future<ControllerResponse>> held;
    for (int i = 0; i < 4; ++i) {
        // Sent directly, because upload() would block on the first silent controller answer and
        // the four must overlap.
        auto p = std::make_shared<std::promise<ControllerResponse>>();
        held.push_back(p->get_future());
        holders->sendOtaUpdate(path.targetsAt({d.address()})[0], bundleOf(image(10)),
                               [p](ControllerResponse r) { p->set_value(std::move(r)); });
    }
    // Four received requests prove that the connections are taken; starting the fifth upload
    // sooner could let it get one of them.
    ASSERT_TRUE(eventually([&] { return d.requestCount() == 4; }));
    const auto mark = logs.mark();
    auto r = upload(*svc, d.address(), bundleOf(image(10)));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(failedWith(mark, d.address(), "Timeout waiting for connection from pool"));
    EXPECT_EQ(d.requestCount(), 4u);
    // Waits for the holders' deadline, so their callbacks have run before the services and the
    // command path are destroyed.
    for (auto& f : held) EXPECT_EQ(f.get().status, 0);
}

TEST_F(OtaUploadTest, CredentialsAppearInNoLogLineAndNoResult) {
    auto& d = controller();
    // A controller that echoes the credentials it got, in its body and in a header.
    FakeController::Behaviour echo;
    echo.status = 500;
    // Returns the secret in both forms, the Base64 token of the Authorization header and the plain
    // password.
    echo.bodyFromRequest = [](const FakeController::Request& r) {
        return "got " + r.header("Authorization").value_or("") + " pw=" + kPassword;
    };
    TestConfig cfg(registryOf(d));
    CommandPath path(cfg.config());
    OtaUpload::Settings settings;
    settings.responseTimeout = 300ms;
    auto svc = service(path, cfg.config(), settings);
    std::vector<ControllerResponse> results;
    d.setBehaviour("/update", echo);
    results.push_back(upload(*svc, d.address(), bundleOf(image(10))));
    echo.status = 200;
    echo.headers = {{"X-Echo", kPassword}};
    d.setBehaviour("/update", echo);
    results.push_back(upload(*svc, d.address(), bundleOf(image(10))));
    d.setBehaviour("/update", silence());
    results.push_back(upload(*svc, d.address(), bundleOf(image(10))));
    // Nothing listens at this address, which adds a failed connection to the timeout before it and
    // the refused header after it.
    results.push_back(upload(*svc, FakeController::unusedAddress(), bundleOf(image(10))));
    auto m = manifestOf(image(10));
    m.name = "x\r\n";
    results.push_back(upload(*svc, d.address(), bundleOf(image(10), m)));
    EXPECT_EQ(results[0].status, 500);
    // An error body is still handed to the caller, with the token and the password each replaced
    // by "***".
    EXPECT_EQ(results[0].body, "got Basic *** pw=***");
    EXPECT_EQ(results[1].headers.at("X-Echo"), "***");
    // The last three uploads end in an ERROR line; the 500 is an answer and does not count.
    // Waiting for the third line makes sure the log text read below includes them.
    ASSERT_TRUE(eventually([&] { return logs.count("ERROR", "OTA update failed for ") == 3; }));
    // Searched for separately, since the encoded form does not contain the password as readable
    // text.
    const std::string token = base64("dmlapvpn-vbr:" + kPassword);
    const std::string text = logs.text();
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
    for (const auto& r : results) {
        EXPECT_EQ(r.toString().find(kPassword), std::string::npos);
        EXPECT_EQ(r.toString().find(token), std::string::npos);
    }
}

}  // namespace
}  // namespace orv::test
