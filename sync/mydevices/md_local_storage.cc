// The device folder's shared storages: the pages' local storage and the
// commands, each a directory of entry files.
#include "sync/core/core_listener_list.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/mydevices/sync_master_folder.h"

// Loads and saves two shared storages through one pair of helpers, so both go through the same
// steps: readiness check, directory made if need be, then the storage's own Load or Save between
// the Begin and End calls of its record kind. The short wrappers further down only choose storage,
// kind, directory and texts. A save also leaves its outcome in write_succeeded_ or with
// NoteWriteFailure; SavePendingKinds resets that flag before a pass and reads it afterwards.
bool SyncMasterFolder::LoadStorage(MdSharedStorage& storage, MdRecordKind kind,
                                   const char* directory, const char* tag, const char* what) {
    const StringSerializable* name = LogName();
    DebugLog(LOG_MYDEVICES, "MD[%O]: Loading %s", name, what);
    if (!CheckReady(tag)) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to load %s", name, what);
        return false;
    }
    const std::string path = GetFullPath(directory) + "/";
    EnsureDirectory(path);
    BeginLoad(kind);
    storage.Load(path);
    EndLoad(kind);
    return true;
}

bool SyncMasterFolder::SaveStorage(MdSharedStorage& storage, MdRecordKind kind,
                                   const char* directory, const char* tag, const char* what) {
    const StringSerializable* name = LogName();
    DebugLog(LOG_MYDEVICES, "MD[%O]: Saving %s", name, what);
    if (!CheckReady(tag)) {
        DebugLog(LOG_MYDEVICES, "MD[%O]: Failed to save %s", name, what);
        return false;
    }
    const std::string path = GetFullPath(directory) + "/";
    EnsureDirectory(path);
    BeginSave(kind);
    // An error does not lower write_succeeded_: several kinds may be saved in one pass, and the
    // flag tells that at least one of them went through.
    if (const int error = storage.Save(path, Scanner()); error != 0)
        NoteWriteFailure(error);
    else
        write_succeeded_ = true;
    EndSave(kind);
    // An entry whose write failed is written again at the next save.
    for (const auto& [key, entry] : storage.GetEntries())
        if (entry.IsDirty()) entry.PropagateDirty();
    // True says that the pass ran, not that the entries were written; only a refused readiness
    // check gives false.
    return true;
}

bool SyncMasterFolder::LoadLocalStorage() {
    if (!LoadStorage(local_storage_, MdRecordKind::LocalStorage, "localstorage",
                     "load localstorage", "local storage"))
        return false;
    // Reached only after a load that ran, so listeners hear nothing of a refused one.
    CoreLock lock;
    if (const RunContext* context = GetRunContext(); context != nullptr && context->listeners)
        context->listeners->Notify(&SyncCoreListener::OnMasterFolderStorageLoaded);
    return true;
}

bool SyncMasterFolder::SaveLocalStorage() {
    return SaveStorage(local_storage_, MdRecordKind::LocalStorage, "localstorage",
                       "save localstorage", "local storage");
}

bool SyncMasterFolder::LoadCommands() {
    return LoadStorage(commands_, MdRecordKind::Commands, "commands", "load commands", "commands");
}

bool SyncMasterFolder::SaveCommands() {
    return SaveStorage(commands_, MdRecordKind::Commands, "commands", "save commands", "commands");
}
