// The signed controller firmware manifest: the signed text, the entry rules, the fetch over
// HTTPS and the listing.
#include <gtest/gtest.h>

#include "FirmwareTestSupport.hpp"

namespace orv::firmware_test {
namespace {

using Exception = FirmwareBundleException;

TEST(FirmwareCanonicalText, IsTheFixedLinesWithoutAFinalLineFeed) {
    firmware::FirmwareBundleManifest m;
    m.schema = "orv-firmware-bundle-v1";
    m.artifactType = "controller-firmware-esp32-gateway";
    m.name = "orventis-controller";
    m.version = "2.1.0-rc.1+b7";
    m.size = 1048576;
    // Four digits and sixty letters make the 64 digits of a SHA-256.
    m.sha256 = "00ff" + std::string(60, 'a');
    // The trailing space is deliberate: the value goes into the signed text unchanged, and
    // trimming it would give other bytes than those the publisher signed.
    m.releaseDate = "1 June 2025 ";
    EXPECT_EQ(FirmwareManifestVerifier::canonicalManifest(m),
              "ORV-FIRMWARE-BUNDLE-V1\n"
              "schema=orv-firmware-bundle-v1\n"
              "artifactType=controller-firmware-esp32-gateway\n"
              "name=orventis-controller\n"
              "version=2.1.0-rc.1+b7\n"
              "size=1048576\n"
              "sha256=00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
              "releaseDate=1 June 2025 ");
}

TEST(FirmwareHex, NormalisesAndDecodesByHand) {
    // The second argument is the exact number of digits and the third the message for a refusal,
    // so each caller can name its own field.
    EXPECT_EQ(FirmwareManifestVerifier::normalizeHex(std::string("0aBF"), 4, "m"), "0abf");
    // " 0ab" and "0abg" are four characters long, so they pass the length check and fail on a
    // character that is no hex digit. The space also shows that nothing is trimmed.
    for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>("0ab"),
                                                  std::optional<std::string>(" 0ab"), std::optional<std::string>("0abg")})
        EXPECT_EQ(refusal([&] { FirmwareManifestVerifier::normalizeHex(bad, 4, "bad hex"); }),
                  (std::pair<unsigned, std::string>{400, "bad hex"}));
    // Both cases of letters are read, two digits to a byte: "Ff" gives 0xff.
    EXPECT_EQ(FirmwareManifestVerifier::hexToBytes(std::string("00Ff7a")), (std::vector<unsigned char>{0x00, 0xff, 0x7a}));
    // "abc" fails for its odd length, "zz" for its characters.
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>(), std::optional<std::string>("abc"), std::optional<std::string>("zz")})
        EXPECT_EQ(refusal([&] { FirmwareManifestVerifier::hexToBytes(bad); }),
                  (std::pair<unsigned, std::string>{400, "Invalid hex encoding"}));
    // 0x01 has to come out as "01"; without the leading zero the text would no longer decode to
    // the same bytes.
    const unsigned char bytes[] = {0x01, 0xab, 0xff};
    EXPECT_EQ(FirmwareManifestVerifier::hex(bytes, 3), "01abff");
}

class FirmwareManifestTest : public FirmwareFixture {
protected:
    Entry entryOf(const Published& p) {
        Entry e = Entry::fromJson(p.entry(key));
        // Replacing the address leaves the signature valid, because url is not among the lines of
        // the signed text.
        e.url = "https://x/" + p.filename;
        return e;
    }
};

