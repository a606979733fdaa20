/*
 * Turns an item found on disk into a tree entry: its content is hashed where that is due, then an
 * entry is built, signed and given to ProcessNewEntry. SetupStep takes what is needed from the
 * tree, ReadStep repeats until the hash is ready, PerformStep builds the entry, and Complete
 * delivers it or, when error_code_ is set, handles the failure and rescans. CalcMetadataJob reuses
 * the reading for an entry already in the tree, and NewEntryWithAbsolutePathJob takes the tree
 * path from its caller.
 */
#include "sync/fs/jobs/new_entry_job.h"

#include <cstdio>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/jobs/torrent_read_job.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/unicode_forms.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr int32_t kActivityRescanning = 1;
constexpr uint64_t kSpeedMinSize = 104857600;

template <class T>
T GetSetting(const std::shared_ptr<TransferSettings>& settings, uint64_t id, T fallback) {
    return settings ? settings->Get<T>(id) : fallback;
}

// The time of this identity's write entry in a managed folder's access list;
// -1 when it has none.
int64_t GetOwnWriteTime(const FolderKey& key) {
    const auto* managed = dynamic_cast<const ManagedFolderKey*>(&key);
    if (!managed || !managed->GetFolderACL() || !managed->GetIdentity()) return -1;
    const WriteACLEntry* write =
        managed->GetFolderACL()->FindValidWriteEntry(managed->GetIdentity()->GetId());
    return write ? write->GetTime() : -1;
}

// The context's path is the item's place on disk, its components the place in the tree, so entry
// and parent are found by tree path. For a/b/c the parent is a/b; a single component leaves the
// parent unset.
FSPathContext MakeAbsoluteContext(EntryJobController& controller,
                                  const std::shared_ptr<SyncFileInfo>& info,
                                  const std::string& tree_path) {
    FSPathContext context(info ? info->GetPath() : std::string(),
                          controller.ParseLocalPath(tree_path));
    context.info = info;
    if (!context.components.empty()) {
        context.entry = controller.FindEntryByPathVector(context.components);
        PathVector folder(context.components);
        folder.pop_back();
        if (!folder.empty()) context.parent = controller.FindEntryByPathVector(folder);
    }
    return context;
}

FSPathContext MakeEntryContext(SyncFileEntry& entry) {
    // The disk path is preferred where the entry has one, so that GetFileName gives the name used
    // on disk.
    const PathVector* disk = entry.GetDiskPathVector();
    FSPathContext context(entry.GetPathOnDisk(), disk ? *disk : entry.GetPathVector());
    context.entry = &entry;
    context.parent = entry.GetParent();
    return context;
}

}  // namespace

// Chooses the time the new entry will carry. The file's own mtime is used only when it is below
// next and the key can write; otherwise next is. With an unmanaged writing key, no existing entry
// and next at 1000, mtime 900 gives 900, while 1200 and the unknown -1 both give 1000.
int64_t CalcNewEntryTime(const FolderKey& key, const SyncFileEntry* existing, int64_t mtime,
                         bool prioritized, bool periodic_rescan,
                         const StringSerializable& log_key) {
    const int64_t next = existing ? existing->GetNextTime(key) : GetCachedWallSeconds();
    if (mtime == -1 || mtime >= next) return next;
    if (!key.CanWrite()) return next;
    if (key.IsManaged()) {
        const int64_t write_time = GetOwnWriteTime(key);
        // In a managed folder an mtime older than this identity's write entry is not used. Without
        // such an entry write_time is -1, and every mtime from 0 up passes.
        if (!existing) return mtime < write_time ? next : mtime;
        if (mtime < write_time) return next;
    } else if (!existing) {
        return mtime;
    }
    const int64_t time = existing->GetTime();
    // Keeping the older mtime leaves the local file behind the other owner's version in the tree;
    // raised to next, it would look like a new local change. A prioritized request does not take
    // this branch.
    if (!prioritized && periodic_rescan && mtime < time && !existing->IsOwnedBy(key)) {
        LogMessage(LOG_FS,
                   "FC[%O]: Remote version of file %O is newer than local one found while the "
                   "first periodic scan",
                   &log_key, existing->GetFullPathFmt().get());
        return mtime;
    }
    // With an existing time of 500 and next at 1000, mtime 700 gives 700 and 300 gives 1000; an
    // equal 500 stays 500 if the entry is owned by this key and becomes 1000 if not.
    if (mtime > time) return mtime;
    if (mtime < time) return next;
    return existing->IsOwnedBy(key) ? mtime : next;
}

