#include "sync/fs/strategy/selective_strategies.h"

// ---- SelectiveReadWriteStrategy ------------------------------------------------

bool SelectiveReadWriteStrategy::SelectForDownload(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("SelectForDownload");
    return false;
}

// Not indexed: the path may be a placeholder, which must never be published
// as the file's content.
bool SelectiveReadWriteStrategy::ShouldProcessLocalChange(const SyncFileInfo& info,
                                                          SyncFileEntry* entry) {
    (void)info;
    (void)entry;
    LogNotAvailable("ShouldProcessLocalChange");
    return false;
}

// Not deleted on the other devices: here a removal may only mean the file
// went back to being a placeholder.
void SelectiveReadWriteStrategy::OnLocalFileRemoved(const SyncFileInfo& info,
                                                    SyncFileEntry* entry) {
    (void)info;
    (void)entry;
    LogNotAvailable("OnLocalFileRemoved");
}

bool SelectiveReadWriteStrategy::CanHandleRename(const SyncFileInfo& old_info,
                                                 const SyncFileInfo& new_info,
                                                 SyncFileEntry* old_entry,
                                                 const FSEventOptions* event) {
    (void)old_info;
    (void)new_info;
    (void)old_entry;
    (void)event;
    LogNotAvailable("CanHandleRename");
    return false;
}

void SelectiveReadWriteStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void SelectiveReadWriteStrategy::RequestRemoval(SyncFileEntry* entry, bool from_all_devices) {
    (void)entry;
    (void)from_all_devices;
    LogNotAvailable("RequestRemoval");
}

void SelectiveReadWriteStrategy::CancelDownload(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("CancelDownload");
}

void SelectiveReadWriteStrategy::ApplyRemoteSelection(SyncFileEntry* local,
                                                      const SyncFileEntry& remote) {
    (void)local;
    (void)remote;
    LogNotAvailable("ApplyRemoteSelection");
}

// ---- SelectiveReadOnlyStrategy -------------------------------------------------

void SelectiveReadOnlyStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void SelectiveReadOnlyStrategy::CancelDownload(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("CancelDownload");
}

void SelectiveReadOnlyStrategy::ApplyRemoteSelection(SyncFileEntry* local,
                                                     const SyncFileEntry& remote) {
    (void)local;
    (void)remote;
    LogNotAvailable("ApplyRemoteSelection");
}

// ---- WebSelectiveRWStrategy ----------------------------------------------------

bool WebSelectiveRWStrategy::SelectForDownload(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("SelectForDownload");
    return false;
}

// Not deleted on the other devices: here a removal only deselects.
void WebSelectiveRWStrategy::OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) {
    (void)info;
    (void)entry;
    LogNotAvailable("OnLocalFileRemoved");
}

void WebSelectiveRWStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void WebSelectiveRWStrategy::ApplyRemoteSelection(SyncFileEntry* local,
                                                  const SyncFileEntry& remote) {
    (void)local;
    (void)remote;
    LogNotAvailable("ApplyRemoteSelection");
}

// ---- WebSelectiveROStrategy ----------------------------------------------------

void WebSelectiveROStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void WebSelectiveROStrategy::RequestRemoval(SyncFileEntry* entry, bool from_all_devices) {
    (void)entry;
    (void)from_all_devices;
    LogNotAvailable("RequestRemoval");
}

void WebSelectiveROStrategy::ApplyRemoteSelection(SyncFileEntry* local,
                                                  const SyncFileEntry& remote) {
    (void)local;
    (void)remote;
    LogNotAvailable("ApplyRemoteSelection");
}
