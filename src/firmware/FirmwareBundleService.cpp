#include "firmware/FirmwareBundleService.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include "core/AppConfig.hpp"
#include "core/ConfigDTO.hpp"
#include "core/JsonObjectReader.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/files/FileDescriptor.hpp"
#include "platform/files/PrivateFiles.hpp"
#include "platform/files/RegularFiles.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "platform/runtime/EmbeddedResources.hpp"

namespace orv::firmware {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::FileDescriptor;
using platform::RegularFiles;
using platform::WebClient;
using Exception = FirmwareBundleException;
using Entry = FirmwareBundleService::RemoteFirmwareEntry;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.provisioning.FirmwareBundleService");
    return l;
}

std::string shown(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }

constexpr const char* kSchema = "orv-firmware-bundle-v1";
constexpr const char* kArtifactType = "controller-firmware-esp32-gateway";
constexpr const char* kProductName = "orventis-controller";
constexpr const char* kHeader = "ORV-FIRMWARE-BUNDLE-V1";
constexpr std::size_t kMaxMetadataBytes = 262144;

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "[a-zA-Z0-9._-]+\.bin" over the whole name.
bool matchesFilePattern(std::string_view name) {
    if (name.size() < 5 || !endsWith(name, ".bin")) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// A plain GET over HTTPS only (redirects too, never to the bridge's own host), without
// credentials (user-info of the address included), its body limit counted while it comes in,
// waited for on this (blocking) thread. With `bodyFd` the body goes to that file; the transfer
// has ended when this returns, so the caller may close it.
WebClient::Response getWhole(WebClient& client, const std::string& url, std::chrono::milliseconds idle,
                             std::chrono::milliseconds wait, std::size_t maxBytes, int bodyFd = -1) {
    WebClient::Request request;
    request.url = FirmwareBundleService::withoutUserInfo(url);
    request.httpsOnly = true;
    request.noLocalRedirects = true;
    request.idleTimeout = idle;
    request.timeout = wait;
    request.maxBodyBytes = maxBytes;
    request.bodyFd = bodyFd;
    auto promise = std::make_shared<std::promise<WebClient::Response>>();
    auto future = promise->get_future();
    const auto id = client.send(std::move(request), [promise](WebClient::Response r) { promise->set_value(std::move(r)); });
    if (future.wait_for(wait) != std::future_status::ready) {
        client.cancel(id);
        future.wait_for(std::chrono::seconds(10));
        throw std::runtime_error("No complete answer within " + std::to_string(wait.count()) + " ms");
    }
    return future.get();
}

std::string sha256Of(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return FirmwareBundleService::hex(digest, sizeof digest);
}

json::value optionalText(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// A flat object, one member per line.
std::string indented(const json::object& o) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : o) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += json::serialize(json::string(k)) + " : " + json::serialize(v);
    }
    return out + "\n}\n";
}

json::value readJsonFile(const fs::path& path) {
    FileDescriptor fd(RegularFiles::openRegular(path));
    if (fd.get() < 0) throw std::runtime_error(RegularFiles::errnoText("Cannot open", path));
    const std::string text = RegularFiles::readUpTo(fd.get(), kMaxMetadataBytes, path);
    if (text.size() > kMaxMetadataBytes) throw std::runtime_error("metadata file is too large");
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) throw std::runtime_error("not JSON: " + ec.message());
    return v;
}

}  // namespace

// ---- Entries ----