std::string FormatHashSpeed(uint64_t size, uint32_t elapsed_ms) {
    // 209715200 bytes in 4000 ms are 200 MiB, and 200 * 1000 / 4000 gives "50.00 MB/s". Exactly
    // 1000 ms or exactly 104857600 bytes still gives no figure. The test also keeps a zero time
    // out of the division.
    if (elapsed_ms <= 1000 || size <= kSpeedMinSize) return "<unknown>";
    const float mib = static_cast<float>(size / 1048576);
    const float speed = mib * 1000.0f / static_cast<float>(elapsed_ms);
    char text[64];
    snprintf(text, sizeof(text), "%.2f MB/s", static_cast<double>(speed));
    return text;
}

// ---------------------------------------------------------------------------
// NewEntryJob

NewEntryJob::NewEntryJob(EntryJobController& controller, const FSPathContext& context, int32_t type,
                         const ScanRequest& options)
    : TridentJob(controller, PathEntryRecord{context.components, context.entry}),
      BaseIndexingJob(controller),
      context_(context),
      type_(type),
      options_(options),
      key_(controller.GetSharedFolderKey()),
      budget_(controller.Disk().GetHashController()),
      db_(controller.Disk().GetFolderDb()) {
    const std::shared_ptr<TransferSettings> settings = controller.Policy().GetSettings();
    skip_failed_files_ = GetSetting<bool>(settings, TS_transfer_job_skip_locked_files, false);
    // Names that differ only in their Unicode form name one entry: their
    // jobs hold the same place in the job tree and run one after the other.
    if (GetSetting<bool>(settings, TS_normalize_unicode_paths, false)) {
        std::vector<std::string> names;
        for (const std::string& name : context.components.GetComponents()) {
            names.push_back(ToPrecomposedForm(name));
        }
        const PathVector normal(names, '/');
        // Only the place in the job tree changes. context_.components keeps the spelling found on
        // disk, which SetEntryNameOnDisk needs later.
        if (!normal.Equals(context.components)) SetPath(normal);
    }
    uint64_t size = 0;
    if (context_.info) {
        size = context_.info->GetSize();
        if (!ShouldHashNow(controller)) return;
    } else if (context_.entry) {
        size = static_cast<uint64_t>(context_.entry->GetSize());
    }
    // Large files are hashed one at a time per folder: the job locks the
    // whole folder in the job tree.
    if (size > TorrentReadJob::GetChunkSize(settings) &&
        GetSetting<bool>(settings, TS_fs_prefer_sequential_indexing, true)) {
        SetPath(PathVector());
    }
}

NewEntryJob::~NewEntryJob() = default;

const std::string& NewEntryJob::GetName() const {
    static const std::string name = "NewEntryJob";
    return name;
}

