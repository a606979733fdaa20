/*
 * Gathers helpers around files: it maps names to placeholder extensions and MIME types, joins,
 * normalises and compares paths, formats times for display and shows one alert at a time on its
 * own thread. MakeAbsolutePath, PathJoin, PathConcat and JoinWithDot return strdup memory for the
 * caller to free, whereas GetMimeType, GetUrlHost and SkipPathPrefixNoCase point into static data
 * or into their argument. The lookup tables are only read once built; the state that changes
 * belongs to PendingAlert, guarded by its mutex.
 */
#include "sync/util/file_kinds.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "sync/lang/language_table.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/util/canonical_path.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_io.h"
#include "sync/util/platform/platform_services.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {
constexpr char kPlaceholder[] = ".vtls";
constexpr size_t kPlaceholderLen = 5;

char* HeapCopy(const std::string& text) {
    return strdup(text.c_str());
}

// A path whose Stat fails counts as no directory.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return Env::Default().Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// ---------------------------------------------------------------------------
// Placeholders and kinds

bool StrcmpLess::operator()(const std::string& a, const std::string& b) const {
    // Compares up to the first NUL byte, so keys that differ only after one would count as equal.
    return strcmp(a.c_str(), b.c_str()) < 0;
}

const std::vector<std::string>& GetPlaceholderExtensions() {
    static const std::vector<std::string> extensions = {
        ".vtls",  ".vtlsc", ".vtlsd", ".vtlss", ".vtlsp", ".vtlsf",
        ".vtlsg", ".vtlsi", ".vtlsa", ".vtlsv", ".vtlsz",
    };
    return extensions;
}

const std::map<std::string, std::string, StrcmpLess>& GetDocumentTypeMap() {
    static const std::map<std::string, std::string, StrcmpLess> map = [] {
        struct Group {
            const char* placeholder;
            std::vector<const char*> extensions;
        };
        // Keys are lower case and carry no dot, so a lookup has to lower its extension first.
        const Group groups[] = {
            {".vtlsd", {"doc", "docx", "rtf", "txt", "fodt", "pages", "odt"}},
            {".vtlsf", {"pdf"}},
            {".vtlss", {"xls", "xlsx", "ods", "fods", "numbers"}},
            {".vtlsp", {"ppt", "pptx", "odp", "fodp", "keynote"}},
            {".vtlsi",
             {"jpg", "jpeg", "png", "gif", "bmp", "tif", "pct", "odg", "fodg", "indd", "pmd", "fm",
              "qxd", "pub", "pdd", "psb", "ai", "svg"}},
            {".vtlsa", {"mp3", "m4a", "wav", "aac", "flac"}},
            {".vtlsv", {"mov", "mp4", "m4v", "mkv", "avi", "wmv"}},
            {".vtlsz", {"zip", "zipx", "7z", "rar", "gz", "tar", "ace"}},
        };
        std::map<std::string, std::string, StrcmpLess> built;
        for (const Group& g : groups)
            for (const char* ext : g.extensions) built.emplace(ext, g.placeholder);
        return built;
    }();
    return map;
}

namespace {
// Where ".vtls" starts at the fifth-last or sixth-last character, or npos.
size_t PlaceholderStart(const std::string& name) {
    // Requires six characters, so that size minus six cannot wrap; ".vtls" alone is no placeholder
    // name.
    if (name.size() < kPlaceholderLen + 1) return std::string::npos;
    for (size_t back : {kPlaceholderLen, kPlaceholderLen + 1}) {
        size_t at = name.size() - back;
        // The sixth character may be anything; it is not checked against the extension list. In
        // "plan.doc.vtlsd" the match is at 8, which strips to "plan.doc".
        if (name.compare(at, kPlaceholderLen, kPlaceholder) == 0) return at;
    }
    return std::string::npos;
}
}  // namespace

bool HasPlaceholderExtension(const std::string& name) {
    return PlaceholderStart(name) != std::string::npos;
}

std::string StripPlaceholderExtension(const std::string& name) {
    size_t at = PlaceholderStart(name);
    return at == std::string::npos ? name : name.substr(0, at);
}

