// What a folder's access-mode strategy asks of the files controller that owns
// it. The files controller implements this; the strategy holds a plain
// pointer to it and never outlives it. Each operation says what the
// controller must do, so that a strategy's decisions mean the same whichever
// controller carries them out.
//
// Threads: every operation on the core message thread or under the core lock,
// like the strategy that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/util/files/sync_file_info.h"

class BaseEntryMessage;
class EntryTorrents;
class FolderKey;
class FolderRoot;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncTrashFolder;
class TransferSettings;
struct GeneralSettings;

// The scan options that travel with a file-system event; the controller's
// event handling defines them, the strategies only pass them on.
struct FSEventOptions;

// One local change as the controller's event handling hands it over: the
// path, the tree entry it has (if any), the entry built from the disk and the
// file information read there.
struct LocalChange {
    // Relative to the folder root, in the tree's spelling.
    std::string path;
    // The tree's entry for the path; null when the tree has none.
    SyncFileEntry* entry = nullptr;
    // What the disk shows, as a detached entry carrying the path.
    const SyncFileEntry* new_entry = nullptr;
    // The information read from the disk; null when none was read.
    std::shared_ptr<SyncFileInfo> info;
};

class StrategyController {
public:
    virtual ~StrategyController() = default;

    // ---- what the folder is ----
    // The folder's tree of entries; the strategy walks and changes it.
    virtual SyncFileEntryTree& GetFolderTree() = 0;
    // The key entries are signed with and log lines are prefixed by; never
    // null while a strategy exists.
    virtual std::shared_ptr<FolderKey> GetSharedFolderKey() const = 0;
    // The folder's settings layers (fs_read_only and the other per-folder
    // settings the strategies read).
    virtual std::shared_ptr<TransferSettings> GetSettings() const = 0;
    // The core's loaded per-file transfers, whose transfer of an entry goes
    // when the strategy stops or drops the entry; never null.
    virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;
    // The folder syncs selectively.
    virtual bool IsSelective() const = 0;
    // The folder is an archive folder.
    virtual bool IsArchive() const = 0;
    virtual bool IsVirtual() const = 0;
    virtual bool IsMobileBackup() const = 0;
    // The conflict-name style; each strategy's constructor sets it, the
    // controller's conflict names read it.
    virtual uint32_t GetNamingMode() const = 0;
    virtual void SetNamingMode(uint32_t mode) = 0;
    // The folder's root path text; empty while it is not set.
    virtual std::string GetRootPath() const = 0;
    // The root joined with the preferences folder name; empty without a root.
    virtual std::string GetPrefsFolderPath() const = 0;
    // Tolerance in seconds when modification times are compared.
    virtual int32_t GetMTimeResolution() const = 0;
    // The general settings of the folder's core (placeholders, the trash);
    // never null.
    virtual std::shared_ptr<GeneralSettings> GetGeneralSettings() const = 0;

    // ---- trash ----
    virtual std::shared_ptr<SyncTrashFolder> GetTrashFolder() const = 0;
    // Replaces the controller's trash folder; the old one is released.
    virtual void SetTrashFolder(std::shared_ptr<SyncTrashFolder> trash) = 0;

    // ---- the ignore list ----
    // Switches the ignore list's placeholders feed on or off, so that
    // placeholder names are or are not ignored as local files.
    virtual void EnablePlaceholdersFeed(bool on) = 0;

    // ---- what the folder's listener (its transfer) hears ----
    // The entry is about to take a new state; the listener may read the old.
    virtual void NotifyEntryAboutToChange(SyncFileEntry* entry) = 0;
    virtual void NotifyEntryAdded(SyncFileEntry* entry) = 0;
    virtual void NotifyEntryUpdated(SyncFileEntry* entry) = 0;
    virtual void NotifyEntryRemoved(SyncFileEntry* entry) = 0;
    // The entry's count of held pieces changed.
    virtual void NotifyPieceCountChanged(SyncFileEntry* entry) = 0;