Entry Entry::fromJson(const json::value& v) {
    core::JsonObjectReader r(v, "RemoteFirmwareEntry");
    Entry e;
    e.filename = r.string("filename");
    r.has("url");  // derived from the manifest address, never taken from the document
    e.schema = r.string("schema");
    e.artifactType = r.string("artifactType");
    e.name = r.string("name");
    e.version = r.string("version");
    if (const json::value* size = r.raw("size"); size && !size->is_null()) {
        if (size->is_int64()) e.size = size->get_int64();
        else if (size->is_uint64() && size->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            e.size = static_cast<std::int64_t>(size->get_uint64());
        else throw core::JsonTypeException("expected an integer for 'size'");
    }
    e.sha256 = r.string("sha256");
    e.releaseDate = r.string("releaseDate");
    e.signature = r.string("signature");
    e.changelog = r.string("changelog");
    e.board = r.string("board");
    e.signatureAlg = r.string("signatureAlg");
    e.createdAt = r.string("createdAt");
    e.stagedAt = r.string("stagedAt");
    e.forceDisplay = r.boolean("forceDisplay").value_or(false);
    r.finish();
    return e;
}

json::object Entry::toJson() const {
    json::object o;
    auto put = [&o](const char* key, const std::optional<std::string>& v) {
        if (v) o[key] = *v;
    };
    put("filename", filename);
    put("schema", schema);
    put("artifactType", artifactType);
    put("name", name);
    put("version", version);
    o["size"] = size;
    put("sha256", sha256);
    put("releaseDate", releaseDate);
    put("signature", signature);
    put("changelog", changelog);
    put("board", board);
    put("signatureAlg", signatureAlg);
    put("createdAt", createdAt);
    put("stagedAt", stagedAt);
    o["forceDisplay"] = forceDisplay;
    return o;
}

FirmwareBundleManifest Entry::toManifest() const {
    FirmwareBundleManifest m;
    m.schema = schema.value_or("");
    m.artifactType = artifactType.value_or("");
    m.name = name.value_or("");
    m.version = version.value_or("");
    m.size = size;
    m.sha256 = sha256.value_or("");
    m.releaseDate = releaseDate.value_or("");
    return m;
}

// ---- Creation ----

FirmwareBundleService::FirmwareBundleService(const core::AppConfig& config, platform::WebClientProvider& webClients,
                                             Options options)
    : config_(config), webClients_(webClients), options_(std::move(options)) {
    if (options_.builtInManifestUrl.empty()) options_.builtInManifestUrl = std::string(core::DEFAULT_FIRMWARE_MANIFEST_URL);
    if (!options_.publicKeySource) {
        options_.publicKeySource = []() -> std::optional<std::string> {
            auto text = platform::EmbeddedResources::find(kPublicKeyResource);
            if (!text) return std::nullopt;
            return std::string(*text);
        };
    }
}

void FirmwareBundleService::ensureCreated() {
    std::call_once(created_, [this] {
        if (sodium_init() < 0) log().error("[FirmwareUpdate] libsodium could not be initialised");
        cleanTemporaryDownloads();
    });
}

void FirmwareBundleService::cleanTemporaryDownloads() {
    const fs::path dir = stagingDir();
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    try {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (endsWith(e.path().filename().string(), ".download")) fs::remove(e.path());
        }
    } catch (const std::exception& e) {
        log().warn("[FirmwareUpdate] Could not clean temporary firmware downloads: {}", shown(e.what()));
    }
}

// ---- Manifest ----

std::string FirmwareBundleService::resolveManifestUrl() const {
    const auto cfg = config_.getConfig();
    if (!cfg || !cfg->firmwareUpdate || core::TextUtils::isBlank(cfg->firmwareUpdate->manifestUrl))
        return options_.builtInManifestUrl;
    return *cfg->firmwareUpdate->manifestUrl;
}

void FirmwareBundleService::requireHttpsUrl(const std::string& url, const std::string& message) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) throw Exception(400, "Invalid firmware URL");
    if (!parsed->has_scheme() || !iequals(parsed->scheme(), "https")) throw Exception(400, message);
}

std::string FirmwareBundleService::withoutUserInfo(const std::string& url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed) {
        if (!parsed->has_userinfo()) return url;
        boost::urls::url copy(*parsed);
        copy.remove_userinfo();
        return std::string(copy.buffer());
    }
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto hostEnd = url.find_first_of("/?#", scheme + 3);
    const auto at = url.rfind('@', hostEnd);
    if (at == std::string::npos || at < scheme + 3) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

