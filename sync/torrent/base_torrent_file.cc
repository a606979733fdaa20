/*
 * Carries one file transfer from the entry it is bound to until its end is reported. Init copies
 * the entry, keeps a reference to the live one and gathers the controller, key, disk pool and
 * piece geometry, so it comes before loading or disk work. LoadMetadata takes metadata from the
 * folder database or a queued job, and OnMetadataRead asks the transfer gate whether to go on or
 * remove the transfer. Controller jobs and posted error reports hold a file-system reference, and
 * the destructor insists that the count is back at zero.
 */
#include "sync/torrent/base_torrent_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_entry_view.h"
#include "sync/fs/folder_setup.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/torrent/torrent_jobs.h"
#include "sync/util/files/drive_info.h"

namespace {

// Indexed by state minus LOAD, so the order must follow the State enum: DOWNLOAD is 6 and finds
// its name at index 5. STATE_NONE has no entry; a new state needs its name at the matching place.
constexpr const char* kStateNames[] = {
    "LOAD",    "LOADED",   "REC_METADATA",      "LOOKUP_LOCAL_COPY",
    "RECHECK", "DOWNLOAD", "STATE_VERIFY_DATA", "POST_DOWNLOAD_WORK",
    "SEED",
};

// A files-controller job of a transfer: the transfer stays referenced from
// the job's construction to its destruction.
class TorrentFCJob final : public BaseEntryJob {
public:
    TorrentFCJob(BaseTorrentFile* torrent, std::function<void()> perform,
                 std::function<void()> complete)
        : BaseEntryJob(torrent->GetEntryCopy()),
          torrent_(torrent),
          perform_(std::move(perform)),
          complete_(std::move(complete)) {
        // The transfer's copy of its entry may be one a peer sent, with no
        // place in the tree; such a job would find the tree's entry at its
        // path and count itself outdated. It follows the live entry the
        // transfer was made for instead, which is outdated only once gone.
        if (SyncFileEntry* live = torrent->GetEntryRef().Get()) {
            path_ = live->GetPathVector();
            entry_ = torrent->GetEntryRef();
        }
        // torrent_ is a raw pointer; this reference is what keeps it valid while the job waits in
        // the queue.
        torrent_->AddFsRef();
    }
    // Released here and not in Complete, so a job that is skipped or destroyed unrun gives its
    // reference back too.
    ~TorrentFCJob() override { torrent_->ReleaseFsRef(); }

    FCPriority GetPriority() const override { return kMaxFCPriority; }
    const std::string& GetName() const override {
        static const std::string kName = "TorrentJob";
        return kName;
    }
    // Without a disk part the whole job is done here: complete_ runs during setup and the job
    // reports a skip. UpdateSyncTreeFileEntry relies on this, as it passes no perform callable.
    int32_t Setup(EntryJobController&) override {
        if (perform_) return kJobPerformDisk;
        if (complete_) complete_();
        return kJobSkip;
    }
    // The result is true whatever the callable did; a failure has to reach complete_ through state
    // that both callables share.
    bool Perform(EntryJobController&) override {
        if (perform_) perform_();
        return true;
    }
    void Complete(EntryJobController&) override {
        if (complete_) complete_();
    }

private:
    BaseTorrentFile* torrent_;
    std::function<void()> perform_;
    std::function<void()> complete_;
};

}  // namespace

// The process's settings fill general_ from the start, because GetGeneralSettings dereferences it
// without a check and may be called before Init.
BaseTorrentFile::BaseTorrentFile(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)), general_(ProcessGeneralSettings()) {}

const GeneralSettings& BaseTorrentFile::GetGeneralSettings() const {
    return *general_;
}