std::string GetPlaceholderExtension(const char* path, bool flag) {
    // The flag decides before path is looked at, so path may be null or of any type.
    if (flag) return ".vtlsc";
    const char* ext = path ? PathGetExtension(path) : nullptr;
    if (!ext || !*ext) return kPlaceholder;
    std::string lower(ext);
    // Lowers ASCII letters only, whatever the locale: "PDF" becomes "pdf" and yields ".vtlsf". An
    // extension outside the map gets the plain ".vtls".
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto& map = GetDocumentTypeMap();
    auto it = map.find(lower);
    return it == map.end() ? std::string(kPlaceholder) : it->second;
}

const char* GetMimeType(const char* file_name) {
    // Searched in order: for a repeated extension the first entry wins.
    static const char* const kTypes[][2] = {
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"ico", "image/vnd.microsoft.icon"},
        {"mp3", "audio/mpeg"},
        {"mp2", "audio/mpeg"},
        {"mpa", "audio/mpeg"},
        {"aac", "audio/aac"},
        {"aif", "audio/aiff"},
        {"aiff", "audio/aiff"},
        {"au", "audio/basic "},
        {"mka", "audio/x-matroska"},
        {"mp1", "audio/mp1"},
        {"m4a", "audio/mp4a-latm"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"ram", "audio/x-pn-realaudio"},
        {"wav", "audio/wav"},
        {"wma", "audio/x-ms-wma"},
        {"asf", "video/x-ms-asf"},
        {"mp4", "video/mp4"},
        {"mpg", "video/mpeg"},
        {"mpe", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"m1v", "video/mpeg"},
        {"mp2", "video/mpeg"},
        {"m2v", "video/mpeg"},
        {"mov", "video/quicktime"},
        {"moov", "video/quicktime"},
        {"qt", "video/quicktime"},
        {"avi", "video/avi"},
        {"divx", "video/divx"},
        {"flv", "video/x-flv"},
        {"m4v", "video/x-m4v"},
        {"mkv", "video/x-matroska"},
        {"ogm", "video/ogg"},
        {"ogv", "video/ogg"},
        {"vob", "video/vob"},
        {"wmv", "video/x-ms-wmv"},
        {"3gp", "video/3gpp"},
        {"ogx", "application/ogg"},
        {"swa", "application/x-director"},
        {"qt", "video/quicktime"},
        {"asf", "video/x-ms-asf"},
        {"avi", "video/x-msvideo"},
    };
    // Takes the last dot of the whole string, so a dot in a directory name counts when the file
    // name has none. No dot, a null name or an unlisted extension gives null.
    const char* dot = file_name ? strrchr(file_name, '.') : nullptr;
    if (!dot) return nullptr;
    for (const auto& entry : kTypes)
        if (strcasecmp(dot + 1, entry[0]) == 0) return entry[1];
    return nullptr;
}

// ---------------------------------------------------------------------------
// Paths

char* MakeAbsolutePath(const char* path) {
    // Works on the text alone and resolves no symbolic links. From /home/u, "../x/./y/" becomes
    // "/home/x/y/". Null comes back for a null path or when the current directory is not
    // available.
    if (!path) return nullptr;
    std::string full;
    if (IsAbsolutePath(path)) {
        // Cloud paths have no '/' root to normalise against.
        if (path[0] != '/') return strdup(path);
        full = path;
    } else {
        char* cwd = GetCurrentDirectory();
        if (!cwd) return nullptr;
        full = std::string(cwd) + "/" + path;
        free(cwd);
    }
    std::vector<std::string> parts;
    // A final slash is kept, and a final "." or ".." counts as one because it names a directory:
    // "/a/b/.." gives "/a/".
    bool trailing = !full.empty() && full.back() == '/';
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t slash = full.find('/', pos);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(pos, slash - pos);
        pos = slash + 1;
        // The last part ends at the end of the string, which puts pos one past the size and also
        // ends the loop.
        bool last = pos > full.size();
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped.
            if (!parts.empty()) parts.pop_back();
            if (last) trailing = true;
        } else if (part == ".") {
            if (last) trailing = true;
        } else if (!part.empty()) {
            parts.push_back(std::move(part));
        }
    }
    std::string out = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // With no parts left, out is already "/", and a second slash must not follow.
    if (trailing && !parts.empty()) out += '/';
    return HeapCopy(out);
}

