/*
 * Keeps a table from content hash to folder and path current and lends the local copies found
 * through it. Core events become Write values in outgoing_, which one job drains: Record puts each
 * into pending_ and Apply runs its SQL in the open transaction. CommitIfNeeded empties pending_
 * once a commit holds; after a failure TryReopen replays it. A lookup goes from LookupFileJob to
 * ResolveCopy, then alternates between ReadNextBlock and ReadBlockJob until the asker stops or an
 * error ends it. Stop has to come before the last reference goes, because the destructor does not
 * take the listener off.
 */
#include "sync/fs/storage/global_file_storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sync/core/core_state.h"
#include "sync/core/run_context.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/disk_io_buffer.h"
#include "sync/fs/folder_copy_source.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/damaged_copy.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

namespace {

// The hash is the key, so one content has one row: a second file with the same content takes the
// row over from the first.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, "
    "path TEXT NOT NULL) WITHOUT ROWID";
// Removing a folder deletes by folder_id; without this index SQLite would have to scan the whole
// table for it.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS folder_id_idx ON files(folder_id)";

// The setting's journal mode when SQLite knows it, else WAL.
std::string SafeJournalMode(const std::string& text) {
    if (const char* mode = KnownJournalMode(text)) return mode;
    LogMessage(LOG_FS, "GS: journal mode \"%s\" is not known, using WAL", text.c_str());
    return "WAL";
}

// Codes with which SQLite says the file itself is not a usable database, as
// opposed to a file it could not reach or write.
bool IsDamage(int32_t code) {
    // SQLite keeps the primary code in the low eight bits of an extended one: SQLITE_CORRUPT_VTAB
    // is 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

ByteVector ToBytes(const FileHash& hash) {
    return hash.ToByteVector();
}

}  // namespace

// Turns the index's reports into the core's own error records: the index
// belongs to no folder.
class GlobalFileStorage::CoreErrorHandler final : public ErrorHandler {
public:
    // The core state is not owned and has to outlive the storage, which can still report when its
    // last job completes.
    explicit CoreErrorHandler(CoreState* state) : state_(state) {}
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        // Only a TransferError carries the code and description the core's record needs; a report
        // of another kind is dropped.
        auto record = std::dynamic_pointer_cast<TransferError>(error);
        if (!record) return;
        state_->AddError(BaseError::kError, record->GetCode(), record->GetDescription(), 0, 0);
    }
    void RemoveError(ErrorScope, SYNC_ERROR code) override { state_->RemoveError(code, 0); }
    // The scope is not looked at: this is the only error code the index raises.
    void RemoveErrors(ErrorScope) override { state_->RemoveError(SE_FS_DATABASE_ERROR, 0); }

private:
    CoreState* state_;
};

// One piece of the index's work on the database pool. Its completion hands the
// index's reports to the core thread.
class GlobalFileStorage::StorageJob : public Worker::Job {
public:
    // The shared reference is what lets the work capture a bare pointer to the storage.
    StorageJob(std::shared_ptr<GlobalFileStorage> storage, std::function<void()> work)
        : storage_(std::move(storage)), work_(std::move(work)) {}
    bool Run() override {
        work_();
        return true;
    }
    void Complete() override { storage_->ReportPending(); }
    std::string GetDescription() const override { return storage_->GetPath(); }

private:
    std::shared_ptr<GlobalFileStorage> storage_;
    std::function<void()> work_;
};

// Run fills folder_id_ and path_ on the database pool and Complete reads them afterwards on the
// core thread, so they need no lock. With no row they stay 0 and empty, which ResolveCopy answers
// as a miss.
class GlobalFileStorage::LookupFileJob : public Worker::Job {
public:
    LookupFileJob(std::shared_ptr<GlobalFileStorage> storage, Lookup lookup)
        : storage_(std::move(storage)), lookup_(std::move(lookup)) {}
    bool Run() override {
        std::tie(folder_id_, path_) = storage_->Find(lookup_.hash);
        return true;
    }
    void Complete() override {
        storage_->ReportPending();
        storage_->ResolveCopy(std::move(lookup_), folder_id_, path_);
    }

private:
    std::shared_ptr<GlobalFileStorage> storage_;
    Lookup lookup_;
    int64_t folder_id_ = 0;
    std::string path_;
};