// Asked in the constructor to choose the job's place in the job tree, and again in SetupStep,
// whose answer counts, as the entry may have changed while the job waited. For a file, false leads
// to an entry with size and piece count but an empty hash.
bool NewEntryJob::ShouldHashNow(EntryJobController& controller) {
    if (type_ == kEntryStream) return true;
    if (type_ != kEntryFile) return false;
    const bool read_only = controller.Policy().IsFolderReadOnly();
    if (entry_.IsNull() && read_only) return false;
    if (!controller.Policy().IsLazyIndexingEnabled()) return true;
    SyncFileEntry* existing = entry_.Get();
    if (!existing) return false;
    if (existing->HasFlag(SyncFileEntry::kForceUpdate)) return true;
    const std::shared_ptr<TransferSettings> settings = controller.Policy().GetSettings();
    const bool prefer_net = GetSetting<bool>(settings, TS_prefer_net_over_disk_operations, false);
    if (!read_only) return !prefer_net;
    // From here the folder is read-only and the entry is known, so reading pays only where the
    // content may still match it. An empty hash leaves nothing to compare with, and a different
    // size already settles the question.
    if (existing->GetFileHash().IsEmpty()) return false;
    if (context_.info && context_.info->GetSize() != static_cast<uint64_t>(existing->GetSize()))
        return false;
    return !(FileEntryJob::IsOverwriteMode(controller) && prefer_net);
}

std::string NewEntryJob::GetFileName() const {
    return context_.components.empty() ? std::string() : context_.components.back();
}

void NewEntryJob::SetEntryNameOnDisk(SyncFileEntry& entry) const {
    const std::string name = GetFileName();
    // The disk name is recorded only where it differs from the last part of the tree path, as when
    // the tree holds the precomposed form and the disk another.
    if (tree_path_.empty() || name != tree_path_.back()) entry.SetNameOnDisk(name);
}

FCPriority NewEntryJob::GetPriority() const {
    return options_.priority ? *options_.priority : 2;
}

bool NewEntryJob::WakeDiskWorker() const {
    if (budget_ && budget_->IsOverLimit()) return false;
    // With the whole file read, the step only waits for the last hash jobs,
    // and each of them wakes the drive as it completes: woken now, the step
    // would come straight back, round and round between the disk thread and
    // the controller, taking the processor from the hashing it waits for.
    // The hash jobs complete on the thread that queues this step, so none
    // can complete between this test and the queueing unseen.
    if (reader_ && !reader_->HasMore() && !reader_->IsFailed()) {
        const std::shared_ptr<TorrentHasher>& hasher = reader_->GetHasher();
        return !hasher || hasher->IsDone() || hasher->IsFailed();
    }
    return true;
}

void NewEntryJob::Fail(uint32_t code, const std::string& text) {
    // The first failure wins, so a later, more general one cannot hide the cause. Code 0 is stored
    // as 2, because a nonzero error_code_ is what tells BuildEntry and Complete that the job
    // failed.
    if (error_code_ != 0) return;
    error_code_ = code != 0 ? code : 2;
    error_text_ = text;
}

std::string NewEntryJob::GetDiskPath() const {
    return context_.info && context_.info->HasPath() ? context_.info->GetPath() : context_.path;
}

