/*
 * Carries out the desktop's share, download, remove and link actions through the host, and tells
 * the user of the outcome by notification or page route. An action that comes before the stored
 * state is loaded is kept as a task, answers kDesktopTaskDelayed and is run again by
 * RunDelayedTasks on the seconds tick. A file selected for download leaves a second kind of task,
 * which OnFileDownloaded takes out and runs when that entry arrives. Both lists are under mutex_;
 * where CoreLock is needed too, it is taken first.
 */
#include "sync/desktop/desktop_tasks.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/desktop/sync_notification.h"
#include "sync/lang/localize.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_parser.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"

namespace {

// The desktop's lines go with the file system's category.
constexpr uint32_t kLog = LOG_FS;

// The page events a click on these notifications raises.
constexpr int32_t kReceivingJobCallback = 48;
constexpr int32_t kFilesSharedCallback = 49;

// The text as a JSON string, quotes included.
std::string JsonText(const std::string& text) {
    std::string out;
    JsonEscapeTo(&out, text.data(), text.size());
    return out;
}

// The largest 64-bit number has 20 digits, so 24 bytes hold it with its terminating zero.
std::string IdText(uint64_t id) {
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "%" PRIu64, id);
    return buffer;
}

// "%s" is the only directive of these formats; a translation that carries
// another is not used.
std::string FormatOne(const char* english, const std::string& value) {
    std::string format = LocalizeString(english);
    size_t at = format.find("%s");
    // Falls back to the English text when "%s" is missing or any other percent sign stands before
    // or after it, "%%" included. The value is spliced in, not run through printf, so a percent
    // sign in a file name stays as it is: "a.txt" gives "a.txt is now available on your device."
    if (at == std::string::npos || format.find('%', at + 2) != std::string::npos ||
        format.find('%') != at) {
        format = english;
        at = format.find("%s");
    }
    return format.substr(0, at) + value + format.substr(at + 2);
}

using Logic = SyncDesktopLogic;

// Holds its own copy of the arguments, because the caller's are gone by the time it runs. Run
// calls the same public action again, so every check is made afresh against the state of that
// moment; the other delayed tasks below work the same way.
class ShareFilesTask final : public Logic::DelayedTask {
public:
    explicit ShareFilesTask(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    int32_t Run(Logic& logic) override {
        int32_t result = 0;
        logic.ShareFiles(paths_, &result);
        return result;
    }

private:
    std::vector<std::string> paths_;
};

class ShareFolderTask final : public Logic::DelayedTask {
public:
    ShareFolderTask(std::string path, bool copy_key, bool read_only)
        : path_(std::move(path)), copy_key_(copy_key), read_only_(read_only) {}
    int32_t Run(Logic& logic) override {
        int32_t result = 0;
        logic.ShareFolder(path_, &result, copy_key_, read_only_);
        return result;
    }

private:
    std::string path_;
    bool copy_key_;
    bool read_only_;
};

class OpenUrlTask final : public Logic::DelayedTask {
public:
    explicit OpenUrlTask(std::string link) : link_(std::move(link)) {}
    int32_t Run(Logic& logic) override {
        int32_t result = 0;
        logic.OpenURL(link_, &result);
        return result;
    }

private:
    std::string link_;
};

class SelectiveSyncPathTask final : public Logic::DelayedTask {
public:
    SelectiveSyncPathTask(std::string path, bool open) : path_(std::move(path)), open_(open) {}
    int32_t Run(Logic& logic) override { return logic.SelectiveSyncPath(path_, open_, ""); }

private:
    std::string path_;
    bool open_;
};

class RemoveSyncFileTask final : public Logic::DelayedTask {
public:
    RemoveSyncFileTask(std::string path, bool all) : path_(std::move(path)), all_(all) {}
    int32_t Run(Logic& logic) override { return logic.RemoveSyncFile(path_, all_); }

private:
    std::string path_;
    bool all_;
};

class StopDownloadingFileTask final : public Logic::DelayedTask {
public:
    explicit StopDownloadingFileTask(std::string path) : path_(std::move(path)) {}
    int32_t Run(Logic& logic) override { return logic.StopDownloadingFile(path_); }

private:
    std::string path_;
};

// Waits for a selected file to arrive. It keeps the core time of the selection, so that a file
// which takes too long is announced instead of suddenly opening in front of the user. The host is
// held by reference and must outlive the task.
class FileEntryDownloadedTaskOpen final : public Logic::FileEntryDownloadedTaskBase {
public:
    FileEntryDownloadedTaskOpen(const SyncFileEntry* entry, DesktopTaskHost& host, bool open,
                                int64_t created)
        : FileEntryDownloadedTaskBase(entry), host_(host), open_(open), created_(created) {}
    int32_t Run(Logic&) override {
        // The path is asked for on arrival, not at selection, so it is the entry's path at that
        // time.
        const std::string path = host_.GetEntryPath(entry());
        if (open_ && host_.GetCoreSeconds() - created_ <= Logic::kOpenWithinSeconds) {
            host_.OpenFile(path);
        } else {
            host_.ShowNotification(
                MakePlaceholderArrivedNotification(host_.GetEntryName(entry()), path));
        }
        return 0;
    }

private:
    DesktopTaskHost& host_;
    bool open_;
    int64_t created_;
};

class FileEntryDownloadedTaskEvent final : public Logic::FileEntryDownloadedTaskBase {
public:
    FileEntryDownloadedTaskEvent(const SyncFileEntry* entry, std::string event)
        : FileEntryDownloadedTaskBase(entry), event_(std::move(event)) {}
    int32_t Run(Logic&) override { return 0; }

private:
    std::string event_;
};

}  // namespace

