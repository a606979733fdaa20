// A files controller for the strategy tests: a real folder tree of real
// entries under a temporary root, settable folder flags, and a journal of
// every call a strategy makes, in order, as "<call> <entry path>[ <detail>]".
#pragma once

#include <errno.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/strategy/strategy_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/folder_root.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/recording_entry_torrents.h"

namespace strategytest {

// Answers a strategy's questions from public fields that a test sets, and turns its requests into
// lines in calls instead of work on a disk or a queue. Messages and drive work are stored for the
// test to look at or run. A few requests do take effect, because a strategy or a test reads the
// result back: tree insertion, file ids, error bits, the trash folder, the naming mode, the
// overwrite setting and the invalidated count. A strategy holds a plain pointer to this object, so
// the controller has to outlive it.
class FakeStrategyController : public StrategyController {
public:
    FakeStrategyController(const std::string& root, std::shared_ptr<FolderKey> key)
        : root_(root),
          key_(std::move(key)),
          settings_(std::make_shared<TransferSettings>()),
          tree_(&hashes_, nullptr, '/', SyncFileEntryTree::Memory::kHeap),
          local_tree_(&hashes_, nullptr, '/', SyncFileEntryTree::Memory::kHeap) {
        // The definitions are in place before a strategy is built on this controller, because a
        // strategy may write a setting in its own constructor, as the read-only one does for an
        // encrypted key.
        TransferSettings::InitDefinitions(settings_);
        // Both trees get the same root path, so "dir/a.txt" names the same place in the folder's
        // tree and in the local-only tree.
        tree_.CreateRoot(root_);
        local_tree_.CreateRoot(root_);
    }

    // ---- what the tests set ----
    bool selective = false;
    bool archive = false;
    bool is_virtual = false;
    bool mobile_backup = false;
    // The answer CompareWithDisk gives for every entry, whatever information it is passed.
    bool changed_on_disk = false;
    // A strategy that picks a mode overwrites this start value: the read-only tests find 1 here
    // once their strategy is constructed.
    uint32_t naming_mode = 99;
    std::shared_ptr<SyncTrashFolder> trash;
    // The general settings of the folder's core: a record of its own.
    std::shared_ptr<GeneralSettings> general = std::make_shared<GeneralSettings>();
    // The core's loaded transfers the strategy stops and drops.
    std::shared_ptr<RecordingEntryTorrents> torrents = std::make_shared<RecordingEntryTorrents>();
    // Plain getters leave no line here and neither does SetNamingMode, while ReadEntryInfo does. A
    // test that prepares its entries through the strategy clears the journal before the step it
    // wants to check.
    std::vector<std::string> calls;
    // Injected into MoveFileInFolder: 0 moves, else it fails with this errno.
    int move_error = 0;
    // What GetFolderRoot answers; null: the root cannot be reached.
    std::shared_ptr<FolderRoot> folder_root;
    // The time an archive folder's conflict names carry.
    uint64_t conflict_time = 1700000000;
    // RunOnFolderDrive queues (true) or refuses (false).
    bool drive_available = true;
    // The messages posted or queued, in order; tests run them.
    std::vector<std::unique_ptr<BaseEntryMessage>> messages;
    // Work accepted by RunOnFolderDrive waits here until a test calls it; refused work is never
    // stored.
    std::vector<std::function<void()>> drive_work;
    bool continuous = true;
    // Public so that a test can put it out of step with the flags of the entries. The strategy
    // reads and writes it through GetInvalidatedCount and SetInvalidatedCount.
    uint32_t invalidated_count = 0;
    int32_t acl_mode = 0;
    // What ReadEntryInfo finds, by the entry's path; a path not here reads
    // as missing (ENOENT).
    std::map<std::string, std::shared_ptr<SyncFileInfo>> disk;