int32_t NewEntryJob::SetupStep(EntryJobController& controller) {
    const StringSerializable* log_key = &controller.GetLogKey();
    if (HasPlaceholderExtension(context_.path)) {
        LogMessage(LOG_FS, "FC[%O]: Won't create new entry for placeholder \"%s\"", log_key,
                   context_.path.c_str());
        return kJobSkip;
    }
    if (options_.IsCancelled()) return kJobSkip;
    const std::string name = GetFileName();
    if (name.empty()) return kJobSkip;

    SyncFileEntry* existing = entry_.Get();
    // Already filled for NewEntryWithAbsolutePathJob. Otherwise a known entry gives its own path
    // and a new item gets its parent's path plus its name: c.txt under a/b becomes a/b/c.txt. Only
    // an item with a single component may go on without a parent entry.
    if (tree_path_.empty()) {
        if (existing) {
            tree_path_ = existing->GetPathVector();
        } else {
            if (SyncFileEntry* parent = controller.FindParentEntry(context_)) {
                tree_path_ = parent->GetPathVector();
            } else if (context_.components.size() != 1) {
                // The parent folder left the tree while the job waited (a
                // race with the disk): look at the path again from the start.
                LogMessage(LOG_FS, "FC[%O]: no parent entry for new entry \"%s\", rescanning",
                           log_key, context_.path.c_str());
                controller.Scans().ScanPath(GetDiskPath(), 0);
                return kJobSkip;
            }
            const bool normalize = GetSetting<bool>(controller.Policy().GetSettings(),
                                                    TS_normalize_unicode_paths, false);
            tree_path_.push_back(normalize ? ToPrecomposedForm(name) : name);
        }
    }
    if (type_ == kEntryNone) {
        // What the path was has changed since it was listed.
        LogMessage(LOG_FS, "FC[%O]: unknown entry type for \"%s\", rescanning", log_key,
                   context_.path.c_str());
        controller.Scans().ScanPath(GetDiskPath(), 0);
        return kJobSkip;
    }
    const SyncFileInfo empty;
    const SyncFileInfo& info = context_.info ? *context_.info : empty;
    if (key_) {
        entry_time_ =
            CalcNewEntryTime(*key_, existing, info.GetModificationTime(), options_.prioritized,
                             controller.Policy().IsPeriodicRescanEnabled(), *log_key);
    }
    // PerformStep works from the values saved here and does not go back to the tree entry, which
    // may change or vanish before that step runs.
    had_tree_entry_ = existing != nullptr;
    if (existing && !existing->GetAcls().empty()) {
        existing_acls_ = std::make_unique<SyncFileEntry>();
        existing_acls_->SetAcls(existing->GetAcls());
    }
    can_write_ = key_ && key_->CanWrite();
    hash_now_ = ShouldHashNow(controller);
    return hash_now_ ? kJobPerformDisk : kJobPerform;
}

bool NewEntryJob::CreateReader(EntryJobController& controller) {
    // Stays 0 without file info or when the stream's name is no longer listed. The job then fails
    // before a reader exists, which is why BuildEntry allows for a null reader_.
    uint64_t size = 0;
    if (context_.info) {
        if (type_ == kEntryStream) {
            const std::string name = GetFileName();
            for (const SyncFileInfo::StreamName& stream : context_.info->GetStreamNames()) {
                if (stream.name == name) size = stream.size;
            }
        } else {
            size = context_.info->GetSize();
        }
    }
    const StringSerializable* log_key = &controller.GetLogKey();
    if (size == 0) {
        LogMessage(LOG_FS,
                   "FC[%O]: cancelling new entry job for \"%s\" - stream has been changed or was "
                   "removed",
                   log_key, context_.path.c_str());
        Fail(2, "stream removed during torrent creation");
        return false;
    }
    // A stream's info is the carrying file's, whose path the rescans take;
    // the stream itself is read by its own path (the file's, "/", its name).
    const std::string read_path = type_ == kEntryStream ? context_.path : GetDiskPath();
    reader_ = std::make_shared<TorrentReadJob>(controller.Policy().GetSettings(), read_path, key_,
                                               size, type_ == kEntryStream, GetDriveId(controller),
                                               controller.GetActivityMonitor(), budget_);
    if (!reader_->Open()) {
        LogMessage(LOG_FS, "FC[%O]: cancelling new entry job for \"%s\" - failed to init tf",
                   log_key, context_.path.c_str());
        reader_failed_ = true;
        const uint32_t handle_error = static_cast<uint32_t>(reader_->GetHandleError());
        Fail(handle_error != 0 ? handle_error : reader_->GetLockError(),
             "can't open file for indexing");
        return false;
    }
    start_tick_ = static_cast<uint32_t>(GetTickCount64());
    return true;
}

bool NewEntryJob::IsUnchangedOnDisk() const {
    // Without file info there is no earlier state to compare with, and a stream's info describes
    // the file that carries it, so neither is tested.
    if (!context_.info || type_ == kEntryStream) return true;
    const SyncFileInfo now = EntryLocation(GetDiskPath()).ReadInfo(0);
    const SyncFileInfo& before = *context_.info;
    // The file ID tells apart a file that was replaced by another of the same size and time.
    return now.Exists() && now.GetEntryType() == before.GetEntryType() &&
           now.GetSize() == before.GetSize() &&
           now.GetModificationTime() == before.GetModificationTime() &&
           now.GetFileID() == before.GetFileID();
}

