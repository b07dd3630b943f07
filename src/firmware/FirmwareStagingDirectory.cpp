/*
 * Keeps each staged firmware on disk as an image with a JSON metadata file beside it, and reports
 * or removes such pairs. File names pass through resolve(), which pins them to one directory
 * level. A staging writes pending metadata first, and replaceStaged() then renames image and
 * metadata into place. place() does not check the download itself, so verifyFile() has to run
 * before it. Refused names, metadata and files raise FirmwareBundleException, failures while
 * placing raise std::runtime_error, and clean-up problems are only logged.
 */
#include "firmware/FirmwareStagingDirectory.hpp"

#include <boost/json.hpp>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "firmware/FirmwareBundleException.hpp"
#include "firmware/FirmwareLog.hpp"
#include "firmware/FirmwareManifestVerifier.hpp"
#include "platform/files/FileDescriptor.hpp"
#include "platform/files/RegularFiles.hpp"

namespace orv::firmware {

namespace fs = std::filesystem;
namespace json = boost::json;
using Entry = RemoteFirmwareEntry;
using Exception = FirmwareBundleException;
using platform::FileDescriptor;
using platform::RegularFiles;

namespace {

// 256 KiB. Text of exactly this size still passes, as readJsonFile refuses only what is larger.
constexpr std::size_t kMaxMetadataBytes = 262144;

// The length test must come first: for a name shorter than the suffix the subtraction would wrap
// and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reports each failure as an exception and leaves its meaning to the caller: readMetadata turns it
// into a 400, listOrphans logs it and skips the file.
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

FirmwareStagingDirectory::FirmwareStagingDirectory(fs::path workDir) : workDir_(std::move(workDir)) {}

fs::path FirmwareStagingDirectory::path() const {
    // Evaluated on each call, so a relative or empty workDir_ follows a later change of the
    // process's working directory.
    const fs::path base = workDir_.empty() ? fs::current_path() : fs::absolute(workDir_);
    return (base / "updates" / "firmware").lexically_normal();
}

fs::path FirmwareStagingDirectory::resolve(const std::string& name) const {
    const fs::path dir = path();
    // Folds ".." textually, without touching the disk. With the directory /w/updates/firmware,
    // "../x" becomes /w/updates/x and fails the loop at "firmware", while "a/../b.bin" becomes
    // plain "b.bin" and is accepted. An absolute name replaces the directory altogether and fails
    // the same comparison.
    const fs::path resolved = (dir / name).lexically_normal();
    // Component by component: "updates/firmware-old/x" shares a text prefix, not a directory.
    auto d = dir.begin();
    auto r = resolved.begin();
    for (; d != dir.end(); ++d, ++r) {
        if (d->empty()) continue;  // the empty last element of a path ending with "/"
        if (r == resolved.end() || *d != *r) throw Exception(400, "Invalid firmware filename");
    }
    // Exactly one component may remain after the directory. "a/b" leaves two; an empty name or "."
    // leaves only the empty element behind the trailing slash.
    if (r == resolved.end() || std::next(r) != resolved.end() || r->empty() || *r == "." || *r == "..")
        throw Exception(400, "Invalid firmware filename");
    return resolved;
}

fs::path FirmwareStagingDirectory::firmwarePath(const std::string& filename) const { return resolve(filename); }
fs::path FirmwareStagingDirectory::metadataPath(const std::string& filename) const { return resolve(filename + ".json"); }
fs::path FirmwareStagingDirectory::downloadPath(const std::string& filename) const {
    return resolve(filename + ".download");
}
// The ending matters twice: cleanTemporaryDownloads finds the file by it, and listOrphans, which
// looks for ".json" at the end, does not take pending metadata for a staged entry.
fs::path FirmwareStagingDirectory::pendingMetadataPath(const std::string& filename) const {
    return resolve(filename + ".json.download");
}

void FirmwareStagingDirectory::cleanTemporaryDownloads() const {
    const fs::path dir = path();
    std::error_code ec;
    // symlink_status does not follow links, so a staging directory that is itself a symbolic link
    // is left alone, just like a missing one.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    try {
        for (const auto& e : fs::directory_iterator(dir)) {
            // Matches by suffix only and takes no lock, so running this during a staging would
            // delete that staging's files.
            if (endsWith(e.path().filename().string(), ".download")) fs::remove(e.path());
        }
    } catch (const std::exception& e) {
        FirmwareLog::log().warn("[FirmwareUpdate] Could not clean temporary firmware downloads: {}",
                                FirmwareLog::shown(e.what()));
    }
}

std::optional<Entry> FirmwareStagingDirectory::readMetadata(const std::string& filename) const {
    const fs::path path = metadataPath(filename);
    if (!RegularFiles::isRegularFile(path)) return std::nullopt;
    Entry entry;
    try {
        const json::value v = readJsonFile(path);
        // The text "null" is valid JSON and passes the parser, so it is turned into a failure here
        // and gets the same 400 as broken text.
        if (v.is_null()) throw std::runtime_error("null");
        entry = Entry::fromJson(v);
    } catch (const std::exception&) {
        throw Exception(400, "Invalid staged firmware metadata");
    }
    // Metadata copied or renamed to another name must not describe that other image.
    if (entry.filename != filename) throw Exception(400, "Staged firmware metadata filename mismatch");
    return entry;
}

void FirmwareStagingDirectory::place(const std::string& filename, const fs::path& download, const Entry& entry) const {
    const fs::path pendingMetadata = pendingMetadataPath(filename);
    // Written in full before any rename, so a failed write leaves the currently staged pair
    // untouched.
    RegularFiles::writeNew(pendingMetadata, entry.toMetadataText());
    replaceStaged(filename, download, pendingMetadata);
}

// Firmware file first, then metadata, each by one rename. An earlier firmware file is kept under
// a second name until the metadata is in place and comes back when it could not be placed, so
// no failure leaves an earlier copy's metadata beside the new image. The kept copy, like the
// pending metadata, ends with ".download": the next start removes what a process end leaves.
void FirmwareStagingDirectory::replaceStaged(const std::string& filename, const fs::path& download,
                                             const fs::path& pendingMetadata) const {
    const fs::path firmware = firmwarePath(filename);
    const fs::path metadata = metadataPath(filename);
    const fs::path previous = resolve(filename + ".previous.download");
    // link() fails when its target name exists, so a copy left by an interrupted run has to go
    // first.
    deleteIfExists(previous);
    const bool kept = RegularFiles::existsAsEntry(firmware);
    // A hard link gives the old image a second name without copying it and without a moment in
    // which the first name is missing. When it fails, nothing staged has changed yet.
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
    // Reached on success and on failure. If the first rename failed, the old image still has its
    // own name and only the extra link goes. After a restore the second name is already gone,
    // which is no error for the removal.
    deleteIfExists(previous);
    // ec still holds the failed rename's error, because the clean-up calls use error codes of
    // their own.
    if (ec) throw std::runtime_error("Cannot replace " + failed.string() + ": " + ec.message());
}

void FirmwareStagingDirectory::putBackFirmware(const fs::path& firmware, const fs::path& previous, bool kept) {
    // With no earlier image to restore, the new one is removed, since its metadata did not get
    // into place.
    if (!kept) {
        deleteIfExists(firmware);
        return;
    }
    std::error_code ec;
    fs::rename(previous, firmware, ec);
    if (ec)
        FirmwareLog::log().warn("[FirmwareUpdate] Could not restore {}: {}", FirmwareLog::shown(firmware.string()),
                                FirmwareLog::shown(ec.message()));
}

bool FirmwareStagingDirectory::deleteStaged(const std::string& filename) const {
    const fs::path firmware = firmwarePath(filename);
    const fs::path metadata = metadataPath(filename);
    // Determined before the removals, so one half of a pair is enough for true, for instance
    // metadata whose image is missing.
    const bool existed = RegularFiles::existsAsEntry(firmware) || RegularFiles::existsAsEntry(metadata);
    if (RegularFiles::existsAsEntry(firmware)) deleteIfExists(firmware);
    if (RegularFiles::existsAsEntry(metadata)) deleteIfExists(metadata);
    if (existed) FirmwareLog::log().info("[FirmwareUpdate] Staged firmware {} deleted", FirmwareLog::shown(filename));
    return existed;
}

json::array FirmwareStagingDirectory::listOrphans(const std::set<std::string>& listed) const {
    json::array out;
    const fs::path dir = path();
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
    try {
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (!endsWith(name, ".json")) continue;
            // Drops the five characters of ".json": "a.bin.json" gives "a.bin", the form in which
            // `listed` holds its names.
            const std::string filename = name.substr(0, name.size() - 5);
            if (listed.count(filename)) continue;
            // The inner try keeps one unreadable file from ending the listing. A failure of the
            // directory iteration itself ends it, and the entries gathered so far are returned.
            try {
                const json::value v = readJsonFile(e.path());
                if (v.is_null()) throw std::runtime_error("metadata is null");
                const Entry staged = Entry::fromJson(v);
                out.push_back(staged.toOrphanView(filename));
            } catch (const std::exception& failure) {
                FirmwareLog::log().warn("[FirmwareUpdate] Could not read orphan staged metadata {}: {}",
                                        FirmwareLog::shown(e.path().string()), FirmwareLog::shown(failure.what()));
            }
        }
    } catch (const std::exception& e) {
        FirmwareLog::log().warn("[FirmwareUpdate] Could not list orphan staged firmwares: {}", FirmwareLog::shown(e.what()));
    }
    return out;
}

