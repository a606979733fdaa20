// The jobs that delete items from this device's copy of the folder.
//
// RemovePathJob removes one entry's file or folder (a folder with what is
// below it) when the folder's strategy takes the entry off this device, then
// lets the strategy mark the entry removed (or only deselected). Only what the
// tree recorded is deleted: every item is looked at below the held root
// first, and one that changed since it was recorded, that the tree does not
// know, or that became a link or another kind of item, is left where it is
// and its path rescanned. Nothing is reached through a link.
//
// RemoveUnknownPathJob deletes a path the folder does not know (a read-only
// folder that deletes unknown files); what survives is found again by the
// next periodic scan.
//
// Threads: Setup and Complete on the controller thread; Perform on a disk
// thread, on the copies Setup made only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/jobs/entry_job.h"

class FolderRoot;

class RemovePathJob : public BaseEntryJob {
public:
    // `mark_removed`: the entry is removed from the folder on every device;
    // otherwise only from this one.
    RemovePathJob(const SyncFileEntry& entry, bool mark_removed);
    ~RemovePathJob() override;

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController& controller) override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsRemoved() const { return removed_; }
    // Items left on disk because they were not what the tree recorded.
    const std::vector<std::string>& GetKeptPaths() const { return kept_; }

    // What the tree recorded of one item below the entry (its path below the
    // folder root, as spelled on disk).
    struct Expected {
        std::string relative;
        SyncFileEntry::PVInfo info;
    };

private:
    // Deletes the item at `relative` when it is what the tree recorded; a
    // folder after what is below it. False when something stayed.
    bool DeleteRecorded(EntryJobController& controller, const FolderRoot& root,
                        const std::string& relative, int depth);
    const Expected* FindExpected(const std::string& relative) const;

    std::unique_ptr<SyncFileEntry> copy_;
    std::string path_on_disk_;
    // Sorted by path.
    std::vector<Expected> expected_;
    std::vector<std::string> kept_;
    uint32_t tolerance_ = 0;
    bool mark_removed_ = false;
    bool removed_ = false;
};

class RemoveUnknownPathJob : public BaseEntryJob {
public:
    // `path`: absolute, below the folder root; `entry_type` as SyncFileInfo
    // gives it (1 file, 2 folder, 3 link, 4 empty file).
    RemoveUnknownPathJob(const std::string& path, int32_t entry_type);

    const std::string& GetName() const override;
    int32_t Setup(EntryJobController&) override { return kJobPerformDisk; }
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController&) override {}
    std::string GetPathText() const override { return path_text_; }

    bool IsDeleted() const { return deleted_; }

private:
    std::string path_text_;
    int32_t entry_type_ = 0;
    bool deleted_ = false;
};