std::string FirmwareBundleService::fetchManifest(const std::string& url, std::size_t byteLimit) {
    const std::string shownUrl = shown(withoutUserInfo(url));
    try {
        auto resp = getWhole(webClients_.getWebClient(), url, options_.timing.manifestIdle, options_.timing.manifestWait,
                             byteLimit);
        if (resp.tooLarge) throw std::runtime_error("firmware manifest is too large");
        if (!resp.ok()) throw std::runtime_error(resp.error);
        if (resp.status < 200 || resp.status > 299) {
            log().warn("[FirmwareUpdate] Remote firmware manifest request failed: url={} status={}", shownUrl, resp.status);
            throw std::runtime_error("HTTP " + std::to_string(resp.status) + " fetching " + withoutUserInfo(url));
        }
        if (resp.body.size() > byteLimit) throw std::runtime_error("firmware manifest is too large");
        return std::move(resp.body);
    } catch (const std::exception& e) {
        log().warnEx(e, "[FirmwareUpdate] Failed to fetch remote firmware manifest: {}", shownUrl);
        throw Exception(502, std::string("Failed to fetch firmware manifest: ") + e.what());
    }
}

std::vector<Entry> FirmwareBundleService::fetchValidatedRemoteFirmwares() {
    ensureCreated();
    const std::string url = resolveManifestUrl();
    requireHttpsUrl(url, "Firmware manifest URL must use HTTPS");
    const std::string shownUrl = shown(withoutUserInfo(url));
    log().info("[FirmwareUpdate] Fetching remote firmware manifest: {}", shownUrl);
    const std::string text = fetchManifest(url, kMaxManifestBytes);

    json::value root;
    if (!text.empty()) {
        boost::system::error_code ec;
        root = json::parse(text, ec);
        if (ec) {
            const std::runtime_error failure(ec.message());
            log().warnEx(failure, "[FirmwareUpdate] Invalid firmware manifest JSON from {}", shownUrl);
            throw Exception(502, "Invalid firmware manifest JSON");
        }
    }
    const json::value* releases = root.is_object() ? root.get_object().if_contains("releases") : nullptr;
    if (!releases || !releases->is_array()) {
        log().warn("[FirmwareUpdate] Invalid firmware manifest from {}: 'releases' array is missing", shownUrl);
        throw Exception(502, "Invalid firmware manifest: 'releases' array is missing");
    }

    const std::string base = url.substr(0, url.rfind('/') + 1);
    std::vector<Entry> valid;
    std::set<std::string> names;
    int skipped = 0;
    for (const json::value& element : releases->get_array()) {
        try {
            Entry entry = Entry::fromJson(element);
            entry.url = base + entry.filename.value_or("null");
            validatePublishedEntry(entry);
            if (!names.insert(*entry.filename).second)
                throw Exception(400, "Duplicate firmware filename: " + *entry.filename);
            valid.push_back(std::move(entry));
        } catch (const std::exception& e) {
            log().warn("[FirmwareUpdate] Skipping invalid firmware manifest entry: {}", shown(e.what()));
            ++skipped;
        }
    }
    log().info("[FirmwareUpdate] Remote firmware manifest loaded: {} valid firmware(s), {} skipped", valid.size(), skipped);
    return valid;
}

Entry FirmwareBundleService::findRemoteFirmware(const std::string& filename) {
    for (auto& entry : fetchValidatedRemoteFirmwares())
        if (entry.filename == filename) return std::move(entry);
    throw Exception(404, "Firmware not found in remote manifest: " + filename);
}

void FirmwareBundleService::validateFirmwareFilename(const std::optional<std::string>& filename) {
    if (!filename || !matchesFilePattern(*filename)) throw Exception(400, "Invalid firmware filename");
}

void FirmwareBundleService::requireEquals(const std::string& expected, const std::string& actual,
                                          const std::string& message) {
    if (expected != actual) throw Exception(400, message);
}

