#include "sync/fs/strategy/selective_strategies.h"

// ---- SelectiveReadWriteStrategy ------------------------------------------------

bool SelectiveReadWriteStrategy::SelectForDownload(SyncFileEntry*) {
    LogNotAvailable("SelectForDownload");
    return false;
}

// Not indexed: the path may be a placeholder, which must never be published
// as the file's content.
bool SelectiveReadWriteStrategy::ShouldProcessLocalChange(const SyncFileInfo&, SyncFileEntry*) {
    LogNotAvailable("ShouldProcessLocalChange");
    return false;
}

// Not deleted on the other devices: here a removal may only mean the file
// went back to being a placeholder.
void SelectiveReadWriteStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry*) {
    LogNotAvailable("OnLocalFileRemoved");
}

bool SelectiveReadWriteStrategy::CanHandleRename(const SyncFileInfo&, const SyncFileInfo&,
                                                 SyncFileEntry*, const FSEventOptions*) {
    LogNotAvailable("CanHandleRename");
    return false;
}

void SelectiveReadWriteStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void SelectiveReadWriteStrategy::RequestRemoval(SyncFileEntry*, bool) {
    LogNotAvailable("RequestRemoval");
}

void SelectiveReadWriteStrategy::CancelDownload(SyncFileEntry*) {
    LogNotAvailable("CancelDownload");
}

void SelectiveReadWriteStrategy::ApplyRemoteSelection(SyncFileEntry*, const SyncFileEntry&) {
    LogNotAvailable("ApplyRemoteSelection");
}

// ---- SelectiveReadOnlyStrategy -------------------------------------------------

void SelectiveReadOnlyStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void SelectiveReadOnlyStrategy::CancelDownload(SyncFileEntry*) {
    LogNotAvailable("CancelDownload");
}

void SelectiveReadOnlyStrategy::ApplyRemoteSelection(SyncFileEntry*, const SyncFileEntry&) {
    LogNotAvailable("ApplyRemoteSelection");
}
