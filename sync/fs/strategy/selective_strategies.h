// The strategies of a folder that syncs selectively with placeholder files:
// every entry not downloaded is shown on disk as a small placeholder, the
// entry's name with a placeholder extension (".vtls" or a one-letter
// variant). The placeholder files themselves are written and removed only by
// the entries' apply jobs and the placeholder trash job; these strategies keep
// the entries' selected_for_dl and placeholder flags right as the user
// selects, cancels, deletes and renames, as remote entries arrive and as
// selective mode is switched on. (The web-selective strategies, without
// placeholders, are with the share-files ones.)
//
// An entry is in one of three states: placeholder (not selected, its
// placeholder file on disk), selected and downloading, downloaded. Deleting a
// downloaded file turns it back into a placeholder; deleting a placeholder
// deletes the file for every device (read-write, unless
// recreate_placeholders_on_removal is on) or brings the placeholder back.
//
// The user's requests (select, cancel, make placeholders) travel as entry
// messages on the controller's entry queue, so they apply in the order made.
//
// Threads: core message thread or under the core lock; the read-only rename
// rollback takes the (recursive) core lock itself.
#pragma once

#include <cstdint>
#include <string>

#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/strategy/read_only_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"

// The shared selective behaviour, as plain member functions over the
// controller.
class SelectiveStrategyBase {
public:
    // Post the user's request for the entry; false without one.
    bool SelectForDownload(SyncFileEntry* entry);
    void CancelDownload(SyncFileEntry* entry);
    // Nothing without an entry; queues the removal of the entry's item.
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices);
    // Stops the created entry's transfer and posts the message that turns it
    // (and what is below it) into placeholders.
    void CreatePlaceholder(SyncFileEntry* entry);
    // Deselects the entry and has its apply job write the placeholder again.
    void RecreatePlaceholder(SyncFileEntry* entry);
    // Decides a peer's entry's selected_for_dl and placeholder flags before
    // it is applied. `remote` is the apply job's own detached copy.
    void ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry& remote);
    // True when a removal of the entry (`placeholder_name`: the removed path
    // had a placeholder name) is not one this strategy acts on.
    bool ShouldSkipRemoval(SyncFileEntry* entry, bool placeholder_name);
    // A downloaded (created, not placeholder) entry whose file is gone goes
    // back to being a placeholder; false when nothing was done.
    bool OnFileRemoved(SyncFileEntry* entry);
    // For a present path: true when its name has a placeholder extension,
    // which is then never indexed. Stray and wrong placeholders are fixed or
    // moved aside; a real file where a placeholder was gets selected.
    bool CheckPlaceholderPath(const SyncFileInfo& info, SyncFileEntry* entry);
    // Selective mode was switched on: everything not downloaded becomes a
    // placeholder.
    void OnSelectiveSyncModeChanged();
    // The tree entry for a peer's entry, looked up by the plain name.
    SyncFileEntry* FindLocalEntry(const SyncFileEntry& remote);

protected:
    explicit SelectiveStrategyBase(StrategyController* controller)
        : selective_controller_(controller) {}

    // Puts a renamed placeholder file back under its old name. When the file
    // cannot be moved back it stays where the user put it, the entry records
    // the file-system error and its apply job is queued to retry.
    void RollbackRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                        SyncFileEntry* entry);
    bool RecreatesPlaceholdersOnRemoval() const;

    StrategyController* selective_controller_;
};

// A user's request about one entry, run at its turn in the controller's
// entry queue. The requests below differ only in their body and name.
class SelectiveEntryMessage : public BaseEntryMessage {
public:
    // The strategy's controller owns the queue the message waits in, so it
    // outlives it.
    SelectiveEntryMessage(StrategyController* controller, const SyncFileEntry& entry)
        : BaseEntryMessage(entry), controller_(controller) {}
    void Process(EntryJobController&) override { Apply(*controller_); }
    // The body, for the entry the message still refers to (nothing once the
    // entry is gone).
    void Apply(StrategyController& controller);

protected:
    virtual void RunFor(StrategyController& controller, SyncFileEntry* entry) = 0;

private:
    StrategyController* controller_;
};