TEST_F(FirmwareManifestTest, EntryRulesOneFieldPerRowInTheirOrder) {
    using Change = std::function<void(json::object&)>;
    // The helpers capture by value, since the functions they return are called long after the
    // helper has returned. An assignment to a member that is absent adds it.
    auto set = [](const char* k, json::value v) -> Change { return [k, v](json::object& e) { e[k] = v; }; };
    auto drop = [](const char* k) -> Change { return [k](json::object& e) { e.erase(k); }; };
    struct Row {
        Change change;
        std::string message;  // empty: valid
    };
    const std::string semver = " must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD])";
    // The field rules run in a fixed order and before the signature check, so a wrong schema is
    // reported as such although it would also spoil the signature. A changed release date is well
    // formed and falls to the signature alone. The last two rows stay valid because changelog and
    // url are not signed. Sizes are refused at 0 and at 2100001, and the padded digest and the
    // signature ending in "x" have the right length but a wrong character.
    const std::vector<Row> rows = {
        {drop("filename"), "Firmware filename is required"},
        {set("filename", "  "), "Firmware filename is required"},
        {set("filename", "fw 2.bin"), "Invalid firmware filename"},
        {set("filename", "fw.BIN"), "Invalid firmware filename"},
        {set("filename", "dir/fw.bin"), "Invalid firmware filename"},
        {set("filename", ".bin"), "Invalid firmware filename"},
        {set("schema", "ORV-firmware-bundle-v1"), "Invalid firmware schema"},
        {drop("schema"), "Invalid firmware schema"},
        {set("artifactType", "controller-firmware"), "Invalid firmware artifact type"},
        {set("name", "other"), "Invalid firmware name"},
        {drop("version"), "Firmware version is required"},
        {set("version", " "), "Firmware version is required"},
        {set("version", "2.1"), "firmware version" + semver + ": 2.1"},
        {set("version", " 2.1.0"), "firmware version" + semver + " without surrounding whitespace:  2.1.0"},
        {set("releaseDate", ""), "Firmware release date is required"},
        {set("size", 0), "Invalid firmware size in manifest"},
        {drop("size"), "Invalid firmware size in manifest"},
        {set("size", 2100001), "Invalid firmware size in manifest"},
        {set("sha256", json::string(std::string(63, 'a'))), "Invalid firmware SHA-256"},
        {set("sha256", json::string(std::string(65, 'a'))), "Invalid firmware SHA-256"},
        {set("sha256", json::string(" " + std::string(63, 'a'))), "Invalid firmware SHA-256"},
        {set("signature", json::string(std::string(127, 'a'))), "Invalid firmware signature"},
        {set("signature", json::string(std::string(127, 'a') + "x")), "Invalid firmware signature"},
        {set("releaseDate", "2025-06-02"), "Firmware signature verification failed"},
        {set("changelog", "edited"), ""},
        {set("url", "https://elsewhere/evil.bin"), ""},
    };
    for (const auto& row : rows) {
        Published p;
        p.change = row.change;
        Entry e;
        // refusal() gives the status and message of what was thrown, and status 0 when nothing
        // was. Decoding is inside it too, so a row with a dropped member may be refused at either
        // step.
        const auto r = refusal([&] {
            e = Entry::fromJson(p.entry(key));
            service().validatePublishedEntry(e);
        });
        if (row.message.empty()) {
            EXPECT_EQ(r.first, 0u) << r.second;
        } else {
            EXPECT_EQ(r, (std::pair<unsigned, std::string>{400, row.message})) << row.message;
        }
    }
}

