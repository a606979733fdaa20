// A folder's state: whether it may work now (its pause reasons, whether it
// is stopped, whether the whole client paused uploads or downloads, and its
// critical errors) and what is wrong with it (the live list of its error and
// warning records). It decides when a record is added, folded into another,
// checked again, ignored or removed, tells the folder's listeners of each
// change once, saves the persistent records with the folder's record and
// reads them back, and writes the dictionaries the user interface and the
// API show.
//
// The user interface names a record by its position in the list (errors and
// warnings counted together from 0); a position is valid until the list
// changes.
//
// The folder's transfer object makes it as a shared object, keeps the only
// strong reference, and hands weak ones to the folder's error reporters.
//
// Stored keys, in this order: "paused" (1 while the user paused the folder;
// the other pause reasons are not saved), "stopped", "errors" (the
// persistent records, always written). A record of an older build may carry
// "stopped_by_user" in place of "paused".
//
// Threads: core message thread (under the core lock). Reporters on other
// threads reach it through tasks that thread runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/folder_state_owner.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
class BencodedList;
class ZuveZoruzedOruruv;
class FolderEntry;
class NoSourceCollector;
class SyncSerializer;
struct PeerID;
struct SockAddr;
struct TrackerAttempt;

class FolderState final : public ErrorHandler {
public:
    // Pause reasons.
    enum PauseReason : uint32_t {
        // The whole client is paused; not saved.
        kPausedGlobal = 1,
        // The user paused this folder; the only reason saved.
        kPaused = 2,
        // The folder's "pause_if" condition holds; not saved.
        kPausedTag = 4,
    };
    using Records = std::deque<std::shared_ptr<BaseTransferError>>;

    // The owner must outlive the state; null fails a soft assertion.
    explicit FolderState(FolderStateOwner* owner);
    ~FolderState();
    FolderState(const FolderState&) = delete;
    FolderState& operator=(const FolderState&) = delete;

    // The message thread of the folder's core, set once before any report
    // can come; reports made elsewhere are posted to it. Unset: the
    // program's core.
    void SetMessageThread(std::weak_ptr<ZuveZoruzedOruruv> thread) {
        message_thread_ = std::move(thread);
    }
    void RunInHandlerThread(std::function<void()> task) override;

    // ---- flags ----
    void SetInitialState(bool client_paused, bool stopped);
    void AddPauseFlags(uint32_t mask) { pause_flags_ |= mask; }
    void RemovePauseFlags(uint32_t mask) { pause_flags_ &= ~mask; }
    void SetStopped() { stopped_ = true; }
    void ClearStopped() { stopped_ = false; }
    void SetUploadPaused(bool paused) { upload_paused_ = paused; }
    void SetDownloadPaused(bool paused) { download_paused_ = paused; }
    bool IsUploadPaused() const { return upload_paused_; }
    bool IsDownloadPaused() const { return download_paused_; }
    const ByteVector& GetReportedTreeHash() const { return reported_tree_hash_; }
    void SetReportedTreeHash(const ByteVector& hash);
    void SetUpgradedFromVersion(uint32_t version) { upgraded_from_version_ = version; }
    uint32_t GetUpgradedFromVersion() const { return upgraded_from_version_; }

    // ---- queries ----
    // A mask that asks for any reason.
    static constexpr uint32_t kAnyPauseReason = 0xFFFFFFFFu;
    bool IsPausedBy(uint32_t mask) const { return (pause_flags_ & mask) != 0; }
    bool IsStopped() const { return stopped_; }
    // No critical record, no pause reason, not stopped, downloads not paused.
    bool CanDownload() const;
    // As CanDownload for uploads, except that a full disk (the disk-space
    // error) still lets the folder serve its files.
    bool CanTransfer() const;
    bool HasCriticalError() const;
    bool HasErrors() const;
    bool HasWarnings() const;
    bool HasErrorCode(SYNC_ERROR code) const;
    // Ignored or not.
    bool HasWarning(int32_t warning_type) const;
    // The code of the newest error; 0 without one.
    SYNC_ERROR GetErrorCode() const;
    // The code of the oldest error of the scope; 0 without one.
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const;
    std::shared_ptr<TransferError> GetLastError() const;
    std::shared_ptr<TransferError> FindError(ErrorScope scope, SYNC_ERROR code) const;
    // The position of the first warning of the type, or the list's size.
    size_t FindWarning(int32_t warning_type) const;
    Records GetErrorList() const;
    Records GetWarnings() const;
    const Records& GetRecords() const { return records_; }

