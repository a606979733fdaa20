// The link between the program and a file-manager extension (a separate
// process) that draws badges and offers commands on synced items. Both sides
// post named signals on the session bus under one interface; what a signal
// carries travels in a shared file, the link's defaults suite ("group." and
// the program's name, a JSON object owned by the user, 0600, in the storage
// folder), which the poster writes before it posts.
//
// From the extension: paths to download, remove here, remove everywhere or
// stop; the file URLs of the items it watches; that it is alive. From the
// program: the synced folders with their rights, the status of every watched
// item, a ping.
//
// Threads: the front end's main thread for everything but the folder list,
// which may run anywhere; `mutex_` guards the watch information.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BencEntity;

namespace file_manager_link {

constexpr const char* kPrefix = "com.vantrel.Vudi.";
// The interface of every signal, both ways, and the object path posted on.
constexpr const char* kInterface = "com.vantrel.Vudi.finderextension";
constexpr const char* kObjectPath = "/com/vantrel/Vudi/finderextension";
constexpr const char* kSuiteName = "group.com.vantrel.Vudi";
// The lock file beside the suite that every writer holds (flock, exclusive)
// while it reads, merges and replaces the suite.
constexpr const char* kSuiteLockSuffix = ".lock";

// Signal names (the defaults key is the prefix and the name).
constexpr const char* kExtToDownload = "FeOnExtToDownloadNotification";
constexpr const char* kExtToRemove = "FeOnExtToRemoveNotification";
constexpr const char* kExtToRemoveCompletely = "FeOnExtToRemoveCompletelyNotification";
constexpr const char* kExtToStop = "FeOnExtToStopNotification";
constexpr const char* kExtFilesChanged = "FeOnExtFilesChangedNotification";
constexpr const char* kSyncUpdateStatuses = "FeOnSyncUpdateStatusesNotification";
constexpr const char* kSyncFoldersChanged = "FeOnSyncFoldersChangedNotification";
constexpr const char* kSyncPingAlive = "FeOnSyncPingAliveNotifiaction";
constexpr const char* kExtPingAlive = "FeOnExtPingAliveNotifiaction";

constexpr const char* kIsReadWriteKey = "com.vantrel.Vudi.FeIsReadWriteKeyName";
constexpr const char* kIsSelectiveKey = "com.vantrel.Vudi.FeIsSelectiveKeyName";
constexpr const char* kIsDisableRemoveFromAllDevicesKey =
    "com.vantrel.Vudi.FeIsDisableRemoveFromAllDevicesKeyName";

// Status numbers of the watch information.
constexpr int32_t kNotSelected = -1;
constexpr int32_t kPresentSelective = 101;
constexpr int32_t kPresentSyncsAll = 102;

// The suite file is read up to this size; a bigger one is refused whole.
constexpr size_t kMaxSuiteBytes = 8u << 20;
// A payload array is taken up to this many items; the rest is dropped.
constexpr size_t kMaxPayloadItems = 10000;
// How long a delayed report gathers changes.
constexpr int64_t kReportDelayMs = 300;
// The extension counts as enabled while it answered within this many seconds.
constexpr int64_t kAliveSeconds = 30;

}  // namespace file_manager_link

// The shared file. Each write, holding the lock beside it, reads what is
// there, sets one key and replaces the file in one rename, so the other
// side's keys stay and no reader ever sees half a file.
class LinkDefaultsSuite {
public:
    explicit LinkDefaultsSuite(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // The texts of the array under `key` (items of another type skipped, at
    // most kMaxPayloadItems); false when the file or the key is missing, or
    // the file is too big, a link, or no JSON object.
    bool ReadStringArray(const std::string& key, std::vector<std::string>* out) const;
    // `json` is the value's JSON text.
    bool Write(const std::string& key, const std::string& json);

private:
    std::string path_;
};

// A watched item as the core knows it.
struct LinkEntryFacts {
    bool found = false;
    bool selected = false;
    bool is_file = false;
    bool folder_selective = false;
    uint32_t piece_count = 0;
    uint32_t pieces_present = 0;
};

// The status number of a watched entry.
int32_t WatchStatusOf(const LinkEntryFacts& facts);

struct LinkFolderRecord {
    bool read_write = false;
    bool selective = false;
    bool disable_remove_from_all_devices = false;
};

// The core and the desktop tasks as the link reaches them.
class FileManagerLinkHost {
public:
    virtual ~FileManagerLinkHost() = default;
    // The core exists and is not shutting down.
    virtual bool CoreRunning() = 0;
    // Every folder but the ones pending deletion and the service folders,
    // by root path (taken under the core lock).
    virtual std::map<std::string, LinkFolderRecord> ListFolders() = 0;
    // The entry of an absolute path (its placeholder extension already
    // stripped); not found for a folder's root or a path outside them.
    virtual LinkEntryFacts LookupEntry(const std::string& path) = 0;
    virtual int32_t Download(const std::string& path) = 0;
    virtual int32_t Remove(const std::string& path, bool all_devices) = 0;
    virtual int32_t Stop(const std::string& path) = 0;
    virtual int64_t NowSeconds() = 0;
    // Runs `work` on the main thread after `delay_ms`.
    virtual void RunLater(int64_t delay_ms, std::function<void()> work) = 0;
};

// The bus side: posts a signal of the interface with no arguments.
class LinkSignalPoster {
public:
    virtual ~LinkSignalPoster() = default;
    virtual void Post(const std::string& member) = 0;
};

class FileManagerLink {
public:
    FileManagerLink(FileManagerLinkHost& host, LinkSignalPoster& poster, LinkDefaultsSuite& suite);
    ~FileManagerLink();
    FileManagerLink(const FileManagerLink&) = delete;
    FileManagerLink& operator=(const FileManagerLink&) = delete;

    // Once: pings the extension.
    void Start();
    bool IsEnabled();
    // A signal of the interface arrived from the bus.
    void OnSignal(const std::string& member);

    // Core events.
    void OnListOfFoldersChanged();
    void OnExtFilesChanged();
    void OnSelectiveSyncModeChanged(const std::string& folder_path);
    // A placeholder's download progress.
    void SetProgressForFile(const std::string& path, int32_t percent);
    void ResetProgressForPlaceholder(const std::string& path);

    std::map<std::string, int32_t> watch_info() const;
    bool report_pending() const;

private:
    void OnCommand(const char* member);
    void NotifyWatchInfoChanged(bool immediately);
    void DoNotifyWatchInfoChanged();

    FileManagerLinkHost& host_;
    LinkSignalPoster& poster_;
    LinkDefaultsSuite& suite_;
    bool running_ = false;
    mutable std::recursive_mutex mutex_;
    std::map<std::string, int32_t> watch_;
    bool report_pending_ = false;
    int64_t ext_last_ping_ = 0;
    // A delayed report that runs after the link went does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "file://" URL text to its path; empty for any other URL or a bad one.
std::string PathOfFileUrl(const std::string& url);
// A "." or ".." among the path's parts: such a path names no place inside a
// folder, whatever it starts with.
bool HasDotSegment(const std::string& path);