void NewEntryJob::FinishReader(EntryJobController& controller) {
    const StringSerializable* log_key = &controller.GetLogKey();
    // The reader itself finds a file that shrank, grew or vanished; one
    // rewritten in place, replaced or turned into something else is found
    // by looking at it again now that every byte was read.
    bool finished = reader_->GetMetadata();
    if (finished && !IsUnchangedOnDisk()) {
        LogMessage(LOG_FS, "FC[%O]: file \"%s\" changed on disk while it was hashed", log_key,
                   context_.path.c_str());
        changed_ = true;
        finished = false;
    }
    if (finished) {
        // The 32-bit subtraction stays right when the tick counter wraps: a start at 4294967000
        // and an end at 704 give 296 + 704 = 1000 ms.
        const uint32_t elapsed = static_cast<uint32_t>(GetTickCount64()) - start_tick_;
        const std::string speed =
            FormatHashSpeed(context_.info ? context_.info->GetSize() : 0, elapsed);
        LogMessage(LOG_FS, "FC[%O]: tf completed for \"%s\" - avg hash speed: %s, file hash: %O",
                   log_key, context_.path.c_str(), speed.c_str(), &reader_->GetInfoHash());
        // Stored under the same hash the entry will carry, before that entry is built. A file
        // found changed does not get this far, and without an open database the step is left out.
        if (db_) db_->PutMetadata(reader_->GetInfoHash(), reader_->GetMetadataBytes());
        return;
    }
    LogMessage(LOG_FS, "FC[%O]: cancelling new entry job for \"%s\" - failed to finish tf", log_key,
               context_.path.c_str());
    // A changed size counts as a change, not as a disk error: HandleFailure then rescans the path
    // without marking the entry.
    if (reader_->IsSizeChanged()) changed_ = true;
    reader_failed_ = true;
    const uint32_t handle_error = static_cast<uint32_t>(reader_->GetHandleError());
    Fail(handle_error != 0 ? handle_error : reader_->GetLockError(), "file indexing failed");
}

int32_t NewEntryJob::PerformDiskStep(EntryJobController& controller) {
    // The entry is built and signed on the pool: signing costs more than
    // reading and hashing a small file, and the drive has one thread.
    return ReadStep(controller);
}

// One turn of the read loop. kJobPerformDisk asks for another turn, kJobPerform says that reading
// is over, whether it worked or not, and kJobComplete gives up on shutdown or cancellation.
// waiting_ has to match the answer, since Complete asserts that it is false.
int32_t NewEntryJob::ReadStep(EntryJobController& controller) {
    if (!reader_) {
        // A failed open still leads to kJobPerform, so that PerformStep builds an entry with an
        // empty hash, which HandleFailure can keep in the tree with its error.
        if (!CreateReader(controller)) {
            waiting_ = false;
            return kJobPerform;
        }
    }
    if (controller.IsShuttingDown()) {
        waiting_ = false;
        return kJobComplete;
    }
    if (options_.IsCancelled()) {
        waiting_ = false;
        return kJobComplete;
    }
    const std::shared_ptr<TorrentHasher>& hasher = reader_->GetHasher();
    // A small file is hashed here and now, without the pool and its budget.
    if (reader_->CanHashInline()) bytes_read_ += reader_->ReadAndHash();
    if (reader_->HasMore()) {
        if (budget_->IsOverLimit()) {
            waiting_ = true;
            return kJobPerformDisk;
        }
        // One chunk per turn, so shutdown, cancellation and the budget are looked at again before
        // the next one.
        bytes_read_ += reader_->ReadNext();
        waiting_ = true;
        return kJobPerformDisk;
    }
    // All chunks are read, but hash jobs may still be running. A failure on either side also ends
    // the wait and leaves the verdict to FinishReader.
    if (!hasher->IsDone() && !reader_->IsFailed() && !hasher->IsFailed()) {
        waiting_ = true;
        return kJobPerformDisk;
    }
    waiting_ = false;
    FinishReader(controller);
    return kJobPerform;
}