namespace {
// A null or empty side yields a copy of the other, and two empty sides give an empty string, so
// the result is not null for lack of input.
char* Join(const char* base, const char* name, bool absolute_name_wins) {
    if (!name || !*name) return strdup(base ? base : "");
    if (!base || !*base || (absolute_name_wins && IsAbsolutePath(name))) return strdup(name);
    std::string out(base);
    if (out.back() != '/') out += '/';
    out += name;
    return HeapCopy(out);
}
}  // namespace

// An absolute name replaces the base: "/a" and "/b" give "/b".
char* PathJoin(const char* base, const char* name) {
    return Join(base, name, true);
}

// Keeps the base even when name is absolute; use it where name must stay below base.
char* PathConcat(const char* base, const char* name) {
    return Join(base, name, false);
}

void SplitPath(const char* path, std::string* directory, std::string* name) {
    // Leaves both outputs untouched, so the caller's earlier values survive a null or empty path.
    if (!path || !*path) return;
    const char* slash = strrchr(path, '/');
    if (!slash) {
        *directory = "";
        *name = path;
        return;
    }
    // The slash goes to neither part: "/a/b" gives "/a" and "b", "/b" gives an empty directory,
    // and "/a/" an empty name.
    directory->assign(path, static_cast<size_t>(slash - path));
    *name = slash + 1;
}

char* JoinWithDot(const char* base, const char* suffix) {
    std::string out(base ? base : "");
    // A null suffix adds nothing, while an empty one still adds the dot.
    if (suffix) {
        out += '.';
        out += suffix;
    }
    return HeapCopy(out);
}

std::string GetRelativePath(const std::string& path, const std::string& base) {
    // Path must lie below base, and base must not end in a slash: "/a/b/c" under "/a" gives "b/c".
    SOFT_ASSERT(base.size() + 2 <= path.size() && path[base.size()] == '/');
    // The min keeps substr from throwing when path is shorter than base; the result is then empty.
    return path.substr(std::min(base.size() + 1, path.size()));
}