TEST_F(FirmwareManifestTest, UpperCaseDigitsAndTheLimitsAreAccepted) {
    Published p;
    // Only the signature's spelling changes here; in hex, both cases stand for the same bytes.
    p.change = [](json::object& e) {
        std::string sig(e.at("signature").as_string());
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which a plain char can have.
        for (auto& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        e["signature"] = sig;
    };
    Entry e = entryOf(p);
    service().validatePublishedEntry(e);
    // Validation writes the lower-case form back into the entry, so later code can compare the
    // texts directly.
    EXPECT_EQ(*e.signature, Entry::fromJson(Published{}.entry(key)).signature);

    // An upper-case digest: the publisher signs the lower-case one.
    Published upper;
    upper.change = [this](json::object& e) {
        std::string sha(e.at("sha256").as_string());
        for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        e["sha256"] = sha;
    };
    Entry u = entryOf(upper);
    service().validatePublishedEntry(u);
    // The digest is also rewritten in lower case, and the signature holds because the signed text
    // is built from that form.
    EXPECT_EQ(*u.sha256, sha256Hex(upper.bytes));

    Published big;
    // 2100000 bytes is the largest size accepted; the table above refuses one byte more. The
    // version shows that a pre-release is valid as well.
    big.bytes = std::string(2100000, 'x');
    big.version = "2.1.0-beta.1";
    Entry b = entryOf(big);
    EXPECT_EQ(refusal([&] { service().validatePublishedEntry(b); }).first, 0u);
}

TEST_F(FirmwareManifestTest, MemberTypesAreStrict) {
    // Nothing is converted: a number is no version, the text "4096" is no size, and neither is a
    // number with a fraction. These fail while decoding, with their own exception type, before any
    // rule for the entry is applied.
    for (const auto& [member, value] : std::vector<std::pair<const char*, json::value>>{
             {"version", 210}, {"filename", json::object{}}, {"size", "4096"}, {"size", 4096.5}, {"forceDisplay", "true"}}) {
        Published p;
        p.change = [&](json::object& e) { e[member] = value; };
        EXPECT_THROW(Entry::fromJson(p.entry(key)), core::JsonTypeException) << member;
    }
    // A null entry is refused as well, and does not become an entry with no fields set.
    EXPECT_THROW(Entry::fromJson(json::value(nullptr)), core::JsonTypeException);
}

// A signature made by the openssl CLI with a key of its own verifies: plain RFC 8032 Ed25519.
TEST_F(FirmwareManifestTest, AnOpensslSignatureVerifies) {
    test::TempDir dir;
    const auto d = dir.path();
    Published p;
    json::object e = p.entry(key);
    // The file holds exactly the bytes the service will rebuild from the entry; one line feed more
    // and the signature would not match.
    writeFile(d / "text", signedText(e));
    // The public key is exported as DER, in which an Ed25519 key is the last 32 bytes, hence the
    // tail. -rawin signs the text itself and not a digest made beforehand.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + (d / "k.pem").string() +
                           " 2>/dev/null && "
                           "openssl pkey -in " +
                           (d / "k.pem").string() + " -pubout -outform DER | tail -c 32 > " + (d / "pub").string() +
                           " && openssl pkeyutl -sign -rawin -inkey " + (d / "k.pem").string() + " -in " +
                           (d / "text").string() + " -out " + (d / "sig").string())
                              .c_str()),
              0);
    const std::string pub = readFile(d / "pub");
    const std::string sig = readFile(d / "sig");
    // The exit status of a shell pipeline is that of its last command, so a failed export in front
    // of tail would go unnoticed above. The sizes catch it.
    ASSERT_EQ(pub.size(), 32u);
    ASSERT_EQ(sig.size(), 64u);
    const std::string pubHex = hexOf(reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
    // Safe to replace after signing, because the signature is not part of the signed text.
    e["signature"] = hexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());

    FirmwareBundleService::Options o;
    // The spaces and the line feed around the key show that the source's text is trimmed before it
    // is decoded.
    o.publicKeySource = [pubHex]() -> std::optional<std::string> { return "  " + pubHex + "\n"; };
    FirmwareBundleService opensslKeyed(cfg->config(), setup->web, o);
    Entry entry = Entry::fromJson(e);
    EXPECT_EQ(refusal([&] { opensslKeyed.validatePublishedEntry(entry); }).first, 0u);
    // The counter-check: an entry signed with the fixture's key must fail under the openssl key,
    // so the success above does depend on the key supplied.
    Entry other = Entry::fromJson(Published{}.entry(key));
    EXPECT_EQ(refusal([&] { opensslKeyed.validatePublishedEntry(other); }).second, "Firmware signature verification failed");
}

TEST_F(FirmwareManifestTest, KeyFailuresAndTheEmbeddedKey) {
    struct Row {
        std::function<std::optional<std::string>()> source;
        unsigned status;
        std::string message;
    };
    // 62 digits decode well but give 31 bytes, which is no key, so the status is 500. 63 digits
    // already fail in the hex decoder, with its own 400. The text of an exception from the source,
    // "disk" here, does not reach the message.
    const std::vector<Row> rows = {
        {[] { return std::nullopt; }, 500, "Firmware public key resource is missing"},
        {[] { return std::optional<std::string>(std::string(62, 'a')); }, 500, "Firmware public key is invalid"},
        {[] { return std::optional<std::string>(std::string(63, 'a')); }, 400, "Invalid hex encoding"},
        {[]() -> std::optional<std::string> { throw std::runtime_error("disk"); }, 500,
         "Failed to load firmware public key"},
    };
    for (const auto& row : rows) {
        FirmwareBundleService::Options o;
        o.publicKeySource = row.source;
        FirmwareBundleService s(cfg->config(), setup->web, o);
        EXPECT_EQ(refusal([&] { s.loadPublicKey(); }), (std::pair<unsigned, std::string>{row.status, row.message}));
    }
    // A failed load is tried again at the next use.
    int calls = 0;
    FirmwareBundleService::Options o;
    o.publicKeySource = [&]() -> std::optional<std::string> {
        if (++calls == 1) return std::nullopt;
        return key.publicHex();
    };
    FirmwareBundleService retried(cfg->config(), setup->web, o);
    EXPECT_EQ(refusal([&] { retried.loadPublicKey(); }).first, 500u);
    EXPECT_EQ(hexOf(retried.loadPublicKey().data(), 32), key.publicHex());
    retried.loadPublicKey();
    // The first call failed, the second succeeded, and the third load did not ask the source
    // again: a key is kept once loaded, a failure is not.
    EXPECT_EQ(calls, 2);

    // The key built in is 64 hex digits of a key that is not the test's.
    FirmwareBundleService embedded(cfg->config(), setup->web, {});
    EXPECT_EQ(embedded.loadPublicKey().size(), 32u);
    EXPECT_NE(hexOf(embedded.loadPublicKey().data(), 32), key.publicHex());
}

