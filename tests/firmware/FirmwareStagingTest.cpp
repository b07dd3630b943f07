// Staging controller firmware: the download, its checks, the files left in "updates/firmware",
// loading a staged bundle verified again, names that try to leave the directory, and several
// operations on one name at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include "FirmwareTestSupport.hpp"

namespace orv::firmware_test {
namespace {

using Exception = FirmwareBundleException;
using Files = std::vector<std::string>;

// The fixture for these tests adds a default release and one helper that puts it through
// publishing and staging. Tests then change the server, the manifest or the files under staging(),
// call the service again, and compare the refusal and the directory's contents.
class FirmwareStagingTest : public FirmwareFixture {
protected:
    Published fw;  // fw-2.1.0.bin
    // Makes `p` the only listed release, because publish replaces the earlier list, then stages
    // it. An exception from staging is not caught here, so a failed setup ends the test.
    void stage(const Published& p = Published{}) {
        publish({p});
        service().stageRemoteFirmware(p.filename);
    }
};

// Each row runs against an emptied directory and a cleared server. Status 0 with an empty message
// stands for a staging that threw nothing.
TEST_F(FirmwareStagingTest, OutcomesAndTheFilesLeft) {
    struct Row {
        std::string name;
        std::function<void(Published&)> publishing;
        // Runs after publish because it replaces the route that publish set for the image. Run
        // earlier, it would be overwritten.
        std::function<void(tools::FakeUpdateServer&)> serving;  // after publishing
        std::string requested;
        unsigned status;
        std::string message;
        Files files;
    };
    const std::string image = Published{}.bytes;
    const Files staged = {"fw-2.1.0.bin", "fw-2.1.0.bin.json"};
    // Changes only the bytes that are sent. The manifest entry still describes `p.bytes`, which is
    // what makes the size and digest checks disagree with the download.
    auto served = [](std::string bytes) { return [bytes](Published& p) { p.served = bytes; }; };
    auto route = [](tools::FakeUpdateServer::Route r) {
        return [r](tools::FakeUpdateServer& s) { s.set("/controller/fw-2.1.0.bin", r); };
    };
    tools::FakeUpdateServer::Route missing;
    missing.status = 404;
    tools::FakeUpdateServer::Route endless;
    endless.endless = true;
    // The body is the full 4096-byte image while the header declares 100 bytes, so the transfer
    // cannot match the manifest's size.
    tools::FakeUpdateServer::Route lying;
    lying.body = image;
    lying.contentLength = "100";
    // One flipped bit keeps the length at 4096. The size check passes and the refusal has to come
    // from the digest.
    std::string wrong = image;
    wrong[100] ^= 0x01;
    // Failures of the transfer, including a wrong size (4000 or 4097 bytes against 4096), answer
    // 502. A digest mismatch or a bad name answers 400, and an unlisted name 404. A refused row
    // leaves no file at all, not even a partial download.
    const std::vector<Row> rows = {
        {"verified", {}, {}, "fw-2.1.0.bin", 0, "", staged},
        {"short",
         served(image.substr(0, 4000)),
         {},
         "fw-2.1.0.bin",
         502,
         "Failed to download firmware: Firmware size does not match manifest",
         {}},
        {"long",
         served(image + "x"),
         {},
         "fw-2.1.0.bin",
         502,
         "Failed to download firmware: Firmware size does not match manifest",
         {}},
        {"wrong bytes", served(wrong), {}, "fw-2.1.0.bin", 400, "Firmware SHA-256 does not match manifest", {}},
        {"404",
         {},
         route(missing),
         "fw-2.1.0.bin",
         502,
         "Failed to download firmware: HTTP 404 downloading " +
             std::string("https://127.0.130.1:443/controller/fw-2.1.0.bin"),
         {}},
        {"endless", {}, route(endless), "fw-2.1.0.bin", 502, "Failed to download firmware: Firmware is too large", {}},
        {"a lying length",
         {},
         route(lying),
         "fw-2.1.0.bin",
         502,
         "Failed to download firmware: Firmware size does not match manifest",
         {}},
        {"not listed", {}, {}, "other.bin", 404, "Firmware not found in remote manifest: other.bin", {}},
        {"not a firmware name", {}, {}, "fw.zip", 400, "Invalid firmware filename", {}},
    };
    for (const auto& row : rows) {
        // The first row leaves a staged pair, which would otherwise show up in the file lists of
        // the rows after it.
        fs::remove_all(staging());
        // The last two rows expect no download, so neither routes nor requests of earlier rows may
        // carry over.
        server->clear();
        Published p;
        // Rows without a hook hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (row.publishing) row.publishing(p);
        publish({p});
        if (row.serving) row.serving(*server);
        LogCapture logs;
        const auto r = refusal([&] { service().stageRemoteFirmware(row.requested); });
        EXPECT_EQ(r, (std::pair<unsigned, std::string>{row.status, row.message})) << row.name;
        EXPECT_EQ(stagedFiles(), row.files) << row.name;
        const auto asked = server->requests();
        const bool downloaded = std::count(asked.begin(), asked.end(), "/controller/fw-2.1.0.bin") > 0;
        // Success and 502 both imply that the image was requested. 404 and 400 are decided before
        // that, except for "wrong bytes", whose 400 can only come once the image has arrived and
        // been hashed.
        EXPECT_EQ(downloaded, (row.status != 404 && row.status != 400) || row.name == "wrong bytes") << row.name;
        if (row.status == 0) {
            EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Starting firmware staging: fw-2.1.0.bin (version 2.1.0)"), 1);
            EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Firmware fw-2.1.0.bin staged and verified"), 1);
            EXPECT_EQ(readFile(staging() / "fw-2.1.0.bin"), image);
        }
    }
}

TEST_F(FirmwareStagingTest, AFailedStagingLeavesTheEarlierCopy) {
    stage(fw);
    const std::string metadata = readFile(staging() / "fw-2.1.0.bin.json");
    Published tampered = fw;
    std::string wrong = fw.bytes;
    // XOR with a non-zero mask is sure to change the byte and keeps the length, so the failure is
    // the digest and not the size.
    wrong[0] ^= 0x7f;
    tampered.served = wrong;
    publish({tampered});
    EXPECT_EQ(refusal([&] { service().stageRemoteFirmware("fw-2.1.0.bin"); }).second,
              "Firmware SHA-256 does not match manifest");
    EXPECT_EQ(stagedFiles(), (Files{"fw-2.1.0.bin", "fw-2.1.0.bin.json"}));
    EXPECT_EQ(readFile(staging() / "fw-2.1.0.bin"), fw.bytes);
    // The metadata holds the stagedAt time, so even a rewrite with the same release data would
    // show up here.
    EXPECT_EQ(readFile(staging() / "fw-2.1.0.bin.json"), metadata);
    // Loading verifies the pair again, which shows that the two files left behind still belong
    // together.
    EXPECT_EQ(service().loadStagedFirmware("fw-2.1.0.bin")->firmwareData().size(), fw.bytes.size());
}

// A file or directory made immutable (chattr +i) for the life of the value: even root can then
// neither replace nor create there. `held` is false where the file system has no such flag.
class Immutable {
public:
    // Setting the flag also needs the CAP_LINUX_IMMUTABLE capability, so `held` is false for an
    // ordinary user too.
    explicit Immutable(fs::path path) : path_(std::move(path)) { held_ = set(true); }
    // Clears the flag only if this object set it. A flag left behind would keep later steps from
    // deleting or replacing the path.
    ~Immutable() {
        if (held_) set(false);
    }
    // Not copyable: the destructor of a copy would clear the flag while the first object still
    // relies on it.
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool held() const { return held_; }

private:
    // Reads the current flags, changes the immutable bit alone and writes them back, so other
    // attributes of the path survive. Returns false if any step fails.
    bool set(bool on) const {
        // A read-only descriptor is enough for the ioctl, works on directories, and is the only
        // kind that can still be opened once the file is immutable, which clearing the flag
        // depends on.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        // The short circuit matters: if reading the flags failed, `flags` started from 0, and
        // writing it back would wipe the other attributes.
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    fs::path path_;
    bool held_ = false;
};

// Files of this process may not grow past `bytes` (writes fail with EFBIG, not a signal).
class FileSizeLimit {
public:
    // The limit and the signal handler belong to the whole process, so an object of this type
    // should live only as long as the operation under test.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. Ignoring it has to come before the limit
        // is lowered, so that no write can raise it in between.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit low = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, which lets an
        // unprivileged process raise the soft one again in the destructor.
        low.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &low);
    }
    // Undoes the steps in reverse order: the old limit is back before the signal can be deadly
    // again.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    // The destructor of a copy would lift the limit early, while the original is still in use.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// Staging a name again that fails on the bridge's side (a write that fails while downloading,
// a metadata file that cannot be written or put in place, a directory that takes no new file)
// leaves the earlier copy staged, byte for byte, and the name can be staged once the fault is
// gone.
TEST_F(FirmwareStagingTest, AReStageThatFailsOnTheBridgeSideKeepsTheEarlierCopy) {
    Published big = fw;
    big.bytes = image(200000, 5);
    stage(big);
    const fs::path firmware = staging() / big.filename;
    const fs::path metadata = staging() / (big.filename + ".json");
    const std::string stagedMetadata = readFile(metadata);
    const std::string failedStaging = "Failed to stage firmware fw-2.1.0.bin: ";
    struct Row {
        std::string name;
        // shared_ptr<void> hides the type of the fault but keeps its deleter, so releasing the
        // pointer runs the right destructor. A null pointer means the fault cannot be produced on
        // this machine.
        std::function<std::shared_ptr<void>()> fault;  // held while staging runs; nothing: not here
        std::string message;  // start of the refusal's message
    };
    // The faults hit different stages of one staging. The limit of 65,536 bytes lies below the
    // 200,000-byte image, so that write breaks off part-way; the two metadata faults come after
    // the image was downloaded; the last one stops the download from being created.
    const std::vector<Row> rows = {
        {"write error while downloading", [] { return std::make_shared<FileSizeLimit>(64 * 1024); },
         "Failed to download firmware: Cannot write the body: File too large"},
        {"metadata write refused",
         [&]() -> std::shared_ptr<void> {
             // A directory occupies the name of the temporary metadata file, so that file cannot
             // be created. The inner directory keeps it from being empty, so a plain remove cannot
             // clear it out of the way either.
             fs::create_directories(staging() / (big.filename + ".json.download") / "in-the-way");
             // This fault lives on disk and has nothing to undo on release. The dummy value only
             // makes the pointer non-null, which tells the loop that the fault is in place.
             return std::make_shared<int>(0);
         },
         failedStaging + "Cannot create " + (staging() / (big.filename + ".json.download")).string()},
        {"metadata cannot replace the earlier one",
         [&]() -> std::shared_ptr<void> {
             // Renaming a new file over an immutable one fails with EPERM, the "Operation not
             // permitted" of the expected message. The new image is already downloaded by then,
             // yet the old image must still be the one in place.
             auto held = std::make_shared<Immutable>(metadata);
             return held->held() ? held : nullptr;
         },
         failedStaging + "Cannot replace " + metadata.string() + ": Operation not permitted"},
        {"directory takes no new file",
         [&]() -> std::shared_ptr<void> {
             // On the directory the flag blocks new entries, so the refusal names the ".download"
             // file and staging gets no further.
             auto held = std::make_shared<Immutable>(staging());
             return held->held() ? held : nullptr;
         },
         "Failed to download firmware: Cannot create " + (staging() / (big.filename + ".download")).string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::pair<unsigned, std::string> r;
        {
            // The fault ends with this inner block, also when the row is skipped, so the limit or
            // flag is gone before the checks below delete and read files.
            auto fault = row.fault();
            if (!fault) {
                std::cout << "[  NOTE    ] " << row.name << ": no immutable flag on this file system\n";
                continue;
            }
            r = refusal([&] { service().stageRemoteFirmware(big.filename); });
        }
        EXPECT_EQ(r.first, 502u) << r.second;
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the message, such as the system's error text, is left open.
        EXPECT_EQ(r.second.rfind(row.message, 0), 0u) << r.second;
        // Removes the obstacle of the "metadata write refused" row. In the other rows the path
        // should not exist, and remove_all accepts that.
        fs::remove_all(staging() / (big.filename + ".json.download"));
        EXPECT_EQ(stagedFiles(), (Files{big.filename, big.filename + ".json"}));
        EXPECT_EQ(readFile(firmware), big.bytes);
        EXPECT_EQ(readFile(metadata), stagedMetadata);
        // The listing checks staged copies and deletes broken ones, so `staged` being true is a
        // second proof that the old pair is intact.
        const auto list = service().listRemoteFirmwares();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(list.at(0).at("staged").as_bool());
        EXPECT_EQ(service().loadStagedFirmware(big.filename)->bundleSize(), 200000);
    }
    // Lets the clock move on, so the new stagedAt differs from the old one.
    std::this_thread::sleep_for(5ms);
    service().stageRemoteFirmware(big.filename);
    // The same release is staged again, so a changed metadata file shows that this staging really
    // wrote and did not just keep the old pair.
    EXPECT_NE(readFile(metadata), stagedMetadata);
    EXPECT_EQ(stagedFiles(), (Files{big.filename, big.filename + ".json"}));
}

// A server that declares 300,000 bytes and sends 50 MB on a kept-alive connection: the refused
// download leaves no connection behind, and the next request goes on a fresh one and succeeds.
TEST_F(FirmwareStagingTest, AnOverSentDownloadPoisonsNoLaterRequest) {
    Published p = fw;
    p.bytes = image(300000, 7);
    publish({p});
    tools::FakeUpdateServer::Route lying;
    // 50 << 20 is 52,428,800 bytes, far beyond the 300,000 declared. Everything after the declared
    // length stays unread on the connection and would be taken for the next response if that
    // connection were reused.
    lying.fillBytes = 50u << 20;
    lying.fillByte = 'x';
    lying.contentLength = "300000";
    lying.keepAlive = true;
    server->set("/controller/" + p.filename, lying);
    tools::FakeUpdateServer::Route manifest;
    // The manifest is set by hand so that its route can keep the connection alive too. Its entry
    // still comes from `p`, signed with the fixture's key.
    manifest.body = json::serialize(json::object{{"releases", json::array{p.entry(key)}}});
    manifest.keepAlive = true;
    server->set(kManifestPath, manifest);

    // The refusal is about the digest, not the size: the declared 300,000 bytes match the
    // manifest, but they are all 'x'.
    EXPECT_EQ(refusal([&] { service().stageRemoteFirmware(p.filename); }),
              (std::pair<unsigned, std::string>{400, "Firmware SHA-256 does not match manifest"}));
    // Wrapping the listing in refusal turns an exception into a status and message to compare; {0,
    // ""} means that it went through.
    const auto list = refusal([&] { EXPECT_EQ(service().listRemoteFirmwares().size(), 1u); });
    EXPECT_EQ(list, (std::pair<unsigned, std::string>{0, ""}));
    EXPECT_EQ(server->requests(), (std::vector<std::string>{kManifestPath, "/controller/" + p.filename, kManifestPath}));
    EXPECT_EQ(server->connections(), 3u) << "every request on a connection of its own";
}

TEST_F(FirmwareStagingTest, MetadataFileAndRestaging) {
    stage(fw);
    const json::value first = json::parse(readFile(staging() / "fw-2.1.0.bin.json"));
    std::vector<std::string> members;
    // JSON objects are walked in the order they were written, so this pins the order of the
    // members as well as their names.
    for (const auto& m : first.as_object()) members.emplace_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"filename", "schema", "artifactType", "name", "version", "size", "sha256",
                                                 "releaseDate", "signature", "changelog", "stagedAt", "forceDisplay"}));
    const std::string stagedAt(first.at("stagedAt").as_string());
    // The fraction of a second may be absent or have 3, 6 or 9 digits: "12:00:00Z" and
    // "12:00:00.123Z" pass, "12:00:00.12Z" does not.
    EXPECT_TRUE(std::regex_match(stagedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}){1,3})?Z)"))) << stagedAt;
    std::this_thread::sleep_for(5ms);
    service().stageRemoteFirmware("fw-2.1.0.bin");
    const json::value second = json::parse(readFile(staging() / "fw-2.1.0.bin.json"));
    EXPECT_NE(second.at("stagedAt"), first.at("stagedAt"));
    EXPECT_EQ(stagedFiles(), (Files{"fw-2.1.0.bin", "fw-2.1.0.bin.json"}));

    const auto list = service().listRemoteFirmwares();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.at(0).at("staged").as_bool());
    // The listing has to show the time of the second staging, so it reflects the metadata file now
    // on disk.
    EXPECT_EQ(list.at(0).at("stagedAt"), second.at("stagedAt"));
}