BaseTorrentFile::~BaseTorrentFile() {
    // Queued jobs and posted calls use the transfer through raw pointers, so destroying it with a
    // reference still held would leave them dangling.
    HARD_ASSERT(fs_refs_ == 0);
    // The stored error's code comes first; the last I/O error counts only when that code is 0.
    // With no stored error and a last I/O error of 13, code becomes 13.
    int32_t code = file_error_ ? file_error_->GetCode() : 0;
    if (code == 0) code = static_cast<int32_t>(last_io_error_);
    const uint32_t type = SyncFileEntry::ErrorToFSErrorType(code, 0);
    std::shared_ptr<BaseFileEntryError> final_error = file_error_;
    // A code that maps to a file-system error type is reported as ERROR_FILE_LOCKED with that
    // code, replacing even a stored error of another kind. Otherwise the stored error is passed
    // on, or ERROR_NO_ERROR with code 0 if there is none.
    if (type != 0) {
        final_error = std::make_shared<FileEntryError>(ERROR_FILE_LOCKED, code);
    } else if (!final_error) {
        final_error = std::make_shared<FileEntryError>(ERROR_NO_ERROR, 0);
    }
    if (controller_) {
        // The posted call may run after this object is gone, so it captures copies of what it
        // needs and not `this`.
        std::shared_ptr<SyncFilesController> controller = controller_;
        std::weak_ptr<TorrentFolderListener> listener = folder_listener_;
        SyncFileEntryRef entry = entry_ref_;
        RunOnCoreThread([controller, listener, entry, final_error, code, type] {
            if (std::shared_ptr<TorrentFolderListener> folder = listener.lock()) {
                folder->OnTorrentEnded(entry, final_error);
            }
            // The entry can vanish from the tree before the call runs. A code without a
            // file-system error type is passed on as 0.
            if (SyncFileEntry* live = entry.Get()) {
                controller->Disk().SetFSErrorFromCode(live, type != 0 ? code : 0, true);
            }
        });
    }
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3)) Log("deleted");
}

void BaseTorrentFile::Init(const SyncFileEntry& entry,
                           std::shared_ptr<SyncFilesController> controller,
                           FilesControllerListener* traffic_listener,
                           std::weak_ptr<TorrentFolderListener> folder_listener) {
    // entry_ is a private copy that can come to differ from the tree, while entry_ref_ keeps
    // following the live entry. Code that changes or compares the tree's entry must go through the
    // reference.
    entry_ = entry;
    entry_ref_.Reset(const_cast<SyncFileEntry*>(&entry));
    path_ = entry.GetPathVector();
    if (entry.GetNode()) node_path_ = entry.GetPathVector();
    name_ = entry.GetFullPath();
    controller_ = std::move(controller);
    traffic_listener_ = traffic_listener;
    folder_listener_ = std::move(folder_listener);
    if (std::shared_ptr<TorrentFolderListener> folder = folder_listener_.lock()) {
        priority_ = folder->GetTransferPriority();
    }
    if (controller_) {
        general_ = controller_->GetSharedGeneralSettings();
        folder_key_ = controller_->GetSharedFolderKey();
        // Without services disk_io_ stays empty and QueueDiskJob refuses every job;
        // completion_queue_ then keeps its -1.
        if (std::shared_ptr<EntryJobServices> services = controller_->GetServices()) {
            disk_io_ = services->disk_io;
            completion_queue_ = services->disk_completion_queue;
        }
        drive_id_ = controller_->GetFolderDriveId();
        disk_key_ = controller_->GetSetup().GetRootDeviceId() != 0
                        ? controller_->GetSetup().GetRootDeviceId()
                        : DriveInfo::kNoDrive;
    }
    if (folder_key_) folder_id_ = folder_key_->GetId();
    piece_count_ = entry.GetTotalPieces();
    // A negative size counts as 0, since the cast to unsigned would otherwise turn -1 into an
    // enormous file.
    const int64_t size = entry.GetSize() < 0 ? 0 : entry.GetSize();
    piece_size_ = CalcPieceSize(static_cast<uint64_t>(size), piece_count_);
    pieces_.Reset(piece_count_);
    had_local_copy_ = entry.IsDownloaded(true);
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3)) Log("created");
}

// ---------------------------------------------------------------------------
// State, priority, errors

void BaseTorrentFile::SetState(State state) {
    if (state == state_) return;
    if (IsDebugLogEnabled(LOG_FS | LOG_DETAIL3))
        LogDetail("change state from \"%S\" to \"%S\"", GetStateName(state_), GetStateName(state));
    state_ = state;
}

const char* BaseTorrentFile::GetStateName(int32_t state) {
    // The check also keeps STATE_NONE from reading index -1. The first change of a new transfer is
    // therefore logged as going from "INVALID".
    if (state < LOAD || state > SEED) return "INVALID";
    return kStateNames[state - LOAD];
}

void BaseTorrentFile::SetPriority(int32_t priority) {
    if (priority == priority_) return;
    LogDetail("change prio from %d to %d", priority_, priority);
    priority_ = priority;
}

int32_t BaseTorrentFile::GetErrorCode() const {
    return file_error_ ? file_error_->GetCode() : 0;
}

std::string BaseTorrentFile::GetErrorName() const {
    if (!file_error_) return std::string();
    const char* name = BaseFileEntryError::GetErrorName(file_error_->GetKind());
    return name ? name : "";
}

int32_t BaseTorrentFile::GetErrorKind() const {
    if (!file_error_) return 0;
    return file_error_->GetKind() != ERROR_NO_ERROR ? file_error_->GetKind() : -1;
}