// The user asked for the entry (and what is below it) to be downloaded.
class SelectFileForDownloadMessage final : public SelectiveEntryMessage {
    using SelectiveEntryMessage::SelectiveEntryMessage;
    const std::string& GetName() const override;
    void RunFor(StrategyController& controller, SyncFileEntry* entry) override;
};

// The user cancelled a file's download: it goes back to being a placeholder.
class CancelDownloadingEntryMessage final : public SelectiveEntryMessage {
    using SelectiveEntryMessage::SelectiveEntryMessage;
    const std::string& GetName() const override;
    void RunFor(StrategyController& controller, SyncFileEntry* entry) override;
};

// Selective mode was switched on: the entry (and what is below it) becomes
// placeholders, its temporary download data deleted.
class CreatePlaceholderMessage final : public SelectiveEntryMessage {
    using SelectiveEntryMessage::SelectiveEntryMessage;
    const std::string& GetName() const override;
    void RunFor(StrategyController& controller, SyncFileEntry* entry) override;
};

// What both selective strategies answer alike, over the read-write or the
// read-only family (`Family`): placeholder paths are never indexed, requests
// become entry messages, remote entries get the selective selection.
template <class Family>
class SelectiveStrategy : public SelectiveStrategyBase, public Family {
public:
    // The placeholders feed stays as it is.
    void Init() override {}
    bool SelectForDownload(SyncFileEntry* entry) override {
        return SelectiveStrategyBase::SelectForDownload(entry);
    }
    bool ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) override {
        if (CheckPlaceholderPath(info, entry)) return false;
        return Family::ShouldProcessLocalChange(info, entry);
    }
    void OnSelectiveSyncModeChanged() override {
        SelectiveStrategyBase::OnSelectiveSyncModeChanged();
    }
    void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) override {
        SelectiveStrategyBase::RequestRemoval(entry, from_all_devices);
    }
    void CancelDownload(SyncFileEntry* entry) override {
        SelectiveStrategyBase::CancelDownload(entry);
    }
    // The interface hands the apply job's detached copy over as const;
    // deciding its selection is what the job asks for.
    void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote) override {
        SelectiveStrategyBase::ApplyRemoteSelection(local, const_cast<SyncFileEntry&>(remote));
    }
    SyncFileEntry* FindLocalEntry(const SyncFileEntry& remote) override {
        return SelectiveStrategyBase::FindLocalEntry(remote);
    }
    bool KeepsSelection() const override { return true; }
    bool UsesPlaceholders() const override { return true; }

protected:
    explicit SelectiveStrategy(StrategyController* controller)
        : SelectiveStrategyBase(controller), Family(controller) {}
};

class SelectiveReadWriteStrategy : public SelectiveStrategy<ReadWriteStrategy> {
public:
    explicit SelectiveReadWriteStrategy(StrategyController* controller)
        : SelectiveStrategy(controller) {}

    // Deleting a placeholder deletes the file for every device, unless
    // recreate_placeholders_on_removal brings the placeholder back.
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    // Placeholder renames are rolled back or applied to the plain names;
    // others are the read-write rename.
    void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                       SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                       const FSEventOptions* event) override;
    bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                         SyncFileEntry* old_entry, const FSEventOptions* event) override;
    const char* GetName() const override { return "SelectiveReadWriteStrategy"; }
};

class SelectiveReadOnlyStrategy : public SelectiveStrategy<ReadOnlyStrategy> {
public:
    // Local changes of a folder that cannot write are always overwritten.
    explicit SelectiveReadOnlyStrategy(StrategyController* controller);

    // Only placeholder renames, always rolled back.
    bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                         SyncFileEntry* old_entry, const FSEventOptions* event) override;
    void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                       SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                       const FSEventOptions* event) override;
    // A removed placeholder always comes back.
    void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) override;
    // Overwriting stays forced afterwards.
    void OnSelectiveSyncModeChanged() override;
    bool CanChangeOverwriteMode() const override { return false; }
    const char* GetName() const override { return "SelectiveReadOnlyStrategy"; }
};