// Staging verifies the whole manifest before it downloads, as the listing does: a broken entry
// of another name and a broken first copy of the name are both skipped and logged.
TEST_F(FirmwareStagingTest, StagingVerifiesEveryEntryBeforeItDownloads) {
    Published neighbour = release("other.bin", "2.0.0");
    neighbour.change = [](json::object& e) { e["signature"] = std::string(128, '0'); };
    Published forged = fw;
    // The edit reaches the entry after it was signed, so the new version no longer fits the
    // signature.
    forged.change = [](json::object& e) {
        e["changelog"] = "first";
        e["version"] = "2.1.1";
    };
    Published good = fw;
    // This edit also follows the signing, yet the entry stays valid: the signature does not cover
    // the changelog. That makes the field a harmless marker for which copy of the name was used.
    good.change = [](json::object& e) { e["changelog"] = "second"; };
    publish({neighbour, forged, good});
    LogCapture logs;
    const auto staged = service().stageRemoteFirmware(fw.filename);
    EXPECT_EQ(staged.version, "2.1.0");
    EXPECT_EQ(json::parse(readFile(staging() / "fw-2.1.0.bin.json")).at("changelog"), "second");
    EXPECT_EQ(logs.find(0, "WARN", "[FirmwareUpdate] Skipping invalid firmware manifest entry: "),
              (std::vector<std::string>{
                  "[FirmwareUpdate] Skipping invalid firmware manifest entry: Firmware signature verification failed",
                  "[FirmwareUpdate] Skipping invalid firmware manifest entry: Firmware signature verification failed"}));
    // Three entries went in: the neighbour and the forged copy are skipped, and the good one
    // counts as valid.
    EXPECT_EQ(
        logs.find(0, "INFO", "[FirmwareUpdate] Remote firmware manifest loaded: "),
        (std::vector<std::string>{"[FirmwareUpdate] Remote firmware manifest loaded: 1 valid firmware(s), 2 skipped"}));

    // With only broken entries left, the name is treated as not listed, hence 404. The copy staged
    // before stays.
    publish({neighbour, forged});
    EXPECT_EQ(refusal([&] { service().stageRemoteFirmware(fw.filename); }),
              std::make_pair(404u, std::string("Firmware not found in remote manifest: fw-2.1.0.bin")));
    EXPECT_EQ(stagedFiles(), (Files{"fw-2.1.0.bin", "fw-2.1.0.bin.json"}));
}

