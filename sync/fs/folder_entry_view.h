// The folder state's view of this index's file entries: a FolderEntry over a
// SyncFileEntry, and links that find an entry again through its checked
// reference. Code that reports a failure of a file (a file job, a transfer)
// makes the link the folder's error records keep.
//
// Threads: core message thread (under the core lock), where the tree lives.
#pragma once

#include "sync/folder_status/folder_entry.h"

class SyncFileEntry;
class SyncFileEntryRef;

class SyncFileEntryView final : public FolderEntry {
public:
    // The entry must outlive the view.
    explicit SyncFileEntryView(const SyncFileEntry& entry) : entry_(&entry) {}

    int32_t GetSerial() const override;
    int32_t GetType() const override;
    int64_t GetSize() const override;
    uint32_t GetPieceCount() const override;
    uint32_t GetHaveCount() const override;
    bool IsDownloadRunning() const override;
    bool IsInvalidated() const override;
    int64_t GetLocalChangeTime() const override;
    uint32_t GetState(bool recursive) const override;
    bool IsCreated(bool ancestors) const override;
    bool HasFSError(uint32_t mask) const override;
    // Entries keep no lock type yet: 0.
    uint8_t GetLockType() const override { return 0; }
    bool HasNameOnDisk() const override;
    bool HasPiece(uint64_t piece) const override;
    bool NeedsDownload(const TransferSettings* settings) const override;
    std::string GetPath() const override;
    std::string GetFullPath() const override;
    PathVector GetPathVector() const override;
    FileEntryLink MakeLink() const override;

private:
    const SyncFileEntry* entry_;
};

// A link to the entry's current version; an empty link for null.
FileEntryLink MakeFileEntryLink(const SyncFileEntry* entry);
// A link that finds the entry while the reference does.
FileEntryLink MakeFileEntryLink(const SyncFileEntryRef& ref);
