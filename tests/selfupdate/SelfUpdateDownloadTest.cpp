/*
 * Drives SelfUpdateService::downloadVersion against a local HTTPS server and checks both what it
 * reports and what it leaves on disk. A test publishes a signed manifest built from Release
 * entries, sets the Route that serves the bundle, obtains a service from makeService and asks for
 * a version. The large table sends its rows through attempt(), which turns the thrown exception
 * type into an Outcome; the smaller tests look at connections, staged files, early refusals, the
 * key and clean-up. Timing and key fields must be set before makeService, which passes them on as
 * it builds the service.
 */
#include "SelfUpdateFixture.hpp"

#include <functional>

namespace orv::selfupdate_test {
namespace {

using Route = tools::FakeUpdateServer::Route;

enum class Outcome { Staged, Verification, InvalidArgument, Security, Io };

// A null release or route leaves the good bundle or the plain answer unchanged. An empty message
// matches whatever text comes, so such a row pins the kind alone.
struct Case {
    std::string name;
    std::function<void(Release&)> release;  // shapes the manifest entry and the bundle
    std::function<void(Route&)> route;  // shapes how the bundle is served
    Outcome outcome;
    std::string message;  // substring of the failure's message
};

class SelfUpdateDownloadTest : public SelfUpdateFixture {
protected:
    void SetUp() override {
        SelfUpdateFixture::SetUp();
        // The limits differ so that a row can hit one of them alone: a head delayed by 1800 ms
        // stays under headWait but passes the 1000 ms idle limit, while pieces sent every 150 ms
        // do not look idle and run into the 2500 ms body limit.
        timing.headWait = std::chrono::milliseconds(3000);
        timing.bodyWait = std::chrono::milliseconds(2500);
        timing.bundleIdle = std::chrono::milliseconds(1000);
    }