TEST_F(FirmwareStagingTest, LoadedBundle) {
    stage(fw);
    const auto bundle = service().loadStagedFirmware("fw-2.1.0.bin");
    EXPECT_EQ(std::string(bundle->firmwareData().begin(), bundle->firmwareData().end()), fw.bytes);
    EXPECT_EQ(bundle->bundleSize(), 4096);
    EXPECT_EQ(bundle->sourceName(), "fw-2.1.0.bin");
    // Signs the entry anew and expects the same text, which relies on signing being deterministic.
    EXPECT_EQ(bundle->signatureHex(), std::string(fw.entry(key).at("signature").as_string()));
    EXPECT_EQ(bundle->manifest().version, "2.1.0");
    EXPECT_EQ(bundle->manifest().sha256, sha256Hex(fw.bytes));
    // The size is optional. If it were missing, 0 would be compared with 4096 and the check would
    // fail.
    EXPECT_EQ(bundle->manifest().size.value_or(0), 4096);
    EXPECT_EQ(bundle->manifest().releaseDate, "2025-06-01");
}

// What a load answers after the staged files were changed outside the bridge, and what is left.
TEST_F(FirmwareStagingTest, LoadAfterTamper) {
    const Files both = {"fw-2.1.0.bin", "fw-2.1.0.bin.json"};
    // Rewrites the metadata through a parsed copy, so the file stays valid JSON and keeps its old
    // signature; only the edited field is at odds.
    auto editJson = [this](std::function<void(json::object&)> f) {
        json::object o = json::parse(readFile(staging() / "fw-2.1.0.bin.json")).as_object();
        f(o);
        writeFile(staging() / "fw-2.1.0.bin.json", json::serialize(o));
    };
    struct Row {
        std::string name;
        std::function<void()> tamper;
        unsigned status;
        std::string message;
        Files left;
    };
    // Three outcomes. A pair that fails verification answers 409 and both files are deleted.
    // Metadata that is unreadable or names another file answers 400 and both files stay. A missing
    // file, or a link in its place, answers 409 and whatever is there stays.
    const std::vector<Row> rows = {
        {"one byte",
         [&] {
             std::string b = fw.bytes;
             b[7] ^= 1;
             writeFile(staging() / "fw-2.1.0.bin", b);
         },
         409,
         "Staged firmware is invalid: Firmware SHA-256 does not match manifest",
         {}},
        {"shorter",
         [&] { writeFile(staging() / "fw-2.1.0.bin", fw.bytes.substr(1)); },
         409,
         "Staged firmware is invalid: Firmware size does not match manifest",
         {}},
        {"far longer",
         [&] { writeFile(staging() / "fw-2.1.0.bin", std::string(2200000, 'x')); },
         409,
         "Staged firmware is invalid: Firmware size does not match manifest",
         {}},
        {"signed field",
         [&] { editJson([](json::object& o) { o["releaseDate"] = "2030-01-01"; }); },
         409,
         "Staged firmware is invalid: Firmware signature verification failed",
         {}},
        {"schema",
         [&] { editJson([](json::object& o) { o["schema"] = "v0"; }); },
         409,
         "Staged firmware is invalid: Invalid firmware schema",
         {}},
        {"filename edited", [&] { editJson([](json::object& o) { o["filename"] = "fw-9.bin"; }); }, 400,
         "Staged firmware metadata filename mismatch", both},
        {"metadata not JSON", [&] { writeFile(staging() / "fw-2.1.0.bin.json", "{"); }, 400,
         "Invalid staged firmware metadata", both},
        {"metadata null", [&] { writeFile(staging() / "fw-2.1.0.bin.json", "null"); }, 400,
         "Invalid staged firmware metadata", both},
        {"firmware removed",
         [&] { fs::remove(staging() / "fw-2.1.0.bin"); },
         409,
         "Staged firmware file is missing: fw-2.1.0.bin",
         {"fw-2.1.0.bin.json"}},
        {"firmware a link",
         [&] {
             // The link's target holds exactly the right bytes, so only the fact that it is a link
             // can cause the refusal.
             writeFile(staging() / "elsewhere", fw.bytes);
             fs::remove(staging() / "fw-2.1.0.bin");
             fs::create_symlink(staging() / "elsewhere", staging() / "fw-2.1.0.bin");
         },
         409,
         "Staged firmware file is missing: fw-2.1.0.bin",
         {"elsewhere", "fw-2.1.0.bin", "fw-2.1.0.bin.json"}},
        {"metadata removed",
         [&] { fs::remove(staging() / "fw-2.1.0.bin.json"); },
         409,
         "Firmware is not staged: fw-2.1.0.bin",
         {"fw-2.1.0.bin"}},
        {"metadata a link",
         [&] {
             fs::rename(staging() / "fw-2.1.0.bin.json", staging() / "real.json.txt");
             fs::create_symlink(staging() / "real.json.txt", staging() / "fw-2.1.0.bin.json");
         },
         409,
         "Firmware is not staged: fw-2.1.0.bin",
         {"fw-2.1.0.bin", "fw-2.1.0.bin.json", "real.json.txt"}},
    };
    for (const auto& row : rows) {
        // Some rows leave links, extra files or half a pair behind, so each one starts from a
        // fresh staging.
        fs::remove_all(staging());
        stage(fw);
        row.tamper();
        EXPECT_EQ(refusal([&] { service().loadStagedFirmware("fw-2.1.0.bin"); }),
                  (std::pair<unsigned, std::string>{row.status, row.message}))
            << row.name;
        EXPECT_EQ(stagedFiles(), row.left) << row.name;
    }
}