// The local copy being read: opened beneath the folder's held root on the
// first read, read in order, closed with the last reference.
class GlobalFileStorage::CopyReader {
public:
    CopyReader(Lookup lookup, std::shared_ptr<FolderRoot> root, std::string relative, int64_t drive)
        : lookup(std::move(lookup)),
          root(std::move(root)),
          relative(std::move(relative)),
          drive(drive) {}
    ~CopyReader() {
        if (fd >= 0) close(fd);
    }
    CopyReader(const CopyReader&) = delete;
    CopyReader& operator=(const CopyReader&) = delete;

    Lookup lookup;
    std::shared_ptr<FolderRoot> root;
    std::string relative;
    int64_t drive;
    // Disk thread of the current read only.
    int fd = -1;
    // Taken once, when the file is opened: data appended later is not read, and a file cut short
    // meanwhile ends in ENODATA.
    uint64_t size = 0;
    // Run reads the offset and Complete advances it. No lock is needed because a reader has one
    // block job at a time: the next is queued only after Complete has moved the offset.
    uint64_t offset = 0;
    // Core thread: buffers of earlier blocks, taken again for later ones
    // once nobody else holds them (their writes are done), so that a long
    // copy does not fault in fresh memory for every block.
    std::vector<std::shared_ptr<DiskBuffer>> spare;
};

