// One per-file transfer: the data of one file or named stream that a folder
// sends or receives, while the transfer lasts. BaseTorrentFile holds what the
// three kinds share (the piece transfer, the whole-file direct transfer and
// the transfer from the folder's archive): a copy of the entry and the
// references that find it again in the folder tree, the folder's files
// controller and disk pools, the state with its logged changes, the
// priority, the first file error, the count of file-system references that
// keeps the object alive while work refers to it, the metadata and the piece
// geometry.
//
// The files controller makes a transfer through the torrent controller's
// factory, which owns it from then on; the controller deletes it once it is
// removed and no file-system reference is held.
//
// Threads: core message thread (under the core lock). The disk jobs of a
// transfer read only its removed flag, its entry copy and its file storage
// from a disk thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/finished_transfer.h"
#include "sync/fs/jobs/load_metadata_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/piece_hash_table.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/strfmt.h"

class BencodedDict;
class DiskIO;
class FileStorage;
class FilesControllerListener;
class FolderKey;
class PeerConnection;
class SyncFilesController;
class TransferStreamOpener;
struct PeerWirePeer;
class SyncPeer;
class TorrentFolderListener;
class TransferSettings;
class ZuveZoruzedOruruv;
struct GeneralSettings;

class BaseTorrentFile : public FinishedTransfer,
                        public FileTransfer,
                        public MetadataLoadClient,
                        public std::enable_shared_from_this<BaseTorrentFile> {
public:
    enum State : int32_t {
        STATE_NONE = 0,
        LOAD = 1,
        LOADED = 2,
        REC_METADATA = 3,
        LOOKUP_LOCAL_COPY = 4,
        RECHECK = 5,
        DOWNLOAD = 6,
        STATE_VERIFY_DATA = 7,
        POST_DOWNLOAD_WORK = 8,
        SEED = 9,
    };
    // The job activity of a transfer's disk work.
    static constexpr int32_t kTorrentActivity = 12;

    explicit BaseTorrentFile(std::shared_ptr<TransferSettings> settings);
    // The transfer's end is told to its folder and its files controller.
    ~BaseTorrentFile() override;
    BaseTorrentFile(const BaseTorrentFile&) = delete;
    BaseTorrentFile& operator=(const BaseTorrentFile&) = delete;

    // The entry, its folder's files controller, the folder's traffic
    // listener (may be null) and the folder's own listener (expired: a
    // folder that hears nothing).
    void Init(const SyncFileEntry& entry, std::shared_ptr<SyncFilesController> controller,
              FilesControllerListener* traffic_listener,
              std::weak_ptr<TorrentFolderListener> folder_listener);

    // ---- the kinds' operations ----
    // Whether this device may build the file's metadata; the entry must be
    // present locally.
    virtual bool CanCreateMetadata();
    // Stores the first error and reports it; later ones are dropped.
    virtual void SetFileEntryErrorInternal(const std::shared_ptr<BaseFileEntryError>& error);
    // Takes the loaded metadata into use.
    virtual bool ApplyMetadata();
    virtual void OnMetadataLoaded() = 0;
    virtual void StartLoading() = 0;
    // Marks the transfer removed, so that the controller deletes it.
    virtual void Remove(const std::string& reason);
    virtual void OnTick() {}
    virtual void LogStatus() = 0;
    virtual bool WantsConnections() const { return false; }
    virtual bool CanUnload() = 0;
    virtual bool IsActive() const { return true; }
    // Peer connections belong to the peer wire; a kind that takes none
    // refuses them.
    virtual bool OnIncomingConnection(const std::shared_ptr<PeerConnection>&) { return false; }
    // Opens a connection of the transfer to the peer through the folder's
    // streams; false when none is opened.
    virtual bool ConnectPeer(const PeerWirePeer&, TransferStreamOpener&) { return false; }
    virtual const ByteVector* GetMemoryBuffer() const { return nullptr; }
    virtual void KillPeers(const std::string&) {}
    virtual std::vector<std::shared_ptr<SyncPeer>> GetConnections() const { return {}; }
    virtual void AddFsRef() { ++fs_refs_; }
    // Releasing a reference that is not held stops the process.
    virtual void ReleaseFsRef();
    virtual int32_t GetFsRefs() const { return fs_refs_; }
    virtual bool UpdateEntryFromPeer(const std::shared_ptr<SyncPeer>&, const SyncFileEntry&) {
        return false;
    }
    // Bytes still to be written on the folder's drive.
    virtual uint64_t GetUnwrittenBytes() const { return 0; }
    // Pieces held and verified (the piece transfer's count).
    virtual uint64_t GetHeldPieceCount() const { return 0; }
    // Pieces per write range (the piece transfer's write aggregation).
    virtual uint64_t GetWriteAggregation() const { return 0; }
    // The open-file cache of the kinds that keep one.
    virtual FileStorage* GetFileStorage() { return nullptr; }
    // The path the transfer reads and writes: the entry's download path, or
    // empty where the folder's store writes files in place.
    virtual std::string GetDataPath() const;
    // The folder's preferences folder relative to its root, as the entries'
    // side-file paths (download file, stream store) name it; empty without a
    // files controller.
    std::string GetPrefsDirectory() const;

    // ---- state ----
    State GetStateValue() const { return state_; }
    // Records and logs a change; the same state again does nothing.
    void SetState(State state);
    static const char* GetStateName(int32_t state);
    int32_t GetPriority() const { return priority_; }
    void SetPriority(int32_t priority);
    bool IsRemoved() const { return removed_.load(std::memory_order_acquire); }
    bool IsIdleUnloadAllowed() const { return idle_unload_allowed_; }
    void SetIdleUnloadAllowed(bool on) { idle_unload_allowed_ = on; }
    bool HadLocalCopy() const { return had_local_copy_; }
    bool IsHashRequired() const { return hash_required_; }
    void SetHashRequired(bool on) { hash_required_ = on; }

    // ---- errors ----
    // The code of the stored error, 0 without one.
    int32_t GetErrorCode() const;
    // The name of the stored error's kind; empty without one.
    std::string GetErrorName() const;
    const std::shared_ptr<BaseFileEntryError>& GetFileError() const { return file_error_; }
    // A plain system error, stored when none is.
    void SetFileError(int32_t code);
    // Stores an inactivity error unless one is stored, when the transfer
    // went idle before it finished.
    void CheckInactivity();
    uint32_t GetLastIoError() const { return last_io_error_; }

    // ---- geometry and metadata ----
    uint64_t GetPieceSize() const { return piece_size_; }
    uint64_t GetPieceCount() const { return piece_count_; }
    const ByteVector& GetMetadata() const { return metadata_; }
    const ByteVector& GetPartialMetadata() const { return partial_metadata_; }
    void SetMetadata(ByteVector metadata) { metadata_ = std::move(metadata); }
    uint64_t GetInfoOffset() const { return info_offset_; }
    uint64_t GetInfoLength() const { return info_length_; }
    const PieceHashTable& GetPieces() const { return pieces_; }
    // Whether the buffer is valid metadata of this transfer's entry; fills
    // `dict`, the piece table and the "info" span. `error` (may be null)
    // receives the failure's text where there is one.
    bool ParseMetadata(const uint8_t* buffer, size_t length, BencodedDict* dict,
                       std::string* error);
    // The same against `entry` in place of the transfer's entry copy: a
    // worker checks metadata against an entry it holds itself, which the
    // core thread takes over only at the work's completion.
    bool ParseMetadataFor(const SyncFileEntry& entry, const uint8_t* buffer, size_t length,
                          BencodedDict* dict, std::string* error);
    // The entry a peer sent, built and verified with the folder's key; null
    // when it cannot be built or its signature fails.
    std::unique_ptr<SyncFileEntry> ParsePeerFileEntry(const BencodedDict& peer_entry);
    // Puts the transfer's entry copy into the folder tree with its metadata;
    // false when the tree entry changed meanwhile.
    bool InsertFileEntryFromPeer(const PeerID* peer, uint32_t flags);
    // Queues InsertFileEntryFromPeer behind the files controller's jobs;
    // `then` (may be null) hears whether the entry went in.
    void UpdateSyncTreeFileEntry(const PeerID* peer, uint32_t flags,
                                 std::function<void(bool)> then = nullptr);

    // ---- where it lives ----
    const std::string& GetName() const { return name_; }
    const std::shared_ptr<FolderKey>& GetFolderKeyPtr() const { return folder_key_; }
    const ByteVector& GetFolderId() const { return folder_id_; }
    const SyncFileEntryRef& GetEntryRef() const { return entry_ref_; }
    const SyncFileEntry& GetEntryCopy() const { return entry_; }
    SyncFileEntry& GetEntryCopy() { return entry_; }
    const std::shared_ptr<SyncFilesController>& GetController() const { return controller_; }
    const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
    // The general settings of the folder's core; the process's before Init
    // or without a files controller.
    const GeneralSettings& GetGeneralSettings() const;
    const std::shared_ptr<GeneralSettings>& GetSharedGeneralSettings() const { return general_; }
    int64_t GetDriveId() const { return drive_id_; }
    // The disk the folder lies on, as its files controller names it.
    uint64_t GetDiskKey() const { return disk_key_; }
    // What the first field of the transfer's log lines prints.
    const StringSerializable* GetLogKey() const;
    const std::string& GetFullPath() const { return full_path_; }
    void SetFullPath(const std::string& path) { full_path_ = path; }
    FilesControllerListener* GetTrafficListener() const { return traffic_listener_; }
    void ClearTrafficListener() { traffic_listener_ = nullptr; }
    // The space the transfer needs on its drive.
    uint64_t GetRequiredSpace() const;
    // "disk:%d%% mt:%d%% net: %d%%" of the busy shares of the folder drive's
    // workers, the core message thread and the network thread (which keeps
    // no busy share yet: 0).
    std::string GetLoadText() const;
    // The core message thread whose load the status lines show.
    void SetCoreThread(std::weak_ptr<ZuveZoruzedOruruv> thread) {
        core_thread_ = std::move(thread);
    }

    // ---- disk work ----
    // Queues the job on the folder drive's pool unless the transfer was
    // removed (or `force`); an unqueued job is destroyed unrun (false).
    bool QueueDiskJob(std::unique_ptr<Worker::Job> job, bool force = false);
    bool QueueAnonJob(std::function<void()> perform, std::function<void()> complete,
                      bool force = false);
    // A job of the files controller's entry queue, behind the entry jobs
    // queued before it: `perform` (may be empty) on a disk thread, then
    // `complete` on the core thread; the transfer stays referenced meanwhile.
    void QueueFCJob(std::function<void()> perform, std::function<void()> complete);
    // Reads the metadata (LOAD) and goes on in OnMetadataLoaded, or removes
    // the transfer when the files controller refuses what was read.
    void LoadMetadata();
    // Runs the call on the core message thread: posted, or at once where
    // nothing drains posts (a folder without a running core).
    void RunOnCoreThread(std::function<void()> call);

    // ---- FileTransfer ----
    std::string ToTString() const override { return name_; }
    bool BelongsTo(const SyncFileEntry& entry) const override;
    int32_t GetState() const override { return state_; }
    bool IsDeleted() const override { return IsRemoved(); }
    // The stored error's kind; -1 for a plain system error (kind 0), so
    // that it still counts as one.
    int32_t GetErrorKind() const override;
    TransferLoginRequisites GetLoginRequisites() const override;
    void SetShareId(const ByteVector& share_id) override { folder_id_ = share_id; }
    void SetUp() override {}
    bool TakeOverEntry(const PeerID& peer, const SyncFileEntry& entry) override;

    // ---- FinishedTransfer ----
    std::string GetTempPath() const override { return GetDataPath(); }
    const ByteVector* GetMemoryData() const override { return GetMemoryBuffer(); }
    void HoldForPostDownload() override { AddFsRef(); }
    void ReleaseFromPostDownload() override { ReleaseFsRef(); }
    bool HasFileError() const override { return file_error_ != nullptr; }
    void SetFileError(int32_t kind, int32_t code) override;
    void SetLastErrorCode(int32_t code) override { last_io_error_ = static_cast<uint32_t>(code); }
    const SyncFileEntry* GetEntry() const override { return &entry_; }
    bool HasOpenHandle() const override { return false; }
    std::shared_ptr<SyncHandle> OpenStoredFile(int32_t* error) override {
        if (error) *error = ENOTSUP;
        return nullptr;
    }
    void CloseStoredHandle() override {}

    // ---- MetadataLoadClient ----
    void OnMetadataLoadStarted() override { AddFsRef(); }
    void OnMetadataLoadFinished() override { ReleaseFsRef(); }

protected:
    // "TF[%O] [%p][%s]: " and the text, in the transfer category.
    void LogText(const std::string& text) const;
    template <typename... Args>
    void Log(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) const {
        LogText(Strfmt_String(format, args...));
    }
    // The same under the detail bit: what every file's transfer goes
    // through (its states, logins, ranges, status at each tick, its end),
    // which would otherwise make most of the log of a sync.
    void LogDetailText(const std::string& text) const;
    template <typename... Args>
    void LogDetail(StrfmtFormat<std::type_identity_t<Args>...> format, Args... args) const {
        if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3)) LogDetailText(Strfmt_String(format, args...));
    }
    void MarkRemoved() { removed_.store(true, std::memory_order_release); }
    ByteVector& MutableMetadata() { return metadata_; }
    ByteVector& MutablePartialMetadata() { return partial_metadata_; }
    void SetInfoSpan(uint64_t offset, uint64_t length) {
        info_offset_ = offset;
        info_length_ = length;
    }
    PieceHashTable& MutablePieces() { return pieces_; }
    std::shared_ptr<TorrentFolderListener> GetFolderListener() const;
    // A read of this device's complete copy, made to serve it, failed.
    void RecheckServedFile(int32_t error);