// The listing checks each staged copy and removes what no longer matches or verifies.
TEST_F(FirmwareStagingTest, ListingRemovesBrokenAndOutdatedCopies) {
    // Reads the first entry, which is the published release. Calling this is also what triggers
    // the clean-up that the blocks below check.
    auto listedAsStaged = [this] { return service().listRemoteFirmwares().at(0).at("staged").as_bool(); };
    stage(fw);
    // Shows that an untouched copy is reported as staged, so the false answers below come from the
    // changes made.
    EXPECT_TRUE(listedAsStaged());

    {  // A metadata file whose name was edited: the listing deletes both files.
        // A load keeps both files on this same mismatch and answers 400; the listing is the
        // stricter of the two.
        json::object o = json::parse(readFile(staging() / "fw-2.1.0.bin.json")).as_object();
        o["filename"] = "x.bin";
        writeFile(staging() / "fw-2.1.0.bin.json", json::serialize(o));
        LogCapture logs;
        EXPECT_FALSE(listedAsStaged());
        EXPECT_EQ(stagedFiles(), Files{});
        EXPECT_EQ(logs.count("WARN",
                             "[FirmwareUpdate] Deleted invalid staged firmware fw-2.1.0.bin: "
                             "Staged firmware metadata filename mismatch"),
                  1);
    }
    {  // Only the firmware file gone: the metadata file goes too.
        stage(fw);
        fs::remove(staging() / "fw-2.1.0.bin");
        EXPECT_FALSE(listedAsStaged());
        EXPECT_EQ(stagedFiles(), Files{});
    }
    {  // A new release under the same name: the old copy goes.
        stage(fw);
        // The old pair still verifies by itself. It is removed because its version and content no
        // longer match the entry now published under that name.
        Published next = fw;
        next.version = "2.1.1";
        next.bytes = image(5000, 9);
        publish({next});
        EXPECT_FALSE(listedAsStaged());
        EXPECT_EQ(stagedFiles(), Files{});
    }
    {  // One changed byte.
        stage(fw);
        std::string b = fw.bytes;
        b[1] ^= 2;
        writeFile(staging() / "fw-2.1.0.bin", b);
        EXPECT_FALSE(listedAsStaged());
        EXPECT_EQ(stagedFiles(), Files{});
    }
}