// Reads and hashes one block of the copy on its drive; the completion hands
// it to the asker on the core thread.
class GlobalFileStorage::ReadBlockJob : public Worker::Job {
public:
    ReadBlockJob(std::shared_ptr<GlobalFileStorage> storage, std::shared_ptr<CopyReader> reader,
                 std::shared_ptr<DiskBuffer> reuse)
        : storage_(std::move(storage)), reader_(std::move(reader)), reuse_(std::move(reuse)) {}
    bool Run() override {
        CopyReader& reader = *reader_;
        if (reader.fd < 0) {
            reader.fd = reader.root->OpenFile(reader.relative, O_RDONLY | O_CLOEXEC, 0);
            struct stat status {};
            if (reader.fd < 0 || fstat(reader.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
                error_ = errno != 0 ? errno : EINVAL;
                return true;
            }
            reader.size = static_cast<uint64_t>(status.st_size);
        }
        if (reader.offset >= reader.size) {
            // The copy is shorter than what the asker still wants.
            error_ = ENODATA;
            return true;
        }
        // A copy of 10 bytes read in blocks of 4 gives lengths 4, 4 and 2 at offsets 0, 4 and 8. A
        // further read at offset 10 stops at the check above.
        const uint64_t length = std::min(reader.lookup.block_size, reader.size - reader.offset);
        std::shared_ptr<DiskBuffer> buffer = std::move(reuse_);
        // The buffer's size tells the asker and Complete how long the block is, so a shorter last
        // block gets a buffer of its own instead of a partly filled one.
        if (!buffer || buffer->GetSize() != length) buffer = std::make_shared<DiskBuffer>(length);
        if (!buffer->IsAllocated()) {
            error_ = ENOMEM;
            return true;
        }
        uint64_t done = 0;
        while (done < length) {
            // pread may return less than asked for, so the loop goes on behind what has arrived. A
            // return of 0 means the file now ends before the size noted at opening.
            const ssize_t got = pread(reader.fd, buffer->GetMemory() + done, length - done,
                                      static_cast<off_t>(reader.offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error_ = got < 0 ? errno : ENODATA;
                return true;
            }
            done += static_cast<uint64_t>(got);
        }
        // A fresh hasher for each block, so that the hash covers this block alone and not the ones
        // before it.
        std::unique_ptr<BaseHash> hasher =
            reader.lookup.make_hash ? reader.lookup.make_hash() : nullptr;
        if (!hasher) {
            error_ = EINVAL;
            return true;
        }
        hash_ = hasher->Update(buffer->GetMemory(), length).Final();
        // Set only when the block was read and hashed in full. The failing returns above leave
        // buffer_ null, so Complete does not advance the offset and the asker gets no partial
        // data.
        buffer_ = std::move(buffer);
        return true;
    }
    void Complete() override {
        CopyReader& reader = *reader_;
        // The asker is told where this block starts, so the offset is taken before it moves on to
        // the next one.
        const uint64_t offset = reader.offset;
        if (buffer_) reader.offset += buffer_->GetSize();
        const bool more = reader.lookup.done(offset, buffer_, hash_, error_);
        // The next read is queued only after the callback has returned, so at most one block per
        // lookup is being read. An error ends the chain even if the asker wants more.
        if (more && error_ == 0) storage_->ReadNextBlock(std::move(reader_));
    }
    std::string GetDescription() const override { return reader_->relative; }

private:
    std::shared_ptr<GlobalFileStorage> storage_;
    std::shared_ptr<CopyReader> reader_;
    // A buffer to read into when it is of the block's size.
    std::shared_ptr<DiskBuffer> reuse_;
    std::shared_ptr<DiskBuffer> buffer_;
    ByteVector hash_;
    int32_t error_ = 0;
};

// db_ is built from env_.path, not from the parameter, which has been moved from by then; this
// relies on env_ being declared before db_.
GlobalFileStorage::GlobalFileStorage(Environment environment, std::shared_ptr<DiskIO> disk_io)
    : env_(std::move(environment)), disk_io_(std::move(disk_io)), db_(env_.path) {
    // Has to come before OpenIndex, which unlinks a damaged file through the environment of db_.
    if (env_.context) db_.SetEnv(*env_.context->env);
    if (!env_.error_handler.expired()) {
        SetErrorHandler(env_.error_handler);
    } else if (env_.core_state) {
        // The storage owns this adapter through core_handler_, whereas a handler given from
        // outside is held only weakly and may expire.
        core_handler_ = std::make_shared<CoreErrorHandler>(env_.core_state);
        SetErrorHandler(core_handler_);
    }
    if (env_.add_listener) {
        registered_ = env_.add_listener(CoreListenerEntry(this, "GlobalFileStorage"));
    }
    // Runs directly on the constructing thread: QueueJob needs shared_from_this, which does not
    // work before a shared pointer owns the object. A failure does not stop construction; the tick
    // retries.
    if (!OpenIndex()) NoteFailure();
    // The core thread made us: the report can go at once.
    ReportPending();
}

GlobalFileStorage::~GlobalFileStorage() {
    // Writes whose job a stop dropped are recorded with the rest; no job
    // runs any more, so this thread is the database pool's now.
    RecordOutgoing();
    // Writes a failed index still holds get one last chance.
    if (db_.HasError() && !pending_.empty()) {
        // Makes the retry due at once, since TryReopen would otherwise return while the waiting
        // time after the last failure is still running.
        next_retry_time_ = 0;
        TryReopen();
    }
    // pending_ is not cleared here, so if this commit fails the message below still has the number
    // of lost writes.
    if (db_.IsOpen() && !db_.HasError()) db_.Exec("COMMIT");
    if (db_.HasError() && !pending_.empty()) {
        LogAlways("GS: %Lu index writes could not be saved to %s",
                  static_cast<uint64_t>(pending_.size()), env_.path.c_str());
    }
    DebugLog(LOG_FS, "GS: shutdown");
    CloseIndex();
}

void GlobalFileStorage::Stop() {
    // The listener entry holds a bare pointer to the storage, so it has to be taken off while the
    // object still lives.
    if (registered_ && env_.remove_listener) env_.remove_listener(this);
    registered_ = false;
    // From here on QueueJob refuses work. A lookup still on its way ends as a miss in ResolveCopy,
    // or with ECANCELED in ReadNextBlock if its copy was already being read.
    disk_io_.reset();
}

// Commit and retry times are both kept in this clock's seconds; mixing in another clock would
// break their differences.
int64_t GlobalFileStorage::Now() const {
    return env_.now ? env_.now() : GetSteadySeconds();
}

// ---------------------------------------------------------------------------
// Opening

bool GlobalFileStorage::TryOpen() {
    if (!db_.Open()) return false;
    int32_t synchronous = 2;
    std::string journal = "WAL";
    if (env_.context && env_.context->settings) {
        synchronous = env_.context->settings->Get<int>(TS_db_synchronous_mode);
        journal = env_.context->settings->Get<std::string>(TS_db_journal_mode);
    }
    // The levels SQLite knows run from 0 (OFF) to 3 (EXTRA); anything else falls back to 2 (FULL).
    if (synchronous < 0 || synchronous > 3) synchronous = 2;
    db_.Exec(std::string("PRAGMA synchronous = ").append(std::to_string(synchronous)));
    db_.Exec(std::string("PRAGMA journal_mode = ").append(SafeJournalMode(journal)));
    {
        // The scope ends this transaction before the BEGIN below, because SQLite refuses a BEGIN
        // inside another transaction.
        SQLiteTransaction transaction(&db_);
        db_.Exec(kCreateTable);
        db_.Exec(kCreateIndex);
    }
    db_.Exec("BEGIN");
    // The Exec results above are not checked one by one: the connection latches the first failure,
    // and this reports it.
    return !db_.HasError();
}

bool GlobalFileStorage::OpenIndex() {
    if (TryOpen()) return true;
    // Read before CloseIndex, while the connection still has the result of the failed open.
    const int32_t code = db_.GetLastResult();
    if (!IsDamage(code)) {
        LogAlways("GS: cannot open %s (%s), left as it is and tried again later", env_.path.c_str(),
                  db_.GetErrorMessage().c_str());
        return false;
    }
    // The connection has to let go of the file before it is copied and unlinked.
    CloseIndex();
    // Nothing replaces the file before a copy of it is safe.
    std::string copy;
    if (!KeepDamagedCopy(env_.path, &copy)) {
        const int error = errno;
        LogAlways("GS: %s is damaged and could not be kept aside (%s); it stays in place",
                  env_.path.c_str(), strerror(error));
        return false;
    }
    const std::string wal = std::string(env_.path).append("-wal");
    // The write-ahead log can hold committed rows that are not in the main file yet, so it is kept
    // too. A missing log is no obstacle.
    if (access(wal.c_str(), F_OK) == 0 && !KeepDamagedCopy(wal)) {
        const int error = errno;
        LogAlways("GS: the log of the damaged %s could not be kept aside (%s); it stays in place",
                  env_.path.c_str(), strerror(error));
        return false;
    }
    LogAlways("GS: %s is damaged, kept as %s; a new index is started", env_.path.c_str(),
              copy.c_str());
    Env& files = db_.GetEnv();
    // The log and journal go as well as the main file: SQLite would otherwise find them beside the
    // new database and try to apply them to it.
    files.Unlink(wal.c_str());
    files.Unlink(std::string(env_.path).append("-journal").c_str());
    if (files.Unlink(env_.path.c_str()) != 0) {
        const int error = errno;
        LogAlways("GS: the damaged %s could not be removed (%s)", env_.path.c_str(),
                  strerror(error));
    }
    // Also tried when the unlink failed; the result of this open decides what the caller sees.
    const bool opened = TryOpen();
    std::lock_guard<std::mutex> lock(report_mutex_);
    // Reported even when the new index opened well, since the old rows are gone from it. If the
    // open failed, the caller's NoteFailure puts its own text in place of this one.
    report_due_ = true;
    report_code_ = SE_FS_DATABASE_ERROR;
    report_text_ = Strfmt_String("The file index %s was damaged and has been kept as %s",
                                 env_.path.c_str(), copy.c_str());
    return opened;
}

// ---------------------------------------------------------------------------
// Failures

void GlobalFileStorage::NoteFailure() {
    // Callers come here only when a failure is new, having returned early on a connection that was
    // already latched. Otherwise each further write would push the retry back: a failure at second
    // 100 is due at 130 and has to stay so.
    next_retry_time_ = Now() + kRetrySeconds;
    std::lock_guard<std::mutex> lock(report_mutex_);
    report_due_ = true;
    report_code_ = SE_FS_DATABASE_ERROR;
    report_text_ = Strfmt_String("The file index %s failed (%s); %Lu writes wait to be saved",
                                 env_.path.c_str(), db_.GetErrorMessage().c_str(),
                                 static_cast<uint64_t>(pending_.size()));
}

void GlobalFileStorage::ReportPending() {
    bool due = false;
    SYNC_ERROR code = SE_NO_ERROR;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(report_mutex_);
        // Taking the flag and text together under the lock makes each report go out once, even if
        // several completions follow one failure. ErSetError runs after the lock is released, so
        // the pool does not wait for the handler.
        std::swap(due, report_due_);
        code = report_code_;
        text = std::move(report_text_);
    }
    if (due) ErSetError(kFileStorageErrorScope, code, false, text);
}

void GlobalFileStorage::TryReopen() {
    if (Now() < next_retry_time_) return;
    // The latched connection takes no more writes, so it is closed and the file is opened anew.
    CloseIndex();
    if (!OpenIndex()) {
        NoteFailure();
        return;
    }
    // Replayed in the order received, since a removal and an addition may concern the same hash.
    // Writes that had reached the file after all do no harm: replacing or deleting by key again
    // gives the same rows.
    for (const Write& write : pending_) Apply(write);
    if (db_.HasError()) {
        NoteFailure();
        return;
    }
    LogMessage(LOG_FS, "GS: %s reopened, %Lu writes restored", env_.path.c_str(),
               static_cast<uint64_t>(pending_.size()));
    // The replayed writes sit in the new open transaction, so they count toward its commit. With 5
    // of them the count is 5; with 5000 it is 999, and the next counted write commits them all.
    counted_writes_ = static_cast<int32_t>(std::min<size_t>(pending_.size(), kCommitWrites - 1));
    std::lock_guard<std::mutex> lock(report_mutex_);
    // A damage found while reopening stays reported.
    if (!report_due_) {
        report_due_ = true;
        report_code_ = SE_NO_ERROR;
        report_text_.clear();
    }
}

// ---------------------------------------------------------------------------
// Writes (database pool)

void GlobalFileStorage::CommitIfNeeded(bool from_tick) {
    // Only the tick reopens a failed index. A write arriving meanwhile is just kept in pending_ by
    // Record.
    if (db_.HasError()) {
        if (from_tick) TryReopen();
        return;
    }
    // This runs before the write is recorded, so the write that brings the count to 1000 commits
    // those before it and itself falls into the next transaction.
    if (!from_tick) ++counted_writes_;
    if (counted_writes_ < kCommitWrites) {
        // The write that triggers a commit lands in the next transaction
        // uncounted: the tick must see it, or a lone last write would wait
        // for the next write or the shutdown.
        if (counted_writes_ == 0 && (!from_tick || pending_.empty())) return;
        // The time limit holds for writes and ticks alike: after a commit at second 100, a call at
        // 109 leaves the transaction open and one at 110 commits it.
        if (Now() - last_commit_time_ < kCommitSeconds) return;
    }
    // pending_ is emptied only when the commit held; otherwise the writes stay for TryReopen to
    // replay.
    if (db_.Exec("COMMIT")) pending_.clear();
    db_.Exec("BEGIN");
    if (db_.HasError()) {
        NoteFailure();
        return;
    }
    counted_writes_ = 0;
    last_commit_time_ = Now();
}

void GlobalFileStorage::CloseIndex() {
    // Finalized before the close because SQLite cannot fully close a connection that still has
    // statements. Being empty afterwards, they are prepared again for the next connection on first
    // use.
    insert_ = SQLiteStatement();
    remove_ = SQLiteStatement();
    remove_folder_ = SQLiteStatement();
    db_.Close();
}

void GlobalFileStorage::Apply(const Write& write) {
    // A statement that failed keeps its failure: it is made anew, and the
    // connection's latch stops the writes until the index is reopened.
    auto prepared = [this](SQLiteStatement& statement, const char* sql) -> SQLiteStatement& {
        if (!statement.IsPrepared() || statement.GetLastResult() != 0) {
            statement = SQLiteStatement(&db_, sql);
        }
        return statement;
    };
    switch (write.kind) {
        case Write::kAdd:
            // The bindings follow the order of the question marks. REPLACE lets a known hash move
            // to its new folder and path instead of failing on the key.
            prepared(insert_, "INSERT OR REPLACE INTO files(hash, folder_id, path) VALUES(?,?,?)")
                .Bind(write.hash)
                .Bind(write.folder_id)
                .Bind(write.path)
                .Execute();
            break;
        case Write::kRemove:
            prepared(remove_, "DELETE FROM files WHERE hash=?").Bind(write.hash).Execute();
            break;
        case Write::kRemoveFolder:
            prepared(remove_folder_, "DELETE FROM files WHERE folder_id=?")
                .Bind(write.folder_id)
                .Execute();
            break;
    }
}

void GlobalFileStorage::RecordOutgoing() {
    std::vector<Write> batch;
    {
        // The lock covers only the swap, so the core thread can go on adding writes while the SQL
        // runs. The emptied list also makes the next write queue a new job.
        std::lock_guard<std::mutex> lock(outgoing_mutex_);
        batch.swap(outgoing_);
    }
    for (Write& write : batch) {
        // A folder's removal is not counted toward a commit.
        if (write.kind != Write::kRemoveFolder) CommitIfNeeded(false);
        // Comes after the commit check, so that the commit empties pending_ before this write is
        // added to it.
        Record(std::move(write));
    }
}

void GlobalFileStorage::Record(Write write) {
    if (pending_.size() >= kMaxPendingWrites) {
        LogMessage(LOG_FS, "GS: %Lu index writes wait already, the oldest is dropped",
                   static_cast<uint64_t>(pending_.size()));
        pending_.erase(pending_.begin());
    }
    // Kept before it is applied, so that a write whose own statement fails is among those
    // replayed.
    pending_.push_back(std::move(write));
    // On a failed index the write only waits in pending_. Returning here also keeps NoteFailure
    // from moving the retry time.
    if (db_.HasError()) return;
    const Write& last = pending_.back();
    Apply(last);
    if (db_.HasError()) {
        NoteFailure();
        return;
    }
    switch (last.kind) {
        case Write::kAdd:
            DebugLog(LOG_FS | LOG_DETAIL3, "GS: Added file \"%s\" with hash %O", last.path.c_str(),
                     static_cast<const StringSerializable*>(&last.hash));
            break;
        case Write::kRemove:
            DebugLog(LOG_FS | LOG_DETAIL3, "GS: Removed file with hash %O",
                     static_cast<const StringSerializable*>(&last.hash));
            break;
        case Write::kRemoveFolder:
            DebugLog(LOG_FS, "GS: Removed records with folder_id == %Lu",
                     static_cast<uint64_t>(last.folder_id));
            break;
    }
}

std::pair<int64_t, std::string> GlobalFileStorage::Find(const ByteVector& hash) {
    std::pair<int64_t, std::string> found{0, std::string()};
    if (db_.HasError()) return found;
    // Runs on the connection that holds the open transaction, so it also finds rows that are not
    // committed yet.
    SQLiteStatement select(&db_, "SELECT folder_id, path FROM files WHERE hash=?");
    SQLiteRow row = select.Bind(hash).Step();
    row >> found.first >> found.second;
    // The connection had no error on entry, so a failure seen here is new. The asker gets whatever
    // was read, usually the empty result, which counts as a miss.
    if (db_.HasError()) NoteFailure();
    return found;
}

// ---------------------------------------------------------------------------
// Events (core thread)

bool GlobalFileStorage::QueueJob(std::function<void()> work) {
    std::shared_ptr<DiskIO> disk = disk_io_;
    if (!disk) return false;
    const int32_t queue = env_.completion_queue ? env_.completion_queue() : -1;
    // Without the core's queue the job's completion would have nowhere to run, and its reports
    // could not reach the core thread.
    if (queue < 0) {
        LogMessage(LOG_FS, "GS: no completion queue, index work dropped");
        return false;
    }
    auto job = std::make_unique<StorageJob>(shared_from_this(), std::move(work));
    job->SetCompletionQueue(queue);
    return disk->QueueJob(std::move(job), DiskIO::kDatabaseDrive, true);
}

void GlobalFileStorage::QueueWrite(Write write) {
    {
        std::lock_guard<std::mutex> lock(outgoing_mutex_);
        // The first write makes the size 1 and queues a job; a second one before that job runs
        // makes it 2 and returns. Once the job has taken the batch, the next write starts at 1
        // again.
        outgoing_.push_back(std::move(write));
        // A job is on its way and takes this write too.
        if (outgoing_.size() > 1) return;
    }
    if (QueueJob([this] { RecordOutgoing(); })) return;
    // Without a pool the writes are dropped, as each was before it waited.
    std::lock_guard<std::mutex> lock(outgoing_mutex_);
    // Leftover writes would keep the size above 1 for each later write, and no job would be queued
    // again.
    outgoing_.clear();
}

// The process-wide switch comes first and overrides the folder's own setting. With no folder, or
// no way to ask it, only that switch counts.
bool GlobalFileStorage::IsGateOpen(BaseTransfer* folder) const {
    if (env_.context && env_.context->features && !env_.context->features->feature1) return false;
    if (!folder || !env_.deduplicates) return true;
    return env_.deduplicates(folder);
}

bool GlobalFileStorage::IsTransferJob(BaseTransfer* transfer) const {
    return transfer && env_.is_transfer_job && env_.is_transfer_job(transfer);
}

void GlobalFileStorage::OnFileAdded(BaseTransfer* folder, const std::string& path,
                                    const ByteVector& hash, uint64_t) {
    // The folder's id is read here on the core thread, so the job carries a plain number and does
    // not touch the folder.
    if (hash.empty() || !folder || !env_.folder_id || !IsGateOpen(folder)) return;
    QueueWrite(Write{Write::kAdd, hash, static_cast<int64_t>(env_.folder_id(folder)), path});
}

void GlobalFileStorage::OnFileRemoved(BaseTransfer* folder, const ByteVector& hash) {
    if (hash.empty() || !IsGateOpen(folder)) return;
    QueueWrite(Write{Write::kRemove, hash, 0, std::string()});
}

void GlobalFileStorage::OnEntryAdded(const SyncFileEntry* entry, BaseTransfer* folder) {
    // An entry without its complete data is passed over, since a row promises a local copy that
    // can be read.
    if (!entry || entry->GetType() != kEntryFile || !entry->IsDownloaded(true)) return;
    OnFileAdded(folder, entry->GetPath(), ToBytes(entry->GetFileHash()), 0);
}

void GlobalFileStorage::OnEntryRenamed(const SyncFileEntry* old_entry,
                                       const SyncFileEntry* new_entry, BaseTransfer* folder) {
    // The removal has to come first: a rename usually keeps the content and so the hash, and in
    // the other order the removal would delete the row just written under the new name.
    if (old_entry) OnFileRemoved(folder, ToBytes(old_entry->GetFileHash()));
    OnEntryAdded(new_entry, folder);
}

// The gate is not asked: rows recorded while deduplication was on have to go even if it has been
// switched off since.
void GlobalFileStorage::RemoveFolder(BaseTransfer* folder) {
    if (!folder || !env_.folder_id) return;
    QueueWrite(Write{Write::kRemoveFolder, ByteVector(),
                     static_cast<int64_t>(env_.folder_id(folder)), std::string()});
}

void GlobalFileStorage::Tick() {
    // Queued on each tick, even when nothing is due, because the counters and times that decide it
    // belong to the database pool.
    QueueJob([this] { CommitIfNeeded(true); });
}

void GlobalFileStorage::OnSecondsTick(int64_t) {
    // The time passed in is not used; CommitIfNeeded asks Now(), the clock its stored times come
    // from.
    Tick();
}

void GlobalFileStorage::OnTransferRemoved(BaseTransfer* transfer, bool) {
    RemoveFolder(transfer);
}

void GlobalFileStorage::OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    OnEntryAdded(entry, transfer);
}

