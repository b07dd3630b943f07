/*
 * Converts a firmware release entry between its JSON form, the manifest used for an upload and the
 * views shown in a listing. fromJson checks types as it reads, and toJson and toMetadataText write
 * a form it can read again. The two listing views write absent texts as null, whereas toJson
 * leaves them out. newerFirst orders entries, and samePublishedArtifact tells whether a staged
 * copy still matches the published one.
 */
#include "firmware/RemoteFirmwareEntry.hpp"

#include <boost/json.hpp>

#include "core/JsonObjectReader.hpp"
#include "core/SemverUtils.hpp"

namespace orv::firmware {

namespace json = boost::json;
using Entry = RemoteFirmwareEntry;

namespace {

json::value optionalText(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

Entry Entry::fromJson(const json::value& v) {
    core::JsonObjectReader r(v, "RemoteFirmwareEntry");
    Entry e;
    e.filename = r.string("filename");
    r.has("url");  // derived from the manifest address, never taken from the document
    e.schema = r.string("schema");
    e.artifactType = r.string("artifactType");
    e.name = r.string("name");
    e.version = r.string("version");
    // An absent or null size keeps the default 0.
    if (const json::value* size = r.raw("size"); size && !size->is_null()) {
        // Boost.JSON may hold an integer as signed or unsigned, so both are accepted up to
        // INT64_MAX. 9223372036854775808 is one too large and throws, as does 12.0, which is a
        // double.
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
    // Comes after the declared members have been asked for, as it deals with the undeclared ones.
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
    // Written even when the document had no size, so such an entry comes back out with 0. The
    // order of these statements is the member order in the metadata file.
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

// Absent texts become empty strings, but size is always set, even when it is 0.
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

std::string Entry::toMetadataText() const {
    // A flat object, one member per line.
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : toJson()) {
        // The separator goes before each member, so no comma follows the last one: {, "filename" :
        // "a.bin", and so on, each on its own line.
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += json::serialize(json::string(k)) + " : " + json::serialize(v);
    }
    return out + "\n}\n";
}

json::object Entry::toPublicMap(bool staged) const {
    const Entry& e = *this;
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
    // A time held by the entry is hidden when the caller says it is not staged.
    o["stagedAt"] = staged ? optionalText(e.stagedAt) : json::value(nullptr);
    return o;
}

json::object Entry::toOrphanView(const std::string& stagedName) const {
    json::object o;
    // The name comes from the caller, not from the entry's own filename, while date and changelog
    // are null even if the entry has them.
    o["filename"] = stagedName;
    o["version"] = optionalText(version);
    o["size"] = size;
    o["sha256"] = optionalText(sha256);
    o["releaseDate"] = nullptr;
    o["changelog"] = nullptr;
    o["staged"] = true;
    o["stagedAt"] = optionalText(stagedAt);
    o["orphan"] = true;
    return o;
}

// Versions compare by precedence, not as text, so 1.10.0 comes before 1.9.0. Two entries equal in
// version and name give false both ways, as a sort requires.
bool Entry::newerFirst(const Entry& a, const Entry& b) {
    const int c = core::SemverUtils::compare(a.version.value_or(""), b.version.value_or(""));
    if (c != 0) return c > 0;
    return a.filename.value_or("") < b.filename.value_or("");
}

bool Entry::samePublishedArtifact(const Entry& published, const Entry& staged) {
    // Changelog, release date and the other fields may differ. An entry read without a size equals
    // one with size 0.
    return published.filename == staged.filename && published.version == staged.version &&
           published.sha256 == staged.sha256 && published.signature == staged.signature && published.size == staged.size;
}

}  // namespace orv::firmware