TEST_F(FirmwareStagingTest, OrphansAreListedUnverifiedUntilDeleted) {
    stage(fw);
    Published other = release("fw-3.0.0.bin", "3.0.0");
    // Publishing only another release drops the staged one from the manifest, and that turns it
    // into an orphan.
    publish({other});
    // These bytes would fail the size and digest checks, so the orphan's appearing in the list
    // shows that its content was not checked.
    writeFile(staging() / "fw-2.1.0.bin", "changed, yet not checked");
    // Unreadable metadata without a manifest entry gives a warning and no list entry, which is why
    // the list has two members and not three.
    writeFile(staging() / "broken.bin.json", "{");
    LogCapture logs;
    const auto list = service().listRemoteFirmwares();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(0).at("filename").as_string(), "fw-3.0.0.bin");
    const auto& orphan = list.at(1).as_object();
    EXPECT_EQ(orphan.at("filename").as_string(), "fw-2.1.0.bin");
    EXPECT_TRUE(orphan.at("orphan").as_bool());
    EXPECT_TRUE(orphan.at("staged").as_bool());
    // The staged metadata does hold a release date, but the listing gives null for an orphan.
    EXPECT_TRUE(orphan.at("releaseDate").is_null());
    EXPECT_EQ(orphan.size(), 9u);
    EXPECT_EQ(logs.count("WARN", "[FirmwareUpdate] Could not read orphan staged metadata " +
                                     (staging() / "broken.bin.json").string() + ": "),
              1);
    EXPECT_TRUE(service().deleteStagedFirmware("fw-2.1.0.bin"));
    EXPECT_FALSE(service().deleteStagedFirmware("fw-2.1.0.bin"));
    EXPECT_EQ(service().listRemoteFirmwares().size(), 1u);
}