void GlobalFileStorage::OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!IsTransferJob(transfer)) OnEntryAdded(entry, transfer);
}

// Records the new content under its own hash and leaves the row of the old hash alone. If that one
// still names this path, ResolveCopy turns it down because the entry's hash no longer matches.
void GlobalFileStorage::OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!IsTransferJob(transfer)) OnEntryAdded(entry, transfer);
}

void GlobalFileStorage::OnLocalFileUpdated(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (!IsTransferJob(transfer)) OnEntryAdded(entry, transfer);
}

void GlobalFileStorage::OnFileEntryUpdated(BaseTransfer* transfer, const SyncFileEntry*,
                                           const SyncFileEntry* new_entry) {
    if (!IsTransferJob(transfer)) OnEntryAdded(new_entry, transfer);
}

// The new entry comes first in this event, while OnEntryRenamed takes the old one first.
void GlobalFileStorage::OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                                      BaseTransfer* transfer) {
    // The row of the content moves to the new name.
    if (!IsTransferJob(transfer)) OnEntryRenamed(previous, entry, transfer);
}

void GlobalFileStorage::OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                                            const PeerID& /*owner*/) {
    if (entry && !IsTransferJob(transfer)) OnFileRemoved(transfer, ToBytes(entry->GetFileHash()));
}