std::shared_ptr<SyncNotification> MakePlaceholderArrivedNotification(const std::string& name,
                                                                     const std::string& path) {
    return std::make_shared<SyncNotificationOpenPath>(
        "File received", LocalizeString("File received"),
        FormatOne("%s is now available on your device.", name), path, std::vector<std::string>(),
        0);
}

// The host is kept by reference and is called again in the destructor, so it must outlive this
// object. A refused registration is remembered, and the destructor then leaves the host's
// listeners alone.
SyncDesktopLogic::SyncDesktopLogic(DesktopTaskHost& host) : host_(host) {
    registered_ = host_.RegisterListener(this, "SyncDesktopLogic");
}

SyncDesktopLogic::~SyncDesktopLogic() {
    if (registered_) host_.UnregisterListener(this);
}

size_t SyncDesktopLogic::delayed_task_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return delayed_.size();
}

size_t SyncDesktopLogic::downloaded_task_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return downloaded_.size();
}

// Tasks are added at the end and so run in the order they were asked for. The mutex is recursive
// because RunDelayedTasks holds it while a task it runs may come back here on the same thread.
void SyncDesktopLogic::Queue(std::unique_ptr<DelayedTask> task) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    delayed_.push_back(std::move(task));
}

void SyncDesktopLogic::Notify(std::shared_ptr<SyncNotification> notification) {
    host_.ShowNotification(notification);
}

// Finds the entry behind a path, which may name the file itself or its placeholder. Callers may
// rely on code 0 meaning that both folder and entry are set.
DesktopEntryLookup SyncDesktopLogic::FindEntry(const std::string& path) {
    std::string normal = NormalizePath(path);
    const size_t slash = normal.find_last_of('/');
    const std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    // The core is asked for the real file's name, so the placeholder's extension is cut from the
    // last part alone. With ".ext" as that extension, "/s/x.ext" keeps 8 - 5 = 3 characters,
    // "/s/", and adds "x".
    if (HasPlaceholderExtension(name))
        normal = normal.substr(0, normal.size() - name.size()) + StripPlaceholderExtension(name);
    // The actions in this file already hold CoreLock when they call this, which keeps it held
    // while they use the returned pointers.
    CoreLock lock;
    DesktopEntryLookup found = host_.FindEntryForPath(normal);
    // Without a folder the host's own code is replaced, whatever it was; an entry missing inside a
    // known folder gets a code only when the host gave none.
    if (found.folder == nullptr) {
        found.code = kDesktopTaskNoSyncFolder;
        found.entry = nullptr;
    } else if (found.code == 0 && found.entry == nullptr) {
        found.code = kDesktopTaskNoSyncPath;
    }
    return found;
}

// Makes a share job for the files, puts its link on the clipboard and offers more options in a
// notification. The result is 0 on success, kDesktopTaskDelayed when queued, or the job's error
// code, in which case the clipboard is untouched.
void SyncDesktopLogic::ShareFiles(const std::vector<std::string>& paths, int32_t* result) {
    *result = 0;
    CoreLock lock;
    if (!host_.IsStateLoaded()) {
        Queue(std::make_unique<ShareFilesTask>(paths));
        *result = kDesktopTaskDelayed;
        return;
    }
    DesktopShareJob job;
    int32_t code = 0;
    if (!host_.ShareJobs().CreateShareFilesJob(paths, &job, &code)) {
        LogAlways("Can't create master share job. Error %d", code);
        *result = code;
        return;
    }
    host_.CopyToClipboard(job.link);
    // Both values pass through JsonText, so a quote in the link cannot break the object: id 7 and
    // link L give {"value":{"id":"7","link":"L"}}. The id is sent as text because a JavaScript
    // number loses digits above 2 to the power of 53.
    const std::string argument =
        "{\"value\":{\"id\":" + JsonText(IdText(job.id)) + ",\"link\":" + JsonText(job.link) + "}}";
    Notify(std::make_shared<SyncNotificationJSCallback>(
        "Offer", LocalizeString("Link copied to clipboard"),
        LocalizeString("Tap for more share options"), kFilesSharedCallback, argument, 0));
}