TEST_F(FirmwareStagingTest, DeletionAnswersWhetherSomethingExisted) {
    stage(fw);
    // Only the metadata file is left of the pair. Deletion still answers true, since one of the
    // two is enough.
    fs::remove(staging() / "fw-2.1.0.bin");
    // Written after the service's first use in stage(), so the one-time removal of leftover
    // downloads does not touch it.
    writeFile(staging() / "fw-2.1.0.bin.download", "partial");
    LogCapture logs;
    EXPECT_TRUE(service().deleteStagedFirmware("fw-2.1.0.bin"));
    EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Staged firmware fw-2.1.0.bin deleted"), 1);
    EXPECT_FALSE(service().deleteStagedFirmware("fw-2.1.0.bin"));
    // The partial download neither counts as a staged copy nor goes with it.
    EXPECT_EQ(stagedFiles(), (Files{"fw-2.1.0.bin.download"}));
    EXPECT_FALSE(service().deleteStagedFirmware("never.bin"));
}

// Stage, delete and load refuse every name that is not a plain firmware file name or that
// would leave the directory, and touch nothing.
TEST_F(FirmwareStagingTest, TraversalTable) {
    publish({fw});
    fs::create_directories(staging());
    // The sibling's path starts with the same characters as the staging directory, so a plain
    // comparison of path prefixes would take it for a path inside.
    fs::create_directories(staging().parent_path() / "firmware-old");
    // This is the very file that deleting "../outside.bin" would reach once ".json" is appended;
    // its survival is checked below.
    writeFile(staging().parent_path() / "outside.bin.json", "{}");
    // The explicit length of 7 keeps the characters after the NUL. Without it the string would end
    // at "fw" and test something else.
    const std::vector<std::string> names = {"../outside.bin",
                                            "..",
                                            "/etc/passwd.bin",
                                            "a/b.bin",
                                            "a\\b.bin",
                                            "../firmware-old/x.bin",
                                            "./fw-2.1.0.bin",
                                            "fw-2.1.0.bin/../x.bin",
                                            " fw-2.1.0.bin",
                                            "fw-2.1.0.bin ",
                                            "fw.BIN",
                                            "fw.bin.json",
                                            "",
                                            std::string("fw\0.bin", 7),
                                            "%2e%2e%2fx.bin"};
    const std::pair<unsigned, std::string> refused{400, "Invalid firmware filename"};
    for (const auto& name : names) {
        EXPECT_EQ(refusal([&] { service().stageRemoteFirmware(name); }), refused) << name;
        EXPECT_EQ(refusal([&] { service().deleteStagedFirmware(name); }), refused) << name;
        EXPECT_EQ(refusal([&] { service().loadStagedFirmware(name); }), refused) << name;
    }
    // Staging rejects the name before it asks for the manifest, so not one request went out.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(stagedFiles(), Files{});
    EXPECT_TRUE(fs::exists(staging().parent_path() / "outside.bin.json"));
    EXPECT_THROW(service().resolveStagedPath("../firmware-old/x.bin"), Exception);
    EXPECT_EQ(service().resolveStagedPath("x.bin"), staging() / "x.bin");
}

