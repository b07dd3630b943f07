/*
 * Turns a ConfigDTO into the exact text of the configuration file, puts that text on disk by
 * replacing the whole file, and reads such files back as text or JSON. For a save, a compacted
 * copy of the model becomes a JSON tree, the tree is laid out as text, and the text goes to a
 * temporary file that then takes the place of the link chain's target. The guarded save also
 * compares the live file with the text the caller expects, before and after the swap, and hands
 * back what it found when they differ. The helpers at the end edit only the model passed in and
 * report by their result whether it changed.
 */
#include "core/ConfigFileUtil.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/ConfigKeys.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::core {
namespace json = boost::json;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.core.ConfigFileUtil");
    return l;
}

std::string safe(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }

// ---- tree of the persisted form -------------------------------------------------------------

json::value text(const std::optional<std::string>& s) { return s ? json::value(json::string_view(*s)) : json::value(); }

// An absent value leaves the key out, whereas text() yields a JSON null under a key that stays. A
// controller with neither ethIp nor alias is thus written with "ethIp" : null and no "alias" at
// all.
void putOmitted(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o.emplace(key, json::string_view(*v));
}
// Takes the 32-bit and the 64-bit members alike; widening to int64 means the number reaches
// writeValue as its int64 kind.
template <typename I>
void putOmittedInt(json::object& o, std::string_view key, const std::optional<I>& v) {
    if (v) o.emplace(key, static_cast<std::int64_t>(*v));
}
// Only absence omits the key: a member explicitly set to false is present and is written as false.
void putOmittedBool(json::object& o, std::string_view key, const std::optional<bool>& v) {
    if (v) o.emplace(key, *v);
}
json::value textArray(const std::vector<std::string>& list) {
    json::array a;
    for (const auto& s : list) a.emplace_back(json::string_view(s));
    return a;
}

// A JSON object keeps its insertion order, so the order of the statements in these tree builders
// is the order of the members in the file. Moving a line changes the written text.
json::value controllerTree(const ConfigDTO::ControllerSpec& c) {
    json::object o;
    o.emplace("hostname", json::string_view(c.hostname));
    o.emplace("ethIp", text(c.ethIp));
    putOmitted(o, "wifiIp", c.wifiIp);
    putOmitted(o, "lastFirmwareVersion", c.lastFirmwareVersion);
    putOmitted(o, "alias", c.alias);
    putOmitted(o, "connectivity", c.connectivity);
    return o;
}

// An entry that still has only a plain password is written with a null passwordHash, so the hash
// must be in the model before a save or the credential is lost from the file.
json::value userTree(const ConfigDTO::UserSpec& u) {
    json::object o;
    o.emplace("username", text(u.username));
    o.emplace("passwordHash", text(u.passwordHash));  // the plain password is never written
    o.emplace("roles", u.roles ? textArray(*u.roles) : json::value());
    putOmittedBool(o, "autologin", u.autologin);
    return o;
}

json::value rateLimitTree(const ConfigDTO::LoginRateLimitConfig& l) {
    json::object o;
    putOmittedBool(o, "enabled", l.enabled);
    putOmittedInt(o, "ipCapacity", l.ipCapacity);
    putOmittedInt(o, "ipRefillTokens", l.ipRefillTokens);
    putOmittedInt(o, "ipRefillSeconds", l.ipRefillSeconds);
    putOmittedInt(o, "ipUserCapacity", l.ipUserCapacity);
    putOmittedInt(o, "ipUserRefillTokens", l.ipUserRefillTokens);
    putOmittedInt(o, "ipUserRefillSeconds", l.ipUserRefillSeconds);
    putOmittedInt(o, "maxConcurrentPasswordChecks", l.maxConcurrentPasswordChecks);
    if (l.trustedProxies) o.emplace("trustedProxies", textArray(*l.trustedProxies));
    return o;
}

// An absent user list leaves "users" out, while an empty one is written as "[ ]"; the two stay
// distinct when the file is read again.
json::value authTree(const ConfigDTO::AuthConfig& a) {
    json::object o;
    if (a.users) {
        json::array users;
        for (const auto& u : *a.users) users.push_back(userTree(u));
        o.emplace("users", std::move(users));
    }
    putOmittedInt(o, "tokenExpiryHours", a.tokenExpiryHours);
    putOmittedBool(o, "allowRememberMe", a.allowRememberMe);
    if (a.loginRateLimit) o.emplace("loginRateLimit", rateLimitTree(*a.loginRateLimit));
    return o;
}