TEST_F(FirmwareManifestTest, ListingOrderAndPublicView) {
    // Published out of order on purpose. The listing goes from the highest version down, 2.1.0
    // before 2.0.0, sorts equal versions by file name, a before b, and puts 2.0.0-rc.1 after 2.0.0
    // because a pre-release ranks below its release.
    Published a = release("b-2.0.0.bin", "2.0.0"), b = release("a-2.0.0.bin", "2.0.0"), c = release("rc.bin", "2.0.0-rc.1"),
              d = release("new.bin", "2.1.0"), bad = release("bad.bin", "3.0.0");
    // With 3.0.0 this entry would lead the list if it were not dropped; the others are still
    // listed.
    bad.change = [](json::object& e) { e["schema"] = "x"; };
    publish({a, b, c, d, bad});
    LogCapture logs;
    const auto list = service().listRemoteFirmwares();
    std::vector<std::string> names;
    for (const auto& v : list) names.emplace_back(v.at("filename").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"new.bin", "a-2.0.0.bin", "b-2.0.0.bin", "rc.bin"}));
    const auto& first = list.at(0).as_object();
    std::vector<std::string> members;
    for (const auto& m : first) members.emplace_back(m.key());
    // The comparison covers the order of the members too. The download address, schema, artifact
    // type and name are used inside the service and do not appear in this view.
    EXPECT_EQ(members, (std::vector<std::string>{"filename", "version", "size", "sha256", "signature", "releaseDate",
                                                 "changelog", "forceDisplay", "staged", "stagedAt"}));
    EXPECT_EQ(first.at("size").as_int64(), 4096);
    EXPECT_EQ(first.at("staged").as_bool(), false);
    EXPECT_TRUE(first.at("stagedAt").is_null());
    EXPECT_EQ(
        logs.find(0, "WARN", "[FirmwareUpdate] Skipping invalid firmware manifest entry: "),
        (std::vector<std::string>{"[FirmwareUpdate] Skipping invalid firmware manifest entry: Invalid firmware schema"}));
    EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Remote firmware manifest loaded: 4 valid firmware(s), 1 skipped"), 1);
    EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Fetching remote firmware manifest: " + manifestUrl()), 1);
}

TEST_F(FirmwareManifestTest, DuplicateNamesKeepTheFirstAndUnknownMembersAreLogged) {
    Published first = release("fw.bin", "2.0.0"), second = release("fw.bin", "2.2.0");
    first.change = [](json::object& e) { e["releaseNotesUrl"] = "x"; };
    // Three entries, one listed and two skipped: the second repeats a file name and the third is
    // null. The first one wins by position, although the duplicate has the higher version. Its
    // unknown member is logged as an error but does not make it invalid.
    json::array releases{first.entry(key), second.entry(key), nullptr};
    serveManifest(json::serialize(json::object{{"releases", releases}, {"other", 1}}));
    LogCapture logs;
    const auto list = service().listRemoteFirmwares();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0).at("version").as_string(), "2.0.0");
    EXPECT_EQ(logs.count("WARN", "[FirmwareUpdate] Skipping invalid firmware manifest entry: "), 2);
    EXPECT_EQ(logs.count("ERROR", "[Config] Unknown property 'releaseNotesUrl' in RemoteFirmwareEntry"), 1);
    EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Remote firmware manifest loaded: 1 valid firmware(s), 2 skipped"), 1);
}