std::shared_ptr<SyncFileEntry> NewEntryJob::BuildEntry(EntryJobController& controller) {
    const std::string root = controller.Disk().GetRootPath();
    if (type_ != kEntryFile && type_ != kEntryStream)
        return std::make_shared<SyncFileEntry>(*key_, tree_path_, root, type_);
    if (hash_now_) {
        const std::shared_ptr<TorrentHasher> hasher = reader_ ? reader_->GetHasher() : nullptr;
        // After any error the hash stays empty, so a file that changed while it was read is not
        // recorded under a hash it may no longer have.
        const ByteVector hash = reader_ && error_code_ == 0 ? reader_->GetInfoHash() : ByteVector();
        const uint64_t pieces = hasher ? hasher->GetPieceCount() : 0;
        const uint64_t size = hasher ? hasher->GetLength() : 0;
        return std::make_shared<SyncFileEntry>(*key_, tree_path_, root, hash,
                                               static_cast<uint32_t>(pieces),
                                               static_cast<int64_t>(size), type_);
    }
    // Lazy: only the piece layout the file's size gives, without the digest
    // state a hasher would set up for it.
    const uint64_t size = context_.info ? context_.info->GetSize() : 0;
    uint64_t pieces = 0;
    if (size > 0) {
        const uint64_t piece = CalcPieceLengthFor(controller.Policy().GetSettings().get(), size);
        // Rounds up: with a piece length of 40, size 100 gives 99 / 40 + 1 = 3 pieces and size 80
        // gives 79 / 40 + 1 = 2. Size 0 is kept out because size - 1 would wrap around.
        pieces = (size - 1) / piece + 1;
    }
    return std::make_shared<SyncFileEntry>(*key_, tree_path_, root, ByteVector(),
                                           static_cast<uint32_t>(pieces),
                                           static_cast<int64_t>(size), type_);
}

int32_t NewEntryJob::PerformStep(EntryJobController& controller) {
    if (!key_) {
        Fail(2, "no folder key");
        return kJobComplete;
    }
    std::shared_ptr<SyncFileEntry> entry = BuildEntry(controller);
    entry->SetExistsOnDisk(true);
    HARD_ASSERT(entry->GetState() != SyncFileEntry::kStateInvalid);
    SetEntryNameOnDisk(*entry);
    const SyncFileInfo empty;
    const SyncFileInfo& info = context_.info ? *context_.info : empty;
    acl_read_ = entry->UpdateFromFileInfo(info, controller.Store().GetPosixAclMode(),
                                          controller.Store().GetFSWriteTimes());
    // The build goes on after this failure, because HandleFailure may keep the entry, and
    // GetFSErrorBits reads acl_read_ to choose the ACL bit.
    if (!acl_read_) Fail(2, "reading acl failed");
    entry->SetTime(entry_time_);
    // A folder without a modification time takes the entry's time, and a stream may keep -1. Any
    // other type is expected to have got one from its file info.
    if (entry->GetMTime() == -1) {
        if (type_ == kEntryFolder) {
            entry->SetMTime(entry_time_);
        } else if (type_ != kEntryStream) {
            SOFT_ASSERT(false);
        }
    }
    // The tree entry's ACL records carry over (none when it had none).
    if (had_tree_entry_ && existing_acls_) entry->SetAcls(existing_acls_->GetAcls());
    // Signing comes after every other change made in this step, since SignFile cannot take in a
    // field set after it. Without write permission the entry goes on with neither owner nor
    // signature set here.
    if (can_write_) {
        entry->SetOwner(*key_);
        key_->SignFile(*entry, true);
    }
    new_entry_ = std::move(entry);
    return kJobComplete;
}

