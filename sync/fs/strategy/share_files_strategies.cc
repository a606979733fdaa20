#include "sync/fs/strategy/share_files_strategies.h"

// ---- ShareFilesROStrategy ------------------------------------------------------

void ShareFilesROStrategy::OnFolderRemoved() {
    LogNotAvailable("OnFolderRemoved");
}

// ---- WebSelectiveRWStrategy ----------------------------------------------------

bool WebSelectiveRWStrategy::SelectForDownload(SyncFileEntry*) {
    LogNotAvailable("SelectForDownload");
    return false;
}

// Not deleted on the other devices: here a removal only deselects.
void WebSelectiveRWStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry*) {
    LogNotAvailable("OnLocalFileRemoved");
}

void WebSelectiveRWStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void WebSelectiveRWStrategy::ApplyRemoteSelection(SyncFileEntry*, const SyncFileEntry&) {
    LogNotAvailable("ApplyRemoteSelection");
}

// ---- WebSelectiveROStrategy ----------------------------------------------------

void WebSelectiveROStrategy::OnSelectiveSyncModeChanged() {
    LogNotAvailable("OnSelectiveSyncModeChanged");
}

void WebSelectiveROStrategy::RequestRemoval(SyncFileEntry*, bool) {
    LogNotAvailable("RequestRemoval");
}

void WebSelectiveROStrategy::ApplyRemoteSelection(SyncFileEntry*, const SyncFileEntry&) {
    LogNotAvailable("ApplyRemoteSelection");
}