void BaseTorrentFile::SetFileError(int32_t code) {
    SetFileError(ERROR_NO_ERROR, code);
}

// Both SetFileError forms end in the virtual SetFileEntryErrorInternal, so a kind that overrides
// it sees these errors as well.
void BaseTorrentFile::SetFileError(int32_t kind, int32_t code) {
    if (file_error_) return;
    SetFileEntryErrorInternal(std::make_shared<FileEntryError>(kind, code));
}

void BaseTorrentFile::SetFileEntryErrorInternal(const std::shared_ptr<BaseFileEntryError>& error) {
    if (file_error_ || !error) return;
    // Stored before the report goes out, because RunOnCoreThread may call the listener at once and
    // the listener may ask this transfer for its error.
    file_error_ = error;
    if (entry_ref_.IsValid() && controller_) {
        file_error_->SetFile(MakeFileEntryLink(entry_ref_), controller_->GetSettings());
    }
    // Holds the transfer for the posted call, which captures `this`; the call itself gives the
    // reference back.
    AddFsRef();
    std::weak_ptr<TorrentFolderListener> listener = folder_listener_;
    std::shared_ptr<BaseFileEntryError> stored = file_error_;
    RunOnCoreThread([this, listener, stored] {
        ReleaseFsRef();
        if (std::shared_ptr<TorrentFolderListener> folder = listener.lock()) {
            folder->OnTorrentError(this, stored);
        }
    });
}

// What is served is this device's own file: a read of it that fails (most
// often short, the file having shrunk or gone since it was indexed) is no
// failed download. The file is looked at again, once per transfer, so that
// its indexing catches up with what the disk holds now.
void BaseTorrentFile::RecheckServedFile(int32_t error) {
    SyncFileEntry* live = GetEntryRef().Get();
    // Memory, not the file, was short.
    if (!live || !controller_ || error == ENOMEM) return;
    // A right or a lock that stopped the read shows on the file until
    // serving works again.
    controller_->Disk().SetFSErrorFromCode(live, error, false);
    // The error above is set on the entry at each failed read, but the rescan is started only by
    // the first, so a peer's repeated requests don't queue one scan after another.
    if (served_file_rechecked_) return;
    served_file_rechecked_ = true;
    Log("unable to read the file served (%d), checking it again", error);
    // Set on the live entry, not on entry_, since the live one is what RescanEntry is given, and
    // before the call so that the rescan finds the flag.
    live->SetFlag(SyncFileEntry::kForceUpdate, true);
    controller_->RescanEntry(*live);
}

// Does nothing for a kind that keeps the base IsActive, which is constantly true. A transfer that
// has not started, is seeding or already has an error is left alone.
void BaseTorrentFile::CheckInactivity() {
    if (IsActive() || state_ == STATE_NONE || state_ == SEED || file_error_) return;
    std::shared_ptr<FileTransferActivity> activity;
    SetFileEntryErrorInternal(
        std::make_shared<TimeoutTorrentError>(MakeFileEntryLink(entry_ref_), activity));
}

// Only counts down; reaching zero deletes nothing here.
void BaseTorrentFile::ReleaseFsRef() {
    HARD_ASSERT(fs_refs_ > 0);
    --fs_refs_;
}

// Sets the flag and leaves the object alive, as jobs may still refer to it. From then on
// QueueDiskJob takes only forced jobs and OnMetadataRead drops what arrives. A second call returns
// early, so the first reason is the one logged.
void BaseTorrentFile::Remove(const std::string& reason) {
    if (removed_) return;
    LogDetail("removing torrent for file: %s, io: %d", reason.c_str(), GetFsRefs());
    removed_ = true;
}

bool BaseTorrentFile::ApplyMetadata() {
    SetState(LOADED);
    return true;
}

// Only the entry's owner may build metadata, and one of three grounds must hold: continuous
// transfer, a required hash or a hash forced by policy. hash_required_ starts as true, so an owner
// is refused only after SetHashRequired(false). Calling this for an entry not present locally
// stops the process.
bool BaseTorrentFile::CanCreateMetadata() {
    HARD_ASSERT(entry_.IsDownloaded(true));
    const PeerID own = folder_key_ ? folder_key_->GetPeerId() : PeerID();
    if (entry_.GetOwner() == own) {
        if ((controller_ && controller_->Policy().IsContinuousTransfer()) || hash_required_ ||
            (controller_ && controller_->Policy().IsOwnerHashForced(entry_))) {
            return true;
        }
        Log("won't create metadata in non-continuous transfer for file, no hash required");
        return false;
    }
    Log("won't create metadata as we're not a file owner");
    return false;
}