void FirmwareBundleService::requireNonBlank(const std::optional<std::string>& value, const std::string& message) {
    if (core::TextUtils::isBlank(value)) throw Exception(400, message);
}

void FirmwareBundleService::validateManifestFields(FirmwareBundleManifest& m) {
    requireEquals(kSchema, m.schema, "Invalid firmware schema");
    requireEquals(kArtifactType, m.artifactType, "Invalid firmware artifact type");
    requireEquals(kProductName, m.name, "Invalid firmware name");
    requireNonBlank(m.version, "Firmware version is required");
    try {
        core::SemverUtils::parseStrict(std::string_view(m.version), "firmware version");
    } catch (const std::invalid_argument& e) {
        throw Exception(400, e.what());
    }
    requireNonBlank(m.releaseDate, "Firmware release date is required");
    if (!m.size || *m.size < 1 || *m.size > kMaxFirmwareBytes) throw Exception(400, "Invalid firmware size in manifest");
    m.sha256 = normalizeHex(m.sha256, 64, "Invalid firmware SHA-256");
}

void FirmwareBundleService::validatePublishedEntry(Entry& entry) {
    requireNonBlank(entry.filename, "Firmware filename is required");
    validateFirmwareFilename(entry.filename);
    FirmwareBundleManifest manifest = entry.toManifest();
    validateManifestFields(manifest);
    entry.sha256 = normalizeHex(entry.sha256, 64, "Invalid firmware SHA-256");
    entry.signature = normalizeHex(entry.signature, 128, "Invalid firmware signature");
    if (!verifySignature(canonicalManifest(manifest), *entry.signature))
        throw Exception(400, "Firmware signature verification failed");
}

std::string FirmwareBundleService::canonicalManifest(const FirmwareBundleManifest& m) {
    std::string text = kHeader;
    text += "\nschema=" + m.schema;
    text += "\nartifactType=" + m.artifactType;
    text += "\nname=" + m.name;
    text += "\nversion=" + m.version;
    text += "\nsize=" + (m.size ? std::to_string(*m.size) : std::string("null"));
    text += "\nsha256=" + m.sha256;
    text += "\nreleaseDate=" + m.releaseDate;
    return text;
}

std::string FirmwareBundleService::normalizeHex(const std::optional<std::string>& value, std::size_t length,
                                                const std::string& message) {
    if (!value || value->size() != length) throw Exception(400, message);
    std::string out = *value;
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw Exception(400, message);
    }
    return out;
}