bool IsPathInside(const std::string& parent, const std::string& path) {
    // The root is written as an empty parent here, since a parent ending in a slash would fail the
    // separator test below.
    if (parent.empty()) return !path.empty() && path[0] == '/';
    // Requiring a slash after the prefix keeps "/ab" from counting as inside "/a"; a path is not
    // inside itself.
    return parent.size() < path.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

bool IsAncestorPath(const char* parent, const char* path) {
    return CanonicalPathVector(parent ? parent : "")
        .IsAncestorOf(CanonicalPathVector(path ? path : ""));
}

bool IsSameOrAncestorPath(const char* parent, const char* path) {
    CanonicalPathVector a(parent ? parent : "");
    CanonicalPathVector b(path ? path : "");
    return a.IsAncestorOf(b) || a.Equals(b);
}

bool IsSameCanonicalPath(const char* a, const char* b) {
    char* ca = a ? GetCanonicalPath(a) : nullptr;
    char* cb = b ? GetCanonicalPath(b) : nullptr;
    // A null on either side is never a match, not even with another null.
    bool same = ca && cb && strcmp(ca, cb) == 0;
    free(ca);
    free(cb);
    return same;
}

const char* SkipPathPrefixNoCase(const char* path, const char* prefix) {
    size_t n = strlen(prefix);
    if (n == 0 || strncasecmp(path, prefix, n) != 0) return nullptr;
    const char* rest = path + n;
    // The prefix must end at a component boundary: "/Sync" matches "/sync/a", giving "a", but not
    // "/syncs". A path equal to the prefix gives an empty string, not null.
    if (prefix[n - 1] != '/' && *rest != '/' && *rest != 0) return nullptr;
    while (*rest == '/') ++rest;
    return rest;
}

char* GetUrlHost(char* url) {
    if (!url) return nullptr;
    size_t scheme;
    if (strncasecmp(url, "http://", 7) == 0)
        scheme = 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        scheme = 8;
    else if (strncasecmp(url, "udp://", 6) == 0)
        scheme = 6;
    else
        return url;
    char* host = url + scheme;
    if (char* slash = strchr(host, '/')) *slash = 0;
    if (char* colon = strchr(host, ':')) *colon = 0;
    return host;
}

// Returns 0 or an errno value, with EEXIST for a folder that is already there.
int CreateChildFolder(const std::string& parent, const std::string& name) {
    std::string child = parent + "/" + name;
    if (IsDirectory(child)) return EEXIST;
    CreateDirectoriesForPath((parent + "/").c_str());
    // Cleared so that a code left by the calls above cannot be returned as this one's.
    errno = 0;
    return MakeDirectoryAt(AT_FDCWD, child.c_str(), 0777) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// Texts

void FormatEta(char* buffer, size_t size, int64_t s) {
    if (s <= 59) {
        Strfmt_Snprintf(buffer, size, LanguageText(kTextEtaSeconds), static_cast<int>(s));
    } else if (s <= 3599) {
        Strfmt_Snprintf(buffer, size, LanguageText(kTextEtaMinutesSeconds),
                        static_cast<int>(s / 60), static_cast<int>(s % 60));
    } else if (s <= 86399) {
        // Half of the smaller unit is added before dividing, which rounds to the nearest and
        // carries upward: 7199 seconds become 7229 and show as 2 hours 0 minutes. The longer
        // ranges below do the same.
        int64_t t = s + 30;
        Strfmt_Snprintf(buffer, size, LanguageText(kTextEtaHoursMinutes),
                        static_cast<int>(t / 3600), static_cast<int>((t / 60) % 60));
    } else if (s <= 604799) {
        int64_t t = s + 1800;
        Strfmt_Snprintf(buffer, size, LanguageText(kTextEtaDaysHours), static_cast<int>(t / 86400),
                        static_cast<int>((t / 3600) % 24));
    } else if (s <= 31449599) {
        int64_t t = s + 43200;
        Strfmt_Snprintf(buffer, size, LanguageText(kTextEtaWeeksDays), static_cast<int>(t / 604800),
                        static_cast<int>((t / 86400) % 7));
    } else if (s <= 125798399) {
        // A year here is 52 weeks, 31449600 seconds, so the weeks run from 0 to 51. From four such
        // years on, no number is shown.
        int64_t t = s + 302400;
        Strfmt_Snprintf(buffer, size, LanguageText(kTextEtaYearsWeeks),
                        static_cast<int>(t / 31449600), static_cast<int>((t / 604800) % 52));
    } else {
        Strfmt_Snprintf(buffer, size, LocalizeString("%s"), "");
    }
}

char* FormatTimestampedLine(time_t time, const char* message) {
    struct tm local;
    // Fills a local struct, so threads formatting at once do not share the static one localtime
    // uses.
    localtime_r(&time, &local);
    return Strfmt_Asprintf("[%.2d:%.2d:%.2d]  %s", local.tm_hour, local.tm_min, local.tm_sec,
                           message ? message : "");
}

// ---------------------------------------------------------------------------
// Pending alert

PendingAlert::~PendingAlert() {
    // The detached thread works on this object and cannot be joined, so destruction waits until
    // the alert is done.
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
}

// Takes the mutex itself, so it must not be called with the mutex held.
void PendingAlert::Init() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    title_.clear();
    text_.clear();
}

bool PendingAlert::ShowOnThread(const std::string& title, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (title.empty() || text.empty() || busy_) return false;
        // Claimed under the same lock as the test, so two callers cannot both start an alert.
        busy_ = true;
        title_ = title;
        text_ = text;
    }
    if (StartDetachedThread(ThreadMain, this) != 0) {
        // No thread will run to clear busy_, so it is undone here; otherwise later alerts would be
        // refused and the destructor would wait forever.
        Init();
        idle_.notify_all();
        return false;
    }
    return true;
}

void* PendingAlert::ThreadMain(void* self) {
    static_cast<PendingAlert*>(self)->ShowNow();
    return nullptr;
}

void PendingAlert::ShowNow() {
    // Works on copies so the mutex is free while the alert is up, and IsBusy and ShowOnThread can
    // answer meanwhile.
    std::string title, text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        title = title_;
        text = text_;
    }
    platform_->ShowAlert(title, text);
    std::lock_guard<std::mutex> lock(mutex_);
    title_.clear();
    text_.clear();
    busy_ = false;
    // Notified with the lock held: a waiting destructor cannot go on until it is released, so
    // idle_ still exists during the call.
    idle_.notify_all();
}

// Only a snapshot; ShowOnThread makes its own test under the lock.
bool PendingAlert::IsBusy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}