void FirmwareStagingDirectory::verifyFile(const Entry& entry, const fs::path& file) {
    struct stat st {};
    // lstat rather than stat, so a symbolic link is refused even when it leads to a regular file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Exception(500, "Failed to inspect staged firmware");
    // The cheap comparison goes first: a file of the wrong length is refused without being read.
    if (static_cast<std::int64_t>(st.st_size) != entry.size) throw Exception(400, "Firmware size does not match manifest");
    if (!FirmwareManifestVerifier::sameHex(sha256Hex(file), entry.sha256.value_or("")))
        throw Exception(400, "Firmware SHA-256 does not match manifest");
}

// Hashes in chunks, so memory use does not grow with the image: 20000 bytes can arrive as 8192,
// 8192 and 3616. The loop uses whatever count read() returns, so shorter reads give the same
// digest.
std::string FirmwareStagingDirectory::sha256Hex(const fs::path& file) {
    FileDescriptor fd(RegularFiles::openRegular(file));
    if (fd.get() < 0) throw Exception(500, "Failed to hash firmware");
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal interrupted the call before any data arrived; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Exception(500, "Failed to hash firmware");
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return FirmwareManifestVerifier::hex(digest, sizeof digest);
}

// Does not throw for a file-system error, so it can run between a failure and its report without
// replacing it. A path that does not exist is no error and logs nothing.
void FirmwareStagingDirectory::deleteIfExists(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        FirmwareLog::log().warn("[FirmwareUpdate] Could not delete {}: {}", FirmwareLog::shown(path.string()),
                                FirmwareLog::shown(ec.message()));
}

}  // namespace orv::firmware
