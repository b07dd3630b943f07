/*
 * Reads, overwrites and inspects files, and cuts text into lines or counts matches in it. Streams
 * are opened in binary mode, so bytes pass unchanged. A file that cannot be opened raises no
 * exception in readFile or writeFile, while a failed rename in renameWrite throws.
 */
#include "support/Files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace orv::test {

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

void renameWrite(const std::filesystem::path& p, std::string_view text) {
    // Same directory as the target, so the rename stays within one file system: "conf.ini" is
    // written as ".edit-conf.ini" first.
    auto tmp = p.parent_path() / (".edit-" + p.filename().string());
    writeFile(tmp, text);
    std::filesystem::rename(tmp, p);
}

ino_t inodeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

std::string readStream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fseek(f, 0, SEEK_END);
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b"; the final newline opens no further line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int countOf(const std::string& hay, std::string_view needle) {
    int n = 0;
    // Resumes behind the whole match, so "aa" is found once in "aaa".
    for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace orv::test
