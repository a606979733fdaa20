/*
 * Keeps a table of watched paths, with a status number for each, and trades it with a file-manager
 * extension through signals that carry no data. An incoming signal other than a ping leads to the
 * suite file, where the matching key holds the paths; commands go on to the host, and a new watch
 * list is merged into the table. Outgoing data is written as JSON under its key first, and the
 * signal is posted only if that write succeeded. Changes from commands and progress are gathered
 * into one delayed report, while newly watched items are reported at once.
 */
#include "sync/desktop/file_manager_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sync/desktop/small_files.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_json.h"
#include "sync/util/benc_parser.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/unicode_forms.h"
#include "sync/util/util_helpers.h"

namespace fml = file_manager_link;

namespace {

// The text as a JSON string, quotes included.
std::string JsonString(const std::string& text) {
    std::string out;
    JsonEscapeTo(&out, text.data(), text.size());
    return out;
}

// The suite's text, or false when there is none or it cannot be trusted:
// not a regular file of its own (a link is not followed), or too big.
bool ReadSuite(const std::string& path, std::string* text) {
    int error = 0;
    return ReadSmallFile(path, fml::kMaxSuiteBytes, false, text, &error) == SmallFileRead::kOk;
}

std::string FileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The suite's writers (the program and the extension) take this lock, a file
// beside it, around reading, merging and replacing it: without it two writes
// at once each keep the other's old keys and one side's key is lost.
class SuiteWriteLock {
public:
    // The lock is on a file of its own because the suite is replaced by rename: a lock on the
    // suite would stay with the old inode while the next writer locked the new one.
    explicit SuiteWriteLock(const std::string& suite) {
        const std::string path = suite + fml::kSuiteLockSuffix;
        // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would
        // hold the flock after this object is gone.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            LogMessage(LOG_FS, "File manager link: no lock beside the shared file (error %d)",
                       errno);
            return;
        }
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~SuiteWriteLock() {
        if (fd_ >= 0) close(fd_);
    }
    SuiteWriteLock(const SuiteWriteLock&) = delete;
    SuiteWriteLock& operator=(const SuiteWriteLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

bool LinkDefaultsSuite::ReadStringArray(const std::string& key,
                                        std::vector<std::string>* out) const {
    out->clear();
    std::string text;
    if (!ReadSuite(path_, &text) || text.empty()) return false;
    BencJson json(text.data(), text.size());
    const BencodedDict* dict = json.Succeeded() ? json.GetResultDict() : nullptr;
    const BencodedList* list = dict != nullptr ? dict->GetList(key.c_str()) : nullptr;
    if (list == nullptr) return false;
    for (size_t i = 0; i < list->GetCount() && out->size() < fml::kMaxPayloadItems; ++i) {
        const BencEntity* item = list->GetAt(i);
        // Items of another type are not paths: skipped, the rest taken.
        if (item == nullptr || !item->IsString()) continue;
        out->push_back(item->GetText());
    }
    // An empty array is still a success: OnExtFilesChanged then clears the watch table, whereas
    // false leaves it as it was.
    return true;
}

bool LinkDefaultsSuite::Write(const std::string& key, const std::string& json) {
    // The other side's keys stay as they are.
    SuiteWriteLock lock(path_);
    std::string text;
    std::string body;
    // A missing, empty or unparsable suite leaves `body` empty, and the new file then holds this
    // one key.
    if (ReadSuite(path_, &text) && !text.empty()) {
        BencJson parsed(text.data(), text.size());
        if (const BencodedDict* dict = parsed.Succeeded() ? parsed.GetResultDict() : nullptr) {
            for (const auto& [name, value] : *dict) {
                if (name == key) continue;
                if (!body.empty()) body += ',';
                body += JsonString(name) + ':';
                WriteJsonTo(&body, value);
            }
        }
    }
    if (!body.empty()) body += ',';
    // `json` goes in unescaped, so it must be valid JSON by itself or the next parse of the whole
    // suite fails. With "a":1 kept, key b and json {} give {"a":1,"b":{}}.
    body = "{" + body + JsonString(key) + ':' + json + "}";

    int error = 0;
    if (!WriteOwnerOnlyFile(path_, body, true, &error)) {
        LogAlways("File manager link: cannot write %s (error %d)", path_.c_str(), error);
        return false;
    }
    return true;
}

// The order of the checks matters: unselected wins over everything, an incomplete file gives a
// percentage, and the rest, including a file with no pieces, gets the number of its folder's mode.
int32_t WatchStatusOf(const LinkEntryFacts& facts) {
    if (!facts.selected) return fml::kNotSelected;
    if (facts.is_file && facts.piece_count != facts.pieces_present && facts.piece_count > 0) {
        // Widened to 64 bits before the multiplication, which could overflow 32. The result is
        // rounded down to a step of five: 7 of 16 pieces is 43 percent, reported as 40, and 199 of
        // 200 is reported as 95.
        const uint64_t percent =
            static_cast<uint64_t>(facts.pieces_present) * 100 / facts.piece_count;
        return static_cast<int32_t>(percent - percent % 5);
    }
    return facts.folder_selective ? fml::kPresentSelective : fml::kPresentSyncsAll;
}

bool HasDotSegment(const std::string& path) {
    size_t start = 0;
    // `<=` lets the part after a last slash be looked at too, and `end + 1` then ends the loop.
    // Whole parts are compared: "/a/../b" matches, "/a..b" does not.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string PathOfFileUrl(const std::string& url) {
    static const std::string scheme = "file://";
    if (!StartsWith(url, scheme)) return std::string();
    std::string rest = url.substr(scheme.size());
    // "file://localhost/..." names this machine too.
    if (StartsWith(rest, "localhost/")) rest = rest.substr(strlen("localhost"));
    if (rest.empty() || rest[0] != '/') return std::string();
    // Cut before decoding, so that an encoded %3F or %23 stays part of the file name.
    const size_t query = rest.find_first_of("?#");
    if (query != std::string::npos) rest.resize(query);
    std::string path = UrlPercentDecode(rest);
    // A NUL in a path would cut it short of what it names.
    if (path.find('\0') != std::string::npos) return std::string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

FileManagerLink::FileManagerLink(FileManagerLinkHost& host, LinkSignalPoster& poster,
                                 LinkDefaultsSuite& suite)
    : host_(host), poster_(poster), suite_(suite) {}

FileManagerLink::~FileManagerLink() {
    *alive_ = false;
}

void FileManagerLink::Start() {
    if (running_) return;
    running_ = true;
    ext_last_ping_ = 0;
    poster_.Post(fml::kSyncPingAlive);
}

// Zero means no ping since Start. A ping at second 1000 keeps this true through 1030 and false
// from 1031.
bool FileManagerLink::IsEnabled() {
    return ext_last_ping_ != 0 && host_.NowSeconds() - ext_last_ping_ <= fml::kAliveSeconds;
}

void FileManagerLink::OnSignal(const std::string& member) {
    if (!running_) return;
    if (member == fml::kExtPingAlive) {
        ext_last_ping_ = host_.NowSeconds();
    } else if (member == fml::kExtFilesChanged) {
        OnExtFilesChanged();
    } else if (member == fml::kExtToDownload || member == fml::kExtToRemove ||
               member == fml::kExtToRemoveCompletely || member == fml::kExtToStop) {
        OnCommand(member.c_str());
    }
    // Anything else on the interface is not the extension's to send.
}

void FileManagerLink::OnCommand(const char* member) {
    std::vector<std::string> paths;
    if (!suite_.ReadStringArray(std::string(fml::kPrefix) + member, &paths)) return;
    const std::string name = member;
    for (std::string& raw : paths) {
        // The watch table is keyed by the precomposed form, so a command's path must take it too
        // or the lookups below miss.
        const std::string path = ToPrecomposedForm(raw);
        if (path.empty() || path[0] != '/') continue;
        if (name == fml::kExtToDownload) {
            host_.Download(path);
        } else if (name == fml::kExtToStop) {
            if (host_.Stop(path) == 0) {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                auto found = watch_.find(path);
                if (found != watch_.end()) found->second = fml::kNotSelected;
            }
        } else {
            if (host_.Remove(path, name == fml::kExtToRemoveCompletely) == 0)
                ResetProgressForPlaceholder(path);
        }
    }
    // A download command leaves the table untouched, so there is nothing to report.
    if (name != fml::kExtToDownload) NotifyWatchInfoChanged(false);
}

void FileManagerLink::OnListOfFoldersChanged() {
    if (!host_.CoreRunning()) return;
    const std::map<std::string, LinkFolderRecord> folders = host_.ListFolders();
    std::string json;
    for (const auto& [root, record] : folders) {
        json += json.empty() ? "{" : ",";
        json += JsonString(root) + ":{" + JsonString(fml::kIsReadWriteKey) + ':' +
                (record.read_write ? "true" : "false") + ',' + JsonString(fml::kIsSelectiveKey) +
                ':' + (record.selective ? "true" : "false") + ',' +
                JsonString(fml::kIsDisableRemoveFromAllDevicesKey) + ':' +
                (record.disable_remove_from_all_devices ? "true" : "false") + '}';
    }
    json += json.empty() ? "{}" : "}";
    // The signal carries no data, so posting after a failed write would send the extension to
    // stale content.
    if (suite_.Write(std::string(fml::kPrefix) + fml::kSyncFoldersChanged, json))
        poster_.Post(fml::kSyncFoldersChanged);
}

void FileManagerLink::OnExtFilesChanged() {
    std::vector<std::string> urls;
    if (!suite_.ReadStringArray(std::string(fml::kPrefix) + fml::kExtFilesChanged, &urls)) return;
    // Used as a set: repeated URLs, and URLs that reduce to the same path, collapse into one
    // entry.
    std::map<std::string, bool> wanted;
    for (const std::string& url : urls) {
        const std::string path = ToPrecomposedForm(PathOfFileUrl(url));
        if (!path.empty()) wanted[path] = true;
    }
    bool added = false;
    {
        // Held across the host's lookups as well, so LookupEntry must not wait for a thread that
        // needs this mutex.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!host_.CoreRunning()) return;
        for (const auto& [path, unused] : wanted) {
            (void)unused;
            // A path already watched keeps its status, which may be live progress.
            if (watch_.count(path) != 0) continue;
            const std::string name = FileName(path);
            std::string lookup = path;
            if (HasPlaceholderExtension(name))
                lookup =
                    path.substr(0, path.size() - name.size()) + StripPlaceholderExtension(name);
            // The host is asked about the stripped name, but the result is stored under the path
            // the extension sent, so the report uses the extension's own name for the item.
            const LinkEntryFacts facts = host_.LookupEntry(lookup);
            if (!facts.found) continue;
            watch_[path] = WatchStatusOf(facts);
            added = true;
        }
        for (auto it = watch_.begin(); it != watch_.end();) {
            if (wanted.count(it->first) == 0)
                it = watch_.erase(it);
            else
                ++it;
        }
    }
    // Removals alone tell the extension nothing it does not know.
    if (added) NotifyWatchInfoChanged(true);
}

void FileManagerLink::OnSelectiveSyncModeChanged(const std::string& folder_path) {
    // A folder path of "/" would match every absolute path and empty the table.
    if (folder_path.size() <= 1) {
        SOFT_ASSERT(folder_path.size() > 1);
        return;
    }
    {
        // OnExtFilesChanged skips watched paths, so the folder's entries must go first for their
        // status to be worked out anew.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = watch_.begin(); it != watch_.end();) {
            if (StartsWith(it->first, folder_path))
                it = watch_.erase(it);
            else
                ++it;
        }
    }
    OnListOfFoldersChanged();
    OnExtFilesChanged();
}

void FileManagerLink::SetProgressForFile(const std::string& path, int32_t percent) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto found = watch_.find(path);
        // Progress never adds an entry; only OnExtFilesChanged does.
        if (found == watch_.end()) return;
        found->second = percent;
    }
    NotifyWatchInfoChanged(false);
}