std::vector<unsigned char> FirmwareBundleService::hexToBytes(const std::optional<std::string>& text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (!text || text->size() % 2 != 0) throw Exception(400, "Invalid hex encoding");
    std::vector<unsigned char> out;
    out.reserve(text->size() / 2);
    for (std::size_t i = 0; i < text->size(); i += 2) {
        const int hi = digit((*text)[i]);
        const int lo = digit((*text)[i + 1]);
        if (hi < 0 || lo < 0) throw Exception(400, "Invalid hex encoding");
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

std::string FirmwareBundleService::hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::vector<unsigned char> FirmwareBundleService::loadPublicKey() {
    std::lock_guard lock(keyMutex_);
    if (publicKey_) return *publicKey_;
    std::optional<std::string> text;
    try {
        text = options_.publicKeySource();
    } catch (const std::exception&) {
        throw Exception(500, "Failed to load firmware public key");
    }
    if (!text) throw Exception(500, "Firmware public key resource is missing");
    auto key = hexToBytes(std::string(core::TextUtils::trim(*text)));
    if (key.size() != crypto_sign_PUBLICKEYBYTES) throw Exception(500, "Firmware public key is invalid");
    publicKey_ = key;
    return key;
}

bool FirmwareBundleService::verifySignature(const std::string& signedText, const std::string& signatureHex) {
    const auto signature = hexToBytes(signatureHex);
    const auto key = loadPublicKey();
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(signedText.data()),
                                       signedText.size(), key.data()) == 0;
}

bool FirmwareBundleService::compareRemoteFirmwareEntries(const Entry& a, const Entry& b) {
    const int c = core::SemverUtils::compare(a.version.value_or(""), b.version.value_or(""));
    if (c != 0) return c > 0;
    return a.filename.value_or("") < b.filename.value_or("");
}

json::object FirmwareBundleService::toPublicMap(const Entry& e, bool staged) {
    json::object o;
    o["filename"] = optionalText(e.filename);
    o["version"] = optionalText(e.version);
    o["size"] = e.size;
    o["sha256"] = optionalText(e.sha256);
    o["signature"] = optionalText(e.signature);
    o["releaseDate"] = optionalText(e.releaseDate);
    o["changelog"] = optionalText(e.changelog);
    o["forceDisplay"] = e.forceDisplay;
    o["staged"] = staged;
    o["stagedAt"] = staged ? optionalText(e.stagedAt) : json::value(nullptr);
    return o;
}

json::array FirmwareBundleService::listRemoteFirmwares() {
    ensureCreated();
    auto entries = fetchValidatedRemoteFirmwares();
    std::stable_sort(entries.begin(), entries.end(), &FirmwareBundleService::compareRemoteFirmwareEntries);
    std::set<std::string> listed;
    json::array out;
    for (auto& entry : entries) {
        listed.insert(entry.filename.value_or(""));
        const bool staged = isStagedAndValid(entry);
        out.push_back(toPublicMap(entry, staged));
    }
    for (auto& orphan : listOrphanStagedFirmwares(listed)) out.push_back(std::move(orphan));
    return out;
}

// ---- Staging directory ----

fs::path FirmwareBundleService::stagingDir() const {
    const fs::path base = options_.workDir.empty() ? fs::current_path() : fs::absolute(options_.workDir);
    return (base / "updates" / "firmware").lexically_normal();
}

fs::path FirmwareBundleService::resolveStagedPath(const std::string& name) const {
    const fs::path dir = stagingDir();
    const fs::path resolved = (dir / name).lexically_normal();
    // Component by component: "updates/firmware-old/x" shares a text prefix, not a directory.
    auto d = dir.begin();
    auto r = resolved.begin();
    for (; d != dir.end(); ++d, ++r) {
        if (d->empty()) continue;  // the empty last element of a path ending with "/"
        if (r == resolved.end() || *d != *r) throw Exception(400, "Invalid firmware filename");
    }
    if (r == resolved.end() || std::next(r) != resolved.end() || r->empty() || *r == "." || *r == "..")
        throw Exception(400, "Invalid firmware filename");
    return resolved;
}

fs::path FirmwareBundleService::stagedFirmwarePath(const std::string& filename) const { return resolveStagedPath(filename); }
fs::path FirmwareBundleService::stagedMetadataPath(const std::string& filename) const {
    return resolveStagedPath(filename + ".json");
}
fs::path FirmwareBundleService::stagedDownloadPath(const std::string& filename) const {
    return resolveStagedPath(filename + ".download");
}

std::string FirmwareBundleService::isoInstant(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    char f[16];
    if (frac == 0) {
    } else if (frac % 1000000 == 0) {
        std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1000000));
        out += f;
    } else if (frac % 1000 == 0) {
        std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1000));
        out += f;
    } else {
        std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
        out += f;
    }
    return out + "Z";
}

std::string FirmwareBundleService::sha256Hex(const fs::path& file) {
    FileDescriptor fd(RegularFiles::openRegular(file));
    if (fd.get() < 0) throw Exception(500, "Failed to hash firmware");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Exception(500, "Failed to hash firmware");
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest, sizeof digest);
}

void FirmwareBundleService::validateDownloadedFirmware(const Entry& entry, const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Exception(500, "Failed to inspect staged firmware");
    if (static_cast<std::int64_t>(st.st_size) != entry.size) throw Exception(400, "Firmware size does not match manifest");
    if (!iequals(sha256Hex(file), entry.sha256.value_or("")))
        throw Exception(400, "Firmware SHA-256 does not match manifest");
}

