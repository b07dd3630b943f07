/*
 * Finds, downloads, verifies, stages and applies versions of the bridge. checkManifest lists what
 * is on offer; downloadVersion fetches a bundle, checks its digest and signature, unpacks it and
 * enters it in stagedUpdates_; scheduleApplyUpdate starts a thread that checks the staged files
 * again, launches the update script and asks the process to exit. lock_ guards stagedUpdates_ and
 * applyInProgress_, and that flag shuts out downloads, deletions and a second apply once one is
 * scheduled. stopMutex_ guards stopping_, which cuts the apply thread's delays short. Staged
 * directories do not survive a restart, because cleanStagingDir removes them.
 */
#include "selfupdate/SelfUpdateService.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>

#include "AppVersion.hpp"
#include "core/AppConfig.hpp"
#include "core/SemverUtils.hpp"
#include "core/TextUtils.hpp"
#include "lifecycle/BridgeBuildInfoService.hpp"
#include "lifecycle/BridgeLaunchInfoService.hpp"
#include "platform/files/PrivateFiles.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/WebClientProvider.hpp"
#include "platform/runtime/EmbeddedResources.hpp"
#include "platform/runtime/ExitRequest.hpp"
#include "platform/runtime/ProcessInfo.hpp"
#include "selfupdate/BundleExtractor.hpp"
#include "selfupdate/ReleaseVerifier.hpp"
#include "selfupdate/ScriptLauncher.hpp"

namespace orv::selfupdate {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::SemverUtils;
using platform::WebClient;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.selfupdate.SelfUpdateService");
    return l;
}