// controllers, the two log levels, autoReloadConfigFile, enableApiV1 and auth appear in the file
// even when absent, as null. The timeouts and the two update sections appear only when present. An
// empty controller list gives "[ ]", not null.
json::value configTree(const ConfigDTO& c) {
    json::object o;
    if (c.controllers) {
        json::array list;
        for (const auto& e : *c.controllers) list.push_back(controllerTree(e));
        o.emplace("controllers", std::move(list));
    } else {
        o.emplace("controllers", nullptr);
    }
    o.emplace("appLogLevel", text(c.appLogLevel));
    o.emplace("globalLogLevel", text(c.globalLogLevel));
    o.emplace("autoReloadConfigFile", c.autoReloadConfigFile ? json::value(*c.autoReloadConfigFile) : json::value());
    o.emplace("enableApiV1", c.enableApiV1 ? json::value(*c.enableApiV1) : json::value());
    putOmittedInt(o, "controllerEthTimeoutMs", c.controllerEthTimeoutMs);
    putOmittedInt(o, "controllerWifiTimeoutMs", c.controllerWifiTimeoutMs);
    o.emplace("auth", c.auth ? authTree(*c.auth) : json::value());
    if (c.selfUpdate) {
        json::object s;
        putOmitted(s, "manifestUrl", c.selfUpdate->manifestUrl);
        o.emplace("selfUpdate", std::move(s));
    }
    if (c.firmwareUpdate) {
        json::object s;
        putOmitted(s, "manifestUrl", c.firmwareUpdate->manifestUrl);
        o.emplace("firmwareUpdate", std::move(s));
    }
    return o;
}

// ---- layout ----------------------------------------------------------------------------------

constexpr std::string_view kEol = "\r\n";

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    // The lead byte fixes the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start an overlong form, and bytes above 0xF4 would exceed U+10FFFF, so they all end in
    // 0. For E2 82 AC, n is 3 and cp goes 0x2, 0x82, 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else return 0;
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates: E0 80 80 decodes to 0, below
    // 0x800, and ED A0 80 to 0xD800. Two-byte forms need no such test, since the lowest lead,
    // 0xC2, already gives at least 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void writeString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Non-ASCII text is copied as it is, a whole sequence at a time, not escaped. Text that is
        // not well formed throws, and as the savers build the text before they touch the disk, the
        // existing file is then left alone.
        if (c >= 0x80) {
            std::size_t n = utf8Length(s, i);
            if (n == 0) throw std::invalid_argument("text is not valid UTF-8");
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// `level`: indentation of the line on which the value starts. Object members go one level
// deeper; arrays add no level.
void writeValue(std::string& out, const json::value& v, int level) {
    // The top-level object starts at level 0 and its members at level 1. The value of
    // "controllers" is written at level 1, and as the array passes that level on unchanged, the
    // members of each entry are indented by four spaces and the closing brace of the entry by two.
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(v.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case json::kind::double_:
            out += json::serialize(v);
            break;
        case json::kind::string:
            writeString(out, v.get_string());
            break;
        case json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out += "[ ]";
                break;
            }
            out += "[ ";
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ", ";
                first = false;
                writeValue(out, e, level);
            }
            out += " ]";
            break;
        }
        case json::kind::object: {
            const auto& o = v.get_object();
            if (o.empty()) {
                out += "{ }";
                break;
            }
            out += "{";
            bool first = true;
            for (const auto& kv : o) {
                out += first ? "" : ",";
                first = false;
                out += kEol;
                indent(out, level + 1);
                writeString(out, kv.key());
                out += " : ";
                writeValue(out, kv.value(), level + 1);
            }
            out += kEol;
            indent(out, level);
            out += "}";
            break;
        }
    }
}

