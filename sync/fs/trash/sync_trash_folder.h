// A synchronised folder's trash: removed and replaced files are moved into
// the "Archive" directory of the folder's preferences folder (keeping their
// folder-relative layout, under a numbered name when the name is taken)
// instead of being lost. Each trashed file with a known content hash gets a
// record, so the file can be taken back when the same content is needed
// again, and the records are kept in the folder database. Files older than
// sync_trash_ttl days expire. With the trash switched off, the removal
// operations delete files outright.
//
// A trash that is switched on never deletes a user's file when it cannot take
// it: when its directory cannot be made, the file stays and the folder's
// error handler hears of it.
//
// Threads: used from the folder's core-thread code and from worker threads.
// The recursive mutex guards the files tree, the hash index, the records'
// flags and the pending row deletions; file-system work runs outside it.
// SetPath runs when the folder is set up, before other users.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/folder_status/error_reporter.h"
#include "sync/fs/trash/trash_hash_index.h"
#include "sync/fs/tree/sync_tree.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
class FSBridgeImplBase;
class SyncDb;
class SyncFileEntry;
class TransferSettings;
struct GeneralSettings;

// The folder error scope under which the trash reports that it cannot take
// files.
inline constexpr ErrorScope kTrashErrorScope = 6;

class SyncTrashFolder {
public:
    // Called with the absolute path of an expired file; true removes it.
    using CleanupFilter = std::function<bool(const std::string&)>;
    using RemovedList = std::vector<std::pair<std::string, ByteVector>>;

    // The most numbered names tried for one file before a move gives up.
    static constexpr uint32_t kMaxUniqueNameTries = 100000;

    struct DeletedFile;
    using FilesNode = SyncNodeBase<DeletedFile>;
    using FilesTree = SyncTree<DeletedFile>;

    // The record of one trashed file; owned by its tree node.
    struct DeletedFile {
        DeletedFile(int64_t mtime_, const ByteVector& hash_, int64_t addtime_, int64_t size_)
            : mtime(mtime_), hash(hash_), addtime(addtime_), size(size_) {}

        bool IsValid() const { return mtime != -1 && size != -1; }
        // The stored dictionary: "lpath", "size", "mtime", and "addtime"
        // when it is set.
        void Serialize(const std::string& path, BencodedDict* out) const;

        int64_t mtime = -1;  // the trash time, Unix seconds
        ByteVector hash;
        int64_t addtime = 0;  // when recorded; 0 in the folder trash
        int64_t size = -1;
        FilesNode* node = nullptr;
        bool dirty = true;      // not yet written to the database
        bool reserved = false;  // a restore by hash holds the file
    };

    // A file found by hash; empty path, mtime and size -1 when none.
    struct FoundFile {
        std::string path;  // absolute
        int64_t mtime = -1;
        int64_t size = -1;
        DeletedFile* record = nullptr;
    };

    // `general` is the general settings of the folder's core, whose
    // sync_trash_ttl bounds how long files stay (null: the process's).
    SyncTrashFolder(const std::string& root, bool enabled, int32_t mtime_resolution,
                    std::shared_ptr<GeneralSettings> general = nullptr);
    virtual ~SyncTrashFolder();
    SyncTrashFolder(const SyncTrashFolder&) = delete;
    SyncTrashFolder& operator=(const SyncTrashFolder&) = delete;

    // ---- overridable operations --------------------------------------------
    // The trash can take files now; makes its directory when missing.
    virtual bool IsAvailable();
    // The name a trashed copy is based on (the folder trash keeps it).
    virtual std::string GetVersionName(const std::string& name);
    // Deletes the entry's file and its side files.
    virtual bool DeleteEntry(const SyncFileEntry& entry);
    // Takes the preferences folder path and the folder's settings; the
    // trash directory is "Archive" inside it.
    virtual void SetPath(const std::string& prefs_path, std::shared_ptr<TransferSettings> settings);
    // Moves root/relative into the trash; the trash path, empty on failure
    // (the source then stays). *trash_time receives the modification time
    // the file has in the trash. Does not ask whether the trash is enabled.
    virtual std::string MoveToTrash(const std::string& relative, int64_t* trash_time,
                                    bool remove_source);
    // Moves every file below the folder into the trash and deletes the
    // folder; with the trash switched off the folder is simply deleted.
    virtual bool MoveFolderToTrash(const std::string& relative);
    // Records a trashed file at its trash-relative path; null when refused.
    virtual DeletedFile* AddEntry(const std::string& relative, const ByteVector& hash,
                                  int64_t mtime, int64_t size);
    // Expires the directory's files: false when D is 0, else true when the
    // walk left nothing it saw. Files named in `keep` stay and are counted;
    // an expired file stays when the filter answers false.
    virtual bool Cleanup(const std::string& directory, const std::set<std::string>& keep,
                         uint32_t* count, uint64_t* bytes, const CleanupFilter& filter);

