#include "sync/fs/strategy/archive_strategies.h"

#include <memory>
#include <utility>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/archive_trash_folder.h"

// ---- ArchiveStrategy -----------------------------------------------------------

ArchiveStrategy::ArchiveStrategy(StrategyController* controller) : ReadOnlyStrategy(controller) {
    controller->SetNamingMode(5);
}

void ArchiveStrategy::CreateTrashFolder() {
    ReplaceTrashFolder([this] {
        return std::make_shared<ArchiveTrashFolder>(controller_->GetRootPath(),
                                                    controller_->GetMTimeResolution());
    });
}

void ArchiveStrategy::LoadTrashFolder(const BencodedDict&) {
    CreateTrashFolder();
}

void ArchiveStrategy::ChangeOverwriteMode(bool) {}

// False ends the apply job without writing: nothing on disk is replaced.
bool ArchiveStrategy::PrepareTargetPath(SyncFileEntry*) {
    LogNotAvailable("PrepareTargetPath");
    return false;
}

// ---- ReadOnlyFSStrategy --------------------------------------------------------

bool ReadOnlyFSStrategy::SelectForDownload(SyncFileEntry*) {
    return false;
}

void ReadOnlyFSStrategy::ChangeOverwriteMode(bool) {}

SyncFileEntry* ReadOnlyFSStrategy::ProcessLocalEntry(const LocalChange&) {
    LogNotAvailable("ProcessLocalEntry");
    return nullptr;
}

void ReadOnlyFSStrategy::OnLocalFileRemoved(const SyncFileInfo&, SyncFileEntry*) {}

void ReadOnlyFSStrategy::OnLocalRename(const SyncFileInfo&, const SyncFileInfo&, SyncFileEntry*,
                                       SyncFileEntry*, const FSEventOptions*) {}

void ReadOnlyFSStrategy::OnStreamRemoved(SyncFileEntry*) {}

void ReadOnlyFSStrategy::RemoveEntry(SyncFileEntry*, bool) {}

std::vector<SyncFileEntry*> ReadOnlyFSStrategy::GetInvalidatedEntries(
    std::vector<SyncFileEntry*> entries, uint32_t) {
    return entries;
}

uint32_t ReadOnlyFSStrategy::RecreateInvalidatedEntries(SyncFileEntry*) {
    return 0;
}

bool ReadOnlyFSStrategy::PrepareTargetPath(SyncFileEntry*) {
    return true;
}