void FirmwareBundleService::deleteIfExists(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log().warn("[FirmwareUpdate] Could not delete {}: {}", shown(path.string()), shown(ec.message()));
}

std::optional<Entry> FirmwareBundleService::readStagedMetadata(const std::string& filename) const {
    const fs::path path = stagedMetadataPath(filename);
    if (!RegularFiles::isRegularFile(path)) return std::nullopt;
    Entry entry;
    try {
        const json::value v = readJsonFile(path);
        if (v.is_null()) throw std::runtime_error("null");
        entry = Entry::fromJson(v);
    } catch (const std::exception&) {
        throw Exception(400, "Invalid staged firmware metadata");
    }
    if (entry.filename != filename) throw Exception(400, "Staged firmware metadata filename mismatch");
    return entry;
}

bool FirmwareBundleService::stringEquals(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

bool FirmwareBundleService::samePublishedArtifact(const Entry& published, const Entry& staged) {
    return stringEquals(published.filename, staged.filename) && stringEquals(published.version, staged.version) &&
           stringEquals(published.sha256, staged.sha256) && stringEquals(published.signature, staged.signature) &&
           published.size == staged.size;
}

bool FirmwareBundleService::isStagedAndValid(Entry& entry) {
    ensureCreated();
    const std::string filename = entry.filename.value_or("");
    try {
        validateFirmwareFilename(filename);
        auto guard = locks_.lock(filename);
        loadPublicKey();
        try {
            auto staged = readStagedMetadata(filename);
            if (!staged) return false;
            if (!samePublishedArtifact(entry, *staged)) {
                deleteStagedLocked(filename);
                return false;
            }
            validatePublishedEntry(*staged);
            if (!RegularFiles::isRegularFile(stagedFirmwarePath(filename))) {
                deleteStagedLocked(filename);
                return false;
            }
            validateDownloadedFirmware(*staged, stagedFirmwarePath(filename));
            entry.stagedAt = staged->stagedAt;
            return true;
        } catch (const std::exception& e) {
            deleteStagedLocked(filename);
            log().warn("[FirmwareUpdate] Deleted invalid staged firmware {}: {}", shown(filename), shown(e.what()));
            return false;
        }
    } catch (const std::exception& e) {
        log().warn("[FirmwareUpdate] Could not check staged firmware {}: {}", shown(filename), shown(e.what()));
        return false;
    }
}

json::array FirmwareBundleService::listOrphanStagedFirmwares(const std::set<std::string>& listed) {
    ensureCreated();
    json::array out;
    const fs::path dir = stagingDir();
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
    try {
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (!endsWith(name, ".json")) continue;
            const std::string filename = name.substr(0, name.size() - 5);
            if (listed.count(filename)) continue;
            try {
                const json::value v = readJsonFile(e.path());
                if (v.is_null()) throw std::runtime_error("metadata is null");
                const Entry staged = Entry::fromJson(v);
                json::object o;
                o["filename"] = filename;
                o["version"] = optionalText(staged.version);
                o["size"] = staged.size;
                o["sha256"] = optionalText(staged.sha256);
                o["releaseDate"] = nullptr;
                o["changelog"] = nullptr;
                o["staged"] = true;
                o["stagedAt"] = optionalText(staged.stagedAt);
                o["orphan"] = true;
                out.push_back(std::move(o));
            } catch (const std::exception& failure) {
                log().warn("[FirmwareUpdate] Could not read orphan staged metadata {}: {}", shown(e.path().string()),
                           shown(failure.what()));
            }
        }
    } catch (const std::exception& e) {
        log().warn("[FirmwareUpdate] Could not list orphan staged firmwares: {}", shown(e.what()));
    }
    return out;
}

// ---- Staging, deletion, loading ----

FirmwareBundleService::StagedFirmware FirmwareBundleService::stageRemoteFirmware(const std::string& filename) {
    ensureCreated();
    validateFirmwareFilename(filename);
    auto guard = locks_.lock(filename);
    return stageLocked(filename);
}