uint32_t NewEntryJob::GetFSErrorBits() const {
    // Only the first cause that applies is returned: lock, then file handle, then ACL. 0 remains
    // for a failure that is none of these.
    if (reader_failed_ && reader_ && reader_->GetLockError() != 0) return kFSErrorLocked;
    if (reader_failed_ && reader_ && reader_->GetHandleError() != 0) return kFSErrorIO;
    if (!acl_read_) return kFSErrorAcl;
    return 0;
}

void NewEntryJob::HandleFailure(EntryJobController& controller) {
    // A file that changed under the reader gets only the rescan below, without an error mark, and
    // so does every failure when failed files are to be skipped.
    if (!changed_ && !skip_failed_files_) {
        const uint32_t bits = GetFSErrorBits();
        if (SyncFileEntry* existing = entry_.Get()) {
            controller.Disk().SetFSError(existing, bits, true);
        } else if ((type_ == kEntryFile || type_ == kEntryStream) &&
                   controller.Policy().KeepsFailedNewEntries() && new_entry_) {
            new_entry_->SetFSErrorType(bits);
            // For a file entry with this flag ShouldHashNow answers true even under lazy indexing,
            // so the next job for it tries the hash again.
            new_entry_->SetFlag(SyncFileEntry::kForceUpdate, true);
            controller.Changes().ProcessNewEntry(
                NewEntryRecord{context_, options_, new_entry_, type_});
        }
    }
    const std::string path = GetDiskPath();
    LogMessage(LOG_FS, "FC[%O]: repost fs event for path \"%s\"  - torrent creation aborted",
               &controller.GetLogKey(), path.c_str());
    controller.Scans().ScanPath(path, 0);
}

void NewEntryJob::Complete(EntryJobController& controller) {
    HARD_ASSERT(!waiting_);
    // Counted before the returns below, so the request's record includes what a cancelled or
    // failed job has read.
    if (options_.record) options_.record->size_indexed += static_cast<int64_t>(bytes_read_);
    if (controller.IsShuttingDown() || !GetController() || options_.IsCancelled()) return;
    // A step that threw left its message as the job's error.
    if (!GetError().empty()) Fail(2, GetError());
    if (error_code_ != 0) {
        HandleFailure(controller);
        return;
    }
    if (!new_entry_) return;
    // Looked up again, because the entry may have left the tree since SetupStep. Its torrent file
    // and all its error bits go before the new version is processed.
    if (SyncFileEntry* existing = entry_.Get()) {
        existing->RemoveTorrentFile(*controller.Reports().GetEntryTorrents(), "NewEntryJob");
        controller.Disk().SetFSError(existing, 0xFFFFFFFF, false);
    }
    controller.Changes().ProcessNewEntry(NewEntryRecord{context_, options_, new_entry_, type_});
}

void NewEntryJob::OnOutdated(EntryJobController& controller) {
    if (type_ == kEntryStream) return;
    // The request's options go along, so its priority, cancellation and record also hold for the
    // new look at the path.
    controller.Scans().HandleFSEvent(GetDiskPath(), true, false, true, true, options_);
}

// ---------------------------------------------------------------------------
// CalcMetadataJob

CalcMetadataJob::CalcMetadataJob(EntryJobController& controller, SyncFileEntry& entry)
    : NewEntryJob(controller, MakeEntryContext(entry), entry.GetType(), ScanRequest{}) {
    // The base constructor takes the whole folder only for files above the chunk size; this job
    // takes it whatever the size.
    if (GetSetting<bool>(controller.Policy().GetSettings(), TS_fs_prefer_sequential_indexing, true))
        SetPath(PathVector());
}

const std::string& CalcMetadataJob::GetName() const {
    static const std::string name = "CalcMetadataJob";
    return name;
}

int32_t CalcMetadataJob::SetupStep(EntryJobController& controller) {
    if (!entry_.Get()) return kJobSkip;
    return NewEntryJob::SetupStep(controller);
}

