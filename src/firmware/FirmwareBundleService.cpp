/*
 * Lists, stages, deletes and loads controller firmware. The remote manifest is fetched and parsed
 * and its entries are verified one by one; the entries that pass feed both the listing and the
 * staging. Staging downloads to a temporary file, checks size and hash, and only then puts the
 * firmware and its metadata in place; loading checks the staged pair again. Work on one staged
 * firmware holds the lock of its filename, and ensureCreated() runs before the staging directory
 * is used. Refusals travel as FirmwareBundleException with the status to answer.
 */
#include "firmware/FirmwareBundleService.hpp"

#include <boost/json.hpp>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/AppConfig.hpp"
#include "core/ConfigDTO.hpp"
#include "core/Iso8601.hpp"
#include "core/TextUtils.hpp"
#include "firmware/FirmwareFetch.hpp"
#include "firmware/FirmwareLog.hpp"
#include "platform/files/FileDescriptor.hpp"
#include "platform/files/PrivateFiles.hpp"
#include "platform/files/RegularFiles.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "platform/runtime/EmbeddedResources.hpp"

namespace orv::firmware {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::FileDescriptor;
using platform::RegularFiles;
using Exception = FirmwareBundleException;
using Entry = RemoteFirmwareEntry;

namespace {

const platform::Logger& log() { return FirmwareLog::log(); }

std::string shown(std::string_view s) { return FirmwareLog::shown(s); }

// Hashes an image already in memory, as loading needs it. Staging gets its digest from the
// download instead.
std::string sha256Of(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return FirmwareManifestVerifier::hex(digest, sizeof digest);
}

}  // namespace

// ---- Creation ----

FirmwareBundleService::FirmwareBundleService(const core::AppConfig& config, platform::WebClientProvider& webClients,
                                             Options options)
    : config_(config), webClients_(webClients), options_(std::move(options)), directory_(options_.workDir) {
    if (options_.builtInManifestUrl.empty()) options_.builtInManifestUrl = std::string(core::DEFAULT_FIRMWARE_MANIFEST_URL);
    if (!options_.publicKeySource) {
        // The key is looked up at each call of this function, and a missing resource gives no
        // value rather than an exception.
        options_.publicKeySource = []() -> std::optional<std::string> {
            auto text = platform::EmbeddedResources::find(kPublicKeyResource);
            if (!text) return std::nullopt;
            return std::string(*text);
        };
    }
    // Created last, because the verifier must receive the key source after the default has been
    // filled in.
    verifier_ = std::make_unique<FirmwareManifestVerifier>(options_.publicKeySource);
}

void FirmwareBundleService::ensureCreated() {
    // Concurrent first callers wait here until the cleaning is done. It must come before this
    // service's first download, as a later cleaning could remove a file still being written. If
    // the cleaning throws, call_once leaves the flag unset and the next caller tries again.
    std::call_once(created_, [this] {
        if (sodium_init() < 0) log().error("[FirmwareUpdate] libsodium could not be initialised");
        directory_.cleanTemporaryDownloads();
    });
}

// ---- Manifest ----

std::string FirmwareBundleService::resolveManifestUrl() const {
    // Read at each call, so a changed setting counts from the next fetch. A missing configuration,
    // a missing section and a blank URL all lead to the built-in one.
    const auto cfg = config_.getConfig();
    if (!cfg || !cfg->firmwareUpdate || core::TextUtils::isBlank(cfg->firmwareUpdate->manifestUrl))
        return options_.builtInManifestUrl;
    return *cfg->firmwareUpdate->manifestUrl;
}

std::string FirmwareBundleService::fetchManifest(const std::string& url, std::size_t byteLimit) {
    // User information is removed from the URL before it reaches the log or an error message.
    const std::string shownUrl = shown(FirmwareFetch::withoutUserInfo(url));
    try {
        auto resp = FirmwareFetch::get(webClients_.getWebClient(), url,
                                       {options_.timing.manifestIdle, options_.timing.manifestWait, byteLimit});
        // The size refusal is tested first, so it keeps its own message instead of that of a
        // general transfer error.
        if (resp.tooLarge) throw std::runtime_error("firmware manifest is too large");
        if (!resp.ok()) throw std::runtime_error(resp.error);
        if (resp.status < 200 || resp.status > 299) {
            log().warn("[FirmwareUpdate] Remote firmware manifest request failed: url={} status={}", shownUrl, resp.status);
            throw std::runtime_error("HTTP " + std::to_string(resp.status) + " fetching " +
                                     FirmwareFetch::withoutUserInfo(url));
        }
        if (resp.body.size() > byteLimit) throw std::runtime_error("firmware manifest is too large");
        return std::move(resp.body);
    } catch (const std::exception& e) {
        log().warnEx(e, "[FirmwareUpdate] Failed to fetch remote firmware manifest: {}", shownUrl);
        // Whatever fails in the block above leaves as a 502 with the reason appended: a remote 404
        // becomes "Failed to fetch firmware manifest: HTTP 404 fetching ...".
        throw Exception(502, std::string("Failed to fetch firmware manifest: ") + e.what());
    }
}

FirmwareBundleService::Releases FirmwareBundleService::fetchReleases() {
    ensureCreated();
    const std::string url = resolveManifestUrl();
    FirmwareFetch::requireHttpsUrl(url, "Firmware manifest URL must use HTTPS");
    const std::string shownUrl = shown(FirmwareFetch::withoutUserInfo(url));
    log().info("[FirmwareUpdate] Fetching remote firmware manifest: {}", shownUrl);
    const std::string text = fetchManifest(url, kMaxManifestBytes);

    json::value root;
    // An empty body skips the parser and leaves `root` null, so it is reported as a missing
    // 'releases' array and not as invalid JSON. Both are answered with 502.
    if (!text.empty()) {
        boost::system::error_code ec;
        root = json::parse(text, ec);
        if (ec) {
            const std::runtime_error failure(ec.message());
            log().warnEx(failure, "[FirmwareUpdate] Invalid firmware manifest JSON from {}", shownUrl);
            throw Exception(502, "Invalid firmware manifest JSON");
        }
    }
    json::value* releases = root.is_object() ? root.get_object().if_contains("releases") : nullptr;
    if (!releases || !releases->is_array()) {
        log().warn("[FirmwareUpdate] Invalid firmware manifest from {}: 'releases' array is missing", shownUrl);
        throw Exception(502, "Invalid firmware manifest: 'releases' array is missing");
    }
    // `releases` points into `root`, which ends with this function, so the array is moved out
    // here.
    return Releases{url, std::move(releases->get_array())};
}

Entry FirmwareBundleService::entryOf(const json::value& element, const std::string& manifestUrl) {
    Entry entry = Entry::fromJson(element);
    // The download is expected beside the manifest: the manifest URL is kept up to its last slash
    // and the filename appended, so "dir/manifest.json" and "a.bin" give "dir/a.bin". This
    // replaces any URL that the entry had before.
    entry.url = manifestUrl.substr(0, manifestUrl.rfind('/') + 1) + entry.filename.value_or("null");
    return entry;
}

std::vector<Entry> FirmwareBundleService::fetchValidatedRemoteFirmwares() {
    const Releases releases = fetchReleases();
    std::vector<Entry> valid;
    std::set<std::string> names;
    int skipped = 0;
    for (const json::value& element : releases.elements) {
        // The try block surrounds a single element, so a bad entry costs only itself. If the
        // second of three entries is invalid and the third repeats the first one's filename, the
        // result is one valid firmware and two skipped.
        try {
            Entry entry = entryOf(element, releases.url);
            verifier_->validatePublishedEntry(entry);
            // Names are recorded only after validation, so an invalid entry does not block a later
            // valid one with the same filename. Among valid duplicates the first wins. The
            // dereference relies on validation having refused an entry without a filename.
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

// Every entry is verified, the signature included, before anything is downloaded: staging logs
// the manifest as the listing does.
Entry FirmwareBundleService::findRemoteFirmware(const std::string& filename) {
    // The comparison is exact, and since duplicates were dropped before, at most one entry can
    // match.
    for (auto& entry : fetchValidatedRemoteFirmwares())
        if (entry.filename == filename) return std::move(entry);
    throw Exception(404, "Firmware not found in remote manifest: " + filename);
}

void FirmwareBundleService::validatePublishedEntry(Entry& entry) { verifier_->validatePublishedEntry(entry); }

std::vector<unsigned char> FirmwareBundleService::loadPublicKey() { return verifier_->loadPublicKey(); }

json::array FirmwareBundleService::listRemoteFirmwares() {
    ensureCreated();
    auto entries = fetchValidatedRemoteFirmwares();
    // The sort is stable, so entries that newerFirst does not tell apart keep the manifest's
    // order.
    std::stable_sort(entries.begin(), entries.end(), &Entry::newerFirst);
    std::set<std::string> listed;
    json::array out;
    for (auto& entry : entries) {
        // Recorded whether or not a good staged copy exists, so that the orphans appended below
        // are only firmwares the manifest no longer offers.
        listed.insert(entry.filename.value_or(""));
        // Must come before toPublicMap: the check copies the staging time into `entry`. It may
        // also delete a staged copy that no longer holds up, so a listing can change the
        // directory.
        const bool staged = isStagedAndValid(entry);
        out.push_back(entry.toPublicMap(staged));
    }
    for (auto& orphan : listOrphanStagedFirmwares(listed)) out.push_back(std::move(orphan));
    return out;
}

json::array FirmwareBundleService::listOrphanStagedFirmwares(const std::set<std::string>& listed) {
    ensureCreated();
    return directory_.listOrphans(listed);
}

bool FirmwareBundleService::isStagedAndValid(Entry& entry) {
    ensureCreated();
    const std::string filename = entry.filename.value_or("");
    try {
        FirmwareManifestVerifier::validateFirmwareFilename(filename);
        auto guard = locks_.lock(filename);
        // Loaded outside the inner try on purpose. A key that cannot be loaded ends in the outer
        // catch, which reports "not staged" but leaves the files alone, while a failure inside the
        // inner try deletes them.
        verifier_->loadPublicKey();
        try {
            auto staged = directory_.readMetadata(filename);
            if (!staged) return false;
            // The manifest now offers a different artifact under this filename, so the staged copy
            // is out of date and is removed.
            if (!Entry::samePublishedArtifact(entry, *staged)) {
                directory_.deleteStaged(filename);
                return false;
            }
            verifier_->validatePublishedEntry(*staged);
            // Metadata without a regular firmware file beside it is of no use, so what remains of
            // the pair is removed.
            if (!RegularFiles::isRegularFile(directory_.firmwarePath(filename))) {
                directory_.deleteStaged(filename);
                return false;
            }
            // A mismatch surfaces as an exception and takes the path of the inner catch: the
            // staged pair is deleted and the entry counts as not staged.
            FirmwareStagingDirectory::verifyFile(*staged, directory_.firmwarePath(filename));
            entry.stagedAt = staged->stagedAt;
            return true;
        } catch (const std::exception& e) {
            directory_.deleteStaged(filename);
            log().warn("[FirmwareUpdate] Deleted invalid staged firmware {}: {}", shown(filename), shown(e.what()));
            return false;
        }
    } catch (const std::exception& e) {
        log().warn("[FirmwareUpdate] Could not check staged firmware {}: {}", shown(filename), shown(e.what()));
        return false;
    }
}

fs::path FirmwareBundleService::resolveStagedPath(const std::string& name) const { return directory_.resolve(name); }

// ---- Staging, deletion, loading ----

FirmwareBundleService::StagedFirmware FirmwareBundleService::stageRemoteFirmware(const std::string& filename) {
    ensureCreated();
    // Checked before locking, so a malformed name never becomes a lock key.
    FirmwareManifestVerifier::validateFirmwareFilename(filename);
    // Held through the manifest fetch, the download and the placing, so loading or deleting the
    // same firmware waits until staging is over. Other filenames are not held up by this lock.
    auto guard = locks_.lock(filename);
    return stageLocked(filename);
}

FirmwareBundleService::StagedFirmware FirmwareBundleService::stageLocked(const std::string& filename) {
    // Stands before the try block: a 404 or 502 from the lookup passes through unchanged, and
    // there are no temporary files to remove yet.
    Entry entry = findRemoteFirmware(filename);
    log().info("[FirmwareUpdate] Starting firmware staging: {} (version {})", shown(*entry.filename),
               shown(entry.version.value_or("")));
    const fs::path download = directory_.downloadPath(*entry.filename);
    const fs::path pendingMetadata = directory_.pendingMetadataPath(*entry.filename);
    // The new firmware and its metadata are complete and checked before an earlier staged copy
    // is touched: whatever fails, that copy stays staged.
    try {
        platform::PrivateFiles::createDirectories(directory_.path());
        // Clears what an earlier attempt may have left under this download name before the file is
        // created anew.
        FirmwareStagingDirectory::deleteIfExists(download);
        const std::string sha256 = downloadFirmwareToFile(*entry.url, download, entry.size);
        // The download's size was checked against the entry's as it was written.
        if (!FirmwareManifestVerifier::sameHex(sha256, entry.sha256.value_or("")))
            throw Exception(400, "Firmware SHA-256 does not match manifest");
        // Set once the hash has matched and before place(), which receives the entry, so that the
        // staging time is there when the metadata is written.
        entry.stagedAt = core::Iso8601::utc(std::chrono::system_clock::now());
        directory_.place(*entry.filename, download, entry);
    } catch (const FirmwareBundleException&) {
        // This handler must come before the general one. It keeps the status of a refusal, such as
        // 400 for a hash mismatch, where the one below turns any other failure into a 502. Both
        // remove the temporary files first.
        FirmwareStagingDirectory::deleteIfExists(download);
        FirmwareStagingDirectory::deleteIfExists(pendingMetadata);
        throw;
    } catch (const std::exception& e) {
        FirmwareStagingDirectory::deleteIfExists(download);
        FirmwareStagingDirectory::deleteIfExists(pendingMetadata);
        throw Exception(502, "Failed to stage firmware " + filename + ": " + e.what());
    }
    log().info("[FirmwareUpdate] Firmware {} staged and verified", shown(*entry.filename));
    return StagedFirmware{*entry.filename, entry.version.value_or(""), entry.sha256.value_or(""), entry.size};
}

std::string FirmwareBundleService::downloadFirmwareToFile(const std::string& url, const fs::path& target,
                                                          std::int64_t expectedSize) {
    // Stands outside the try block, so a size below 1 or above the maximum stays a 400 and is
    // refused before any request is made.
    if (expectedSize < 1 || expectedSize > kMaxFirmwareBytes) throw Exception(400, "Invalid firmware size in manifest");
    try {
        platform::PrivateFiles::createDirectories(target.parent_path());
        // The descriptor closes itself on each way out, but a partly written file stays behind
        // after a failure, and removing it is the caller's task.
        FileDescriptor fd(RegularFiles::openNew(target));
        auto [resp, sha256] = FirmwareFetch::download(
            webClients_.getWebClient(), url,
            {options_.timing.downloadIdle, options_.timing.downloadWait, static_cast<std::size_t>(kMaxFirmwareBytes)},
            fd.get());
        if (resp.tooLarge) throw std::runtime_error("Firmware is too large");
        if (!resp.ok()) throw std::runtime_error(resp.error);
        if (resp.status < 200 || resp.status > 299)
            throw std::runtime_error("HTTP " + std::to_string(resp.status) + " downloading " +
                                     FirmwareFetch::withoutUserInfo(url));
        struct stat st {};
        // Measures what really arrived, through the open descriptor rather than the path. The
        // transfer itself is bounded only by the general maximum, so the exact size is compared
        // here: with 1000 bytes expected, a file of 999 is refused.
        if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(RegularFiles::errnoText("Cannot inspect", target));
        if (st.st_size > kMaxFirmwareBytes) throw std::runtime_error("Firmware is too large");
        if (st.st_size != expectedSize) throw std::runtime_error("Firmware size does not match manifest");
        // The data is synced before the digest is returned, so the caller puts the file in place
        // only after its content was handed to the disk.
        RegularFiles::syncFile(fd.get(), target);
        return sha256;
    } catch (const std::exception& e) {
        throw Exception(502, std::string("Failed to download firmware: ") + e.what());
    }
}

bool FirmwareBundleService::deleteStagedFirmware(const std::string& filename) {
    ensureCreated();
    FirmwareManifestVerifier::validateFirmwareFilename(filename);
    directory_.metadataPath(filename);  // refuses a name that leaves the directory before the lock
    // Waits for a staging or loading of the same firmware to end, so its files are not removed
    // halfway through.
    auto guard = locks_.lock(filename);
    return directory_.deleteStaged(filename);
}

std::shared_ptr<const FirmwareBundle> FirmwareBundleService::loadStagedFirmware(const std::string& filename) {
    ensureCreated();
    FirmwareManifestVerifier::validateFirmwareFilename(filename);
    // Called for its check alone, as in deleteStagedFirmware.
    directory_.metadataPath(filename);
    auto guard = locks_.lock(filename);
    return loadLocked(filename);
}

// Reads and checks the staged pair; the caller must hold the filename's lock. A missing firmware
// is a 409, trouble on the server's side a 500, and content that fails its checks is deleted and
// then reported as a 409.
std::shared_ptr<const FirmwareBundle> FirmwareBundleService::loadLocked(const std::string& filename) {
    auto staged = directory_.readMetadata(filename);
    if (!staged) throw Exception(409, "Firmware is not staged: " + filename);
    // A key that cannot be loaded says nothing about the staged files: they stay.
    verifier_->loadPublicKey();
    const fs::path path = directory_.firmwarePath(filename);
    auto bytes = std::make_shared<FirmwareBundle::Bytes>();
    try {
        verifier_->validatePublishedEntry(*staged);
        FileDescriptor fd(RegularFiles::openRegular(path));
        if (fd.get() < 0) {
            // errno is read before any other call can change it. These values mean that the name
            // leads to no usable file, answered with 409; others, such as a denied permission,
            // give 500. Neither is a 400, so the metadata stays.
            if (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == ENOTDIR)
                throw Exception(409, "Staged firmware file is missing: " + filename);
            throw Exception(500, "Failed to inspect staged firmware");
        }
        // One read: the bytes checked are the bytes uploaded.
        try {
            RegularFiles::readBytesUpTo(fd.get(), static_cast<std::size_t>(kMaxFirmwareBytes), path, *bytes);
        } catch (const std::exception& e) {
            // A failed read says nothing about the content, so it is a 500 and does not lead to
            // deletion.
            throw Exception(500, std::string("Failed to read staged firmware: ") + e.what());
        }
        if (static_cast<std::int64_t>(bytes->size()) != staged->size)
            throw Exception(400, "Firmware size does not match manifest");
        const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!FirmwareManifestVerifier::sameHex(sha256Of(data), staged->sha256.value_or("")))
            throw Exception(400, "Firmware SHA-256 does not match manifest");
    } catch (const FirmwareBundleException& e) {
        // Status 400 marks the staged content itself as bad, and only then is the pair deleted. A
        // hash mismatch, for example, is thrown as 400, removes the files and reaches the caller
        // as 409; a later call then finds no metadata and reports that the firmware is not staged.
        if (e.status() != 400) throw;
        directory_.deleteStaged(filename);
        throw Exception(409, std::string("Staged firmware is invalid: ") + e.what());
    }
    // Taken before the call below, because `bytes` is moved from there and the order in which
    // arguments are evaluated is not fixed.
    const auto size = static_cast<std::int64_t>(bytes->size());
    // The signature and filename are dereferenced without a test, relying on
    // validatePublishedEntry having accepted the staged entry above.
    return std::make_shared<const FirmwareBundle>(std::move(bytes), staged->toManifest(), *staged->signature,
                                                  *staged->filename, size);
}

}  // namespace orv::firmware