FirmwareBundleService::StagedFirmware FirmwareBundleService::stageLocked(const std::string& filename) {
    Entry entry = findRemoteFirmware(filename);
    log().info("[FirmwareUpdate] Starting firmware staging: {} (version {})", shown(*entry.filename),
               shown(entry.version.value_or("")));
    const fs::path download = stagedDownloadPath(*entry.filename);
    const fs::path pendingMetadata = resolveStagedPath(*entry.filename + ".json.download");
    // The new firmware and its metadata are complete and checked before an earlier staged copy
    // is touched: whatever fails, that copy stays staged.
    try {
        platform::PrivateFiles::createDirectories(stagingDir());
        deleteIfExists(download);
        downloadFirmwareToFile(*entry.url, download, entry.size);
        validateDownloadedFirmware(entry, download);
        entry.stagedAt = isoInstant(std::chrono::system_clock::now());
        RegularFiles::writeNew(pendingMetadata, indented(entry.toJson()));
        replaceStaged(*entry.filename, download, pendingMetadata);
    } catch (const FirmwareBundleException&) {
        deleteIfExists(download);
        deleteIfExists(pendingMetadata);
        throw;
    } catch (const std::exception& e) {
        deleteIfExists(download);
        deleteIfExists(pendingMetadata);
        throw Exception(502, "Failed to stage firmware " + filename + ": " + e.what());
    }
    log().info("[FirmwareUpdate] Firmware {} staged and verified", shown(*entry.filename));
    return StagedFirmware{*entry.filename, entry.version.value_or(""), entry.sha256.value_or(""), entry.size};
}

// Firmware file first, then metadata, each by one rename. An earlier firmware file is kept under
// a second name until the metadata is in place and comes back when it could not be placed, so
// no failure leaves an earlier copy's metadata beside the new image. The kept copy, like the
// pending metadata, ends with ".download": the next start removes what a process end leaves.
void FirmwareBundleService::replaceStaged(const std::string& filename, const fs::path& download,
                                          const fs::path& pendingMetadata) {
    const fs::path firmware = stagedFirmwarePath(filename);
    const fs::path metadata = stagedMetadataPath(filename);
    const fs::path previous = resolveStagedPath(filename + ".previous.download");
    deleteIfExists(previous);
    const bool kept = RegularFiles::existsAsEntry(firmware);
    if (kept && ::link(firmware.c_str(), previous.c_str()) != 0)
        throw std::runtime_error(RegularFiles::errnoText("Cannot keep", firmware));
    std::error_code ec;
    fs::path failed = firmware;
    fs::rename(download, firmware, ec);
    if (!ec) {
        failed = metadata;
        fs::rename(pendingMetadata, metadata, ec);
        if (ec) putBackFirmware(firmware, previous, kept);
    }
    deleteIfExists(previous);
    if (ec) throw std::runtime_error("Cannot replace " + failed.string() + ": " + ec.message());
}

void FirmwareBundleService::putBackFirmware(const fs::path& firmware, const fs::path& previous, bool kept) {
    if (!kept) {
        deleteIfExists(firmware);
        return;
    }
    std::error_code ec;
    fs::rename(previous, firmware, ec);
    if (ec) log().warn("[FirmwareUpdate] Could not restore {}: {}", shown(firmware.string()), shown(ec.message()));
}