    // ---- settings ----------------------------------------------------------
    void SetDeleteToTrash(bool enabled) { enabled_.store(enabled); }
    bool IsEnabled() const { return enabled_.load(); }
    // Set once when the folder stops; scans and clean-ups then end early.
    void SetStopping() { stopping_.store(true); }
    bool IsStopping() const { return stopping_.load(); }
    void SetErrorHandler(std::weak_ptr<ErrorHandler> handler);

    // ---- moving ------------------------------------------------------------
    // The files controller's archive operation: moves the file (or deletes it
    // with the trash off); records it when hash and size are known.
    bool MoveFileToTrash(const std::string& relative, const ByteVector& hash, int64_t size,
                         std::string* trash_path, bool remove_source);
    // Keeps the version of the file at root/relative in the trash while the
    // file stays where it is: a second link to it under a free trash name, so
    // that a new version can take the path in one rename and the old one is
    // never lost. The trash path; empty with errno where the file cannot be
    // linked (no hard links on the file system, the trash unavailable).
    std::string LinkIntoTrash(const std::string& relative);
    // The linked version left the folder: it gets its trash time and, when
    // hash and size are known, its record.
    void RecordLinked(const std::string& trash_path, const ByteVector& hash, int64_t size);
    // Disposes of an entry's file by the entry's type.
    void MoveEntryToTrash(const SyncFileEntry& entry);
    void MovePlaceholderToTrash(const std::string& path);

    // ---- deleting without the trash ----------------------------------------
    static bool DeleteEntryFile(const FSBridgeImplBase& bridge, const std::string& prefs_name,
                                const SyncFileEntry& entry);
    static bool DeleteEntrySideFiles(const FSBridgeImplBase& bridge, const std::string& prefs_name,
                                     const SyncFileEntry& entry);

    // ---- records and the hash index ----------------------------------------
    // Null for an empty hash, an mtime or size of -1, or a path in use.
    DeletedFile* InsertRecord(const std::string& relative, const ByteVector& hash, int64_t mtime,
                              int64_t addtime, int64_t size);
    // Some record of the hash is not reserved.
    bool HasFileWithHash(const ByteVector& hash) const;
    // The oldest record of the hash that is not reserved.
    FoundFile FindFileByHash(const ByteVector& hash) const;
    // The same, and the record is held until ReleaseFile.
    FoundFile ReserveFileByHash(const ByteVector& hash);
    void ReleaseFile(const FoundFile& found);
    // Drops the record (its file was taken back) and queues its row's deletion.
    void RemoveFile(const ByteVector& hash, const FoundFile& found);
    // The record at the trash-relative path, or null.
    const DeletedFile* FindRecord(const std::string& relative) const;
    // Trash-relative paths whose rows the next save deletes, newest first.
    std::list<std::string> GetPendingDeletions() const;

    // ---- the folder database ----------------------------------------------
    // Reads the stored records (after the last SetPath); rows that are not
    // dictionaries or whose record is refused are deleted.
    void LoadFromDb(SyncDb& db);
    // Writes the records not yet stored and deletes the rows of records that
    // left; what fails to reach the database is tried again next time. Inside
    // an enclosing transaction the writes count only once the owner calls
    // FinishSave with the outcome of its commit.
    void SaveToDb(SyncDb& db);
    // After the owner's transaction: when it did not commit, the records and
    // deletions of the last SaveToDb are written again next time.
    void FinishSave(bool committed);

    // ---- expiry ------------------------------------------------------------
    // Expires the trash; `removed` receives the trash-relative path and hash
    // of each record whose file went. False when skipped or stopped.
    bool ScanTrash(RemovedList* removed);
    void GetScanStats(uint32_t* count, uint64_t* bytes) const;