// One row per way of fetching: the answer, and whether the manifest server was asked.
TEST_F(FirmwareManifestTest, FetchTable) {
    // A server without TLS, there to notice a request that should not be made. It is the target of
    // the plain address and of one redirect, and must have seen nothing at the end.
    tools::FakeUpdateServer plain(kPlainIp, 8080);
    Published p;
    const std::string good = json::serialize(json::object{{"releases", json::array{p.entry(key)}}});
    using Route = tools::FakeUpdateServer::Route;
    // Fills the good manifest up to n bytes. The limit is 262144: a body of exactly that size is
    // listed, and 262145 is refused.
    auto padded = [&](std::size_t n) {
        Route r;
        r.body = good;
        r.padTo = n;
        return r;
    };
    auto text = [](std::string body, unsigned status = 200) {
        Route r;
        r.body = std::move(body);
        r.status = status;
        return r;
    };
    Route endless;
    // A body without an end shows that the limit applies while reading; a check made after the
    // whole body had arrived would not be reached.
    endless.endless = true;
    endless.fillByte = ' ';
    Route slow = text(good);
    // Delays the head of the answer by 4.5 s, past the 4 s in the row's name, so the fetch has to
    // give up by itself.
    slow.headDelay = 4500ms;
    struct Row {
        std::string name;
        std::string url;  // empty: the manifest address
        std::optional<Route> route;
        unsigned status;  // 0: listed
        std::string message;  // the whole message, or its start when it ends with "..."
        std::size_t requests;
    };
    const std::string base = server->baseUrl();
    // The status tells whose fault it is. An unusable address is refused with 400 and no request,
    // as the count of 0 shows; whatever the server sends wrongly, be it status, size, JSON or
    // redirect, is a 502 after one request. The two redirects also count one request, so neither
    // was followed to a manifest on this server.
    const std::vector<Row> rows = {
        {"404", "", text("gone", 404), 502, "Failed to fetch firmware manifest: HTTP 404 fetching " + manifestUrl(), 1},
        {"exactly the limit", "", padded(262144), 0, "", 1},
        {"one byte over", "", padded(262145), 502, "Failed to fetch firmware manifest: firmware manifest is too large", 1},
        {"endless", "", endless, 502, "Failed to fetch firmware manifest: firmware manifest is too large", 1},
        {"silent over 4 s", "", slow, 502, "Failed to fetch firmware manifest: ...", 1},
        {"plain http", plain.baseUrl() + kManifestPath, std::nullopt, 400, "Firmware manifest URL must use HTTPS", 0},
        {"no scheme", "127.0.130.1/controller/manifest.json", std::nullopt, 400, "Firmware manifest URL must use HTTPS", 0},
        {"not a URI", base + "/controller/mani fest.json", std::nullopt, 400, "Invalid firmware URL", 0},
        {"capital scheme", "HTTPS://" + std::string(kUpdateIp) + ":443" + kManifestPath, text(good), 0, "", 1},
        {"blank: built-in", "   ", text(good), 0, "", 1},
        {"releases an object", "", text(R"({"releases":{}})"), 502, "Invalid firmware manifest: 'releases' array is missing",
         1},
        {"root an array", "", text("[]"), 502, "Invalid firmware manifest: 'releases' array is missing", 1},
        {"empty text", "", text(""), 502, "Invalid firmware manifest: 'releases' array is missing", 1},
        {"not JSON", "", text("{releases"), 502, "Invalid firmware manifest JSON", 1},
        {"redirect to http", "", tools::FakeUpdateServer::redirect(plain.baseUrl() + kManifestPath), 502,
         "Failed to fetch firmware manifest: ...", 1},
        {"redirect to this host", "", tools::FakeUpdateServer::redirect(base + "/moved/manifest.json"), 502,
         "Failed to fetch firmware manifest: Redirect to a local address refused: " + std::string(kUpdateIp), 1},
    };
    for (const auto& row : rows) {
        // Clears routes and recorded requests, since the count below is for one row alone.
        server->clear();
        // The redirect target has a good manifest, so following the redirect would show up as a
        // listing and a second request.
        server->set("/moved/manifest.json", text(good));
        if (row.route) server->set(kManifestPath, *row.route);
        // An empty url stands for the usual test address. The row with three spaces is not empty,
        // so the blank text really becomes the setting and the service falls back to its built-in
        // address.
        setManifestUrl(row.url.empty() ? manifestUrl() : row.url);
        LogCapture logs;
        json::array list;
        const auto r = refusal([&] { list = service().listRemoteFirmwares(); });
        EXPECT_EQ(r.first, row.status) << row.name << ": " << r.second;
        // A message ending in "..." is compared by its start only, because the rest comes from the
        // network layer and depends on how the connection ended.
        if (!row.message.empty() && row.message.size() > 3 && row.message.substr(row.message.size() - 3) == "...")
            EXPECT_EQ(r.second.rfind(row.message.substr(0, row.message.size() - 3), 0), 0u) << row.name << ": " << r.second;
        else EXPECT_EQ(r.second, row.message) << row.name;
        if (row.status == 0) {
            EXPECT_EQ(list.size(), 1u) << row.name;
        }
        EXPECT_EQ(server->requests().size(), row.requests) << row.name;
        // This excludes the 502 rows about the manifest's content, where the fetch itself
        // succeeded.
        if (row.status == 502 && row.message.rfind("Failed to fetch", 0) == 0) {
            EXPECT_EQ(logs.count("WARN", "[FirmwareUpdate] Failed to fetch remote firmware manifest: "), 1) << row.name;
        }
        if (row.name == "404") {
            EXPECT_EQ(logs.count("WARN", "[FirmwareUpdate] Remote firmware manifest request failed: url=" + manifestUrl() +
                                             " status=404"),
                      1);
        }
    }
    EXPECT_TRUE(plain.requestLog().empty());
}

