/*
 * Appends log text to a file and moves that file aside when the local day changes or the next text
 * would exceed the size limit. Each write first settles the day, then the size, then whether the
 * file is open, and only then writes. Backups are found by listing the folder, so numbering and
 * pruning carry on across restarts. While the file cannot be opened, texts are counted as lost and
 * opening is retried at intervals. Public operations take the mutex; the private helpers rely on
 * it being held.
 */
#include "platform/log/RotatingFileSink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "platform/files/PrivateFiles.hpp"
#include "platform/log/JournalStream.hpp"
#include "platform/log/LogFormatter.hpp"

namespace orv::platform {

namespace fs = std::filesystem;

namespace {
// Checks the shape dddd-dd-dd, not whether the month or day exists.
bool isDate(std::string_view s) {
    if (s.size() != 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = (i == 4 || i == 7);
        if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

struct Backup {
    std::string date;
    unsigned long index;  // 0 for the name without index
    fs::path path;
};

// Rotated files of `base`: "<name>.<yyyy-MM-dd>" and "<name>.<yyyy-MM-dd>.<n>".
std::vector<Backup> listBackups(const fs::path& base) {
    std::vector<Backup> out;
    const std::string prefix = base.filename().string() + ".";
    const fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::string_view date = rest.substr(0, 10);
        if (!isDate(date)) continue;
        unsigned long index = 0;
        if (rest.size() > 10) {
            const std::string_view num = rest.substr(11);
            // At most nine digits keeps the number within what std::stoul can return. Names with
            // any other suffix are skipped, so unrelated files in the folder are not counted or
            // pruned.
            if (rest[10] != '.' || num.empty() || num.size() > 9 ||
                !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            index = std::stoul(std::string(num));
            // Zero already stands for the name without an index.
            if (index == 0) continue;
        }
        out.push_back({std::string(date), index, it->path()});
    }
    // Oldest first, which prune() relies on. Dates of this form sort correctly as text; the index
    // is compared as a number, so 10 comes after 2.
    std::sort(out.begin(), out.end(),
              [](const Backup& a, const Backup& b) { return a.date != b.date ? a.date < b.date : a.index < b.index; });
    return out;
}

std::chrono::system_clock::time_point nextLocalMidnight(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    // mktime normalizes the result, so day 32 of January becomes 1 February. With tm_isdst at -1
    // it works out daylight saving for that date itself, which stays right on days of 23 or 25
    // hours.
    tm.tm_mday += 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
}  // namespace

RotatingFileSink::RotatingFileSink(fs::path file, std::uintmax_t maxBytes, int maxBackups, const Clock& clock)
    : file_(std::move(file)), maxBytes_(maxBytes), maxBackups_(std::max(0, maxBackups)), clock_(clock) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    const bool exists = fs::exists(file_, ec);
    const auto size = exists ? fs::file_size(file_, ec) : std::uintmax_t{0};
    // A file left from an earlier run belongs to the day it was last written. If that was
    // 2024-03-04 and the program starts on 2024-03-05, the rollover time has already passed and
    // the first write moves the file to the suffix .2024-03-04.
    auto periodStart = now();
    if (exists && !ec && size > 0) {
        const auto mtime = fs::last_write_time(file_, ec);
        if (!ec)
            periodStart =
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
    }
    startPeriod(periodStart);
    open();
}

RotatingFileSink::~RotatingFileSink() { close(); }

std::chrono::system_clock::time_point RotatingFileSink::now() const { return clock_.now(); }

void RotatingFileSink::startPeriod(std::chrono::system_clock::time_point t) {
    periodDate_ = LogFormatter::formatDate(t);
    nextRollover_ = nextLocalMidnight(t);
}

// The folder's own failure is the cause worth telling: opening the file in it would only say
// that it is missing.
std::string RotatingFileSink::createFolder() const {
    if (!file_.has_parent_path()) return {};
    try {
        PrivateFiles::createDirectories(file_.parent_path());
        return {};
    } catch (const fs::filesystem_error& e) {
        return "cannot create log folder " + e.path1().string() + ": " + e.code().message();
    }
}

void RotatingFileSink::open() {
    // Noted before the attempt, whether or not it succeeds, because reopenIfDue() measures its
    // interval from here.
    lastOpenAttempt_ = now();
    const std::string folderFailure = createFolder();
    const int fd = PrivateFiles::open(file_, O_WRONLY | O_APPEND);
    out_ = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    if (!out_) {
        // Read before ::close, which may change errno.
        const std::string cause = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        reportFailure((folderFailure.empty() ? "cannot open log file " + file_.string() + ": " + cause : folderFailure) +
                      "; trying again about once a second");
        size_ = 0;
        return;
    }
    std::error_code ec;
    // The file is opened for appending, so existing content counts towards the limit.
    const auto size = fs::file_size(file_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFileSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    // Without this, a write after close() would take the missing stream for a failed open and open
    // the file again.
    if (closed_) return;
    const auto t = now();
    // The old file must be rotated before the new period starts, since its backup name uses the
    // old periodDate_. An empty file is kept and simply serves the new day.
    if (t >= nextRollover_) {
        if (size_ > 0) rotate();
        startPeriod(t);
    }
    // With a limit of 1000, 950 bytes present and 100 to come, the file is rotated first. A text
    // is not split: one larger than the limit goes whole into an empty file.
    if (size_ > 0 && size_ + text.size() > maxBytes_) rotate();
    if (!out_) reopenIfDue(t);
    if (!out_) {
        ++dropped_;
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size())
        reportFailure("cannot write log file " + file_.string());
    size_ += text.size();
}

void RotatingFileSink::flush() {
    std::lock_guard lock(mutex_);
    if (out_) std::fflush(out_);
}

void RotatingFileSink::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
}

// A clock set back counts as due, so a retry is never put off by more than the interval.
void RotatingFileSink::reopenIfDue(std::chrono::system_clock::time_point t) {
    if (t >= lastOpenAttempt_ && t - lastOpenAttempt_ < kReopenInterval) return;
    open();
    if (!out_) return;
    std::fprintf(stderr, "orventis-bridge: log file %s is written again (%llu records lost)\n", file_.c_str(),
                 static_cast<unsigned long long>(dropped_));
    // Cleared so that a later outage counts from zero and is reported again.
    dropped_ = 0;
    failureReported_ = false;
}

fs::path RotatingFileSink::nextBackupName() const {
    unsigned long next = 0;
    bool any = false;
    for (const auto& b : listBackups(file_)) {
        if (b.date != periodDate_) continue;
        // One above the highest index of that day, so gaps left by deleted files are not filled.
        // The first backup has no index, the second gets .1, and after .1 and .4 comes .5.
        next = std::max(next, b.index + 1);
        any = true;
    }
    fs::path p = file_;
    p += "." + periodDate_;
    if (any) p += "." + std::to_string(next);
    return p;
}

void RotatingFileSink::rotate() {
    // fclose writes out what is still buffered, so the text is in the file before it is renamed.
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
    std::error_code ec;
    fs::rename(file_, nextBackupName(), ec);
    if (ec) reportFailure("cannot rotate log file " + file_.string() + ": " + ec.message());
    else prune();
    // Runs even when the rename failed; logging then goes on in the same file.
    open();
}

void RotatingFileSink::prune() const {
    auto backups = listBackups(file_);
    if (backups.size() <= static_cast<std::size_t>(maxBackups_)) return;
    const std::size_t excess = backups.size() - static_cast<std::size_t>(maxBackups_);
    // The list is sorted oldest first, so the excess is taken from the front: five backups with a
    // limit of three lose the first two. A limit of zero removes the file just rotated as well.
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code ec;
        fs::remove(backups[i].path, ec);
    }
}

// The log cannot report its own failures; say it once on stderr.
void RotatingFileSink::reportFailure(const std::string& what) {
    // Stays silent until a successful reopen clears the flag, so a lasting failure does not repeat
    // itself for every record.
    if (failureReported_) return;
    failureReported_ = true;
    JournalStream::printError(what);
}

}  // namespace orv::platform