void GlobalFileStorage::OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry && !IsTransferJob(transfer)) OnFileRemoved(transfer, ToBytes(entry->GetFileHash()));
}

// Only removes the row; the file can be found again once another event records it.
void GlobalFileStorage::OnFileEntryChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry) OnFileRemoved(transfer, ToBytes(entry->GetFileHash()));
}

void GlobalFileStorage::OnRemoteFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry) OnFileRemoved(transfer, ToBytes(entry->GetFileHash()));
}

// ---------------------------------------------------------------------------
// Lookups

void GlobalFileStorage::LookupFile(const ByteVector& hash, uint64_t block_size,
                                   HashFactory make_hash, BlockCallback done) {
    if (!done) return;
    std::shared_ptr<DiskIO> disk = disk_io_;
    const int32_t queue = env_.completion_queue ? env_.completion_queue() : -1;
    if (!disk || queue < 0 || hash.empty() || block_size == 0) {
        // No buffer and error 0 is the answer for a miss, as opposed to a read that failed.
        done(0, nullptr, ByteVector(), 0);
        return;
    }
    Lookup lookup{hash, block_size, std::move(make_hash), std::move(done)};
    // A copy of the callback, because the lookup moves into the job and is lost with it when the
    // queue refuses the job.
    BlockCallback refused = lookup.done;
    auto job = std::make_unique<LookupFileJob>(shared_from_this(), std::move(lookup));
    job->SetCompletionQueue(queue);
    if (!disk->QueueJob(std::move(job), DiskIO::kDatabaseDrive, true))
        refused(0, nullptr, ByteVector(), 0);
}

