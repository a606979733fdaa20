// The user's notifications in the device folder: one file per notification,
// merged so that two devices that made the same event under two ids keep the
// smaller id, and a notification seen on one device counts as seen on all.
#include <string>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/mydevices/md_files.h"
#include "sync/mydevices/sync_master_folder.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"

namespace {

// Keeps the in-memory list of notifications in step with a directory of ".dat" files. A load turns
// each readable file into an object, deletes the expired ones and hands the rest to
// MergeNotification, which settles what happens when the list already holds the same event; what
// may still go in passes through AddNotification. A load that finds list and files out of step
// ends in a save, and a save begins with a load if none has been done.
const char kNotificationsDir[] = "notifications";

// Only the part after the last dot counts, and case matters: "a.b.dat" passes, while "a.dat.tmp",
// "a.DAT" and a name without a dot do not.
bool IsNotificationFileName(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "dat") == 0;
}

}  // namespace

// Hands out the live list, not a copy: a later load or add can change it under a caller that is
// still walking it. If the load is refused, the caller gets the list as it stands.
const std::vector<std::shared_ptr<MdEventNotification>>& SyncMasterFolder::GetNotifications() {
    if (!GetKindState(MdRecordKind::Notifications).loaded) LoadNotifications();
    return notifications_;
}

bool SyncMasterFolder::AddNotification(std::shared_ptr<MdEventNotification> notification) {
    LogMessage(LOG_MYDEVICES, "MD[%O]: Add notification", LogName());
    for (const std::shared_ptr<MdEventNotification>& held : notifications_) {
        if (held->IsSameAs(*notification)) {
            LogMessage(LOG_MYDEVICES,
                       "MD[%O]: Add notification failed: notification is already added", LogName());
            return false;
        }
    }
    // The sink is set before the dirty mark, so the folder is already attached when the mark is
    // propagated.
    notification->SetSink(this);
    notification->PropagateDirty();
    notifications_.push_back(std::move(notification));
    // The version goes up whenever the list gains or loses an entry, here and at the erase in
    // MergeNotification.
    ++notifications_version_;
    return true;
}

void SyncMasterFolder::DeleteRecordFile(const std::string& path) {
    DebugLog(LOG_MYDEVICES, "MD[%O]: [load notifications] try to delete a file %s", LogName(),
             path.c_str());
    DeleteFile(path);
    TellScanner(path);
}

// Returns true if the caller should add the loaded notification: nothing equal is held, or the
// loaded one has the smaller id and the held one was dropped. With "b7" held and "a3" loaded, "b7"
// leaves the list, its file is deleted and the result is true; the other way round the file of the
// loaded one goes and the result is false. *resave is only ever set, so one flag can serve a whole
// load.
bool SyncMasterFolder::MergeNotification(const std::shared_ptr<MdEventNotification>& loaded,
                                         const std::string& path, bool* resave) {
    const StringSerializable* name = LogName();
    for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
        // A copy of the pointer, not a reference into the list: the object is still needed for its
        // id after the erase below.
        const std::shared_ptr<MdEventNotification> held = *it;
        if (!held->IsSameAs(*loaded)) continue;
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [load notifications] merge existing notification %s:%d with remote "
                 "%s:%d",
                 name, held->GetId().c_str(), held->IsUsed() ? 1 : 0, loaded->GetId().c_str(),
                 loaded->IsUsed() ? 1 : 0);
        if (!held->IsUsed() && loaded->IsUsed()) {
            DebugLog(LOG_MYDEVICES, "MD[%O]: [load notifications] update notification used value",
                     name);
            held->SetUsed();
        }
        // Equal ids mean one and the same file, so neither side may be deleted.
        if (held->GetId() == loaded->GetId()) return false;
        DebugLog(LOG_MYDEVICES,
                 "MD[%O]: [load notifications] detected different notifications ids: will remove "
                 "one of them",
                 name);
        // Ids compare as text, so "10" is smaller than "9". What matters is that each device makes
        // the same choice, whichever of the two it met first.
        if (loaded->GetId() < held->GetId()) {
            if (held->IsUsed() && !loaded->IsUsed()) {
                loaded->SetUsed();
                *resave = true;
            }
            // Has to come after the used mark was carried over above; done earlier, it would make
            // the surviving notification count as seen when nobody had seen it.
            if (!held->IsPending()) held->SetUsed();
            notifications_.erase(it);
            ++notifications_version_;
            DeleteRecordFile(
                GetFullPath(std::string(kNotificationsDir) + "/" + held->GetId() + ".dat"));
            return true;
        }
        *resave = true;
        DeleteRecordFile(path);
        return false;
    }
    return true;
}