void FirmwareBundleService::downloadFirmwareToFile(const std::string& url, const fs::path& target,
                                                   std::int64_t expectedSize) {
    if (expectedSize < 1 || expectedSize > kMaxFirmwareBytes) throw Exception(400, "Invalid firmware size in manifest");
    try {
        platform::PrivateFiles::createDirectories(target.parent_path());
        FileDescriptor fd(RegularFiles::openNew(target));
        auto resp = getWhole(webClients_.getWebClient(), url, options_.timing.downloadIdle, options_.timing.downloadWait,
                             static_cast<std::size_t>(kMaxFirmwareBytes), fd.get());
        if (resp.tooLarge) throw std::runtime_error("Firmware is too large");
        if (!resp.ok()) throw std::runtime_error(resp.error);
        if (resp.status < 200 || resp.status > 299)
            throw std::runtime_error("HTTP " + std::to_string(resp.status) + " downloading " + withoutUserInfo(url));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(RegularFiles::errnoText("Cannot inspect", target));
        if (st.st_size > kMaxFirmwareBytes) throw std::runtime_error("Firmware is too large");
        if (st.st_size != expectedSize) throw std::runtime_error("Firmware size does not match manifest");
        RegularFiles::syncFile(fd.get(), target);
    } catch (const std::exception& e) {
        throw Exception(502, std::string("Failed to download firmware: ") + e.what());
    }
}

bool FirmwareBundleService::deleteStagedFirmware(const std::string& filename) {
    ensureCreated();
    validateFirmwareFilename(filename);
    stagedMetadataPath(filename);  // refuses a name that leaves the directory before the lock
    auto guard = locks_.lock(filename);
    return deleteStagedLocked(filename);
}

bool FirmwareBundleService::deleteStagedLocked(const std::string& filename) {
    const fs::path firmware = stagedFirmwarePath(filename);
    const fs::path metadata = stagedMetadataPath(filename);
    const bool existed = RegularFiles::existsAsEntry(firmware) || RegularFiles::existsAsEntry(metadata);
    if (RegularFiles::existsAsEntry(firmware)) deleteIfExists(firmware);
    if (RegularFiles::existsAsEntry(metadata)) deleteIfExists(metadata);
    if (existed) log().info("[FirmwareUpdate] Staged firmware {} deleted", shown(filename));
    return existed;
}

std::shared_ptr<const FirmwareBundle> FirmwareBundleService::loadStagedFirmware(const std::string& filename) {
    ensureCreated();
    validateFirmwareFilename(filename);
    stagedMetadataPath(filename);
    auto guard = locks_.lock(filename);
    return loadLocked(filename);
}

std::shared_ptr<const FirmwareBundle> FirmwareBundleService::loadLocked(const std::string& filename) {
    auto staged = readStagedMetadata(filename);
    if (!staged) throw Exception(409, "Firmware is not staged: " + filename);
    // A key that cannot be loaded says nothing about the staged files: they stay.
    loadPublicKey();
    const fs::path path = stagedFirmwarePath(filename);
    auto bytes = std::make_shared<FirmwareBundle::Bytes>();
    try {
        validatePublishedEntry(*staged);
        FileDescriptor fd(RegularFiles::openRegular(path));
        if (fd.get() < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == ENOTDIR)
                throw Exception(409, "Staged firmware file is missing: " + filename);
            throw Exception(500, "Failed to inspect staged firmware");
        }
        // One read: the bytes checked are the bytes uploaded.
        try {
            RegularFiles::readBytesUpTo(fd.get(), static_cast<std::size_t>(kMaxFirmwareBytes), path, *bytes);
        } catch (const std::exception& e) {
            throw Exception(500, std::string("Failed to read staged firmware: ") + e.what());
        }
        if (static_cast<std::int64_t>(bytes->size()) != staged->size)
            throw Exception(400, "Firmware size does not match manifest");
        const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!iequals(sha256Of(data), staged->sha256.value_or("")))
            throw Exception(400, "Firmware SHA-256 does not match manifest");
    } catch (const FirmwareBundleException& e) {
        if (e.status() != 400) throw;
        deleteStagedLocked(filename);
        throw Exception(409, std::string("Staged firmware is invalid: ") + e.what());
    }
    const auto size = static_cast<std::int64_t>(bytes->size());
    return std::make_shared<const FirmwareBundle>(std::move(bytes), staged->toManifest(), *staged->signature,
                                                  *staged->filename, size);
}

}  // namespace orv::firmware
