// The policy of a folder this device may only receive; the share-files,
// selective, web-selective, archive and read-only file-system strategies that
// may not write are built on it. A local change is never published: the
// edited file stays on disk and its entry is marked invalidated (its pieces
// dropped), or, in overwrite mode, the folder's version is brought back.
// Items the folder does not know are kept in the controller's local-only
// tree, or deleted when the folder says so (sync_ro_delete_unknown_files).
//
// Overwrite mode is forced when overwrite_changes is on and the key cannot
// write; a folder opened with an encrypted-folder secret always overwrites.
//
// Threads: core message thread or under the core lock; ChangeOverwriteMode
// takes the (recursive) core lock itself.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/fs/strategy/files_controller_strategy.h"

class ReadOnlyStrategy : public FilesControllerStrategy {
public:
    explicit ReadOnlyStrategy(StrategyController* controller);

    void Init() override;
    // Takes the subtree's local copies as they are and lets the invalidated
    // mark go; the selection itself is the selective strategies' business.
    bool SelectForDownload(SyncFileEntry* entry) override;
    bool ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override;
    void ChangeOverwriteMode(bool on) override;
    // Never adds a local change to the tree: always null.
    SyncFileEntry* ProcessLocalEntry(const LocalChange& change) override;
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    // Never asked: CanHandleRename refuses every rename.
    void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                       SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                       const FSEventOptions* event) override;
    void OnStreamRemoved(SyncFileEntry* stream) override;
    // With `remove` the subtree's local copies are dropped (files
    // invalidated) and the entries stay: nothing is published.
    void RemoveEntry(SyncFileEntry* entry, bool remove) override;
    // Appends the invalidated entries among the first `max_count` nodes of
    // the tree.
    std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> entries,
                                                      uint32_t max_count) override;
    uint32_t RecreateInvalidatedEntries(SyncFileEntry* entry) override;
    // A folder that may only receive deletes nothing on request.
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override;
    // Renames are taken as a removal and a new file.
    bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                         SyncFileEntry* old_entry, const FSEventOptions* event) override;
    int32_t IsReadOnly() const override { return 1; }
    bool CanChangeOverwriteMode() const override;
    // A parent known only to the local-only tree counts as known.
    bool IsParentKnown(const FSPathContext& event) const override;
    SyncNode* FindParentNode(const FSPathContext& event) const override;
    const char* GetName() const override { return "ReadOnlyStrategy"; }

protected:
    // overwrite_changes is on and the key cannot write.
    bool IsForcedOverwrite() const;
    // The key is an unmanaged one of an encrypted-folder secret: overwrite
    // mode cannot be switched off.
    bool HasEncryptedSecret() const;
    // Restores the folder's version over the local state. `info` is what
    // the disk holds at the entry's path (null: nothing was read).
    void RecreateEntry(const SyncFileInfo* info, SyncFileEntry* entry);
    // Sets or clears the invalidated mark; the controller's count follows
    // the mark of entries selected for download.
    void SetInvalidated(SyncFileEntry* entry, bool value);
    void LogUnreadable(const SyncFileEntry& entry, const SyncFileInfo& info) const;
    // Whether the entry was invalidated; if so it is restored (an entry
    // whose file cannot be read stays as it is and answers false).
    bool ResetInvalidated(SyncFileEntry* entry);
    void RestoreSubtree(SyncFileEntry* entry);
    // With sync_ro_delete_unknown_files: queues the deletion of an item the
    // folder does not hold; whether it did.
    bool MaybeRemoveUnknown(SyncFileEntry* entry, const SyncFileInfo& info);
    void AddUnknownLocalEntry(const LocalChange& change);
    // The disk's entry holds exactly the folder's version of the tree's.
    static bool IsSameContent(const SyncFileEntry& on_disk, const SyncFileEntry& in_tree);
};