bool SyncMasterFolder::LoadNotifications() {
    const StringSerializable* name = LogName();
    DebugLog(LOG_MYDEVICES, "MD[%O]: Loading notifications", name);
    if (!CheckReady("load notifications")) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to load notifications", name);
        return false;
    }
    BeginLoad(MdRecordKind::Notifications);
    const std::string directory = GetFullPath(kNotificationsDir);
    std::vector<std::string> names;
    size_t count = 0;
    bool resave = false;
    // A listing that fails counts as an empty directory, so no partial list of names is used.
    if (DirectoryExists(directory) && ListDirectory(&names, directory, false) != 0) names.clear();
    for (const std::string& file : names) {
        if (!IsNotificationFileName(file)) continue;
        const std::string path = directory + "/" + file;
        if (!FileExists(path)) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: [load notifications] path not exist %s", name,
                       path.c_str());
            continue;
        }
        BencodedDict stored;
        if (!MdLoadBencodeFile(path, &stored)) {
            LogMessage(LOG_MYDEVICES,
                       "MD[%O]: [load notifications] unable to read dictionary from file %s", name,
                       path.c_str());
            continue;
        }
        std::shared_ptr<MdEventNotification> loaded = core_->MakeNotification(stored);
        if (!loaded) {
            LogMessage(LOG_MYDEVICES,
                       "MD[%O]: [load notifications] unable to build notification object from "
                       "file %s",
                       name, path.c_str());
            continue;
        }
        if (loaded->IsExpired()) {
            DebugLog(LOG_MYDEVICES,
                     "MD[%O]: [load notifications] notification is ok to delete, remove %s", name,
                     path.c_str());
            DeleteFile(path);
            TellScanner(path);
            continue;
        }
        // Counted before merging, so a file that loses its merge still counts.
        ++count;
        if (!MergeNotification(loaded, path, &resave)) continue;
        if (!core_->AcceptsNotification(*loaded) || !AddNotification(loaded)) {
            LogMessage(LOG_MYDEVICES,
                       "MD[%O]: [load notifications] unable to add new notification to the list "
                       "%s",
                       name, path.c_str());
        }
    }
    EndLoad(MdRecordKind::Notifications);
    // Two files for one event give a count of 2 and one list entry, which leads to a save; so does
    // an entry that has no file yet. The save comes after EndLoad, so the two passes do not
    // overlap.
    if (resave || notifications_.size() != count) SaveNotifications();
    return true;
}

bool SyncMasterFolder::SaveNotifications() {
    const StringSerializable* name = LogName();
    DebugLog(LOG_MYDEVICES, "MD[%O]: Saving notifications", name);
    if (!GetKindState(MdRecordKind::Notifications).loaded) LoadNotifications();
    if (!CheckReady("save notifications")) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to save notifications", name);
        return false;
    }
    BeginSave(MdRecordKind::Notifications);
    bool delayed = false;
    for (const std::shared_ptr<MdEventNotification>& notification : notifications_) {
        const bool expired = notification->IsExpired();
        // Expired notifications go on even when clean, because their files have to be removed.
        if (!notification->IsDirty() && !expired) continue;
        EnsureDirectory(GetFullPath(std::string(kNotificationsDir)));
        const std::string id = notification->GetId();
        // The id names a file: one that is no plain file name is never
        // written, so no notification reaches outside its directory.
        if (!MdIsSafeFileName(id + ".dat")) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Filed to save notification %s error: %d", name,
                       "[bad id]", kMdWriteFailed);
            continue;
        }
        const std::string path = GetFullPath(std::string(kNotificationsDir) + "/" + id + ".dat");
        if (expired) {
            DebugLog(LOG_MYDEVICES, "MD[%O]: [save notifications] remove file %s", name,
                     path.c_str());
            // The entry itself stays in the list, so a later save comes by here again; the scanner
            // is told only of a delete that succeeded.
            if (DeleteFile(path)) TellScanner(path);
            continue;
        }
        // The dirty mark is cleared only on a result of 0, so a delayed or failed notification is
        // tried again at a later save.
        const int result = UpdateRecordFile(*notification, path);
        if (result == kMdNotificationNotReady) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Delayed writting notifcation %s", name, id.c_str());
            delayed = true;
        } else if (result != 0) {
            LogMessage(LOG_MYDEVICES, "MD[%O]: Filed to save notification %s error: %d", name,
                       id.c_str(), result);
        } else {
            notification->ClearDirty();
        }
    }
    EndSave(MdRecordKind::Notifications);
    if (delayed) OnRecordKindDirty(MdRecordKind::Notifications);
    return true;
}