    // ---- the record list ----
    // Drops a record that is not active or that equals a held one, lets the
    // first held record that can fold it in take it, else appends it.
    void AddError(const std::shared_ptr<BaseTransferError>& error) override;
    void RemoveError(ErrorScope scope, SYNC_ERROR code) override;
    void RemoveErrors(ErrorScope scope) override;
    // Appends without any test.
    void AppendError(const std::shared_ptr<BaseTransferError>& error);
    // Returns the position of the record that followed.
    size_t EraseAt(size_t position);
    // Tells the listeners that a held record changed.
    void UpdateError(const std::shared_ptr<BaseTransferError>& error);
    // Once a second: activates records whose delay passed and, every
    // "recheck_errors_interval" seconds, checks the active ones again.
    void RecheckErrors();
    // Newly arrived pieces of the entry mend piece errors.
    void RemoveHavePieces(const FolderEntry& entry);

    // ---- warning updaters ----
    // The entry's file-system error bits changed.
    void AddFileError(const FolderEntry* entry);
    // The file was kept under another name after a conflict.
    void AddConflictWarning(const FolderEntry* entry);
    // The file's name clashes on this file system; it is stored as
    // `stored_name`.
    void AddConflictFileNameWarning(const FolderEntry* entry, const std::string& stored_name);
    // A transfer job found the file modified; true when the file is newly
    // listed (and the job should tell its listeners).
    bool AddFileModifiedWarning(const FolderEntry* entry);
    // After a state sync with the peer, whose last result it was.
    void UpdatePeerTimeDiffWarning(const PeerID& peer, SYNC_ERROR last_result);
    // A tracker of the folder failed with these attempts, or (none) answered
    // or is no longer used.
    void UpdateTrackerWarning(const SockAddr& ipv4, const SockAddr& ipv6,
                              const std::vector<TrackerAttempt>& attempts);
    // The folder stopped asking trackers: what they failed no longer counts.
    void ClearTrackerWarning();
    // The entry's invalidated flag may have changed.
    void UpdateInvalidatedFilesWarning(const FolderEntry& entry);
    // One recount of the files without a source: begin, one call per such
    // file, end.
    void BeginNoSourceUpdate(bool enabled);
    void AddNoSourceFile(const FolderEntry& entry);
    void UpdateNoSourceWarning();

    // ---- the user interface ----
    void SerializeErrors(BencodedList& out) const;
    void SerializeWarnings(BencodedList& out, bool include_ignored, bool with_data);
    void GetWarningInfo(BencodedDict& out, size_t position, bool with_data) const;
    void IgnoreWarning(size_t position);
    void MergeIgnoredWarnings();
    void MergeIgnoredWarningsOfType(int32_t warning_type);
    // Asks the next recount for a tree of the no-source warning at the
    // position; false when it names none.
    bool BuildNoSourceWarningTree(size_t position);
    // False with "error" 22 when the position names no such warning.
    bool GetNoSourceWarningTree(BencodedDict& out, size_t position, bool expand,
                                const std::string& path, uint64_t first, uint64_t count) const;
    bool GetInvalidatedFilesWarningTree(BencodedDict& out, size_t position, bool expand,
                                        const std::string& path, uint64_t first,
                                        uint64_t count) const;
    // Moves the invalidated files under the path to an ignored warning; false
    // in a folder this device may write and for a path that lists nothing.
    bool IgnoreInvalidatedFiles(size_t position, const std::string& path);

    // ---- persistence ----
    void Load(const BencodedDict& record);
    void Save(SyncSerializer& out) const;
    void SerializeState(BencodedDict& out) const;

private:
    void Notify(FolderStateOwner::RecordEvent event,
                const std::shared_ptr<BaseTransferError>& record);
    void LogRecord(const char* what, const BaseTransferError& record) const;
    void LogErrorChange(const BaseTransferError& record, bool added) const;
    // The warning at the position, when it is one of that type.
    template <class T>
    std::shared_ptr<T> WarningAt(size_t position, int32_t warning_type) const;
    // The ignored and the not-ignored warning of a tree type.
    template <class T>
    void FindTreeWarnings(int32_t warning_type, std::shared_ptr<T>* ignored,
                          std::shared_ptr<T>* active) const;
    // Removes every warning of the type that is no longer active.
    void EraseInactiveWarnings(int32_t warning_type);
    void UpdateFileWarning(const FolderEntry& entry, int32_t warning_type, uint32_t bit);

    int64_t last_recheck_time_ = 0;
    FolderStateOwner* owner_;
    bool stopped_ = false;
    uint32_t pause_flags_ = 0;
    bool upload_paused_ = false;
    bool download_paused_ = false;
    std::unique_ptr<NoSourceCollector> no_source_collector_;
    uint32_t upgraded_from_version_ = 0;
    Records records_;
    ByteVector reported_tree_hash_;
    std::weak_ptr<ZuveZoruzedOruruv> message_thread_;
};