// ---- private, atomic write -------------------------------------------------------------------

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the walk in linkChain, so that links pointing at each other end in an error and not in an
// endless loop.
constexpr std::size_t kMaxLinks = 40;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// write() may take only part of the data, so the part taken is cut off the front and the rest is
// tried again. An interrupted call has written nothing and is simply repeated.
void writeFully(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write " + what);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The file holds password hashes: readable by the bridge's user only, or also by its group
// where an administrator gave only the group read access (0640 stays 0640; 0644 becomes 0600).
mode_t privateMode(const struct stat* existing, bool groupKept) {
    // Without the original group, the group bits would let in a different group than the
    // administrator chose, so they are dropped. With it, only the read bit survives: 0660 becomes
    // 0600 | 0040 = 0640. The owner gets read and write in every case, so 0400 becomes 0600.
    if (!existing || !groupKept || (existing->st_mode & 0007) != 0) return 0600;
    return 0600 | (existing->st_mode & 0040);
}

// Creates the missing folders of `dir`, readable by the bridge's user only, whatever the umask.
void createPrivateDirectories(const fs::path& dir) {
    // Works from the top down: the parent is made first, and the recursion stops at a folder that
    // exists or at an empty path. Folders that already exist keep their mode.
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    createPrivateDirectories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Another process may have made the folder since the test above; that counts as success,
        // and its mode is left alone.
        if (errno == EEXIST && fs::is_directory(dir, ec)) return;
        throwErrno("mkdir " + dir.string());
    }
    if (::chmod(dir.c_str(), 0700) != 0) throwErrno("chmod " + dir.string());
}

