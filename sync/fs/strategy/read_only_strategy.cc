#include "sync/fs/strategy/read_only_strategy.h"

#include <memory>
#include <utility>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/archive_trash_folder.h"

// ---- ReadOnlyStrategy ----------------------------------------------------------

ReadOnlyStrategy::ReadOnlyStrategy(StrategyController* controller)
    : FilesControllerStrategy(controller) {
    controller->SetNamingMode(controller->IsVirtual() ? 3 : 1);
}

void ReadOnlyStrategy::Init() {
    controller_->EnablePlaceholdersFeed(true);
}

bool ReadOnlyStrategy::SelectForDownload(SyncFileEntry*) {
    LogNotAvailable("SelectForDownload");
    return false;
}

// Not indexed: an index entry would be the first step of publishing.
bool ReadOnlyStrategy::ShouldProcessLocalChange(const SyncFileInfo&, SyncFileEntry*) {
    LogNotAvailable("ShouldProcessLocalChange");
    return false;
}

void ReadOnlyStrategy::ChangeOverwriteMode(bool) {
    LogNotAvailable("ChangeOverwriteMode");
}

SyncFileEntry* ReadOnlyStrategy::ProcessLocalEntry(const LocalChange&) {
    LogNotAvailable("ProcessLocalEntry");
    return nullptr;
}

void ReadOnlyStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry*) {
    LogNotAvailable("OnLocalFileRemoved");
}

void ReadOnlyStrategy::OnLocalRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                                     SyncFileEntry*, const FSEventOptions*) {
    LogNotAvailable("OnLocalRename");
}

void ReadOnlyStrategy::OnStreamRemoved(SyncFileEntry*) {
    LogNotAvailable("OnStreamRemoved");
}

void ReadOnlyStrategy::RemoveEntry(SyncFileEntry* entry, bool remove) {
    if (remove) {
        LogNotAvailable("RemoveEntry");
        return;
    }
    FilesControllerStrategy::RemoveEntry(entry, false);
}

std::vector<SyncFileEntry*> ReadOnlyStrategy::GetInvalidatedEntries(
    std::vector<SyncFileEntry*> entries, uint32_t) {
    LogNotAvailable("GetInvalidatedEntries");
    return entries;
}

uint32_t ReadOnlyStrategy::RecreateInvalidatedEntries(SyncFileEntry*) {
    LogNotAvailable("RecreateInvalidatedEntries");
    return 0;
}

void ReadOnlyStrategy::RequestRemoval(SyncFileEntry*, bool) {}

bool ReadOnlyStrategy::CanHandleRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                                       const FSEventOptions*) {
    return false;
}

bool ReadOnlyStrategy::CanChangeOverwriteMode() const {
    LogNotAvailable("CanChangeOverwriteMode");
    return false;
}