// ---------------------------------------------------------------------------
// Where it lives

std::shared_ptr<TorrentFolderListener> BaseTorrentFile::GetFolderListener() const {
    return folder_listener_.lock();
}

std::string BaseTorrentFile::GetDataPath() const {
    if (!controller_ || controller_->Store().DownloadsInPlace()) return std::string();
    return entry_.GetTempPath('/', GetPrefsDirectory());
}

std::string BaseTorrentFile::GetPrefsDirectory() const {
    if (!controller_) return std::string();
    // The side-file paths put the entry's root in front themselves: the
    // absolute path would name a folder nested inside the root.
    const std::string prefs = controller_->Disk().GetPrefsFolderPath();
    std::string root = controller_->GetRootPath();
    // The closing slash makes the prefix test stop at a folder boundary. With root "/data/a",
    // prefs "/data/a/p" gives "p", while "/data/ab/p" is not taken for a path inside the root and
    // comes back whole.
    if (!root.empty() && root.back() != '/') root.push_back('/');
    if (root.empty() || prefs.compare(0, root.size(), root) != 0) return prefs;
    return prefs.substr(root.size());
}

// Counts the full size in every state but SEED, without deducting what is already written. A size
// of 1000 with a PVInfo of non-zero type and size 200 gives 1200.
uint64_t BaseTorrentFile::GetRequiredSpace() const {
    if (state_ == SEED) return 0;
    uint64_t space = entry_.GetSize() > 0 ? static_cast<uint64_t>(entry_.GetSize()) : 0;
    const SyncFileEntry::PVInfo& info = entry_.GetPVInfo();
    if (info.type != 0 && info.size > 0) space += static_cast<uint64_t>(info.size);
    return space;
}

std::string BaseTorrentFile::GetLoadText() const {
    double disk = 0;
    if (std::shared_ptr<DiskIO> io = disk_io_.lock()) disk = io->GetDriveLoad(drive_id_);
    double core = 0;
    if (std::shared_ptr<ZuveZoruzedOruruv> thread = core_thread_.lock()) core = thread->GetLoad();
    // The casts cut off fractions: a load of 0.375 shows as 37%. A pool or thread that is gone
    // shows as 0%.
    return Strfmt_String("disk:%d%% mt:%d%% net: %d%%", static_cast<int32_t>(disk * 100),
                         static_cast<int32_t>(core * 100), 0);
}

bool BaseTorrentFile::BelongsTo(const SyncFileEntry& entry) const {
    // Compares addresses, not paths: another entry object at the same path does not match, and
    // nothing matches once the live entry is gone.
    return entry_ref_.Get() == &entry;
}

TransferLoginRequisites BaseTorrentFile::GetLoginRequisites() const {
    TransferLoginRequisites login;
    login.info_hash = entry_.GetInfoHash().ToByteVector();
    if (entry_.IsSigned()) login.signature = ByteVector(entry_.GetSig(), SyncFileEntry::kSigSize);
    return login;
}

// The peer's id is dropped and a null connection passed on, so an override of UpdateEntryFromPeer
// must cope with null. The base version refuses.
bool BaseTorrentFile::TakeOverEntry(const PeerID&, const SyncFileEntry& entry) {
    return UpdateEntryFromPeer(nullptr, entry);
}

const StringSerializable* BaseTorrentFile::GetLogKey() const {
    static const FolderKey::LogStub kNoKey;
    if (folder_key_) return folder_key_.get();
    return &kNoKey;
}

void BaseTorrentFile::LogText(const std::string& text) const {
    LogMessage(LOG_FS, "TF[%O] [%p][%s]: %s", GetLogKey(), static_cast<const void*>(this),
               name_.c_str(), text.c_str());
}

void BaseTorrentFile::LogDetailText(const std::string& text) const {
    DebugLog(LOG_FS | LOG_DETAIL3, "TF[%O] [%p][%s]: %s", GetLogKey(),
             static_cast<const void*>(this), name_.c_str(), text.c_str());
}

// ---------------------------------------------------------------------------
// Disk work and metadata loading

void BaseTorrentFile::RunOnCoreThread(std::function<void()> call) {
    // The call is not moved into the post, so it is still intact to run here when the post is
    // refused. Callers must expect it to run before this function returns.
    if (controller_ && controller_->PostToControllerThread(call)) return;
    call();
}