    // ---- names -------------------------------------------------------------
    // A free name for the path: the path itself or a numbered form of it,
    // shortened where the file system refuses the name's length. Empty when
    // the file system cannot be asked or no free name was found.
    std::string MakeUniqueName(const std::string& path);
    // The part of a path inside the trash after the trash path and '/'.
    std::string GetRelativePath(const std::string& path) const;

    const std::string& GetTrashPath() const { return trashPath_; }
    const std::string& GetRoot() const { return root_; }
    const std::string& GetPrefsName() const { return prefsName_; }
    const FSBridgeImplBase& GetBridge() const { return *bridge_; }

protected:
    enum class PathState { kFree, kTaken, kTooLong, kError };

    // What is at a path of the folder or its trash.
    struct ItemState {
        int error = 0;  // errno; ENOENT when nothing is there
        bool directory = false;
        uint64_t size = 0;
        int64_t mtime = 0;

        bool Exists() const { return error == 0; }
    };
    // Local paths are read through the folder's registered root, so a link
    // in a parent folder is never followed; the item itself is reported as
    // it is (a link as a link, never as its target).
    static ItemState ReadItem(const std::string& path);

    PathState IsPathFree(const std::string& candidate);
    // A record read back from the database; the stored addtime is 0 when the
    // row has none.
    virtual DeletedFile* LoadRecord(const std::string& relative, const ByteVector& hash,
                                    int64_t mtime, int64_t addtime, int64_t size);
    // Renames, or copies (and deletes the source when asked) on stores that
    // cannot rename. A file the user locked stays, reported as locked.
    bool RelocateFile(const std::string& source, const std::string& destination,
                      bool remove_source);
    bool PrepareFolders(const std::string& relative);
    // The path relative to the folder root for an absolute path strictly
    // below it; false otherwise.
    bool ToFolderRelative(const std::string& path, std::string* relative) const;
    // Whether a folder-relative path names something inside the folder.
    static bool IsInsideFolder(const std::string& relative);
    // Reports (or clears, with code 0) the trash's folder error.
    void ReportError(SYNC_ERROR code, const std::string& text);

    // Sets the trash path and gives the trash a new, empty files tree.
    void SetTrashPath(const std::string& path);
    DeletedFile* FindRecordLocked(const std::string& relative) const;
    FoundFile MakeFound(DeletedFile* record) const;
    // Drops the record's node (the node stays, emptied, while it leads to
    // other records) and queues its row's deletion when asked.
    void DropRecordLocked(DeletedFile* record, bool delete_row);
    // The record of a trashed file that was moved aside follows its file.
    void MoveRecord(const std::string& from, const std::string& to);
    // Logs a failed move of the source with the error number.
    static void LogMoveFailure(const std::string& source, int error);

    // The general settings of the folder's core (sync_trash_ttl).
    const std::shared_ptr<GeneralSettings> general_;
    mutable std::recursive_mutex mutex_;
    TrashHashIndex<DeletedFile> index_;
    std::unique_ptr<FilesTree> tree_;
    std::string root_;
    std::string prefsName_;
    std::string trashPath_;
    std::atomic<bool> enabled_;
    std::atomic<bool> verified_{false};
    uint32_t lastScanCount_ = 0;
    uint64_t lastScanBytes_ = 0;
    std::atomic<bool> stopping_{false};
    int32_t mtimeResolution_ = 0;
    std::list<std::string> pendingDeletions_;
    // What the last SaveToDb wrote, until its transaction is known to have
    // committed. Paths, not records: a record may leave in the meantime.
    std::vector<std::string> unconfirmedWrites_;
    std::list<std::string> unconfirmedDeletions_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FSBridgeImplBase> bridge_;

private:
    std::string TrashTime(const std::string& destination, int64_t* trash_time);
    // Removes the expired file's record; false when a restore holds it.
    bool ExpireRecord(const std::string& path, RemovedList* removed);
    bool CleanupElement(const std::string& directory, const std::string& name, int32_t type,
                        const std::set<std::string>& keep, uint32_t* count, uint64_t* bytes,
                        const CleanupFilter& filter, bool* all_removed);

    class Reporter final : public ErrorReporter<kTrashErrorScope> {};
    Reporter reporter_;
};