void FileManagerLink::ResetProgressForPlaceholder(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = watch_.begin(); it != watch_.end();) {
        if (StartsWith(it->first, path) && HasPlaceholderExtension(FileName(it->first)))
            it = watch_.erase(it);
        else
            ++it;
    }
}

// The first delayed call sets the flag and schedules one report. Calls in the next 300 ms find the
// flag set and rely on that report, since the table is read only when it runs.
void FileManagerLink::NotifyWatchInfoChanged(bool immediately) {
    if (immediately) {
        DoNotifyWatchInfoChanged();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (report_pending_) return;
        report_pending_ = true;
    }
    // Weak, so the pending work does not keep the flag alive; either an expired pointer or a false
    // value stops it before `this` is touched.
    std::weak_ptr<bool> alive = alive_;
    host_.RunLater(fml::kReportDelayMs, [this, alive] {
        const std::shared_ptr<bool> still = alive.lock();
        if (still && *still) DoNotifyWatchInfoChanged();
    });
}

void FileManagerLink::DoNotifyWatchInfoChanged() {
    std::string json;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const auto& [path, status] : watch_) {
            json += json.empty() ? "{" : ",";
            json += JsonString(path) + ':' + std::to_string(status);
        }
        // Cleared under the same lock as the snapshot: a change made after it schedules a new
        // report, while clearing later could swallow that change. The file is written once the
        // lock is released.
        report_pending_ = false;
    }
    json += json.empty() ? "{}" : "}";
    if (suite_.Write(std::string(fml::kPrefix) + fml::kSyncUpdateStatuses, json))
        poster_.Post(fml::kSyncUpdateStatuses);
}

std::map<std::string, int32_t> FileManagerLink::watch_info() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return watch_;
}

bool FileManagerLink::report_pending() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return report_pending_;
}