// Shares a directory that may or may not be a synced folder yet. Listeners hear of a delay, a
// refusal or a kept folder through NotifyNewShareAdded, with a null transfer unless the folder is
// kept. After that the user gets either the share window or the key on the clipboard.
void SyncDesktopLogic::ShareFolder(const std::string& path, int32_t* result, bool copy_key,
                                   bool read_only) {
    *result = 0;
    CoreLock lock;
    if (!host_.IsStateLoaded()) {
        Queue(std::make_unique<ShareFolderTask>(path, copy_key, read_only));
        *result = kDesktopTaskDelayed;
        host_.NotifyNewShareAdded(nullptr, kDesktopTaskDelayed, read_only);
        return;
    }
    if (!DirectoryExists(path)) {
        *result = kDesktopTaskNotADirectory;
        LogMessage(kLog, "Share Folder: error, folder does not exist");
        host_.ShowRoute(kDesktopTaskNotADirectory, path, "");
        host_.NotifyNewShareAdded(nullptr, kDesktopTaskNotADirectory, read_only);
        return;
    }
    DesktopSharedFolder folder;
    // The directory exists but is no synced folder yet, so its path goes out as an event and the
    // result stays 0. CoreLock is given up first, so the event is not posted under this hold.
    if (!host_.FindFolderByPath(path, &folder)) {
        lock.Unlock();
        host_.PostFolderPathEvent(path);
        return;
    }
    int32_t code = 0;
    // Pending is tested first: a folder that is both pending and managed by someone else answers
    // kDesktopTaskPendingFolder. A managed folder passes only for its owner.
    if (folder.pending)
        code = kDesktopTaskPendingFolder;
    else if (folder.managed && !folder.owned)
        code = kDesktopTaskNotOwner;
    *result = code;
    // The listeners hear of the folder only when it is kept.
    host_.NotifyNewShareAdded(code == 0 ? folder.transfer : nullptr, code, read_only);
    if (code != 0) {
        host_.ShowRoute(code, path, "");
        return;
    }
    lock.Unlock();
    // A managed folder gets the share window even when a key was asked for, so its secret does not
    // reach the clipboard here.
    if (!copy_key || folder.managed) {
        host_.ShowShareWindow(folder.id);
        return;
    }
    // read_only picks both the secret and the wording, and the two must stay in step, as the text
    // tells the user which access was copied.
    host_.CopyToClipboard(read_only ? folder.read_only_secret : folder.secret);
    const std::string text =
        FormatOne(read_only ? "\"%s\" - Read-Only" : "\"%s\" - Read & Write", folder.name);
    Notify(std::make_shared<SyncNotificationDoNothing>(
        "Offer", LocalizeString("Key copied to clipboard"), text, 1));
}