void GlobalFileStorage::ResolveCopy(Lookup lookup, int64_t folder_id, const std::string& path) {
    std::shared_ptr<FolderCopySource> source;
    BaseTransfer* folder = nullptr;
    bool usable = false;
    if (!path.empty() && env_.find_transfer) {
        // The row holds only a number, so the folder is looked up again; it may have been removed
        // since the row was written.
        folder = env_.find_transfer(static_cast<uint64_t>(folder_id));
    }
    if (folder && env_.files_controller) source = env_.files_controller(folder);
    if (source) {
        const std::string archive =
            env_.archive_prefix ? env_.archive_prefix(folder) : std::string();
        // An archived file is taken by its prefix alone, with no check against an entry: with the
        // prefix "P/Archive/", the path "P/Archive/a.txt" matches in its first 10 characters.
        // Whether the content fits shows only when the asker compares the block hashes.
        if (!archive.empty() && path.compare(0, archive.size(), archive) == 0) {
            usable = true;
        } else if (env_.find_entry) {
            // The row may be stale: the folder's entry must still be this content.
            const SyncFileEntry* entry = env_.find_entry(folder, path);
            usable = entry && entry->GetType() == kEntryFile && entry->IsDownloaded(true) &&
                     entry->GetFileHash() == lookup.hash;
        }
    }
    // The source is dereferenced only when usable is set, which happens only with a source
    // present.
    std::shared_ptr<FolderRoot> root = usable ? source->GetFolderRoot() : nullptr;
    std::shared_ptr<DiskIO> disk = disk_io_;
    if (!root || !disk) {
        lookup.done(0, nullptr, ByteVector(), 0);
        return;
    }
    // A folder not bound to a pool yet: the copy is read on the pool of the
    // drive that holds it.
    int64_t drive = static_cast<int64_t>(source->GetDriveId());
    // Without workers for the drive a job would have nobody to run it, so the root's path is added
    // with 1 worker, and the id AddDrive returns is used for all blocks of this copy.
    if (disk->GetWorkerCount(drive) == 0) drive = disk->AddDrive(root->GetPath(), 1);
    ReadNextBlock(std::make_shared<CopyReader>(std::move(lookup), std::move(root), path, drive));
}