int32_t CalcMetadataJob::PerformDiskStep(EntryJobController& controller) {
    // The context was made from a tree entry and has no file info yet. It is loaded once, before
    // ReadStep, because CreateReader takes the size from it and would fail on 0.
    if (!info_loaded_) {
        context_.LoadFileInfo(SyncFileInfo::kResolveFinalPath);
        info_loaded_ = true;
    }
    const int32_t next = ReadStep(controller);
    // Going on to kJobPerform would build a second entry. The job ends here instead, and Complete
    // takes the hash from the reader.
    if (next != kJobPerform) return next;
    if (error_code_ == 0) {
        LogMessage(LOG_FS, "FC[%O]: calculated file \"%s\" metadata", &controller.GetLogKey(),
                   context_.path.c_str());
    }
    return kJobComplete;
}

void CalcMetadataJob::Complete(EntryJobController& controller) {
    if (controller.IsShuttingDown() || !GetController()) return;
    if (!GetError().empty()) Fail(2, GetError());
    SyncFileEntry* entry = entry_.Get();
    if (!entry) return;
    if (error_code_ != 0) {
        // A file that cannot be read or changed meanwhile is marked and looked
        // at again, as for a new entry.
        HandleFailure(controller);
        return;
    }
    const ByteVector& hash = GetReader()->GetInfoHash();
    // Equal hashes leave the tree as it is; FinishReader has already passed the metadata to the
    // folder database if one is open.
    if (entry->GetFileHash() == hash) return;
    const ByteVector expected = entry->GetFileHash().ToByteVector();
    LogMessage(LOG_FS,
               "FC[%O]: calculated file \"%s\" metadata: file content differs from expected, %O "
               "!= %O, reset pieces",
               &controller.GetLogKey(), context_.path.c_str(), &hash, &expected);
    // The file no longer holds the content the entry names, so its pieces are reset and the
    // listener is told; the scan then looks at what is on disk now. The entry's hash itself is not
    // changed here.
    entry->SetHaveCount(0, -1);
    controller.Reports().NotifyEntryChanged(entry);
    controller.Scans().ScanPath(GetDiskPath(), 0);
}

// ---------------------------------------------------------------------------
// NewEntryWithAbsolutePathJob

NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(EntryJobController& controller,
                                                         const std::shared_ptr<SyncFileInfo>& info,
                                                         const std::string& tree_path,
                                                         bool skip_failed_files)
    : NewEntryJob(controller, MakeAbsoluteContext(controller, info, tree_path),
                  info ? info->GetEntryType() : kEntryNone, ScanRequest{}) {
    // Set in advance, so that SetupStep keeps the caller's place in the tree and does not derive
    // one from the name on disk.
    tree_path_ = controller.ParseLocalPath(tree_path);
    // Replaces the value the base constructor took from the settings. True silences both the
    // marking in HandleFailure and the report in the destructor.
    skip_failed_files_ = skip_failed_files;
    SetActivity(kActivityRescanning, controller.GetActivityMonitor());
}

NewEntryWithAbsolutePathJob::~NewEntryWithAbsolutePathJob() {
    // Reported as the job goes, so a recorded failure is told even where Complete returned early,
    // as long as the controller is still there.
    if (error_code_ != 0 && GetController() && !skip_failed_files_)
        GetController()->Reports().ReportOperationFailed(
            context_.path, static_cast<int32_t>(error_code_), error_text_);
}

const std::string& NewEntryWithAbsolutePathJob::GetName() const {
    static const std::string name = "NewEntryWithAbsolutePathJob";
    return name;
}

void NewEntryWithAbsolutePathJob::SetEntryNameOnDisk(SyncFileEntry& entry) const {
    // The full path is stored, not just a name, because the item's place on disk is given
    // separately and cannot be worked out from its tree path.
    entry.SetNameOnDisk(context_.path);
}