    // ---- file identifiers ----
    // When the entry's identifier is valid and mapped to an entry, removes
    // that mapping (logged); then clears the entry's identifier.
    virtual void EraseFileID(SyncFileEntry* entry) = 0;
    // Removes the mapping of the identifier, whichever entry it names;
    // nothing for an invalid identifier. For an entry that already lost it.
    virtual void ForgetFileID(const SyncFileInfo::FileID& id) = 0;
    // Nothing for an invalid identifier; stores it in the entry when it
    // differs and maps it to the entry, replacing an older mapping.
    virtual void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id) = 0;

    // ---- the tree ----
    // Inserts a copy of the detached entry into the tree (and mirrors it into
    // the encrypted tree); the tree's entry, or null when the insert failed.
    virtual SyncFileEntry* AddEntry(const SyncFileEntry& entry) = 0;
    // Mirrors the entry into the encrypted tree when the folder has one.
    virtual void SyncEncryptedEntry(SyncFileEntry* entry) = 0;
    // The entry at the folder-relative path text, or null.
    virtual SyncFileEntry* LookupEntry(const std::string& path) const = 0;
    // The folder-relative form of a path: the root part cut off.
    virtual std::string ToLocalPathText(const std::string& path) const = 0;
    // One more changed entry to save.
    virtual void MarkChanged() = 0;
    // The entry's stored state against what the disk shows: true when it
    // changed on disk (false when the removal cannot be observed).
    virtual bool CompareWithDisk(SyncFileEntry* entry, const SyncFileInfo& info) = 0;
    // Moves the entry at the old path to the new one (both as the file
    // information carries them), as one rename in the tree; the moved entry,
    // or null.
    virtual SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                         const FSEventOptions* event) = 0;

    // ---- errors and jobs ----
    // Sets (on) or clears (off) the file-system error bits of the entry.
    virtual void SetFSError(SyncFileEntry* entry, uint32_t bits, bool on) = 0;
    // Tells the listener that the entry changed, with its held piece count.
    virtual void NotifyEntryChanged(SyncFileEntry* entry) = 0;
    // Marks the entry (0x44) and queues its apply job under the folder's
    // "FixFSErrors" task, so that it runs again from there when it fails.
    virtual void QueueFixFSError(SyncFileEntry* entry) = 0;
    // Makes the entry's apply job and queues it with default options; with
    // `drop_download_data` the job deletes the entry's temporary download
    // data as well. False when no job was queued.
    virtual bool QueueFixFSErrorJob(SyncFileEntry* entry, bool drop_download_data) = 0;
    // Makes the folder's remove-path job for the entry (on every device when
    // `from_all_devices`) and queues it as an entry job with default options.
    // False when no job was queued.
    virtual bool QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) = 0;

    // ---- what the selective strategies ask: user requests queued as entry
    // messages, placeholder files moved aside or back ----
    // Posts the message on the controller's entry queue with default options;
    // its body runs on the core message thread at its turn.
    virtual void PostEntryMessage(std::unique_ptr<BaseEntryMessage> message) = 0;
    // Queues the job that moves the placeholder file at the absolute path to
    // the folder's trash.
    virtual void QueueMovePlaceholderToTrash(const std::string& path) = 0;
    // Renames the file at one absolute path below the root to another through
    // the folder's held root, following no link and never replacing what is
    // at the destination. False with errno when the file stayed where it was.
    virtual bool MoveFileInFolder(const std::string& from, const std::string& to) = 0;
    // The listener hears that the entry's local copy was removed, and that a
    // file wants downloading.
    virtual void NotifyLocalCopyRemoved(SyncFileEntry* entry) = 0;
    virtual void NotifyFileWantsDownload(SyncFileEntry* entry) = 0;
    // ---- what the web-selective, share-files and archive strategies ask ----
    // The folder's root held open; null when it cannot be reached. A
    // strategy that changes the disk itself does it through this root, so
    // that no path leaves the folder or follows a link.
    virtual std::shared_ptr<FolderRoot> GetFolderRoot() const = 0;
    // The name with the folder's conflict suffix before its extension
    // (counter -1 in an archive folder: the time-stamped name); with `limit`,
    // shortened to the store's longest name keeping both.
    virtual std::string MakeConflictName(const std::string& name, int32_t counter,
                                         bool limit) const = 0;
    // Queues the message on the folder's entry queue, as an entry job
    // (`as_job`) or as an entry message, with default options; either way its
    // body runs on the core message thread at its turn.
    virtual void QueueStrategyMessage(std::unique_ptr<BaseEntryMessage> message, bool as_job) = 0;
    // Runs `work` on a disk thread of the folder's drive, past the entry
    // queue, so that it still runs when the folder is being removed. False
    // when it was not queued (no drive, or the disk pools are stopped).
    virtual bool RunOnFolderDrive(std::function<void()> work) = 0;
    // ---- what a folder that may only receive needs ----
    // The tree of items found on disk that the folder does not know; they
    // are kept here and never published. Null while the folder has none.
    virtual SyncFileEntryTree* GetLocalOnlyTree() = 0;
    // Files are transferred as they change (not by a one-off transfer job).
    virtual bool IsContinuousTransfer() const = 0;
    // Stores the folder's overwrite_changes setting.
    virtual void SetOverwriteChanges(bool on) = 0;
    // How many invalidated entries are selected for download; a new count
    // is reported to the listener.
    virtual uint32_t GetInvalidatedCount() const = 0;
    virtual void SetInvalidatedCount(uint32_t count) = 0;
    // The listener hears that the entry is no longer invalidated.
    virtual void NotifyEntryNoLongerInvalidated(SyncFileEntry* entry) = 0;
    // The listener hears that files wait to be downloaded.
    virtual void NotifyFilesWantDownload() = 0;
    // The whole folder is looked at again by its next scan.
    virtual void RequestRescan() = 0;
    // Which access lists are read from the disk (0: none).
    virtual int32_t GetPosixAclMode() const = 0;
    // What the disk holds at the entry's path, read below the held root
    // without following a link; the information carries the read's error.
    virtual std::shared_ptr<SyncFileInfo> ReadEntryInfo(const SyncFileEntry& entry) = 0;
    // Queues the job that deletes the unknown item at the absolute path when
    // it is still of that type. False when no job was queued.
    virtual bool QueueRemoveUnknownPath(const std::string& path, int32_t entry_type) = 0;
    // Queues the scan of a folder of the local-only tree into that tree.
    // False when no job was queued.
    virtual bool QueueLocalOnlyFolderScan(SyncFileEntry* folder) = 0;
};