    // Runs one download of 2.3.0 against 2.2.7; returns the failure's kind and message.
    std::pair<Outcome, std::string> attempt(SelfUpdateService& s, const Case& c) {
        Release r{"2.3.0", "orventis-bridge-2.3.0.zip", buildZip(goodBundle())};
        // The release hook must run before publish: the manifest then describes the shaped bundle,
        // and a row that swaps the archive still gets past digest and signature to the check it is
        // about.
        if (c.release) c.release(r);
        publish(*server, key, {r});
        Route bundle;
        bundle.body = r.bundle;
        if (c.route) c.route(bundle);
        server->set("/bridge/" + r.filename, bundle);
        try {
            s.downloadVersion("2.3.0");
            return {Outcome::Staged, ""};
        } catch (const SelfUpdateService::VerificationException& e) {
            return {Outcome::Verification, e.what()};
        } catch (const std::invalid_argument& e) {
            return {Outcome::InvalidArgument, e.what()};
        } catch (const SelfUpdateService::SecurityException& e) {
            return {Outcome::Security, e.what()};
        } catch (const SelfUpdateService::IoException& e) {
            return {Outcome::Io, e.what()};
        }
    }
};

std::vector<ZipEntry> with(std::vector<ZipEntry> entries, ZipEntry extra) {
    entries.push_back(std::move(extra));
    return entries;
}

TEST_F(SelfUpdateDownloadTest, DownloadsAsOneTable) {
    auto& s = makeService("2.2.7");
    const ReleaseKey otherKey;
    // An Ed25519 signature has 64 bytes, or 128 hex characters, and the malformed signatures part
    // on that: 126 characters decode to 63 bytes and count as a failed verification, 127 cannot be
    // decoded in pairs, and 128 times 'g' has the right length but no hex digit. The last two
    // surface as std::invalid_argument.
    const std::vector<Case> cases = {
        {"stored and deflated", nullptr, nullptr, Outcome::Staged, ""},
        {"upper-case sha256",
         [](Release& r) {
             r.sha256 = [&] {
                 auto h = sha256Hex(r.bundle);
                 for (auto& c : h) c = static_cast<char>(std::toupper(c));
                 return h;
             }();
         },
         nullptr, Outcome::Staged, ""},
        {"streamed archive with data descriptors",
         [](Release& r) {
             // Data descriptors put an entry's sizes and checksum behind its data, so the local
             // header cannot supply them. The bundle also lacks orventis-bridge.service and is
             // still staged, which makes the unit file optional.
             r.bundle = buildStreamedZip({{"orventis-bridge", "exe"}, {"self-update.sh", "#!/bin/sh\n"}});
         },
         nullptr, Outcome::Staged, ""},
        {"redirect to this host", nullptr, [](Route& b) { b = tools::FakeUpdateServer::redirect("/bridge/moved.zip"); },
         Outcome::Io, "Redirect to a local address refused: 127.0.70.1"},
        {"exactly 200000000 bytes", [](Release& r) { r.sha256 = std::string(64, 'a'); },
         [](Route& b) {
             // A length equal to the limit has to pass the size check, so it is the wrong digest
             // set above that must stop this download afterwards.
             b.body.clear();
             b.fillBytes = 200000000;
             b.pieceSize = 1 << 20;
         },
         Outcome::Verification, "SHA256_MISMATCH"},
        {"200000001 bytes declared", nullptr, [](Route& b) { b.contentLength = "200000001"; }, Outcome::Io,
         "Bundle is too large: 200000001 bytes (max 200000000)"},
        {"no Content-Length", nullptr, [](Route& b) { b.chunked = true; }, Outcome::Io, "Missing Content-Length header"},
        {"Content-Length not a number", nullptr, [](Route& b) { b.contentLength = "12x"; }, Outcome::Io,
         "Invalid Content-Length: 12x"},
        {"chunked body longer than its Content-Length", nullptr,
         [](Route& b) {
             // The chunked body runs on past the announced 100 bytes. The header's number has to
             // act as a cap even though the chunks carry their own lengths.
             b.chunked = true;
             b.contentLength = "100";
         },
         Outcome::Io, "Answer exceeds 100 bytes"},
        {"body shorter than its Content-Length", nullptr,
         [](Route& b) { b.contentLength = std::to_string(b.body.size() + 1000); }, Outcome::Io, "Failed downloading"},
        {"HTTP 500", nullptr, [](Route& b) { b.status = 500; }, Outcome::Io, ": HTTP 500"},
        {"HTTP 404", nullptr, [](Route& b) { b.status = 404; }, Outcome::Io, ": HTTP 404"},
        {"slow body", nullptr,
         [](Route& b) {
             // Three entries need at least 354 bytes of ZIP: 30 + 46 header bytes each, 22 at the
             // end, and 52 name characters stored twice. That is 23 pieces of 16 bytes, over 3 s
             // at 150 ms each and so beyond the body limit.
             b.pieceSize = 16;
             b.pieceDelay = std::chrono::milliseconds(150);
         },
         Outcome::Io, "ms receiving the body"},
        {"silent head", nullptr, [](Route& b) { b.headDelay = std::chrono::milliseconds(1800); }, Outcome::Io,
         "No data received for 1000 ms"},
        {"redirect to http", nullptr,
         [](Route& b) { b = tools::FakeUpdateServer::redirect("http://127.0.70.1:443/bridge/moved.zip"); }, Outcome::Io,
         "Failed downloading https://127.0.70.1:443/bridge/orventis-bridge-2.3.0.zip"},
        {"digest differs", [](Release& r) { r.sha256 = sha256Hex("other"); }, nullptr, Outcome::Verification,
         "SHA256_MISMATCH"},
        {"signature over other text", [&](Release& r) { r.signature = key.sign("other"); }, nullptr, Outcome::Verification,
         "SIGNATURE_INVALID"},
        {"signature by another key",
         [&](Release& r) {
             // The one-release manifest is built just to get the canonical text for 2.3.0 on
             // linux-amd64. The signature then covers the expected text, and only the key is
             // wrong.
             boost::json::value m = {{"releases", boost::json::array{r.json(key)}}};
             r.signature = otherKey.sign(SelfUpdateService::buildCanonicalText(
                 m, "2.3.0", "linux-amd64", &m.at("releases").at(0).at("platforms").at("linux-amd64")));
         },
         nullptr, Outcome::Verification, "SIGNATURE_INVALID"},
        {"signature of the wrong length", [](Release& r) { r.signature = std::string(126, 'a'); }, nullptr,
         Outcome::Verification, "SIGNATURE_INVALID"},
        {"signature with odd hex", [](Release& r) { r.signature = std::string(127, 'a'); }, nullptr,
         Outcome::InvalidArgument, "Invalid hex string"},
        {"signature not hex", [](Release& r) { r.signature = std::string(128, 'g'); }, nullptr, Outcome::InvalidArgument,
         "Invalid hex character"},
        {"../x",
         [](Release& r) {
             r.bundle = buildZip(with(goodBundle(), {"../x", "x"}));
         },
         nullptr, Outcome::Security, "Invalid path in self-update bundle: ../x"},
        {"..\\x",
         [](Release& r) {
             // A backslash is an ordinary character in Linux file names, yet the entry must be
             // refused as a path and not merely as an unexpected name.
             r.bundle = buildZip(with(goodBundle(), {"..\\x", "x"}));
         },
         nullptr, Outcome::Security, "Invalid path in self-update bundle: ..\\x"},
        {"allowed name in a folder",
         [](Release& r) {
             // The last part of the name is an allowed one, so comparing that part alone would let
             // the entry in; the full entry name has to match.
             r.bundle = buildZip(with(goodBundle(), {"dir/orventis-bridge", "x"}));
         },
         nullptr, Outcome::Security, "Unexpected file in self-update bundle: dir/orventis-bridge"},
        {"unexpected name",
         [](Release& r) {
             r.bundle = buildZip(with(goodBundle(), {"libevil.so", "x"}));
         },
         nullptr, Outcome::Security, "Unexpected file in self-update bundle: libevil.so"},
        {"duplicate entry",
         [](Release& r) {
             // The extra entry is paired in buildZip's second argument with orventis-bridge, a
             // name of the same 15 characters, to get two entries that share one name. The empty
             // message leaves the wording open.
             r.bundle =
                 buildZip(with(goodBundle(), {"orventis-bridgf", "second"}), {{"orventis-bridgf", "orventis-bridge"}});
         },
         nullptr, Outcome::Io, ""},
        {"symlink",
         [](Release& r) {
             auto e = goodBundle();
             e[2].symlink = true;
             e[2].data = "/etc/passwd";
             r.bundle = buildZip(e);
         },
         nullptr, Outcome::Security, "Link or special file in self-update bundle: orventis-bridge.service"},
        {"encrypted entry",
         [](Release& r) {
             auto e = goodBundle();
             e[2].encrypted = true;
             r.bundle = buildZip(e);
         },
         nullptr, Outcome::Security, "Encrypted entry in self-update bundle: orventis-bridge.service"},
        {"unknown method",
         [](Release& r) {
             auto e = goodBundle();
             e[2].bzip2 = true;
             r.bundle = buildZip(e);
         },
         nullptr, Outcome::Security, "Unsupported compression in self-update bundle: orventis-bridge.service"},
        {"bomb",
         [](Release& r) {
             auto e = goodBundle();
             // 8 << 20 is 8 MiB of zero bytes. Deflate reaches about 1032 to 1 at best, which
             // would bring this down to some 8 KiB, so the download limit cannot catch it.
             e[0].data = std::string(8 << 20, '\0');
             r.bundle = buildZip(e);
         },
         nullptr, Outcome::Security, "Self-update bundle entry expands too far: orventis-bridge"},
        {"too many entries",
         [](Release& r) {
             std::vector<ZipEntry> e = goodBundle();
             // 62 folders and the three good files make 65 entries. Folders do not trip the check
             // for unexpected files, so the count alone causes the refusal.
             for (int i = 0; i < 62; ++i)
                 e.push_back({"dir" + std::to_string(i) + "/", "", false, false, false, false, true});
             r.bundle = buildZip(e);
         },
         nullptr, Outcome::Security, "Self-update bundle has too many entries"},
        {"missing script",
         [](Release& r) {
             r.bundle = buildZip({{"orventis-bridge", "exe"}});
         },
         nullptr, Outcome::Io, "Self-update bundle is missing required files"},
        {"not a ZIP", [](Release& r) { r.bundle = "plain bytes"; }, nullptr, Outcome::Io, "Cannot read self-update bundle"},
    };
    const fs::path archive = staging() / "2.3.0-linux-amd64.zip.staging";
    const fs::path dir = staging() / "2.3.0-linux-amd64.staging";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [outcome, message] = attempt(s, c);
        EXPECT_EQ(outcome, c.outcome) << "message: " << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(archive));
        if (c.outcome == Outcome::Staged) {
            EXPECT_TRUE(s.isVersionStaged("2.3.0"));
            EXPECT_TRUE(fs::is_regular_file(dir / "orventis-bridge"));
        } else {
            // The first rows have staged 2.3.0 already, so the first refusal also proves that a
            // failed download drops the copy staged earlier, from the registry and from disk.
            EXPECT_FALSE(s.isVersionStaged("2.3.0"));
            EXPECT_FALSE(fs::exists(dir));
        }
    }
    // Nothing else was left behind in the staging root, which is for the owner only.
    std::vector<std::string> left;
    // This relies on the last row being a refusal: a table that ended with a staged row would
    // leave its directory here.
    for (const auto& e : fs::directory_iterator(staging())) left.push_back(e.path().filename().string());
    // left.front() is evaluated only when the expectation fails, and then the list has an element.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(fs::status(staging()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A server that declares 300,000 bytes and sends 50 MB on a kept-alive connection: the refused
// bundle leaves no connection behind; the next download goes on a fresh one and is staged.
TEST_F(SelfUpdateDownloadTest, AnOverSentBundlePoisonsNoLaterDownload) {
    Release bad{"2.3.0", "bad.zip", std::string(300000, 'x')};
    bad.sha256 = sha256Hex("what the server should have sent");
    Release good{"2.3.1", "good.zip", buildZip(goodBundle())};
    publish(*server, key, {bad, good});
    Route lying;
    // 50u << 20 is 52,428,800 bytes, so more than 52 million stay unread behind the declared
    // 300,000. On a reused connection they would be taken for the start of the next answer.
    lying.fillBytes = 50u << 20;
    lying.fillByte = 'x';
    lying.contentLength = "300000";
    lying.keepAlive = true;
    server->set("/bridge/bad.zip", lying);
    Route bundle;
    bundle.body = good.bundle;
    bundle.keepAlive = true;
    server->set("/bridge/good.zip", bundle);
    auto& s = makeService("2.2.7");

    // The inner try checks the text and throws on, so that EXPECT_THROW can still check the type.
    EXPECT_THROW(
        try { s.downloadVersion("2.3.0"); } catch (const SelfUpdateService::VerificationException& e) {
            EXPECT_STREQ(e.what(), "SHA256_MISMATCH");
            throw;
        },
        SelfUpdateService::VerificationException);
    const auto before = server->connections();
    EXPECT_EQ(s.downloadVersion("2.3.1").sha256, sha256Hex(good.bundle));
    EXPECT_EQ(server->connections() - before, 2u) << "the manifest and the bundle, each on a connection of its own";
}

TEST_F(SelfUpdateDownloadTest, StagedFilesGetModesByNameAndScriptsLfLineEnds) {
    // Both files contain carriage returns. In the script \r\n, a lone \r and \n must each become
    // one \n; in the executable \r\n must survive, since changed bytes would damage a binary.
    Release r{"2.3.0", "b.zip", buildZip(goodBundle("ELF-bytes\r\n", "#!/bin/sh\r\necho a\recho b\n"))};
    publish(*server, key, {r});
    auto& s = makeService("2.2.7");
    const auto staged = s.downloadVersion("2.3.0");
    EXPECT_EQ(staged.sha256, sha256Hex(r.bundle));
    EXPECT_EQ(staged.path, staging() / "2.3.0-linux-amd64.staging");
    EXPECT_EQ(readFile(staged.path / "self-update.sh"), "#!/bin/sh\necho a\necho b\n");
    EXPECT_EQ(readFile(staged.path / "orventis-bridge"), "ELF-bytes\r\n");
    auto mode = [&](const char* n) { return fs::status(staged.path / n).permissions() & fs::perms::all; };
    EXPECT_EQ(mode("orventis-bridge"), fs::perms(0700));
    EXPECT_EQ(mode("self-update.sh"), fs::perms(0700));
    EXPECT_EQ(mode("orventis-bridge.service"), fs::perms(0600));
    EXPECT_EQ(staged.fileSha256.size(), 3u);
    // This digest covers the script as written to disk after conversion, whereas staged.sha256
    // covers the archive as downloaded.
    EXPECT_EQ(staged.fileSha256.at("self-update.sh"), sha256Hex("#!/bin/sh\necho a\necho b\n"));
}

TEST_F(SelfUpdateDownloadTest, RefusalsBeforeTheDownloadCreateNoStagingDirectory) {
    auto& s = makeService("2.2.7");
    const std::vector<std::pair<std::function<void(Release&)>, std::string>> cases = {
        {[](Release& r) { r.schema = "v0"; }, "Invalid self-update manifest field 'schema'"},
        {[](Release& r) { r.platform = "linux-riscv"; }, "Version 2.3.0 not found in manifest for platform linux-amd64"},
    };
    for (const auto& [shape, message] : cases) {
        SCOPED_TRACE(message);
        Release r{"2.3.0", "b.zip", buildZip(goodBundle())};
        shape(r);
        publish(*server, key, {r});
        try {
            s.downloadVersion("2.3.0");
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(staging()));
    }
    // A manifest entry without its file name is incomplete.
    std::string manifest = R"({"releases":[{"version":"2.3.0","schema":"orv-bridge-self-update-v1",)"
                           R"("artifactType":"bridge-distribution-zip","name":"orventis-bridge",)"
                           R"("platforms":{"linux-amd64":{"sha256":"00","signature":"00","releaseDate":""}}}]})";
    // Replaces the published manifest at the same address. A digest and signature of 00 could not
    // pass verification, so the expected message shows that the absent file name is noticed first.
    Route m;
    m.body = manifest;
    server->set("/bridge/manifest.json", m);
    try {
        s.downloadVersion("2.3.0");
        FAIL();
    } catch (const SelfUpdateService::InvalidStateException& e) {
        EXPECT_STREQ(e.what(), "Manifest entry for 2.3.0/linux-amd64 is incomplete");
    }
    try {
        s.downloadVersion("2.3");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("requested self-update version must be strict SemVer", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(SelfUpdateDownloadTest, TheReleaseKeyIsCheckedWhenLoaded) {
    publish(*server, key, {{"2.3.0", "b.zip", buildZip(goodBundle())}});
    struct Row {
        bool embedded;
        std::optional<std::string> hex;
        std::string message;
    };
    // An Ed25519 public key is 32 bytes, or 64 hex characters; abcd gives 2 bytes and fails on
    // length. The last row wraps the test's own key in a space and a line break and must succeed,
    // so surrounding blanks have to be dropped.
    const std::vector<Row> rows = {
        {true, std::nullopt, "SIGNATURE_INVALID"},  // the shipped key is valid; the test signed with its own
        {false, std::string(64, '0'), "Self-update public key is not a valid Ed25519 key"},
        {false, std::string("abcd"), "Self-update public key is invalid (must be 32 bytes)"},
        {false, " " + key.publicHex() + "\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // makeService reads both fields, so they are set first. It stands outside the try: a bad
        // key has to surface from downloadVersion and not from the constructor.
        embeddedKey = row.embedded;
        givenKeyHex = row.hex;
        auto& s = makeService("2.2.7");
        try {
            s.downloadVersion("2.3.0");
            EXPECT_EQ(row.message, "");
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
}

TEST_F(SelfUpdateDownloadTest, RegistryDeleteAndStartUpCleanUp) {
    const auto bundle = buildZip(goodBundle());
    publish(*server, key, {{"2.3.0", "a.zip", bundle}, {"2.4.0", "b.zip", bundle}});
    auto& s = makeService("2.2.7");
    // The higher version is staged first, so that the delete without a version tells the highest
    // version from the latest download.
    s.downloadVersion("2.4.0");
    s.downloadVersion("2.3.0");
    EXPECT_FALSE(s.deleteStagedUpdate("9.9.9"));
    EXPECT_TRUE(s.deleteStagedUpdate(std::nullopt));  // the highest version
    EXPECT_FALSE(s.isVersionStaged("2.4.0"));
    EXPECT_FALSE(fs::exists(staging() / "2.4.0-linux-amd64.staging"));
    EXPECT_TRUE(s.isVersionStaged("2.3.0"));
    // Leftovers of an earlier run go at start; other names stay.
    for (const char* n :
         {"x.staging-old", "self-update-runner-77.sh", "self-update-runner-78.bat", "self-update-runner-79.txt", "keep.txt"})
        writeFile(staging() / n, "x");
    // Building a service runs the clean-up and destroys the previous service, so s must not be
    // used from here on. The staged 2.3.0 directory goes too: staged versions do not outlive a
    // restart.
    makeService("2.2.7");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(staging())) left.insert(e.path().filename().string());
    // x.staging-old is gone although .staging is not its ending, and among the runner files the
    // extension decides.
    EXPECT_EQ(left, (std::set<std::string>{"self-update-runner-79.txt", "keep.txt"}));
}

}  // namespace
}  // namespace orv::selfupdate_test