// Versions, paths and exception texts pass through here on their way to the log, so that control
// characters in them do not break up its lines.
std::string clean(std::string_view s) { return platform::LogSanitizer::escapeControl(s); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Answers null for null and for anything but an object, so lookups can be chained without a test
// in between. The pointer reaches into the manifest and is valid only while that value lives
// unchanged.
const json::value* member(const json::value* v, std::string_view name) {
    if (!v || !v->is_object()) return nullptr;
    return v->as_object().if_contains(name);
}

const json::array* releasesOf(const json::value& manifest) {
    const auto* r = member(&manifest, "releases");
    return r && r->is_array() ? &r->as_array() : nullptr;
}

// The whole text must be a number: "123" gives 123, while "12x" and values beyond 64 bits give
// nullopt. from_chars takes no plus sign, so a leading one is removed first.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A long-running wait on the transfer's two events: its head and its end.
struct TransferState {
    std::mutex m;
    std::condition_variable cv;
    bool headIn = false;
    bool finished = false;
    WebClient::Response response;
};

std::string nullToEmpty(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace

SelfUpdateService::NonInstallableVersionRejectedException::NonInstallableVersionRejectedException(
    const std::string& requested, const std::string& running)
    : std::invalid_argument(
          "Bridge self-update can install a newer version or the previous manifest version only. Requested " + requested +
          " while current version is " + running) {}

// currentVersion_ is built from options_, because the options parameter has been moved from by
// then; options_ must stay declared before it. Hooks the caller left empty get the platform's own
// implementation, and hooks already set are kept.
SelfUpdateService::SelfUpdateService(const core::AppConfig& config, const lifecycle::BridgeBuildInfoService& buildInfo,
                                     lifecycle::BridgeLaunchInfoService& launchInfo, platform::WebClientProvider& webClients,
                                     Options options)
    : config_(config),
      buildInfo_(buildInfo),
      launchInfo_(launchInfo),
      webClients_(webClients),
      options_(std::move(options)),
      currentVersion_(options_.currentVersion.empty() ? std::string(kAppVersion) : options_.currentVersion),
      profile_(PlatformProfile::current()) {
    auto& h = options_.hooks;
    if (!h.pid) h.pid = [] { return platform::ProcessInfo::pid(); };
    if (!h.executablePath) h.executablePath = [] { return platform::ProcessInfo::executablePath(); };
    if (!h.launch) {
        // With an empty workDir, the base is the current directory at the time of the launch, not
        // of the construction.
        h.launch = [dir = options_.workDir](const std::vector<std::string>& argv) {
            const fs::path base = dir.empty() ? fs::current_path() : fs::absolute(dir);
            ScriptLauncher::launch(argv, base / "log" / "self-update.log", base);
        };
    }
    if (!h.exit) h.exit = [](int code) { platform::ExitRequest::request(code); };
    if (!h.sleep) {
        h.sleep = [this](std::chrono::milliseconds d) {
            std::unique_lock l(stopMutex_);
            // wait_for returns true only when stopping_ is set: an ordinary timeout ends the sleep
            // quietly, while a shutdown makes the apply thread unwind through this exception.
            if (stopCv_.wait_for(l, d, [this] { return stopping_; }))
                throw std::runtime_error("Apply interrupted: the bridge is stopping");
        };
    }
    cleanStagingDir();
}

SelfUpdateService::~SelfUpdateService() {
    // The interrupt must come before the join, which would otherwise sit out the rest of the apply
    // thread's delay.
    interruptApply();
    joinApplyThread();
}

void SelfUpdateService::interruptApply() {
    std::lock_guard l(stopMutex_);
    // Set under stopMutex_, so that a sleeper between testing the flag and starting to wait cannot
    // miss the wake-up.
    stopping_ = true;
    stopCv_.notify_all();
}

void SelfUpdateService::joinApplyThread() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadMutex_);
        // The threads are taken out under the mutex and joined without it, so a long join does not
        // block threadMutex_. A second call finds the list empty.
        threads.swap(applyThreads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

fs::path SelfUpdateService::stagingRoot() const {
    return (options_.workDir.empty() ? fs::path() : options_.workDir) / "updates" / "bridge";
}

// ---- Manifest and installable versions ----

std::string SelfUpdateService::resolveManifestUrl() const {
    // A missing section, a missing URL and a blank one all lead to the built-in URL.
    const auto cfg = config_.getConfig();
    if (!cfg->selfUpdate || !cfg->selfUpdate->manifestUrl || core::TextUtils::isSpaceBlank(*cfg->selfUpdate->manifestUrl))
        return options_.builtInManifestUrl;
    return *cfg->selfUpdate->manifestUrl;
}

// Removes a user name and password, so that a URL can appear in messages. Only an '@' before the
// first '/', '?' or '#' counts: after the scheme, u:p@host/a becomes host/a, while host/a@b stays
// as it is.
std::string SelfUpdateService::withoutUserInfo(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto hostStart = scheme + 3;
    const auto hostEnd = url.find_first_of("/?#", hostStart);
    // Searching backwards takes the last '@' of that part, so a password that itself contains '@'
    // is removed whole.
    const auto at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

std::string SelfUpdateService::fetchUrl(const std::string& url) {
    if (!startsWith(url, "https://")) throw SecurityException("Manifest URL must use HTTPS");
    WebClient::Request r;
    r.url = url;
    r.timeout = options_.timing.manifestRequest;
    r.httpsOnly = true;
    r.noLocalRedirects = true;
    r.followRedirects = true;
    r.maxRedirects = 5;
    r.maxBodyBytes = kMaxManifestBytes;
    // Shared with the callback, because after a timeout this function is left while the callback
    // may still come and set the value.
    auto promise = std::make_shared<std::promise<WebClient::Response>>();
    auto future = promise->get_future();
    const auto id = webClients_.getWebClient().send(
        std::move(r), [promise](WebClient::Response resp) { promise->set_value(std::move(resp)); });
    // This limit is separate from the request's own timeout, so the caller is released even when
    // the callback does not come.
    if (future.wait_for(options_.timing.manifestWait) != std::future_status::ready) {
        webClients_.getWebClient().cancel(id);
        throw IoException("Timed out fetching " + withoutUserInfo(url));
    }
    auto resp = future.get();
    if (!resp.ok()) throw IoException(resp.error);
    if (resp.status < 200 || resp.status > 299)
        throw IoException("HTTP " + std::to_string(resp.status) + " fetching " + withoutUserInfo(url));
    return std::move(resp.body);
}

json::value SelfUpdateService::fetchManifest() { return json::parse(fetchUrl(resolveManifestUrl())); }

// Reads a scalar as text whatever its JSON type, so 12 and "12" come out alike. Missing and null
// give nullopt, but an object or array gives an empty text and thus counts as present.
std::optional<std::string> SelfUpdateService::textOrNull(const json::value* object, std::string_view name) {
    const auto* v = member(object, name);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_uint64()) return std::to_string(v->as_uint64());
    if (v->is_double()) return json::serialize(*v);
    if (v->is_bool()) return std::string(v->as_bool() ? "true" : "false");
    return std::string();
}

// Booleans count as they are, integers when not zero. Text counts only as exactly "true" once
// outer white space is gone: " true " does, "TRUE" and "1" do not. Anything else is false,
// floating-point numbers included.
bool SelfUpdateService::isForceDisplay(const json::value* release) {
    const auto* v = member(release, "forceDisplay");
    if (!v) return false;
    if (v->is_bool()) return v->as_bool();
    if (v->is_string()) {
        std::string_view s = v->as_string();
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        return s == "true";
    }
    if (v->is_int64()) return v->as_int64() != 0;
    if (v->is_uint64()) return v->as_uint64() != 0;
    return false;
}

// Compares the text exactly. The first of duplicate entries wins, so the platform node, the field
// checks and the canonical text of one version all come from the same entry.
const json::value* SelfUpdateService::findVersionEntry(const json::value& manifest, const std::string& version) {
    const auto* releases = releasesOf(manifest);
    if (!releases) return nullptr;
    for (const auto& r : *releases) {
        const auto v = textOrNull(&r, "version");
        if (v && *v == version) return &r;
    }
    return nullptr;
}

const json::value* SelfUpdateService::findPlatformNodeForVersion(const json::value& manifest, const std::string& version,
                                                                 const std::string& platformKey) {
    const auto* release = findVersionEntry(manifest, version);
    const auto* platforms = member(release, "platforms");
    return member(platforms, platformKey);
}

// Works in passes, since isInstallable depends on isPrevious, which is known only when all
// versions are in the list: collect the releases for this platform, find the previous one, mark
// the installable ones, add the running version if the manifest lacks it, then sort.
SelfUpdateCheckResponseDTO SelfUpdateService::checkManifest() {
    const json::value manifest = fetchManifest();
    const auto* releases = releasesOf(manifest);
    if (!releases) throw InvalidStateException("Invalid manifest: 'releases' array is missing");
    SemverUtils::parseStrict(currentVersion_, "current bridge version");
    std::vector<SelfUpdateVersionDTO> list;
    int skipped = 0;
    bool currentSeen = false;
    for (const auto& release : *releases) {
        const auto* node = member(member(&release, "platforms"), profile_.key);
        // Left out before its version is parsed, so an odd version on a release for other
        // platforms has no effect here.
        if (!node) {
            ++skipped;
            continue;
        }
        const auto version = textOrNull(&release, "version");
        SemverUtils::parseStrict(version, "self-update manifest version");
        SelfUpdateVersionDTO dto;
        dto.version = *version;
        dto.releaseDate = textOrNull(node, "releaseDate");
        dto.changelog = textOrNull(&release, "changelog");
        if (dto.version == currentVersion_) {
            currentSeen = true;
            if (!dto.releaseDate || core::TextUtils::isSpaceBlank(*dto.releaseDate))
                dto.releaseDate = buildInfo_.getBuildTime();
        }
        dto.isNewer = SemverUtils::compare(dto.version, currentVersion_) > 0;
        dto.forceDisplay = isForceDisplay(&release);
        // Takes lock_, so the check waits here while a download or an apply holds it.
        dto.isStaged = isVersionStaged(dto.version);
        list.push_back(std::move(dto));
    }
    // The previous version: the highest below the running one, the first of equals.
    SelfUpdateVersionDTO* previous = nullptr;
    // With 2.3.0 running and 2.1.0, 2.2.0 and 2.4.0 listed, this picks 2.2.0. The pointer refers
    // into list, so nothing may be added to list until isPrevious has been set.
    for (auto& e : list) {
        if (SemverUtils::compare(e.version, currentVersion_) >= 0) continue;
        if (!previous || SemverUtils::compare(e.version, previous->version) > 0) previous = &e;
    }
    if (previous) previous->isPrevious = true;
    for (auto& e : list) e.isInstallable = e.version != currentVersion_ && (e.isNewer || e.isPrevious || e.forceDisplay);
    if (!currentSeen) {
        SelfUpdateVersionDTO current;
        current.version = currentVersion_;
        current.releaseDate = buildInfo_.getBuildTime();
        current.isStaged = isVersionStaged(currentVersion_);
        list.push_back(std::move(current));
    }
    // Stable, so versions that compare equal keep the order in which they were listed.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return SemverUtils::compare(a.version, b.version) > 0; });
    log().info("[SelfUpdate] Remote bridge manifest loaded for {}: {} valid version(s), {} skipped", profile_.key,
               list.size(), skipped);
    SelfUpdateCheckResponseDTO out;
    out.currentVersion = currentVersion_;
    out.launchMode = launchInfo_.getRuntimeInfo()->launchMode;
    out.releases = std::move(list);
    return out;
}

// Must choose as checkManifest does, or the list would offer a version that downloadVersion then
// refuses: the highest below the running one among this platform's releases, the first of equals.
std::optional<std::string> SelfUpdateService::findPreviousVersion(const json::value& manifest,
                                                                  const std::string& platformKey) const {
    const auto* releases = releasesOf(manifest);
    if (!releases) return std::nullopt;
    std::optional<std::string> best;
    for (const auto& r : *releases) {
        const auto version = textOrNull(&r, "version");
        if (!version || !member(member(&r, "platforms"), platformKey)) continue;
        const auto* platforms = member(&r, "platforms");
        if (!platforms->is_object()) continue;
        SemverUtils::parseStrict(version, "self-update manifest version");
        if (SemverUtils::compare(*version, currentVersion_) >= 0) continue;
        if (!best || SemverUtils::compare(*version, *best) > 0) best = version;
    }
    return best;
}

void SelfUpdateService::rejectIfNotInstallable(const json::value& manifest, const std::string& version,
                                               const std::string& platformKey) const {
    if (SemverUtils::compare(version, currentVersion_) > 0) return;
    // An empty optional equals no string, so without a previous version the next test decides.
    if (findPreviousVersion(manifest, platformKey) == version) return;
    if (isForceDisplay(findVersionEntry(manifest, version))) return;
    throw NonInstallableVersionRejectedException(version, currentVersion_);
}

// Applying does not fetch the manifest again, so of the version rules only this one is repeated
// there.
void SelfUpdateService::rejectIfSameVersion(const std::string& version) const {
    if (SemverUtils::compare(version, currentVersion_) == 0)
        throw NonInstallableVersionRejectedException(version, currentVersion_);
}

// Schema, artifact type and name must equal these fixed texts, so that a signed entry for another
// product or format is not taken for a bridge bundle. The date may stand on the platform node or
// on the release, the same two places buildCanonicalText reads.
void SelfUpdateService::validateManifestEntry(const json::value& manifest, const std::string& version,
                                              const json::value* platformNode) const {
    const auto* release = findVersionEntry(manifest, version);
    if (!release) throw InvalidStateException("Manifest version entry is missing");
    SemverUtils::parseStrict(version, "self-update manifest version");
    const std::pair<const char*, const char*> expected[] = {
        {"schema", "orv-bridge-self-update-v1"}, {"artifactType", "bridge-distribution-zip"}, {"name", "orventis-bridge"}};
    for (const auto& [name, value] : expected) {
        const auto text = textOrNull(release, name);
        if (!text || *text != value)
            throw InvalidStateException(std::string("Invalid self-update manifest field '") + name + "'");
    }
    if (!textOrNull(platformNode, "releaseDate") && !textOrNull(release, "releaseDate"))
        throw InvalidStateException("Invalid self-update manifest field 'releaseDate'");
}

// Rebuilds the signed text, which must agree byte for byte: a fixed first line, then name=value
// lines in this order, with no line end after the last. Changing the layout makes existing
// signatures fail. Missing texts become empty, and a missing or unreadable size becomes 0. sha256
// goes in as the manifest writes it, although the digest comparison ignores case.
std::string SelfUpdateService::buildCanonicalText(const json::value& manifest, const std::string& version,
                                                  const std::string& platformKey, const json::value* platformNode) {
    const auto* release = findVersionEntry(manifest, version);
    std::int64_t size = 0;
    if (const auto* s = member(platformNode, "size")) {
        if (s->is_int64()) size = s->as_int64();
        else if (s->is_uint64()) size = static_cast<std::int64_t>(s->as_uint64());
        else if (s->is_double()) size = static_cast<std::int64_t>(s->as_double());
        else if (s->is_string()) size = parseInt64(s->as_string()).value_or(0);
    }
    // The platform's own date goes before the release's; with both present, the order decides
    // which one the signature must cover.
    auto releaseDate = textOrNull(platformNode, "releaseDate");
    if (!releaseDate) releaseDate = textOrNull(release, "releaseDate");
    std::string text = "ORV-BRIDGE-SELF-UPDATE-V1";
    text += "\nschema=" + textOrNull(release, "schema").value_or("");
    text += "\nartifactType=" + textOrNull(release, "artifactType").value_or("");
    text += "\nname=" + textOrNull(release, "name").value_or("");
    text += "\nversion=" + version;
    text += "\nplatform=" + platformKey;
    text += "\nsize=" + std::to_string(size);
    text += "\nsha256=" + textOrNull(platformNode, "sha256").value_or("");
    text += "\nreleaseDate=" + releaseDate.value_or("");
    return text;
}

// ---- Registry ----

bool SelfUpdateService::isVersionStaged(const std::string& version) {
    std::lock_guard lock(lock_);
    return std::any_of(stagedUpdates_.begin(), stagedUpdates_.end(), [&](const auto& s) { return s.version == version; });
}

// Callers hold lock_. Latest means the highest version, not the most recently staged. The pointer
// refers into stagedUpdates_ and is good only until the next change to it.
const SelfUpdateService::StagedUpdate* SelfUpdateService::latestStagedUpdate() const {
    const StagedUpdate* best = nullptr;
    for (const auto& s : stagedUpdates_)
        if (!best || SemverUtils::compare(s.version, best->version) > 0) best = &s;
    return best;
}

std::optional<SelfUpdateService::StagedUpdate> SelfUpdateService::removeLatestStagedUpdate() {
    const auto* latest = latestStagedUpdate();
    if (!latest) return std::nullopt;
    // Copied before the erase, which moves or destroys the element that latest points to.
    StagedUpdate out = *latest;
    stagedUpdates_.erase(stagedUpdates_.begin() + (latest - stagedUpdates_.data()));
    return out;
}

// A missing or blank version selects the highest staged one. The reference points into the
// registry, so callers copy it while they hold lock_.
const SelfUpdateService::StagedUpdate& SelfUpdateService::stagedUpdateFor(const std::optional<std::string>& version) const {
    if (!version || core::TextUtils::isSpaceBlank(*version)) {
        if (const auto* latest = latestStagedUpdate()) return *latest;
        throw InvalidStateException("No staged update");
    }
    for (const auto& s : stagedUpdates_)
        if (s.version == *version) return s;
    throw InvalidStateException("No staged update");
}

bool SelfUpdateService::deleteStagedUpdate(const std::optional<std::string>& version) {
    std::lock_guard lock(lock_);
    // The apply thread reads the staged files after its delay, so they must stay once an apply is
    // scheduled.
    if (applyInProgress_) throw ApplyInProgressException();
    std::optional<StagedUpdate> removed;
    if (!version || core::TextUtils::isSpaceBlank(*version)) {
        removed = removeLatestStagedUpdate();
    } else {
        auto it =
            std::find_if(stagedUpdates_.begin(), stagedUpdates_.end(), [&](const auto& s) { return s.version == *version; });
        if (it != stagedUpdates_.end()) {
            removed = *it;
            stagedUpdates_.erase(it);
        }
    }
    if (!removed) return false;
    // The entry has already left the registry, so if the removal throws, a half-deleted update can
    // no longer be applied. What remains keeps its .staging name and is tried again at the next
    // start.
    fs::remove_all(removed->path);
    log().info("[SelfUpdate] Staged update for {} deleted", removed->version);
    return true;
}

// Staged directories carry .staging as archives do, so 2.4.0-linux-amd64.staging matches as well
// as 2.4.0-linux-amd64.zip.staging. A name such as self-update-runner-4711.sh is the script copy
// applyUpdate makes, here for pid 4711.
bool SelfUpdateService::isResidualSelfUpdateFile(const std::string& name, const PlatformProfile& profile) {
    return name.find(".staging") != std::string::npos ||
           (startsWith(name, profile.runnerPrefix) && (endsWith(name, ".sh") || endsWith(name, ".bat"))) ||
           name == "pending-self-update.bat" || name == "running-self-update.bat";
}

void SelfUpdateService::cleanStagingDir() {
    try {
        const fs::path root = stagingRoot();
        if (!fs::is_directory(root)) return;
        for (const auto& entry : fs::directory_iterator(root)) {
            if (!isResidualSelfUpdateFile(entry.path().filename().string(), profile_)) continue;
            // With an error code instead of an exception, one entry that cannot be removed does
            // not stop the rest.
            std::error_code ec;
            fs::remove_all(entry.path(), ec);
        }
        log().debug("[SelfUpdate] Cleaned residual staging files on startup");
    } catch (const std::exception& e) {
        // This runs in the constructor, so a failed clean-up is logged and does not keep the
        // service from being built.
        log().warn("[SelfUpdate] Could not clean staging directory: {}", clean(e.what()));
    }
}

// ---- Download, verification, staging ----

SelfUpdateService::StagedUpdate SelfUpdateService::downloadVersion(const std::string& version) {
    // lock_ is held for the whole download, so other downloads, deletions, applies and lookups of
    // staged versions wait until it ends.
    std::lock_guard lock(lock_);
    if (applyInProgress_) throw ApplyInProgressException();
    return downloadLocked(version);
}

// The caller holds lock_. The tests that need only the manifest come first, so a refused version
// costs no transfer. The bundle is then fetched, hashed and its signature checked, and it is
// unpacked and registered only after that.
SelfUpdateService::StagedUpdate SelfUpdateService::downloadLocked(const std::string& version) {
    SemverUtils::parseStrict(version, "requested self-update version");
    SemverUtils::parseStrict(currentVersion_, "current bridge version");
    // Read once, so the bundle's URL derives from the one the manifest came from even if the
    // configuration changes meanwhile.
    const std::string manifestUrl = resolveManifestUrl();
    const json::value manifest = json::parse(fetchUrl(manifestUrl));
    const auto* node = findPlatformNodeForVersion(manifest, version, profile_.key);
    if (!node) throw std::invalid_argument("Version " + version + " not found in manifest for platform " + profile_.key);
    rejectIfNotInstallable(manifest, version, profile_.key);
    const auto filename = textOrNull(node, "filename");
    const auto sha256 = textOrNull(node, "sha256");
    const auto signature = textOrNull(node, "signature");
    if (!filename || !sha256 || !signature)
        throw InvalidStateException("Manifest entry for " + version + "/" + profile_.key + " is incomplete");
    validateManifestEntry(manifest, version, node);
    const std::string canonical = buildCanonicalText(manifest, version, profile_.key, node);
    // The bundle lies beside the manifest: the part after the last '/' is replaced, so
    // dir/manifest.json and b.zip give dir/b.zip.
    const std::string url = manifestUrl.substr(0, manifestUrl.rfind('/') + 1) + *filename;
    if (!startsWith(url, "https://")) throw SecurityException("Manifest download URL must use HTTPS");

    const fs::path root = stagingRoot();
    platform::PrivateFiles::createDirectories(root.parent_path());
    // EEXIST is accepted, as the directory remains between downloads. mkdir leaves the mode of an
    // existing directory alone, hence the chmod after it.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw IoException(root.string() + ": " + std::strerror(errno));
    ::chmod(root.c_str(), 0700);
    const fs::path archive = root / (version + "-" + profile_.key + ".zip.staging");
    const fs::path stagingDir = root / (version + "-" + profile_.key + ".staging");
    try {
        // A directory from an earlier staging of this version would make the mkdir below fail.
        // That earlier copy is lost from here on, which is why the failure path also removes its
        // registry entry.
        fs::remove_all(stagingDir);
        downloadToFile(url, archive);
        const std::string digest = ReleaseVerifier::sha256Hex(archive);
        // The hash ties the archive to the manifest entry, and the signature ties that entry to
        // the key, since sha256 is part of the canonical text. Both must hold before anything is
        // unpacked. The manifest may write its hex in upper case, hence lower.
        if (digest != lower(*sha256)) throw VerificationException("SHA256_MISMATCH");
        if (!verifySignature(canonical, *signature)) throw VerificationException("SIGNATURE_INVALID");
        if (::mkdir(stagingDir.c_str(), 0700) != 0) throw IoException(stagingDir.string() + ": " + std::strerror(errno));
        StagedUpdate staged{version, digest, stagingDir, canonical, *signature, {}};
        staged.fileSha256 = BundleExtractor::extract(archive, stagingDir, profile_);
        fs::remove(archive);
        // Replaces an older entry, so that a version stands in the registry at most once.
        std::erase_if(stagedUpdates_, [&](const auto& s) { return s.version == version; });
        stagedUpdates_.push_back(staged);
        log().info("[SelfUpdate] Version {} staged and verified at {}", clean(version), clean(stagingDir.string()));
        return staged;
    } catch (...) {
        std::erase_if(stagedUpdates_, [&](const auto& s) { return s.version == version; });
        fs::remove_all(stagingDir);
        fs::remove(archive);
        throw;
    }
}

namespace {
// Judges the answer by its head: returns the reason for a refusal, or an empty string once limit
// is set. The length must be declared, so an answer without one is refused whatever its status.
std::string checkBundleResponse(const WebClient::Response& head, std::optional<std::size_t>& limit) {
    if (head.status < 200 || head.status > 299) return "HTTP " + std::to_string(head.status);
    const auto header = head.header("Content-Length");
    if (!header) return "Missing Content-Length header";
    const auto length = parseInt64(*header);
    if (!length) return "Invalid Content-Length: " + *header;
    if (*length > static_cast<std::int64_t>(SelfUpdateService::kMaxBundleBytes))
        return "Bundle is too large: " + std::to_string(*length) + " bytes (max 200000000)";
    // Counted while receiving: never more than declared, whatever the framing says.
    limit = *length >= 0 ? static_cast<std::size_t>(*length) : SelfUpdateService::kMaxBundleBytes;
    return {};
}
}  // namespace

void SelfUpdateService::downloadToFile(const std::string& url, const fs::path& file) {
    // O_TRUNC drops what an interrupted download left, and O_NOFOLLOW makes the open fail on a
    // symbolic link instead of writing through it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw IoException(file.string() + ": " + std::strerror(errno));
    const std::string shown = withoutUserInfo(url);
    // The callbacks hold their own share, so the state outlives this function if the transfer
    // reports late.
    auto state = std::make_shared<TransferState>();
    WebClient& client = webClients_.getHttpClient();
    WebClient::Request r;
    r.url = url;
    r.httpsOnly = true;
    r.noLocalRedirects = true;
    r.followRedirects = true;
    r.maxRedirects = 5;
    r.idleTimeout = options_.timing.bundleIdle;
    r.maxBodyBytes = kMaxBundleBytes;
    r.bodyFd = fd;
    r.headCheck = [state](const WebClient::Response& head, std::optional<std::size_t>& limit) {
        std::string refusal = checkBundleResponse(head, limit);
        std::lock_guard l(state->m);
        state->headIn = true;
        state->cv.notify_all();
        return refusal;
    };
    const auto id = client.send(std::move(r), [state](WebClient::Response resp) {
        std::lock_guard l(state->m);
        state->response = std::move(resp);
        state->finished = true;
        state->cv.notify_all();
    });
    std::string failure;
    {
        std::unique_lock l(state->m);
        // A transfer that fails before its head arrives sets only finished, so both flags are
        // tested. The second wait then returns at once and the third branch picks up the error.
        if (!state->cv.wait_for(l, options_.timing.headWait, [&] { return state->headIn || state->finished; })) {
            failure = "Timed out after " + std::to_string(options_.timing.headWait.count()) + " ms waiting for the answer";
        } else if (!state->cv.wait_for(l, options_.timing.bodyWait, [&] { return state->finished; })) {
            failure = "Timed out after " + std::to_string(options_.timing.bodyWait.count()) + " ms receiving the body";
        } else if (!state->response.ok()) {
            failure = state->response.error;
        }
        if (!state->finished) {
            // The callbacks lock state->m too, so it must be free while cancel runs; a completion
            // reported from inside cancel could otherwise never finish.
            l.unlock();
            client.cancel(id);
            l.lock();
            // The client writes to the file only until the transfer has ended.
            state->cv.wait_for(l, options_.timing.closeWait, [&] { return state->finished; });
        }
        if (!state->finished) failure += "; the transfer did not stop";
    }
    // close can report a write error that surfaced late, so its result is tested too, after the
    // transfer's own failure.
    const int closed = ::close(fd);
    if (!failure.empty()) throw IoException("Failed downloading " + shown + ": " + failure);
    if (closed != 0) throw IoException(file.string() + ": " + std::strerror(errno));
}

// Loads and checks the key at first use. An empty publicKey_ means not loaded yet, and a failed
// attempt leaves it so, which lets the next call try again. The returned reference is used after
// the lock is gone, so the key must not change once set.
const std::vector<unsigned char>& SelfUpdateService::loadPublicKey() {
    std::lock_guard lock(keyMutex_);
    if (!publicKey_.empty()) return publicKey_;
    std::string text;
    if (options_.publicKeyHex) {
        text = *options_.publicKeyHex;
    } else {
        const auto resource = platform::EmbeddedResources::find(kPublicKeyResource);
        if (!resource) throw InvalidStateException("Self-update public key resource missing");
        text = std::string(*resource);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // Outer white space must go before the conversion: 64 digits and a line end make 65
    // characters, which hexToBytes refuses as an odd length.
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    auto key = ReleaseVerifier::hexToBytes(text);
    if (key.size() != 32) throw InvalidStateException("Self-update public key is invalid (must be 32 bytes)");
    if (!ReleaseVerifier::isValidPublicKey(key))
        throw InvalidStateException("Self-update public key is not a valid Ed25519 key");
    publicKey_ = std::move(key);
    return publicKey_;
}

bool SelfUpdateService::verifySignature(const std::string& canonicalText, const std::string& signatureHex) {
    const auto& key = loadPublicKey();
    return ReleaseVerifier::verify(key, canonicalText, ReleaseVerifier::hexToBytes(signatureHex));
}

// ---- Apply and hand-over ----

void SelfUpdateService::reverifyStaged(const StagedUpdate& staged) {
    // The files may have changed on disk since they were staged, so each is hashed again and
    // compared with the digest recorded at extraction. Unknown names, subdirectories and symbolic
    // links are refused as well.
    const std::string altered = "Staged update " + staged.version + " no longer matches what was verified: ";
    if (!verifySignature(staged.canonicalText, staged.signatureHex)) throw InvalidStateException(altered + "signature");
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(staged.path)) {
        const std::string name = entry.path().filename().string();
        const auto expected = staged.fileSha256.find(name);
        if (expected == staged.fileSha256.end() || !fs::is_regular_file(entry.symlink_status()))
            throw InvalidStateException(altered + name);
        if (ReleaseVerifier::sha256Hex(entry.path()) != expected->second) throw InvalidStateException(altered + name);
        ++seen;
    }
    // Names in one directory are unique and each was found in the map, so equal counts mean that
    // no expected file is missing.
    if (seen != staged.fileSha256.size()) throw InvalidStateException(altered + "a file is missing");
}

// Runs twice per apply: when it is scheduled, so that the caller learns of a refusal at once, and
// after the delay, because the files and the launch mode may have changed by then. Callers hold
// lock_.
void SelfUpdateService::validateUpdateCanBeApplied(const StagedUpdate& staged) {
    rejectIfSameVersion(staged.version);
    const auto info = launchInfo_.refreshAndPersist();
    if (!info->canRestart) throw InvalidStateException("Current launch mode cannot be restarted automatically");
    if (!options_.hooks.executablePath()) throw InvalidStateException("Cannot determine current executable path");
    const fs::path script = staged.path / profile_.script;
    if (!fs::is_regular_file(fs::symlink_status(script)))
        throw InvalidStateException("Staged self-update script is missing: " + script.string());
    reverifyStaged(staged);
}

std::string SelfUpdateService::scheduleApplyUpdate(const std::optional<std::string>& version,
                                                   const std::optional<std::string>& user) {
    std::lock_guard lock(lock_);
    if (applyInProgress_) throw ApplyInProgressException();
    const StagedUpdate staged = stagedUpdateFor(version);
    validateUpdateCanBeApplied(staged);
    // Set under lock_ before the thread exists. It is reset here if the thread cannot be started
    // and in applyScheduledUpdate if the apply fails; after a successful hand-over it stays set,
    // as the process has been asked to exit.
    applyInProgress_ = true;
    try {
        // The lock order is lock_, then threadMutex_. The thread is kept for joinApplyThread, and
        // it gets its own copies of version and user because the caller returns before it uses
        // them.
        std::lock_guard threads(threadMutex_);
        applyThreads_.emplace_back([this, v = staged.version, user] { applyScheduledUpdate(v, user); });
    } catch (...) {
        applyInProgress_ = false;
        throw;
    }
    return staged.version;
}

// Body of the apply thread. An exception that left it would end the whole process, so standard
// exceptions are caught and logged, and the flag is cleared to allow another attempt.
void SelfUpdateService::applyScheduledUpdate(std::string version, std::optional<std::string> user) {
    try {
        options_.hooks.sleep(options_.timing.applyDelay);
        applyUpdate(version, user);
    } catch (const std::exception& e) {
        {
            // Unwinding has already released the lock_ that applyUpdate held, so taking it here
            // cannot deadlock.
            std::lock_guard lock(lock_);
            applyInProgress_ = false;
        }
        log().errorEx(e, "[SelfUpdate] Scheduled apply failed for version {}", clean(version));
    }
}

// Holds lock_ to the end, exit delay included, so that no download or deletion touches the staged
// files during the hand-over.
void SelfUpdateService::applyUpdate(const std::string& version, const std::optional<std::string>& user) {
    std::lock_guard lock(lock_);
    const StagedUpdate staged = stagedUpdateFor(version);
    validateUpdateCanBeApplied(staged);
    const auto info = launchInfo_.refreshAndPersist();
    const std::string pid = std::to_string(options_.hooks.pid());
    const auto exe = options_.hooks.executablePath();
    if (!exe) throw InvalidStateException("Cannot determine current executable path");
    const fs::path script = staged.path / profile_.script;
    if (!fs::is_regular_file(fs::symlink_status(script)))
        throw InvalidStateException("Staged self-update script is missing: " + script.string());
    const fs::path root = stagingRoot();
    platform::PrivateFiles::createDirectories(root);
    // The script runs from a copy beside the staged directory, not in it, because reverifyStaged
    // refuses files it does not know. The copy's name is one that cleanStagingDir recognises at a
    // later start.
    const fs::path runner = fs::absolute(root / (profile_.runnerPrefix + pid + profile_.scriptSuffix));
    fs::copy_file(script, runner, fs::copy_options::overwrite_existing);
    fs::permissions(runner, fs::perms::owner_all, fs::perm_options::replace);
    // The arguments are positional: a missing restart command is passed as an empty one, or the
    // working directory would move into its place. The runner and staged paths are absolute
    // because the default launcher changes the child's directory.
    options_.hooks.launch({"/bin/sh", runner.string(), pid, fs::absolute(staged.path).string(), *exe, info->launchMode,
                           nullToEmpty(info->restartCommand), info->workingDirectory});
    log().info("[SelfUpdate] Update script launched for version {}. Shutting down...", clean(staged.version));
    options_.hooks.sleep(options_.timing.exitDelay);
    if (info->launchMode == "console") logConsoleUpdateCartouche(user, staged.version);
    // Reached only after a successful launch; a launch that throws leaves the bridge running.
    options_.hooks.exit(0);
}

// Called right before the exit and only in console mode, so these lines close the old window's
// output. A missing or blank user shows as 'unknown'.
void SelfUpdateService::logConsoleUpdateCartouche(const std::optional<std::string>& user, const std::string& version) const {
    const std::string rule(70, '=');
    const std::string name = user && !core::TextUtils::isSpaceBlank(*user) ? *user : "unknown";
    log().info("{}", rule);
    log().info("  BRIDGE UPDATED to version {} by user '{}'", clean(version), clean(name));
    log().info("  A new window has been opened with the updated bridge.");
    log().info("  This window can be closed.");
    log().info("{}", rule);
}

}  // namespace orv::selfupdate