void GlobalFileStorage::ReadNextBlock(std::shared_ptr<CopyReader> reader) {
    std::shared_ptr<DiskIO> disk = disk_io_;
    const int32_t queue = env_.completion_queue ? env_.completion_queue() : -1;
    // At most a few buffers go round: the writes of the blocks before trail
    // the reads by little.
    constexpr size_t kSpareBuffers = 4;
    std::shared_ptr<DiskBuffer> reuse;
    for (const std::shared_ptr<DiskBuffer>& buffer : reader->spare) {
        // A count of 1 means that only this list holds the buffer. The block just delivered is
        // still held by its job while Complete runs, so it is not picked, and the next read does
        // not overwrite it.
        if (buffer.use_count() == 1) {
            reuse = buffer;
            break;
        }
    }
    // With 4 buffers all in use, reuse stays null and the job allocates one of its own, which does
    // not join the list.
    if (!reuse && reader->spare.size() < kSpareBuffers) {
        reuse = std::make_shared<DiskBuffer>(reader->lookup.block_size);
        if (reuse->IsAllocated()) reader->spare.push_back(reuse);
    }
    // The reader is copied into the job, not moved, because the refusal below still needs it when
    // the job is gone.
    auto job = std::make_unique<ReadBlockJob>(shared_from_this(), reader, std::move(reuse));
    job->SetCompletionQueue(queue);
    if (disk && queue >= 0 && disk->QueueJob(std::move(job), reader->drive, true)) return;
    // The pools are stopping: the asker hears of a read that could not be
    // made rather than waiting for ever.
    LogMessage(LOG_FS, "GS: reading local copy \"%s\" could not be queued",
               reader->relative.c_str());
    // The return value is ignored, as no further block follows. The offset is that of the first
    // byte not delivered, so the asker knows how far the copy got.
    reader->lookup.done(reader->offset, nullptr, ByteVector(), ECANCELED);
}
