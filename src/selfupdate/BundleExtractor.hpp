#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "selfupdate/PlatformProfile.hpp"

namespace orv::selfupdate {

// Extracts a verified release archive (ZIP, via libzip) into an existing, empty staging
// directory: only the profile's allowed names at the archive's root, regular stored or
// deflated entries only, never a mode taken from the archive, every file created new under the
// directory's descriptor. Bounded: at most 64 entries, 512 MiB in all, no entry above 200 times
// its compressed size, bytes counted as they are written.
class BundleExtractor {
public:
    static constexpr int kMaxEntries = 64;
    static constexpr std::uint64_t kMaxTotalBytes = 512ull * 1024 * 1024;
    static constexpr std::uint64_t kMaxRatio = 200;

    BundleExtractor() = delete;

    // Returns the SHA-256 of every extracted file by name. Throws SelfUpdateService's
    // SecurityException (paths, names, kinds, bombs) or IoException (archive, files, required
    // names missing).
    static std::map<std::string, std::string> extract(const std::filesystem::path& archive,
                                                      const std::filesystem::path& stagingDir,
                                                      const PlatformProfile& profile);

    // Backslashes to "/"; SecurityException for absolute or parent-directory names.
    static std::string normalizeZipEntryName(const std::string& name);
    // CR LF and lone CR become LF.
    static std::string toLfLineEnds(std::string_view text);
};

}  // namespace orv::selfupdate
