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

bool ReadOnlyStrategy::SelectForDownload(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("SelectForDownload");
    return false;
}

// Not indexed: an index entry would be the first step of publishing.
bool ReadOnlyStrategy::ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) {
    (void)info;
    (void)entry;
    LogNotAvailable("ShouldProcessLocalChange");
    return false;
}

void ReadOnlyStrategy::ChangeOverwriteMode(bool on) {
    (void)on;
    LogNotAvailable("ChangeOverwriteMode");
}

SyncFileEntry* ReadOnlyStrategy::ProcessLocalEntry(const LocalChange& change) {
    (void)change;
    LogNotAvailable("ProcessLocalEntry");
    return nullptr;
}

void ReadOnlyStrategy::OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) {
    (void)info;
    (void)entry;
    LogNotAvailable("OnLocalFileRemoved");
}

void ReadOnlyStrategy::OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                                     SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                                     const FSEventOptions* event) {
    (void)old_info;
    (void)new_info;
    (void)old_entry;
    (void)new_entry;
    (void)event;
    LogNotAvailable("OnLocalRename");
}

void ReadOnlyStrategy::OnStreamRemoved(SyncFileEntry* stream) {
    (void)stream;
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
    std::vector<SyncFileEntry*> entries, uint32_t max_count) {
    (void)max_count;
    LogNotAvailable("GetInvalidatedEntries");
    return entries;
}

uint32_t ReadOnlyStrategy::RecreateInvalidatedEntries(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("RecreateInvalidatedEntries");
    return 0;
}

void ReadOnlyStrategy::RequestRemoval(SyncFileEntry* entry, bool from_all_devices) {
    (void)entry;
    (void)from_all_devices;
}

bool ReadOnlyStrategy::CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                                       SyncFileEntry* old_entry, const FSEventOptions* event) {
    (void)old_info;
    (void)new_info;
    (void)old_entry;
    (void)event;
    return false;
}

bool ReadOnlyStrategy::CanChangeOverwriteMode() const {
    LogNotAvailable("CanChangeOverwriteMode");
    return false;
}

// ---- ShareFilesROStrategy ------------------------------------------------------

void ShareFilesROStrategy::OnFolderRemoved() {
    LogNotAvailable("OnFolderRemoved");
}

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

void ArchiveStrategy::LoadTrashFolder(const BencodedDict& state) {
    (void)state;
    CreateTrashFolder();
}

void ArchiveStrategy::ChangeOverwriteMode(bool on) {
    (void)on;
}

// False ends the apply job without writing: nothing on disk is replaced.
bool ArchiveStrategy::PrepareTargetPath(SyncFileEntry* entry) {
    (void)entry;
    LogNotAvailable("PrepareTargetPath");
    return false;
}

// ---- ReadOnlyFSStrategy --------------------------------------------------------

bool ReadOnlyFSStrategy::SelectForDownload(SyncFileEntry* entry) {
    (void)entry;
    return false;
}

void ReadOnlyFSStrategy::ChangeOverwriteMode(bool on) {
    (void)on;
}

SyncFileEntry* ReadOnlyFSStrategy::ProcessLocalEntry(const LocalChange& change) {
    (void)change;
    LogNotAvailable("ProcessLocalEntry");
    return nullptr;
}

void ReadOnlyFSStrategy::OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) {
    (void)info;
    (void)entry;
}

void ReadOnlyFSStrategy::OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                                       SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                                       const FSEventOptions* event) {
    (void)old_info;
    (void)new_info;
    (void)old_entry;
    (void)new_entry;
    (void)event;
}

void ReadOnlyFSStrategy::OnStreamRemoved(SyncFileEntry* stream) {
    (void)stream;
}

void ReadOnlyFSStrategy::RemoveEntry(SyncFileEntry* entry, bool remove) {
    (void)entry;
    (void)remove;
}

std::vector<SyncFileEntry*> ReadOnlyFSStrategy::GetInvalidatedEntries(
    std::vector<SyncFileEntry*> entries, uint32_t max_count) {
    (void)max_count;
    return entries;
}

uint32_t ReadOnlyFSStrategy::RecreateInvalidatedEntries(SyncFileEntry* entry) {
    (void)entry;
    return 0;
}

bool ReadOnlyFSStrategy::PrepareTargetPath(SyncFileEntry* entry) {
    (void)entry;
    return true;
}
