/*
 * Unpacks a release archive in one pass over its entries. Each entry's name is normalized and
 * matched against the profile, its metadata is checked, and only then is a file created and
 * filled, with a running total shared by all entries. Each finished file is hashed from disk, and
 * the required names are checked last. An exception ends the pass, and files written up to then
 * stay in the staging directory.
 */
#include "selfupdate/BundleExtractor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/files/FileDescriptor.hpp"
#include "platform/files/RegularFiles.hpp"
#include "platform/log/Logger.hpp"
#include "selfupdate/ReleaseVerifier.hpp"
#include "selfupdate/SelfUpdateService.hpp"
#include "selfupdate/ZipLibrary.hpp"

namespace orv::selfupdate {

namespace {

using Security = SelfUpdateService::SecurityException;
using Io = SelfUpdateService::IoException;

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.selfupdate.SelfUpdateService");
    return l;
}

const ZipLibrary& lib() { return ZipLibrary::get(); }

// Discarding closes the archive without writing anything back to it, which suits a handle used
// only for reading.
struct ArchiveCloser {
    void operator()(zip_t* z) const { lib().discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { lib().fclose(f); }
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void writeAll(int fd, const char* p, std::size_t n, const std::string& name) {
    if (!platform::RegularFiles::writeAll(fd, std::string_view(p, n))) throw Io(errnoText(name));
}

// Regular files only: a Unix link, device, pipe or socket is refused.
bool isSpecialEntry(zip_t* z, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (lib().fileGetExternalAttributes(z, i, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    // Unix archivers keep the file mode in the upper 16 bits: attributes 0xA1FF0000 give mode
    // 0120777, a symbolic link, which is refused. A type of 0 means none was recorded and passes
    // as a regular file.
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

void checkEntryShape(zip_t* z, zip_uint64_t i, const zip_stat_t& st, const std::string& name) {
    if (isSpecialEntry(z, i)) throw Security("Link or special file in self-update bundle: " + name);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw Security("Encrypted entry in self-update bundle: " + name);
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
        throw Security("Unsupported compression in self-update bundle: " + name);
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
        throw Security("Entry without sizes in self-update bundle: " + name);
    // With 10 compressed bytes, up to 2000 declared bytes pass. The minimum of 1 lets an empty
    // entry through, while content declared from zero compressed bytes is refused by the second
    // test.
    if (st.size > BundleExtractor::kMaxRatio * std::max<zip_uint64_t>(st.comp_size, 1) || (st.comp_size == 0 && st.size > 0))
        throw Security("Self-update bundle entry expands too far: " + name);
}

// Reads the entry, counting bytes against its declared size and the archive's total.
void copyEntry(zip_t* z, zip_uint64_t i, const zip_stat_t& st, const std::string& name, bool script, int out,
               std::uint64_t& total) {
    std::unique_ptr<zip_file_t, EntryCloser> in(lib().fopenIndex(z, i, 0));
    if (!in) throw Io(name + ": " + lib().errorStrerror(lib().getError(z)));
    std::vector<char> block(65536);
    std::string text;
    std::uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = lib().fread(in.get(), block.data(), block.size());
        if (n < 0) throw Io(name + ": " + lib().errorStrerror(lib().fileGetError(in.get())));
        if (n == 0) break;
        // Declared sizes are not relied on: the bytes really read are counted, and both limits are
        // tested before the block is written or kept.
        written += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (written > st.size) throw Security("Self-update bundle entry is longer than declared: " + name);
        if (total > BundleExtractor::kMaxTotalBytes) throw Security("Self-update bundle is too large when extracted");
        if (script) text.append(block.data(), static_cast<std::size_t>(n));
        else writeAll(out, block.data(), static_cast<std::size_t>(n), name);
    }
    // Scripts are collected whole before conversion, because a CR LF pair may be split between two
    // blocks and would then become two line ends.
    if (script) {
        const std::string ends = BundleExtractor::toLfLineEnds(text);
        writeAll(out, ends.data(), ends.size(), name);
    }
}

}  // namespace

// Backslashes are converted first, so `a\..\b` is tested as `a/../b` and refused. The tests look
// at substrings, so a harmless name such as `a/..b` is refused as well.
std::string BundleExtractor::normalizeZipEntryName(const std::string& name) {
    std::string n = name;
    for (auto& c : n)
        if (c == '\\') c = '/';
    if (n.rfind('/', 0) == 0 || n.find("../") != std::string::npos || n == ".." || n.find("/..") != std::string::npos)
        throw Security("Invalid path in self-update bundle: " + name);
    return n;
}

std::string BundleExtractor::toLfLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a", CR, LF, "b", CR, "c" becomes "a", LF, "b", LF, "c"; the LF after a CR is skipped so
        // that the pair yields one line end.
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> BundleExtractor::extract(const std::filesystem::path& archive,
                                                            const std::filesystem::path& stagingDir,
                                                            const PlatformProfile& profile) {
    if (!lib().error().empty()) throw Io("Cannot read self-update bundle: " + lib().error());
    int error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> z(lib().open(archive.c_str(), ZIP_RDONLY, &error));
    if (!z) {
        // A failed open leaves no archive handle to ask, so the message is built from the code. It
        // is copied into a string before errorFini, which may free the text.
        zip_error_t e;
        lib().errorInitWithCode(&e, error);
        const std::string why = lib().errorStrerror(&e);
        lib().errorFini(&e);
        throw Io("Cannot read self-update bundle: " + why);
    }
    const zip_int64_t count = lib().getNumEntries(z.get(), 0);
    // Tested while still signed, since a negative count cast for the loop would become a huge one.
    if (count < 0 || count > kMaxEntries) throw Security("Self-update bundle has too many entries");
    // Files are created relative to this descriptor, so replacing the path later does not redirect
    // them. O_NOFOLLOW refuses a staging directory that is itself a symbolic link.
    platform::FileDescriptor dir(::open(stagingDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) throw Io(errnoText(stagingDir.string()));

    std::map<std::string, std::string> extracted;
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        lib().statInit(&st);
        if (lib().statIndex(z.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw Io("Cannot read self-update bundle: " + std::string(lib().errorStrerror(lib().getError(z.get()))));
        const std::string stored = st.name;
        const std::string name = normalizeZipEntryName(stored);
        // Directory entries are skipped, but only after their names have passed normalization.
        if (!stored.empty() && stored.back() == '/') continue;
        if (!profile.allowed.count(name)) {
            if (profile.ignored.count(name)) {
                log().warn("[SelfUpdate] Ignoring transient file in self-update bundle: {}", name);
                continue;
            }
            throw Security("Unexpected file in self-update bundle: " + name);
        }
        if (name.find('/') != std::string::npos) throw Security("Invalid path in self-update bundle: " + name);
        checkEntryShape(z.get(), i, st, name);
        const mode_t mode = profile.modeFor(name);
        // O_EXCL makes an existing file an error, so an archive listing the same name twice fails
        // on the second entry.
        platform::FileDescriptor out(
            ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0) throw Io(errnoText(name));
        // The mode given to openat is reduced by the process umask; this sets it exactly.
        if (::fchmod(out.get(), mode) != 0) throw Io(errnoText(name));
        copyEntry(z.get(), i, st, name, profile.isScript(name), out.get(), total);
        // Closed explicitly so that a late write error is reported before hashing. For scripts the
        // hash covers the converted text, not the bytes in the archive.
        if (out.close() != 0) throw Io(errnoText(name));
        extracted[name] = ReleaseVerifier::sha256Hex(stagingDir / name);
    }
    for (const auto& r : profile.required)
        if (!extracted.count(r)) throw Io("Self-update bundle is missing required files");
    return extracted;
}

}  // namespace orv::selfupdate