TEST_F(FirmwareStagingTest, InterruptedDownloadsGoAtTheFirstUse) {
    fs::create_directories(staging());
    writeFile(staging() / "a.bin.download", "x");
    writeFile(staging() / "b.bin.download", "y");
    writeFile(staging() / "keep.bin", "z");
    // A fresh service over the same directory: nothing happens before its first use.
    FirmwareBundleService::Options o;
    o.workDir = setup->work.path();
    // The hex string is moved into the lambda by value, so the source does not depend on the
    // fixture's key after this line.
    o.publicKeySource = [hex = key.publicHex()]() -> std::optional<std::string> { return hex; };
    FirmwareBundleService fresh(cfg->config(), setup->web, o);
    EXPECT_EQ(stagedFiles(), (Files{"a.bin.download", "b.bin.download", "keep.bin"}));
    // Nothing is staged under this name, so the answer is false, but the call still counts as the
    // first use and triggers the clean-up.
    EXPECT_FALSE(fresh.deleteStagedFirmware("none.bin"));
    EXPECT_EQ(stagedFiles(), (Files{"keep.bin"}));
    writeFile(staging() / "c.bin.download", "later");
    fresh.deleteStagedFirmware("none.bin");
    // The clean-up runs once per service object. A ".download" file that turns up later could
    // belong to a download in progress, so it is left alone. "keep.bin" stays as well, although it
    // has no metadata.
    EXPECT_EQ(stagedFiles(), (Files{"c.bin.download", "keep.bin"}));
}