    // ---- what the tests read ----
    int Count(const std::string& call) const {
        // Compares whole lines, so it suits calls without a path, such as "MarkChanged".
        // Count("Added") does not find the line "Added a.txt".
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    // Matches the start of a line with no word boundary: "QueueFixFSError" also counts
    // "QueueFixFSErrorJob a.bin keep". Tests use this to rule out both calls at once.
    int CountPrefix(const std::string& prefix) const {
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; }));
    }
    // The entries named in calls of one kind, in order.
    std::vector<std::string> PathsOf(const std::string& call) const {
        // The space after the call name ends the match, so "QueueFixFSError" does not pick up
        // "QueueFixFSErrorJob" lines. All text after that space is returned, detail included:
        // "QueueFixFSErrorJob dir keep" gives "dir keep".
        std::vector<std::string> paths;
        for (const std::string& c : calls)
            if (c.rfind(call + " ", 0) == 0) paths.push_back(c.substr(call.size() + 1));
        return paths;
    }
    const std::map<std::string, SyncFileEntry*>& FileIds() const { return file_ids_; }

    // ---- StrategyController ----
    SyncFileEntryTree& GetFolderTree() override { return tree_; }
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return key_; }
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings_; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override { return torrents; }
    bool IsSelective() const override { return selective; }
    bool IsArchive() const override { return archive; }
    bool IsVirtual() const override { return is_virtual; }
    bool IsMobileBackup() const override { return mobile_backup; }
    uint32_t GetNamingMode() const override { return naming_mode; }
    void SetNamingMode(uint32_t mode) override { naming_mode = mode; }
    std::string GetRootPath() const override { return root_; }
    std::string GetPrefsFolderPath() const override { return root_ + "/.sync"; }
    int32_t GetMTimeResolution() const override { return 2; }
    std::shared_ptr<GeneralSettings> GetGeneralSettings() const override { return general; }
    std::shared_ptr<SyncTrashFolder> GetTrashFolder() const override { return trash; }
    void SetTrashFolder(std::shared_ptr<SyncTrashFolder> folder) override {
        // Written before the move, since folder is empty afterwards.
        calls.push_back(folder ? "SetTrashFolder new" : "SetTrashFolder none");
        trash = std::move(folder);
    }
    void EnablePlaceholdersFeed(bool on) override {
        calls.push_back(on ? "EnablePlaceholdersFeed on" : "EnablePlaceholdersFeed off");
    }
    void NotifyEntryAboutToChange(SyncFileEntry* entry) override { Note("AboutToChange", entry); }
    void NotifyEntryAdded(SyncFileEntry* entry) override { Note("Added", entry); }
    void NotifyEntryUpdated(SyncFileEntry* entry) override { Note("Updated", entry); }
    void NotifyEntryRemoved(SyncFileEntry* entry) override { Note("Removed", entry); }
    void NotifyPieceCountChanged(SyncFileEntry* entry) override { Note("PieceCount", entry); }
    void EraseFileID(SyncFileEntry* entry) override {
        Note("EraseFileID", entry);
        const SyncFileInfo::FileID& id = entry->GetFileId();
        // An entry without a valid id has nothing to unmap, but its call is still in the journal.
        if (id.IsValid()) {
            auto at = file_ids_.find(id.ToTString());
            // Only the entry that the id currently maps to may remove the mapping. If an id was
            // assigned to one entry and then to a second, erasing the first one's id leaves the
            // second one mapped.
            if (at != file_ids_.end() && at->second == entry) file_ids_.erase(at);
        }
        // The reset comes last, because the lookup above is keyed by the id the entry still holds.
        entry->SetFileID(SyncFileInfo::FileID());
    }
    // Drops the mapping whichever entry it points to, and leaves the id stored in that entry
    // alone.
    void ForgetFileID(const SyncFileInfo::FileID& id) override {
        calls.push_back("ForgetFileID " + id.ToTString());
        file_ids_.erase(id.ToTString());
    }
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) override {
        Note("AssignFileID", entry);
        // An invalid id is journalled but changes neither the entry nor the map.
        if (!id.IsValid()) return;
        entry->SetFileID(id);
        // The latest entry takes over an id that is already mapped; the earlier entry keeps its
        // own copy, which is the case EraseFileID checks for.
        file_ids_[id.ToTString()] = entry;
    }
    SyncFileEntry* AddEntry(const SyncFileEntry& entry) override {
        // Insert can return null. The line below therefore takes the path from the argument and
        // adds " failed".
        SyncFileEntry* added = tree_.Insert(entry);
        calls.push_back("AddEntry " + entry.GetPath() + (added ? "" : " failed"));
        return added;
    }
    void SyncEncryptedEntry(SyncFileEntry* entry) override { Note("SyncEncryptedEntry", entry); }
    SyncFileEntry* LookupEntry(const std::string& path) const override {
        return tree_.FindNode(path);
    }
    std::string ToLocalPathText(const std::string& path) const override {
        // With the root "/root", "/root/dir/a.txt" becomes "dir/a.txt". The root itself and a
        // relative path come back unchanged; the size test also keeps substr within the string.
        if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0)
            return path.substr(root_.size() + 1);
        return path;
    }
    void MarkChanged() override { calls.push_back("MarkChanged"); }
    bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo&) override {
        Note("CompareWithDisk", entry);
        return changed_on_disk;
    }
    SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                 const FSEventOptions*) override {
        // Records whether the calling thread held the core lock, so that a test can check the
        // locking as well as the paths. Nothing is renamed, hence the null result.
        calls.push_back("ProcessRename " + old_path + " -> " + new_path +
                        (CoreLock::IsHeldByCurrentThread() ? " locked" : " unlocked"));
        return nullptr;
    }
    void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) override {
        Note(on ? "SetFSError" : "ClearFSError", entry);
        // Only the given bits change: with 5 stored, clearing 4 leaves 1. The journal line is
        // written even if no bit changes.
        const uint32_t now = entry->GetFSErrorType();
        entry->SetFSErrorType(on ? (now | bits) : (now & ~bits));
    }
    void NotifyEntryChanged(SyncFileEntry* entry) override { Note("EntryChanged", entry); }
    void QueueFixFSError(SyncFileEntry* entry) override { Note("QueueFixFSError", entry); }
    bool QueueFixFSErrorJob(SyncFileEntry* entry, bool drop_download_data) override {
        calls.push_back("QueueFixFSErrorJob " + entry->GetPath() +
                        (drop_download_data ? " drop" : " keep"));
        return true;
    }
    bool QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) override {
        calls.push_back("QueueRemovePathJob " + entry->GetPath() +
                        (from_all_devices ? " all" : " this"));
        return true;
    }
    void PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) override {
        // The name is read before the message is moved into the list.
        calls.push_back("PostEntryMessage " + message->GetName());
        messages.push_back(std::move(message));
    }
    void QueueMovePlaceholderToTrash(const std::string& path) override {
        calls.push_back("QueueMovePlaceholderToTrash " + path);
    }
    bool MoveFileInFolder(const std::string& from, const std::string& to) override {
        calls.push_back("MoveFileInFolder " + from + " -> " + to);
        if (move_error == 0) return true;
        // Set last, just before returning, so that nothing the journal line does can overwrite the
        // value the caller reads.
        errno = move_error;
        return false;
    }
    void NotifyLocalCopyRemoved(SyncFileEntry* entry) override { Note("LocalCopyRemoved", entry); }
    void NotifyFileWantsDownload(SyncFileEntry* entry) override { Note("WantsDownload", entry); }

    std::shared_ptr<FolderRoot> GetFolderRoot() const override { return folder_root; }
    // The archive folder's style: counter -1 the time stamp ".d<time>", else
    // ".<counter>", before the extension of the last component.
    std::string MakeConflictName(const std::string& name, int32_t counter, bool) const override {
        const size_t slash = name.rfind('/');
        const size_t dot = name.rfind('.');
        // A dot counts only after the last slash. With counter 2, "dir/a.txt" becomes
        // "dir/a.2.txt", while "a.d/file" has no extension and becomes "a.d/file.2".
        const bool has_extension =
            dot != std::string::npos && (slash == std::string::npos || dot > slash);
        const std::string base = has_extension ? name.substr(0, dot) : name;
        const std::string extension = has_extension ? name.substr(dot) : std::string();
        char suffix[64];
        // Every negative counter takes the time form: "a.txt" becomes "a.d1700000000.txt" with the
        // default conflict_time.
        if (counter < 0)
            snprintf(suffix, sizeof(suffix), ".d%" PRIu64, conflict_time);
        else
            snprintf(suffix, sizeof(suffix), ".%d", counter);
        return base + suffix + extension;
    }
    void QueueStrategyMessage(std::unique_ptr<BaseEntryMessage> message, bool as_job) override {
        calls.push_back("QueueStrategyMessage " + message->GetPathText() +
                        (as_job ? " job" : " message"));
        // Shares the list with PostEntryMessage, so the order across both calls is kept. Whether
        // it was a job is only in the journal line.
        messages.push_back(std::move(message));
    }
    bool RunOnFolderDrive(std::function<void()> work) override {
        calls.push_back(drive_available ? "RunOnFolderDrive" : "RunOnFolderDrive refused");
        if (!drive_available) return false;
        drive_work.push_back(std::move(work));
        return true;
    }

    SyncFileEntryTree* GetLocalOnlyTree() override { return &local_tree_; }
    bool IsContinuousTransfer() const override { return continuous; }
    void SetOverwriteChanges(bool on) override {
        calls.push_back(on ? "SetOverwriteChanges on" : "SetOverwriteChanges off");
        // Really stored, so that code reading TS_overwrite_changes afterwards sees the new mode.
        settings_->Set<bool>(TS_overwrite_changes, on);
    }
    uint32_t GetInvalidatedCount() const override { return invalidated_count; }
    void SetInvalidatedCount(uint32_t count) override {
        // The argument is the new total and not a difference. A call that repeats the old total
        // still adds a line.
        calls.push_back("InvalidatedCount " + std::to_string(count));
        invalidated_count = count;
    }
    void NotifyEntryNoLongerInvalidated(SyncFileEntry* entry) override {
        Note("NoLongerInvalidated", entry);
    }
    void NotifyFilesWantDownload() override { calls.push_back("FilesWantDownload"); }
    void RequestRescan() override { calls.push_back("RequestRescan"); }
    int32_t GetPosixAclMode() const override { return acl_mode; }
    std::shared_ptr<SyncFileInfo> ReadEntryInfo(const SyncFileEntry& entry) override {
        calls.push_back("ReadEntryInfo " + entry.GetPath());
        // The key is the entry's path, "a.bin", and not the full path "/root/a.bin".
        auto found = disk.find(entry.GetPath());
        if (found != disk.end()) return found->second;
        // A missing path gives an object that carries an error instead of null, so a strategy can
        // tell a missing file from one it may not read.
        auto missing = std::make_shared<SyncFileInfo>();
        missing->SetError(ENOENT);
        return missing;
    }
    bool QueueRemoveUnknownPath(const std::string& path, int32_t entry_type) override {
        calls.push_back("QueueRemoveUnknownPath " + path + " " + std::to_string(entry_type));
        return true;
    }
    bool QueueLocalOnlyFolderScan(SyncFileEntry* folder) override {
        Note("QueueLocalOnlyFolderScan", folder);
        return true;
    }

private:
    // The entry must not be null. Its path is copied into the line, so the line stays valid
    // whatever happens to the entry later.
    void Note(const char* call, SyncFileEntry* entry) {
        calls.push_back(std::string(call) + " " + entry->GetPath());
    }

    std::string root_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TransferSettings> settings_;
    // Declared before both trees, which take its address in the constructor. Members are destroyed
    // in reverse order, so it also outlives them.
    HashProvider hashes_;
    SyncFileEntryTree tree_;
    SyncFileEntryTree local_tree_;
    std::map<std::string, SyncFileEntry*> file_ids_;
};

// A read-write key with a peer id of its own, and a read-only key of a
// fresh folder.
inline std::shared_ptr<FolderKey> WritableKey() {
    return entrytest::KeyOf(SyncSecret::GenerateA());
}
inline std::shared_ptr<FolderKey> ReadOnlyKey() {
    // The read-only text is derived from a newly generated writable secret, so two calls give keys
    // of two different folders.
    return entrytest::KeyOf(SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText());
}

}  // namespace strategytest