// A rename is a change to the folder, which flushing the file itself does not cover; without this
// a power loss could bring the old name back. A failure is ignored, because the file has already
// been replaced by then.
void syncDirectory(const fs::path& dir) {
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A new file `tmp`, private, with the owner and group of `like` where the process may
// (nothing: a new file). Never follows a link left at that name.
int openPrivateTemp(const fs::path& tmp, const struct stat* like) {
    ::unlink(tmp.c_str());  // a leftover of a crash; anything else there makes the open fail
    // The mode is 0600 from the moment the file exists, so nobody else can open it before the
    // owner, group and final mode are set. O_EXCL makes the open fail if anything has appeared at
    // that name since the unlink.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("open " + tmp.string());
    bool groupKept = true;
    // Giving a file to another owner usually needs privilege, so a refused change is tried again
    // for the group alone (an owner of -1 means unchanged). If that fails too, privateMode falls
    // back to 0600. The mode is set last because it depends on this result.
    if (like && (like->st_uid != ::geteuid() || like->st_gid != ::getegid())) {
        if (::fchown(fd, like->st_uid, like->st_gid) != 0)
            groupKept = ::fchown(fd, static_cast<uid_t>(-1), like->st_gid) == 0;
    }
    if (::fchmod(fd, privateMode(like, groupKept)) != 0) {
        // close and unlink may overwrite errno, so the cause is kept before the clean-up.
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::system_error(e, std::generic_category(), "chmod " + tmp.string());
    }
    return fd;
}

// Writes `data` to "<target>.tmp", flushed to disk, with the rights the configuration `like`
// has or would get.
fs::path writeTemp(const fs::path& target, std::string_view data, const fs::path& like) {
    // `like` is the configuration itself in a save, but another file when writePrivateCopy calls.
    // stat follows links, so the rights are those of the real file; if it cannot be examined, the
    // new file gets 0600.
    struct stat st {};
    const bool existed = ::stat(like.c_str(), &st) == 0;
    // The temporary file lies in the target's own folder, since a rename cannot cross file
    // systems. Its name is fixed (config.json gives config.json.tmp), so two writes to one target
    // must not overlap: the later one would unlink the earlier one's file.
    const fs::path tmp = target.parent_path() / (target.filename().string() + ".tmp");
    int fd = openPrivateTemp(tmp, existed ? &st : nullptr);
    try {
        writeFully(fd, data, tmp.string());
        // The content must be on disk before the rename; otherwise a crash could leave the final
        // name pointing at an empty or partial file.
        if (::fsync(fd) != 0) throwErrno("fsync " + tmp.string());
        const int rc = ::close(fd);
        // Cleared before the result is tested, so that the handler below does not close the
        // descriptor a second time; its number may already belong to a file opened by another
        // thread.
        fd = -1;
        if (rc != 0) throwErrno("close " + tmp.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    return tmp;
}

// Replaces `target` by `tmp`, flushed to disk; `tmp` is removed when that fails.
void renameOver(const fs::path& tmp, const fs::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(e, std::generic_category(), "rename " + tmp.string());
    }
    syncDirectory(target.parent_path());
}

// renameat2 flags the file system does not offer.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

// Swaps the two names in one step, and both must exist. On false, errno is still set for the
// caller, who tells a vanished file from an unsupported flag by it.
bool exchange(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Only a missing file counts as nothing; every other failure throws, so that an unreadable file is
// not mistaken for an absent one. An empty file gives an empty string, which differs from nothing.
std::optional<std::string> readIfExists(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Empty text is not whole JSON either, so a file just truncated by its writer counts as
// unfinished.
bool isWholeJson(std::string_view text) {
    boost::system::error_code ec;
    json::parse(text, ec);
    return !ec;
}

// A text that is not whole JSON may be a writer's file between truncation and write.
std::optional<std::string> settle(const fs::path& file, std::optional<std::string> text) {
    // At most five waits of 10 ms. The loop ends early when the text becomes whole, the file
    // vanishes, or two reads agree. The result can therefore still be broken JSON, which the
    // caller has to expect.
    for (int i = 0; i < 5 && text && !isWholeJson(*text); ++i) {
        std::this_thread::sleep_for(10ms);
        std::optional<std::string> again = readIfExists(file);
        if (again == text) break;
        text = std::move(again);
    }
    return text;
}

// Replaces `target` by the temporary file `tmp` unless `target` no longer holds `expected`;
// the text found instead otherwise. `tmp` is left for the caller to remove: unused, or holding
// the file displaced by the exchange.
std::optional<std::optional<std::string>> replaceUnlessChanged(const fs::path& tmp, const fs::path& target,
                                                               std::string_view data,
                                                               const std::optional<std::string>& expected) {
    // The two optionals mean different things: an empty outer one says the file was replaced,
    // while a filled outer one with an empty inner one says the expected file is gone.
    std::optional<std::string> now = readIfExists(target);
    if (now != expected) return settle(target, std::move(now));
    if (!expected) {
        // Nothing to replace: a file created meanwhile is not overwritten.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
        if (errno == EEXIST) return ConfigFileUtil::readSettled(target);
        if (!unsupported(errno)) throwErrno("rename " + tmp.string());
        renameOver(tmp, target);
        return std::nullopt;
    }
    if (!exchange(tmp, target)) {
        if (errno == ENOENT) return ConfigFileUtil::readSettled(target);  // removed meanwhile
        if (!unsupported(errno)) throwErrno("rename " + tmp.string());
        renameOver(tmp, target);  // what remains here: an edit between the comparison and this rename
        return std::nullopt;
    }
    // `tmp` now holds the file that was live until the exchange: an edit that landed since the
    // comparison goes back in place, where a writer still busy with it goes on writing.
    if (readIfExists(tmp) == expected) return std::nullopt;
    // Say A was expected, N is ours and B is an edit that landed late. After the first exchange
    // the target holds N and `tmp` holds B; this one puts B back and leaves N in `tmp`. If a file
    // C was renamed over N just before, `tmp` now holds C instead, and the exchange below makes C
    // live again.
    if (!exchange(tmp, target)) throwErrno("rename " + target.string());
    // A file renamed over ours in that instant is newer still, and stays.
    if (readIfExists(tmp) != std::optional<std::string>(std::string(data)) && !exchange(tmp, target))
        throwErrno("rename " + target.string());
    return ConfigFileUtil::readSettled(target);
}

}  // namespace

std::filesystem::path ConfigFileUtil::configPath() {
    const char* env = std::getenv("ORVBRIDGECONFIG");
    std::string_view text = env ? TextUtils::trim(env) : std::string_view();
    if (text.empty()) text = "conf/config.json";
    return resolveConfigPath(text);
}

// The normalising works on the text alone and resolves no link: with the working directory /srv/x,
// "conf/../c.json" becomes /srv/x/c.json. Links are followed only when saving, by linkChain.
std::filesystem::path ConfigFileUtil::resolveConfigPath(std::string_view text) {
    std::filesystem::path p{std::string(TextUtils::trim(text))};
    return std::filesystem::absolute(p).lexically_normal();
}

bool ConfigFileUtil::saveConfig(const ConfigDTO& config, const std::filesystem::path& file) {
    try {
        // The text is built first, so a value that cannot be written fails the save before any
        // folder or file is created. This save replaces the file whatever it holds; saveConfigOver
        // is the one that compares.
        const std::string data = toPersistedJson(config);
        const fs::path target = linkChain(file).back();
        createPrivateDirectories(target.parent_path());
        renameOver(writeTemp(target, data, target), target);
        log().info("config.json updated.");
        return true;
    } catch (const std::exception& e) {
        log().errorEx(e, "Error saving config.json");
        return false;
    }
}

ConfigFileUtil::GuardedSave ConfigFileUtil::saveConfigOver(const ConfigDTO& config, const std::filesystem::path& file,
                                                           const std::optional<std::string>& expected) {
    try {
        const std::string data = toPersistedJson(config);
        const fs::path target = linkChain(file).back();
        createPrivateDirectories(target.parent_path());
        const fs::path tmp = writeTemp(target, data, target);
        std::optional<std::optional<std::string>> found;
        try {
            found = replaceUnlessChanged(tmp, target, data, expected);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
        ::unlink(tmp.c_str());  // the new file when it was not used, the displaced one after an exchange
        // A filled outer optional means the live file was not ours to replace; its inner value,
        // possibly nothing, goes to the caller as the text to work from.
        if (found) return {SaveOutcome::Changed, std::move(*found)};
        // The exchange and the no-replace rename do not flush the folder themselves, so it is done
        // here before success is reported.
        syncDirectory(target.parent_path());
        log().info("config.json updated.");
        return {SaveOutcome::Saved, std::nullopt};
    } catch (const std::exception& e) {
        log().errorEx(e, "Error saving config.json");
        // A default GuardedSave carries the outcome Failed.
        return {};
    }
}

void ConfigFileUtil::writePrivateCopy(const std::filesystem::path& copy, std::string_view text,
                                      const std::filesystem::path& like) {
    createPrivateDirectories(copy.parent_path());
    renameOver(writeTemp(copy, text, like), copy);
}

std::vector<std::filesystem::path> ConfigFileUtil::linkChain(const std::filesystem::path& file) {
    std::vector<fs::path> chain{file};
    for (;;) {
        const fs::path at = chain.back();
        struct stat st {};
        // A name that does not exist ends the chain as its target, which lets a first save through
        // a dangling link create the file. The size test comes only once another link is found, so
        // 40 links pass and the 41st throws.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return chain;
        if (chain.size() > kMaxLinks) throw std::system_error(ELOOP, std::generic_category(), "links of " + file.string());
        fs::path next = fs::read_symlink(at);
        // Relative to the folder that holds the link, as the kernel reads it.
        if (next.is_relative()) next = at.parent_path() / next;
        // Only the folder is resolved. The last name is kept as it stands, because it may be a
        // link itself, which the next round must see and list.
        chain.push_back(fs::weakly_canonical(next.parent_path()) / next.filename());
    }
}

namespace {

// The table's entries may differ in type, hence the generic lambda; each key clears its own member
// of the section when that holds the default.
template <typename Section, typename Table>
void compactSection(Section& s, const Table& table) {
    ConfigKeys::forEach(table, [&](const auto& key) { key.compact(s); });
}

}  // namespace

std::string ConfigFileUtil::toPersistedJson(const ConfigDTO& config) {
    // Compaction clears members, so it runs on a copy and the caller's model keeps its filled-in
    // defaults.
    ConfigDTO copy = config;
    compactSection(copy, ConfigKeys::root());
    if (copy.firmwareUpdate) {
        // A blank address means the built-in one, and the section goes when nothing is left.
        auto& fw = *copy.firmwareUpdate;
        // Has to come before the section is compared with an empty one below: a blank but present
        // address would otherwise keep the section in the file.
        if (TextUtils::isBlank(fw.manifestUrl)) fw.manifestUrl.reset();
        compactSection(fw, ConfigKeys::firmwareUpdate());
        if (fw == ConfigDTO::FirmwareUpdateConfig{}) copy.firmwareUpdate.reset();
    }
    if (copy.auth) {
        compactSection(*copy.auth, ConfigKeys::auth());
        compactLoginRateLimit(*copy.auth);
    }
    std::string out;
    out.reserve(512);
    writeValue(out, configTree(copy), 0);
    return out;
}

void ConfigFileUtil::compactLoginRateLimit(ConfigDTO::AuthConfig& auth) {
    if (!auth.loginRateLimit) return;
    compactSection(*auth.loginRateLimit, ConfigKeys::loginRateLimit());
    // Runs after the members have been compacted, so a section that held nothing but defaults
    // disappears as a whole.
    if (*auth.loginRateLimit == ConfigDTO::LoginRateLimitConfig{}) auth.loginRateLimit.reset();
}

json::value ConfigFileUtil::parseJson(std::string_view textIn) {
    json::stream_parser p;
    boost::system::error_code ec;
    std::size_t consumed = p.write_some(textIn.data(), textIn.size(), ec);
    std::size_t errorAt = consumed;
    if (!ec && consumed < textIn.size()) {
        // Only white space may follow the value.
        std::size_t i = consumed;
        while (i < textIn.size() && (textIn[i] == ' ' || textIn[i] == '\t' || textIn[i] == '\r' || textIn[i] == '\n')) ++i;
        if (i < textIn.size()) {
            ec = json::error::extra_data;
            errorAt = i;
        }
    }
    if (!ec) {
        // Tells the parser that no more input comes. This is what catches text that ends too
        // early, such as "[1,", whose error is placed at the end of the text.
        p.finish(ec);
        if (ec) errorAt = textIn.size();
    }
    if (ec) {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < errorAt && i < textIn.size(); ++i) {
            if (textIn[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw std::runtime_error("invalid JSON (" + ec.message() + ") at line " + std::to_string(line) + ", column " +
                                 std::to_string(column));
    }
    return p.release();
}

std::string ConfigFileUtil::readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file is no error: copying no characters marks only `ss` as failed, and the test
    // here is on `in`, so an empty string is returned.
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return std::move(ss).str();
}

std::optional<std::string> ConfigFileUtil::readSettled(const std::filesystem::path& file) {
    return settle(file, readIfExists(file));
}

bool ConfigFileUtil::removeController(ConfigDTO& config, std::string_view hostname) {
    if (!config.controllers) return false;
    auto& list = *config.controllers;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->hostname == hostname) {
            // Erasing invalidates the iterator, so the loop must be left at once; a further entry
            // with the same name would stay.
            list.erase(it);
            log().info("[Config] Removed controller '{}'", safe(hostname));
            return true;
        }
    }
    return false;
}

bool ConfigFileUtil::migrateLegacyToHostname(ConfigDTO& config, std::optional<std::string_view> legacy,
                                             std::optional<std::string_view> announced) {
    if (!config.controllers || !legacy || !announced || *announced == *legacy) return false;
    auto& list = *config.controllers;
    // The list's size stands for "not found", here and for targetIdx.
    std::size_t legacyIdx = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].hostname == *legacy) {
            legacyIdx = i;
            break;
        }
    }
    if (legacyIdx == list.size()) return false;
    std::size_t targetIdx = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != legacyIdx && list[i].hostname == *announced) {
            targetIdx = i;
            break;
        }
    }
    if (targetIdx != list.size()) {
        auto& target = list[targetIdx];
        const auto& from = list[legacyIdx];
        // The entry that already has the announced name wins and only its gaps are filled. If it
        // has an ethIp but no alias, it keeps that ethIp and takes over the alias of the legacy
        // entry.
        if (!target.ethIp) target.ethIp = from.ethIp;
        if (!target.wifiIp) target.wifiIp = from.wifiIp;
        if (!target.lastFirmwareVersion) target.lastFirmwareVersion = from.lastFirmwareVersion;
        if (!target.alias) target.alias = from.alias;
        // Must come last: `target` and `from` refer into the vector, and the erase shifts the
        // entries behind the removed one.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(legacyIdx));
    } else {
        // With no entry to merge into, only the name changes; the entry keeps its place and its
        // other members.
        list[legacyIdx].hostname = std::string(*announced);
    }
    log().info("[Config] Migrated LEGACY hostname '{}' \u2192 '{}'", safe(*legacy), safe(*announced));
    return true;
}

bool ConfigFileUtil::updateFirmwareVersion(ConfigDTO& config, std::optional<std::string_view> ip, std::string_view version) {
    if (!config.controllers || !ip) return false;
    // The version is checked before the address is looked up, so an invalid one is logged even
    // when no entry has that address.
    const std::string_view v = TextUtils::trim(version);
    if (!SemverUtils::isValidStrict(v)) {
        log().warn("[Config] Ignoring invalid firmware version for {}: {}", safe(*ip), safe(version));
        return false;
    }
    const std::string_view addr = TextUtils::trim(*ip);
    for (auto& c : *config.controllers) {
        const bool eth = c.ethIp && TextUtils::trim(*c.ethIp) == addr;
        // The first entry in list order that matches by either address is used: a wifiIp match in
        // the first entry comes before an ethIp match in the second.
        if (eth || (c.wifiIp && TextUtils::trim(*c.wifiIp) == addr)) {
            // False means the model did not change, which covers an unchanged version as well as
            // an invalid one or an unknown address. An absent version counts as different and is
            // filled in.
            if (c.lastFirmwareVersion == v) return false;
            c.lastFirmwareVersion = std::string(v);
            return true;
        }
    }
    return false;
}

}  // namespace orv::core