// Two stagings of one name, a listing and a load, over and over: every load gets a pair that
// verifies, and no listing finds a staged pair that fails.
TEST_F(FirmwareStagingTest, ConcurrentOperationsOnOneNameNeverLeaveABrokenPair) {
    Published big = fw;
    big.bytes = image(300000, 3);
    publish({big});
    const int rounds = 6;
    std::atomic<int> loadFailures{0};
    std::atomic<int> stagingFailures{0};
    LogCapture logs;
    // In the first round the load may come before anything is staged. From the second round on a
    // pair exists, so loads and listings meet stagings that replace it.
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] {
                try {
                    service().stageRemoteFirmware(big.filename);
                } catch (const std::exception&) {
                    ++stagingFailures;
                }
            });
        // The result is dropped here. A listing that found a broken pair would have deleted it
        // with a warning, and the log is checked for that at the end.
        threads.emplace_back([&] { service().listRemoteFirmwares(); });
        threads.emplace_back([&] {
            try {
                const auto b = service().loadStagedFirmware(big.filename);
                if (b->firmwareData().size() != big.bytes.size()) ++loadFailures;
            } catch (const Exception& e) {
                // "Not staged" is a fair answer before the first staging is done. Any other
                // refusal means that the load saw files that do not belong together.
                if (std::string(e.what()).rfind("Firmware is not staged", 0) != 0) ++loadFailures;
            }
        });
        // The threads use locals by reference, so they must end before those go away; a
        // std::thread destroyed while joinable would also end the process.
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(stagingFailures.load(), 0);
    EXPECT_EQ(loadFailures.load(), 0);
    EXPECT_EQ(logs.count("WARN", "[FirmwareUpdate] Deleted invalid staged firmware"), 0);
    EXPECT_EQ(stagedFiles(), (Files{big.filename, big.filename + ".json"}));
    EXPECT_EQ(service().loadStagedFirmware(big.filename)->bundleSize(), 300000);
}

}  // namespace
}  // namespace orv::firmware_test