// Selects the file behind a path for download and leaves a task for its arrival. A non-zero answer
// does not always mean that nothing was selected: with a paused folder or no online copy the
// selection is still made and the code only explains the wait.
int32_t SyncDesktopLogic::SelectiveSyncPath(const std::string& path, bool open,
                                            const std::string& event) {
    CoreLock lock;
    if (!host_.IsStateLoaded()) {
        Queue(std::make_unique<SelectiveSyncPathTask>(path, open));
        return kDesktopTaskDelayed;
    }
    DebugLog(kLog, "Set selective sync path \"%s\"", path.c_str());
    DesktopEntryLookup found = FindEntry(path);
    if (found.code != 0 || found.folder == nullptr || found.entry == nullptr) {
        LogMessage(kLog, "SelectiveSyncPath: Unable to find entry for path \"%s\" error %d",
                   path.c_str(), found.code);
        host_.ShowRoute(kDesktopTaskUnknownPlaceholder, "", path);
        return kDesktopTaskUnknownPlaceholder;
    }
    const DesktopFolderFacts facts = host_.GetFolderFacts(found.folder);
    // Without a files controller the folder cannot take a selection, so the user sees the same
    // page as for an unknown placeholder.
    if (!facts.has_files_controller) {
        LogMessage(kLog, "SelectiveSyncPath: files controller is null");
        host_.ShowRoute(kDesktopTaskUnknownPlaceholder, "", path);
        return kDesktopTaskUnknownPlaceholder;
    }
    const std::string full_path = host_.GetEntryPath(found.entry);
    // The page and the caller get different codes here: the route explains that the folder is
    // disabled, while the answer is kDesktopTaskDenied.
    if (!facts.active) {
        host_.ShowRoute(kDesktopTaskFolderDisabled, facts.root, full_path);
        return kDesktopTaskDenied;
    }
    int32_t answer = 0;
    // Does not return, unlike the cases around it: the user is told of the pause and the selection
    // goes on.
    if (facts.paused) {
        host_.ShowRoute(kDesktopTaskFolderPaused, facts.root, full_path);
        answer = kDesktopTaskFolderPaused;
    } else if (!facts.selective) {
        host_.ShowRoute(kDesktopTaskFolderSyncsAll, facts.root, full_path);
        return kDesktopTaskFolderSyncsAll;
    }
    if (!host_.SelectForDownload(found.folder, found.entry)) {
        LogMessage(kLog, "SelectiveSyncPath: Unable to select for download \"%s\"", path.c_str());
        return kDesktopTaskNoSyncPath;
    }
    {
        std::lock_guard<std::recursive_mutex> tasks(mutex_);
        // Drops an earlier task for the same entry, so that the latest request decides what
        // happens on arrival. OnFileDownloaded takes out only the first match, and a leftover
        // would stay in the list for a later download.
        downloaded_.remove_if([&](const std::unique_ptr<FileEntryDownloadedTaskBase>& task) {
            return task->entry() == found.entry;
        });
        if (!event.empty())
            downloaded_.push_back(
                std::make_unique<FileEntryDownloadedTaskEvent>(found.entry, event));
        else
            downloaded_.push_back(std::make_unique<FileEntryDownloadedTaskOpen>(
                found.entry, host_, open, host_.GetCoreSeconds()));
    }
    // The core clock starts far from 0; near it, the peers are not known yet.
    if (host_.GetCoreSeconds() > 30 && !host_.AnyConnectedPeerHasEntry(found.folder, found.entry)) {
        host_.ShowRoute(kDesktopTaskNoOnlineCopies, "", full_path);
        answer = kDesktopTaskNoOnlineCopies;
    }
    // Selected either way: the file comes once a peer with it is online.
    host_.SendFileActionEvent("select");
    return answer;
}

// Removes the entry here or on all devices and answers 0, or the lookup's code. That code is not 0
// when the lookup failed, because FindEntry fills one in for a missing folder or entry.
int32_t SyncDesktopLogic::RemoveSyncFile(const std::string& path, bool all_devices) {
    DebugLog(kLog, "Remove \"%s\"", path.c_str());
    if (!host_.IsStateLoaded()) {
        Queue(std::make_unique<RemoveSyncFileTask>(path, all_devices));
        return kDesktopTaskDelayed;
    }
    CoreLock lock;
    DesktopEntryLookup found = FindEntry(path);
    if (found.code == 0 && found.folder != nullptr && found.entry != nullptr) {
        host_.RemoveEntry(found.folder, found.entry, all_devices);
        host_.SendFileActionEvent(all_devices ? "remove all" : "remove");
        return 0;
    }
    LogMessage(kLog, "RemoveSyncFile: Unable to find entry for path \"%s\" error %d", path.c_str(),
               found.code);
    return found.code;
}

// Cancels the entry's download, with the same lookup and answers as RemoveSyncFile; a path that
// leads to no entry changes nothing and gets the lookup's code.
int32_t SyncDesktopLogic::StopDownloadingFile(const std::string& path) {
    DebugLog(kLog, "Stop \"%s\"", path.c_str());
    if (!host_.IsStateLoaded()) {
        Queue(std::make_unique<StopDownloadingFileTask>(path));
        return kDesktopTaskDelayed;
    }
    CoreLock lock;
    DesktopEntryLookup found = FindEntry(path);
    if (found.code == 0 && found.folder != nullptr && found.entry != nullptr) {
        host_.CancelDownloading(found.folder, found.entry);
        host_.SendFileActionEvent("cancel");
        return 0;
    }
    LogMessage(kLog, "StopDownloadingFile: Unable to find entry for path \"%s\" error %d",
               path.c_str(), found.code);
    return found.code;
}

