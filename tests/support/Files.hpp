#pragma once
// File and text helpers of the tests.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);
// Plain in-place overwrite, as an editor without safe-save does.
void writeFile(const std::filesystem::path& p, std::string_view text);
// Write beside, then rename over, as editors with safe-save do.
void renameWrite(const std::filesystem::path& p, std::string_view text);
// The inode number, 0 when the file does not exist.
ino_t inodeOf(const std::filesystem::path& p);
// The access rights (st_mode & 07777) of what the path names, 0 when it does not exist.
unsigned modeOf(const std::filesystem::path& p);
// Everything written to `f` so far (flushes, reads from the start, leaves the position at the end).
std::string readStream(std::FILE* f);

std::vector<std::string> splitLines(const std::string& text);
// Occurrences of `needle` in `hay` that do not overlap.
int countOf(const std::string& hay, std::string_view needle);

}  // namespace orv::test