TEST_F(FirmwareManifestTest, EmptyReleasesStillListOrphans) {
    serveManifest(R"({"releases":[]})");
    fs::create_directories(staging());
    // Only the description of a staged file is written, not old.bin itself, and the manifest
    // doesn't list it. The description alone is enough for an entry in the listing.
    writeFile(staging() / "old.bin.json",
              R"({"filename":"old.bin","version":"1.9.0","size":12,"sha256":"ab","stagedAt":"2025-01-01T00:00:00Z"})");
    LogCapture logs;
    const auto list = service().listRemoteFirmwares();
    ASSERT_EQ(list.size(), 1u);
    // An orphan is described from its own file: what only the manifest knows, release date and
    // changelog, is null, signature and forceDisplay are left out, and "orphan" is added.
    EXPECT_EQ(json::serialize(list.at(0)),
              R"({"filename":"old.bin","version":"1.9.0","size":12,"sha256":"ab","releaseDate":null,"changelog":null,)"
              R"("staged":true,"stagedAt":"2025-01-01T00:00:00Z","orphan":true})");
    EXPECT_EQ(logs.count("INFO", "[FirmwareUpdate] Remote firmware manifest loaded: 0 valid firmware(s), 0 skipped"), 1);
}

// Credentials written into the manifest address appear in no log line, no message, no request.
TEST_F(FirmwareManifestTest, UserInfoIsCutFromLogLinesAndMessages) {
    const std::string secretUrl = "https://fwuser:S3cr3t-Pw@" + std::string(kUpdateIp) + ":443" + kManifestPath;
    const std::string shownUrl = manifestUrl();
    // The two answers lead through different code: 404 fails in the fetch, and 200 with broken
    // JSON fails afterwards in the parser. Both end in 502, and both write log lines that name the
    // address.
    for (unsigned status : {404u, 200u}) {
        tools::FakeUpdateServer::Route r;
        r.status = status;
        r.body = status == 200 ? "{not json" : "gone";
        server->set(kManifestPath, r);
        setManifestUrl(secretUrl);
        LogCapture logs;
        const auto refused = refusal([&] { service().listRemoteFirmwares(); });
        EXPECT_EQ(refused.first, 502u);
        EXPECT_EQ(refused.second.find("S3cr3t"), std::string::npos) << refused.second;
        EXPECT_EQ(refused.second.find("fwuser"), std::string::npos) << refused.second;
        EXPECT_FALSE(logs.contains("S3cr3t")) << logs.text();
        EXPECT_FALSE(logs.contains("fwuser")) << logs.text();
        // The address without its user part must still be there, so dropping it from the log
        // altogether would not pass.
        EXPECT_TRUE(logs.contains(shownUrl)) << logs.text();
    }
    // Nor are they sent: the fetch carries no credentials.
    const auto log = server->requestLog();
    // One request for each status. Without this count, an empty log would let the loop below pass
    // without checking anything.
    ASSERT_EQ(log.size(), 2u);
    for (const auto& r : log) EXPECT_FALSE(r.header("Authorization").has_value());
    // Only the part up to the @ goes; port, path, query and fragment stay as they were.
    EXPECT_EQ(FirmwareFetch::withoutUserInfo("https://u:p@h:1/a/b?q#f"), "https://h:1/a/b?q#f");
}

}  // namespace
}  // namespace orv::firmware_test