bool BaseTorrentFile::QueueDiskJob(std::unique_ptr<Worker::Job> job, bool force) {
    if (!job) return false;
    // A forced job passes even after removal, for work that must still happen at a transfer's end.
    if (removed_ && !force) return false;
    std::shared_ptr<DiskIO> io = disk_io_.lock();
    if (!io) {
        // The pools are gone (the core is stopping): dropped unrun, as a
        // pool drops a job it cannot take.
        Log("no disk pool for job %s", job->GetDescription().c_str());
        return false;
    }
    // Set before the job is handed over, because QueueJob takes ownership and the job can't be
    // touched afterwards.
    job->SetCompletionQueue(completion_queue_ >= 0 ? completion_queue_
                                                   : io->GetCoreCompletionQueue());
    // A torrent job registered its own kind when it was made.
    if (controller_ && job->GetActivity() == 0) {
        if (std::shared_ptr<JobActivityMonitor> monitor = controller_->GetActivityMonitor()) {
            job->SetActivity(kTorrentActivity, monitor);
        }
    }
    return io->QueueJob(std::move(job), drive_id_, true);
}

bool BaseTorrentFile::QueueAnonJob(std::function<void()> perform, std::function<void()> complete,
                                   bool force) {
    return QueueDiskJob(std::make_unique<AnonJob>(this, std::move(perform), std::move(complete)),
                        force);
}

void BaseTorrentFile::LoadMetadata() {
    SetState(LOAD);
    // An entry without a file hash is looked up by its path hash and signature, one with a hash by
    // the hash alone.
    const bool partial = entry_.GetFileHash().IsEmpty();
    ByteVector key = partial ? entry_.GetPathHash() : entry_.GetFileHash().ToByteVector();
    ByteVector signature(entry_.GetSig(), SyncFileEntry::kSigSize);
    std::shared_ptr<SyncDb> db = controller_ ? controller_->Disk().GetFolderDb() : nullptr;
    if (db) {
        if (partial) {
            // A pending record is used directly, so OnMetadataRead, and with it a possible
            // removal, runs inside LoadMetadata. A pending partial record without payload falls
            // through to the job.
            SyncDb::PendingPartial pending = db->FindPendingPartialMetadata(key, signature);
            if (pending.pending && pending.payload) {
                OnMetadataRead(*pending.payload, true);
                return;
            }
        } else if (std::optional<ByteVector> pending = db->FindPendingMetadata(key)) {
            OnMetadataRead(*pending, false);
            return;
        }
    }
    if (!controller_) {
        // With no controller the gate can't accept, so this call ends in Remove.
        OnMetadataRead(ByteVector(), partial);
        return;
    }
    // Shared by the job, which fills it, and the completion callable, which reads it, so the
    // buffer lasts as long as either of them.
    auto result = std::make_shared<ByteVector>();
    controller_->QueueEntryJob(std::make_unique<LoadMetadataJob>(
        this, std::move(key), std::move(signature), partial, result,
        [this, result, partial] { OnMetadataRead(*result, partial); }));
}

void BaseTorrentFile::OnMetadataRead(const ByteVector& bytes, bool partial) {
    // The transfer may have been removed while the read was queued; its late result must not
    // change the state or start loading.
    if (removed_) return;
    if (partial) {
        partial_metadata_ = bytes;
    } else {
        metadata_ = bytes;
    }
    const bool applied = ApplyMetadata();
    SyncFileEntry* live = entry_ref_.Get();
    // The gate is asked even when ApplyMetadata failed, and learns that through `applied`. If the
    // live entry is gone it isn't asked, and the transfer is removed.
    const bool accepted =
        controller_ && live &&
        controller_->GetTransferGate().OnEntryMetadataLoaded(live, !metadata_.empty(), applied);
    if (accepted) {
        OnMetadataLoaded();
    } else {
        Remove("metadata not loaded");
    }
}

void BaseTorrentFile::UpdateSyncTreeFileEntry(const PeerID* peer, uint32_t flags,
                                              std::function<void(bool)> then) {
    // Copies the id, since the caller's pointer need not last until the queued job runs.
    std::optional<PeerID> sender;
    if (peer) sender = *peer;
    QueueFCJob(nullptr, [this, sender, flags, then] {
        const bool inserted = InsertFileEntryFromPeer(sender ? &*sender : nullptr, flags);
        if (then) then(inserted);
    });
}

// Without a files controller nothing is queued and neither callable runs.
void BaseTorrentFile::QueueFCJob(std::function<void()> perform, std::function<void()> complete) {
    if (!controller_) return;
    controller_->QueueEntryJob(
        std::make_unique<TorrentFCJob>(this, std::move(perform), std::move(complete)));
}