// True means the link went to the interface or was queued; false means it was handled here as a
// share job, and the outcome is in the result, where 0 stands for a job that was made. A caller
// must therefore not read false as failure.
bool SyncDesktopLogic::OpenURL(const std::string& link, int32_t* result) {
    *result = 0;
    // The link itself may carry a folder's secret: never logged.
    DebugLog(kLog, "OpenURL URL");
    // Both conditions are needed: a link that arrives before the first-run window was shown waits,
    // even with the state loaded.
    if (host_.IsStateLoaded() && host_.GetBoolSetting("is_firstrun_window_shown")) {
        // Share-file links skip the interface only when the user has turned its dialog off; other
        // links go there whatever that setting says.
        if (!host_.IsShareFilesLink(link) || host_.GetBoolSetting("show_share_file_dialog")) {
            host_.OpenLinkInUI(link);
            return true;
        }
        CoreLock lock;
        int32_t code = 0;
        // A refusal that brings no code of its own gets one, since a result of 0 would read as
        // success.
        if (!host_.ShareJobs().CreateFromLink(link, host_.GetDownloadsFolder(), &code) && code == 0)
            code = NullDesktopShareJobs::kUnavailable;
        *result = code;
        return false;
    }
    DebugLog(kLog, "OpenURL delayed");
    Queue(std::make_unique<OpenUrlTask>(link));
    *result = kDesktopTaskDelayed;
    host_.NotifyLinkShareAdded(kDesktopTaskDelayed);
    return true;
}

// Runs the waiting tasks once, in order. Before the first-run window was shown it answers false
// and leaves them queued; otherwise the answer reflects the pass's last task, and an empty pass is
// true.
bool SyncDesktopLogic::RunDelayedTasks() {
    if (!host_.GetBoolSetting("is_firstrun_window_shown")) return false;
    // The core lock before the tasks' mutex, as every action takes them.
    CoreLock core;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A task may queue again while it runs (answering 402): the pass runs the
    // tasks present at its start once each, and what they add waits for the
    // next pass instead of growing the list this pass walks.
    std::list<std::unique_ptr<DelayedTask>> pass;
    // The swap empties delayed_ in one step, and the tasks taken out live until this pass ends.
    pass.swap(delayed_);
    int32_t last = 0;
    for (const std::unique_ptr<DelayedTask>& task : pass) {
        last = task->Run(*this);
        if (last == kDesktopTaskDelayed) LogAssertFailed("sync/desktop/desktop_tasks", 402);
    }
    return pass.empty() || last == 0;
}

// Retries the queue on each tick, so nothing else has to start it once the state is loaded.
void SyncDesktopLogic::OnSecondsTick(int64_t) {
    RunDelayedTasks();
}

void SyncDesktopLogic::OnTransferAdded(BaseTransfer* transfer) {
    const DesktopTransferFacts facts = host_.GetTransferFacts(transfer);
    // Quiet for transfers that are no job, for master jobs, and while the share dialog is turned
    // on.
    if (!facts.is_job || facts.is_master || host_.GetBoolSetting("show_share_file_dialog")) return;
    Notify(std::make_shared<SyncNotificationJSCallback>(
        "Download started", "Download started", "Tap for more details", kReceivingJobCallback,
        "{\"value\":{\"id\":" + JsonText(IdText(facts.id)) + "}}", 0));
}

// Announces a finished receiving job once it has moved on to seeding; any other kind of job, or
// one in another state, is ignored. A click opens the job's local path with its items.
void SyncDesktopLogic::OnTransferCompleted(BaseTransfer* transfer) {
    const DesktopTransferFacts facts = host_.GetTransferFacts(transfer);
    constexpr int32_t kReceivingShareFiles = 5;
    constexpr int32_t kSeeding = 7;
    if (!facts.is_job || facts.job_type != kReceivingShareFiles || facts.state != kSeeding) return;
    Notify(std::make_shared<SyncNotificationOpenPath>("File received", "Download completed",
                                                      "Click to view downloaded files",
                                                      facts.local_path, facts.items, 0));
}

// Runs the task that SelectiveSyncPath left for this entry, if there is one. Jobs and folders that
// are not selective are left out, as their files arrive without having been picked.
void SyncDesktopLogic::OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    const DesktopTransferFacts facts = host_.GetTransferFacts(transfer);
    if (facts.is_job || !facts.selective) return;
    // Declared before the two locks so that it is destroyed after both are released.
    std::unique_ptr<FileEntryDownloadedTaskBase> task;
    CoreLock core;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = downloaded_.begin(); it != downloaded_.end(); ++it) {
        if ((*it)->entry() != entry) continue;
        // Taken off the list before it runs, so one arrival uses the task up. The loop must stop
        // after the erase, because the iterator is no longer valid.
        task = std::move(*it);
        downloaded_.erase(it);
        break;
    }
    if (task) task->Run(*this);
}