private:
    void OnMetadataRead(const ByteVector& bytes, bool partial);
    // Checks the hash list and fills the piece table; false with `error`.
    bool FillPieces(const ByteVector& list, const ByteVector* rolling, const char* size_error,
                    std::string* error);
    // The file's metadata hash as the folder key prescribes it.
    bool VerifyMetadataHash(const SyncFileEntry& entry, const uint8_t* buffer, size_t length,
                            const uint8_t* pieces, size_t pieces_length);

    int32_t fs_refs_ = 0;
    std::shared_ptr<TransferSettings> settings_;
    State state_ = STATE_NONE;
    int32_t priority_ = 0;
    uint32_t last_io_error_ = 0;
    std::shared_ptr<BaseFileEntryError> file_error_;
    // Set on the core thread, read by the disk jobs as well.
    std::atomic<bool> removed_{false};
    bool idle_unload_allowed_ = false;
    bool had_local_copy_ = false;
    bool hash_required_ = true;
    bool served_file_rechecked_ = false;
    std::string name_;
    std::shared_ptr<FolderKey> folder_key_;
    ByteVector folder_id_;
    SyncFileEntryRef entry_ref_;
    PathVector path_;
    PathVector node_path_;
    SyncFileEntry entry_;
    std::shared_ptr<SyncFilesController> controller_;
    std::shared_ptr<GeneralSettings> general_;
    std::weak_ptr<DiskIO> disk_io_;
    std::weak_ptr<ZuveZoruzedOruruv> core_thread_;
    int64_t drive_id_ = -1;
    uint64_t disk_key_ = 0;
    int32_t completion_queue_ = -1;
    FilesControllerListener* traffic_listener_ = nullptr;
    std::weak_ptr<TorrentFolderListener> folder_listener_;
    ByteVector metadata_;
    ByteVector partial_metadata_;
    PieceHashTable pieces_;
    uint64_t info_offset_ = 0;
    uint64_t info_length_ = 0;
    uint64_t piece_size_ = 0;
    uint64_t piece_count_ = 0;
    std::string full_path_;
};
