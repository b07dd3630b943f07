/*
 * Checks how the firmware version of a controller is found and stored. Detection asks /health
 * first and, if that is unreachable, reads the X-FWVersion header of "/"; callers that ask for the
 * same controller at the same time share one detection. Finding a version writes nothing:
 * recordDetectedVersions() is a separate step that takes the results by address. The tests run
 * real requests against fake controllers and judge by the requests received, the log and the saved
 * file.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "InventoryTestSupport.hpp"

namespace orv::inventory_test {
namespace {

using inventory::ControllerHealthService;
using inventory::FirmwareDetectionService;
using tools::FakeController;

// The log capture and the fake controllers live for a whole test, so log lines and devices add up
// across the rows of a table.
struct DetectionFixture : ::testing::Test {
    LogCapture logs;
    FakeController fakes;

    // The target at `ip` as a request routed now would resolve it.
    static controllers::ControllerTarget at(core::AppConfig& config, const std::string& ip) {
        return controllers::ControllerResolver::resolveAddress(config.getSnapshot(), ip);
    }
    // Blocks the test thread until the answer is in; an exception from the detection would be
    // thrown again here.
    std::optional<std::string> detect(FirmwareDetectionService& d, core::AppConfig& config, const std::string& ip) {
        return d.detectFirmwareVersionForControllerAsync(at(config, ip), boost::asio::use_future).get();
    }
};

TEST_F(DetectionFixture, TwoCallersShareOneDetection) {
    auto& dev = fakes.add();
    TestConfig cfg{{{"shelf", dev.address()}}};
    CommandPath path{cfg.config()};
    ControllerHealthService health{path.provider};
    FirmwareDetectionService detection{health, path.provider, cfg.config()};

    // Holding the answer keeps the first detection open, so the second caller is sure to arrive
    // while it is running.
    dev.hold("/health");
    auto first = detection.detectFirmwareVersionForControllerAsync(at(cfg.config(), dev.address()), boost::asio::use_future);
    // Waits for the request to reach the controller before the second call is made.
    ASSERT_TRUE(eventually([&] { return dev.heldCount("/health") == 1; }));
    auto second =
        detection.detectFirmwareVersionForControllerAsync(at(cfg.config(), dev.address()), boost::asio::use_future);
    EXPECT_EQ(detection.inFlightCount(), 1u);
    dev.release("/health");
    EXPECT_EQ(first.get(), "2.1.0");
    EXPECT_EQ(second.get(), "2.1.0");
    // Two answers from one request is the proof of sharing; the single log line below confirms it.
    EXPECT_EQ(dev.requestCount(), 1u);
    EXPECT_EQ(logs.count("Auto-detected firmware version 2.1.0 for controller " + dev.address() + " (modern FW)"), 1u);
    // Polled, because the entry may be cleared a moment after the callers have their answers.
    EXPECT_TRUE(eventually([&] { return detection.inFlightCount() == 0; }));
    // Nothing was written: detection only finds the version.
    EXPECT_FALSE(cfg.config().findControllerByHostname("shelf")->lastFirmwareVersion);

    // Finished: the next call asks the controller again.
    EXPECT_EQ(detect(detection, cfg.config(), dev.address()), "2.1.0");
    EXPECT_EQ(dev.requestCount(), 2u);
}

TEST_F(DetectionFixture, ModernAnswerWithoutVersionIsNotAskedTheLegacyWay) {
    auto& dev = fakes.add();
    FakeController::Behaviour b;
    // A valid answer that lacks fwVersion. The controller has shown that it speaks the modern way,
    // so asking "/" would be pointless and the result stays empty.
    b.body = R"({"status":"UP"})";
    b.contentType = "application/json";
    dev.setBehaviour("/health", b);
    TestConfig cfg{{}};
    CommandPath path{cfg.config()};
    ControllerHealthService health{path.provider};
    FirmwareDetectionService detection{health, path.provider, cfg.config()};
    EXPECT_FALSE(detect(detection, cfg.config(), dev.address()));
    EXPECT_TRUE(logs.contains("Controller " + dev.address() + ": /health reachable but no fwVersion in response"));
    // Asserted rather than expected, because the next line reads the first element.
    ASSERT_EQ(dev.requestCount(), 1u);
    EXPECT_EQ(dev.requests()[0].path(), "/health");
}

// These controllers do not offer /health, so each row goes through the header. The version rules
// show in the rows: "1.4" is filled up to "1.4.0", "1.9.2" is taken as it is, and "01.2" is
// refused because SemVer forbids leading zeros, after which the controller counts as having sent
// no header.
TEST_F(DetectionFixture, LegacyHeaderTable) {
    TestConfig cfg{{}};
    CommandPath path{cfg.config()};
    ControllerHealthService health{path.provider};
    FirmwareDetectionService detection{health, path.provider, cfg.config()};
    struct Case {
        const char* name;
        std::string firmware;  // what the controller reports in its version header
        FakeController::Behaviour root;  // how it answers "/"
        std::optional<std::string> expected;
        std::vector<std::string> lines;  // "%s" stands for the address, in this order
    };
    // Neither the 404 nor the lower-case spelling may matter: HTTP header names ignore case, and
    // the header is read whatever the status.
    FakeController::Behaviour lower;
    lower.status = 404;
    lower.body = "Not Found";
    lower.lowerCaseVersionHeaders = true;
    FakeController::Behaviour plain;
    FakeController::Behaviour missing;
    missing.omitVersionHeaders = true;
    FakeController::Behaviour blank;
    blank.omitVersionHeaders = true;
    // The normal headers are left out and one holding only blanks is sent, which has to end like
    // the row with no header.
    blank.headers = {{"X-FWVersion", "  "}};
    const std::vector<Case> cases = {
        {"lower-case header on 404",
         "1.4",
         lower,
         "1.4.0",
         {"Controller %s: /health unreachable, trying legacy detection",
          "Controller %s firmware version from X-FWVersion normalized from 1.4 to 1.4.0",
          "Auto-detected firmware version 1.4.0 for controller %s (legacy FW)"}},
        {"strict version", "1.9.2", plain, "1.9.2", {"Auto-detected firmware version 1.9.2 for controller %s (legacy FW)"}},
        {"leading zero",
         "01.2",
         plain,
         std::nullopt,
         {"Controller %s returned invalid SemVer firmware version from X-FWVersion: 01.2",
          "Controller %s: responded on / but no X-FWVersion header \u2014 probably not a Orventis controller"}},
        {"no header",
         "1.0",
         missing,
         std::nullopt,
         {"Controller %s: responded on / but no X-FWVersion header \u2014 probably not a Orventis controller"}},
        {"blank header",
         "1.0",
         blank,
         std::nullopt,
         {"Controller %s: responded on / but no X-FWVersion header \u2014 probably not a Orventis controller"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeController::Options o;
        o.firmware = c.firmware;
        // A new device for each row has its own address and a request count of zero, so log lines
        // and requests of earlier rows are not mistaken for its own.
        auto& dev = fakes.add(o);
        dev.setBehaviour("/", c.root);
        EXPECT_EQ(detect(detection, cfg.config(), dev.address()), c.expected);
        const std::string text = logs.text();
        // Each search starts where the previous line was found, which makes the order of the lines
        // part of the check. A line that is missing leaves the position alone, so the later ones
        // are still looked for.
        std::size_t at = 0;
        for (std::string line : c.lines) {
            // Fills in one placeholder only, and each line must have one: without it find() gives
            // npos and replace() throws.
            line.replace(line.find("%s"), 2, dev.address());
            const auto found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line;
            if (found != std::string::npos) at = found;
        }
        // A blank header is a missing one, not an invalid version. The text sought has two blanks
        // after the colon, so the "01.2" line does not match.
        EXPECT_EQ(logs.count("returned invalid SemVer firmware version from X-FWVersion: " + std::string(" ")), 0u);
        // One request for /health and then one for "/", with no repeats.
        ASSERT_EQ(dev.requestCount(), 2u);
        EXPECT_EQ(dev.requests()[1].target, "/");
    }
}

TEST_F(DetectionFixture, AnUnreachableControllerGivesNothing) {
    TestConfig cfg{{}};
    CommandPath path{cfg.config()};
    ControllerHealthService health{path.provider};
    FirmwareDetectionService detection{health, path.provider, cfg.config()};
    const std::string nobody = FakeController::unusedAddress();
    EXPECT_FALSE(detect(detection, cfg.config(), nobody));
    EXPECT_TRUE(logs.contains("Controller " + nobody + ": /health unreachable, trying legacy detection"));
    // Ends at the colon, since the reason that follows comes from the failed connection.
    EXPECT_TRUE(logs.contains("Could not reach controller " + nobody + " on / for legacy firmware detection: "));
}

TEST_F(DetectionFixture, RecordingWritesAllVersionsInOneSaveAndUnknownAddressesChangeNothing) {
    auto& a = fakes.add();
    FakeController::Options legacy;
    legacy.firmware = "1.7.0";
    auto& b = fakes.add(legacy);
    // Controller b answers only at its Wi-Fi address and has an old version stored, so the record
    // has to match either address and replace 1.0.0.
    RawConfig cfg(R"([{"hostname":"a","ethIp":")" + a.address() + R"("},{"hostname":"b","ethIp":"10.9.9.9","wifiIp":")" +
                  b.address() + R"(","lastFirmwareVersion":"1.0.0"}])");
    CommandPath path{cfg.config()};
    ControllerHealthService health{path.provider};
    FirmwareDetectionService detection{health, path.provider, cfg.config()};

    const std::string nobody = fakes.add().address();  // answers, but is not registered
    auto found = detection
                     .detectAll({at(cfg.config(), a.address()), at(cfg.config(), b.address()), at(cfg.config(), nobody)},
                                boost::asio::use_future)
                     .get();
    // Detection does not ask whether an address is registered; leaving out unknown ones is left to
    // the recording.
    EXPECT_EQ(found,
              (FirmwareDetectionService::Versions{{a.address(), "2.1.0"}, {b.address(), "1.7.0"}, {nobody, "2.1.0"}}));

    const std::string fileBefore = readText(cfg.file());
    // False means that nothing changed, and then the file must not be rewritten either.
    EXPECT_FALSE(detection.recordDetectedVersions({{nobody, "2.1.0"}}));
    EXPECT_EQ(readText(cfg.file()), fileBefore);

    // Counted from here, so saves logged earlier do not matter.
    const auto saves = logs.count("config.json updated.");
    EXPECT_TRUE(detection.recordDetectedVersions(found));
    // Two entries change in one save, and the unregistered address among the results does not stop
    // them.
    EXPECT_EQ(logs.count("config.json updated."), saves + 1);
    EXPECT_EQ(cfg.config().findControllerByHostname("a")->lastFirmwareVersion, "2.1.0");
    EXPECT_EQ(cfg.config().findControllerByHostname("b")->lastFirmwareVersion, "1.7.0");
    EXPECT_FALSE(cfg.fileRefusal());

    // Nothing new: no save.
    EXPECT_FALSE(detection.recordDetectedVersions(found));
    // Recording the same versions a second time finds them already stored, so the count stays
    // where it was.
    EXPECT_EQ(logs.count("config.json updated."), saves + 1);
}

}  // namespace
}  // namespace orv::inventory_test
