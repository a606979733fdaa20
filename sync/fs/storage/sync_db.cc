/*
 * Keeps a folder's entries, trash records and torrent metadata in SQLite. Open looks at the tables
 * of the main database to decide whether entries live there or in a second database, and
 * GetFilesConnection hides that choice from the reads and saves. Entries and trash rows are
 * written straight through statements the caller holds, while metadata passes from the pending
 * maps through SaveMetadata to the tables. When that flush runs inside the owner's transaction,
 * FinishMetadataSave must follow it to drop the batch or return it. A latched failure stops the
 * SQL paths, but puts into the pending maps still work.
 */
#include "sync/fs/storage/sync_db.h"

#include <sqlite3.h>

#include <utility>

#include "sync/core/sqlite/sqlite_vfs.h"
#include "sync/fs/storage/delete_db_file.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"

namespace {

const char kCreateFiles[] =
    "CREATE TABLE IF NOT EXISTS files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL) "
    "WITHOUT ROWID";
// A column declared BLOB converts nothing, so a path bound as text stays text here.
// RemoveDeletedFile depends on knowing this.
const char kCreateDeletedFiles[] =
    "CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT "
    "NULL, data BLOB NOT NULL) WITHOUT ROWID";
const char kCreateMeta[] =
    "CREATE TABLE IF NOT EXISTS meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)";
const char kCreatePartialMeta[] =
    "CREATE TABLE IF NOT EXISTS partial_meta(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)";
// Table and column names cannot be bound as SQL parameters, so they are formatted in. The callers
// pass only literals.
constexpr char kSelectFormat[] = "SELECT %s FROM %s ORDER BY %s";
const char kInsertFile[] = "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)";
const char kInsertDeleted[] =
    "INSERT OR REPLACE INTO deleted_files2(path, hash, data) VALUES(?,?,?)";
// A row already stored under a content hash is kept, whereas the partial insert below replaces its
// row, because the blob for a path changes as the download goes on.
const char kInsertMeta[] = "INSERT OR IGNORE INTO meta(hash,data) VALUES(?,?)";
const char kInsertPartial[] = "INSERT OR REPLACE INTO partial_meta(path,data) VALUES(?,?)";

const char kDefaultJournalMode[] = "WAL";
// Page size of a new entry database. SQLite's 4 KiB pages cost a folder's
// first save (every entry at once, written to the log and then into the file)
// about half as much time again, nearly all of it system calls and page-cache
// work per page; larger pages make scattered small saves rewrite more bytes
// per changed row: 16 KiB costs those up to a quarter more, 32 KiB half
// more. A database that exists keeps the page size it was made with.
const char kEntryPageSize[] = "PRAGMA page_size = 16384";
// Eight bytes of magic followed by four bytes of signature length.
constexpr size_t kPartialHeader = 12;

// Gives the log calls something to print for %O even when there is no owner; the stub is static,
// so the returned pointer stays valid.
const StringSerializable* Tag(const std::shared_ptr<FolderKey>& owner) {
    static const FolderKey::LogStub kNoKey;
    if (owner) return owner.get();
    return &kNoKey;
}

// The mutex and the registered upgrade are function-local statics, built on first use, so
// registration also works from another file's static initialisers.
std::mutex& UpgradeMutex() {
    static std::mutex mutex;
    return mutex;
}

SyncDb::DeletedFilesUpgrade& RegisteredUpgrade() {
    static SyncDb::DeletedFilesUpgrade upgrade;
    return upgrade;
}

}  // namespace

// There is one upgrade for the whole process, and a later registration replaces the earlier one.
// An Open that has already copied the old one still runs that.
void SyncDb::SetDeletedFilesUpgrade(DeletedFilesUpgrade upgrade) {
    std::lock_guard<std::mutex> lock(UpgradeMutex());
    RegisteredUpgrade() = std::move(upgrade);
}

SyncDb::SyncDb(const std::string& main_path, std::shared_ptr<FolderKey> owner)
    : main_(main_path), owner_(std::move(owner)) {}

SyncDb::~SyncDb() {
    // The connections must be closed before their files are queued for deletion. Close leaves the
    // files_ object in place, so its name can still be read below; in the older layout files_ is
    // null and only the main file is queued.
    Close();
    if (!delete_on_close_) return;
    QueueDeleteDBFile(main_.GetName());
    if (files_) QueueDeleteDBFile(files_->GetName());
}

std::string SyncDb::SiblingDbName(const std::string& main_path, const char* ending) {
    return SiblingDbPath(main_path, ending);
}

std::string SyncDb::GetFilesDbName(const std::string& main_path) {
    return SiblingDbName(main_path, ".files.db");
}

// ---- opening ---------------------------------------------------------------------------

void SyncDb::ApplyPragmas(SQLiteDB& db, const TransferSettings& settings, bool preload) {
    db.Exec(Strfmt_String("PRAGMA synchronous = %d", settings.Get<int>(TS_db_synchronous_mode)));
    if (preload) return;
    // A PRAGMA takes no bound values: only a mode SQLite knows reaches the SQL.
    const std::string mode = settings.Get<std::string>(TS_db_journal_mode);
    // Null means the name is not a known mode. The SQL then gets the default instead of the text
    // from the settings.
    const char* journal = KnownJournalMode(mode);
    if (!journal) {
        LogMessage(LOG_DB, "SyncDB[%O]: unknown journal mode \"%s\", using %s", Tag(owner_),
                   mode.c_str(), kDefaultJournalMode);
        journal = kDefaultJournalMode;
    }
    db.Exec(Strfmt_String("PRAGMA journal_mode = %s", journal));
}

void SyncDb::OpenPreloaded(SQLiteDB& db) {
    // A failed registration is only logged here. SQLite refuses to open with a file system name it
    // does not know, so the open below fails as well.
    const int registered = SQLiteVFS::Init();
    if (registered != SQLITE_OK)
        LogMessage(LOG_DB, "SyncDB[%O]: unable to register the preload file system - %d",
                   Tag(owner_), registered);
    db.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kName);
}

// The main database is first opened normally even for a preload, because its tables decide the
// layout. Statements and queries made on the earlier connections must be gone before this call,
// since files_ is destroyed and main_ is closed.
void SyncDb::Open(bool preload, const TransferSettings& settings) {
    files_.reset();
    main_.Close();
    main_.Open();
    ApplyPragmas(main_, settings, preload);

    // A new main database has no files table, so it takes the other branch, and kCreateFiles then
    // runs on the entry database. Later opens therefore make the same choice again.
    if (main_.TableExists("files")) {
        // The older layout: entries stay in the main database.
        if (preload) {
            main_.Close();
            OpenPreloaded(main_);
        }
    } else {
        files_ = std::make_unique<SQLiteDB>(GetFilesDbName(main_.GetName()));
        // An environment takes effect at the next open, so it has to be set before either of the
        // opens below.
        files_->SetEnv(*env_);
        if (preload) {
            OpenPreloaded(*files_);
        } else {
            files_->Open();
            // Before the journal mode, whose switch writes the first page.
            files_->Exec(kEntryPageSize);
        }
        ApplyPragmas(*files_, settings, preload);
    }

    if (main_.TableExists("deleted_files")) {
        DeletedFilesUpgrade upgrade;
        {
            // The callback is copied under the lock and run after it is released, so a long
            // upgrade does not hold up registration or another folder's Open.
            std::lock_guard<std::mutex> lock(UpgradeMutex());
            upgrade = RegisteredUpgrade();
        }
        // Without an upgrade the old table stays as it is, for a later start.
        // A preloaded main database of the older layout is read-only: the
        // upgrade waits for the plain reopen that follows the first read.
        const bool readOnly = main_.IsOpen() && sqlite3_db_readonly(main_.GetHandle(), "main") == 1;
        if (upgrade && !readOnly && !main_.HasError() && !upgrade(main_))
            LogMessage(LOG_DB, "SyncDB[%O]: upgrade of deleted_files failed", Tag(owner_));
    }

    if (!preload) {
        // In the older layout this goes to the main database, where the table already exists and
        // the statement changes nothing.
        GetFilesConnection()->Exec(kCreateFiles);
        main_.Exec(kCreateDeletedFiles);
        main_.Exec(kCreateMeta);
        main_.Exec(kCreatePartialMeta);
    }
}

// Only the connections close. Metadata that is pending or unconfirmed stays in memory and can be
// flushed after the next Open.
void SyncDb::Close() {
    if (files_) files_->Close();
    main_.Close();
}

bool SyncDb::IsInitialized() {
    return GetFilesConnection()->TableExists("files");
}

int32_t SyncDb::GetLastError() const {
    if (files_ && files_->GetLastResult() != 0) return files_->GetLastResult();
    return main_.GetLastResult();
}

bool SyncDb::HasError() const {
    return main_.HasError() || (files_ && files_->HasError());
}

// ---- entries and trash records ---------------------------------------------------------

SQLiteQuery SyncDb::ReadFiles() {
    if (HasError()) return SQLiteQuery(nullptr, "");
    // Becomes "SELECT data FROM files ORDER BY path". Path is the primary key of a table without
    // rowid, so rows come in stored order with no sort step, and "a" comes before "a/b".
    return SQLiteQuery(GetFilesConnection(), Strfmt_String(kSelectFormat, "data", "files", "path"));
}

SQLiteQuery SyncDb::ReadDeletedFiles() {
    if (HasError()) return SQLiteQuery(nullptr, "");
    // The hash is not unique here: several paths may share one, and their order among themselves
    // is not defined.
    return SQLiteQuery(&main_,
                       Strfmt_String(kSelectFormat, "path, hash, data", "deleted_files2", "hash"));
}

bool SyncDb::SaveEntry(const SyncFileEntry& entry, SQLiteStatement& holder,
                       const FileHash* node_hash, const FileHash* enc_node_hash) {
    // Checked before serialising to spare that work on a failing connection; SaveEntryRecord
    // checks again for its direct callers.
    if (HasError()) return false;
    ByteVector record;
    entry.Serialize(record, node_hash, enc_node_hash);
    return SaveEntryRecord(entry.GetPath(), record, holder);
}

bool SyncDb::SaveEntryRecord(const std::string& path, const ByteVector& record,
                             SQLiteStatement& holder) {
    if (HasError()) return false;
    SQLiteDB* db = GetFilesConnection();
    // The statement is prepared on first use and then kept by the caller. Only IsPrepared is
    // tested, so a holder must not be shared with SaveDeletedFile, whose SQL differs, nor be kept
    // across Open, which replaces the connection.
    if (!holder.IsPrepared()) holder = SQLiteStatement(db, kInsertFile);
    holder.Bind(path).Bind(record).Execute();
    return !db->HasError();
}

bool SyncDb::SaveDeletedFile(const std::string& path, const ByteVector& hash,
                             const BencodedDict& dict, SQLiteStatement& holder) {
    if (HasError()) return false;
    const ByteVector data = BencEntity::SerializeToByteVector(dict);
    if (!holder.IsPrepared()) holder = SQLiteStatement(&main_, kInsertDeleted);
    holder.Bind(path).Bind(hash).Bind(data).Execute();
    return !main_.HasError();
}

bool SyncDb::RemoveDeletedFile(const std::string& path) {
    if (HasError()) return false;
    // Our saves store the path as text; a row that came another way may hold
    // the same bytes as a blob, which a text comparison never matches.
    SQLiteStatement remove(&main_,
                           "DELETE FROM deleted_files2 WHERE path=?1 OR path=CAST(?1 AS BLOB)");
    // ?1 appears twice in the SQL but is one parameter, so a single Bind fills both. Deleting a
    // path that has no row also returns true.
    remove.Bind(path).Execute();
    return !main_.HasError();
}

// ---- metadata --------------------------------------------------------------------------

bool SyncDb::PutMetadata(const ByteVector& file_hash, const ByteVector& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    meta_[file_hash] = metadata;
    // Counts bytes put, not bytes held: putting 100 bytes twice under one hash adds 200, though
    // one value remains.
    pending_bytes_ += metadata.size();
    return true;
}

std::optional<ByteVector> SyncDb::FindPendingMetadata(const ByteVector& file_hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = meta_.find(file_hash);
    if (found == meta_.end()) return std::nullopt;
    // Returns a copy, because a flush may swap the map away as soon as the lock is released.
    return found->second;
}

// Reads the table only. A value not yet flushed is found through FindPendingMetadata, and a
// failing connection gives an empty result.
ByteVector SyncDb::LoadMetadata(const ByteVector& file_hash) {
    ByteVector data;
    if (HasError()) return data;
    SQLiteStatement select(&main_, "SELECT data FROM meta WHERE hash=?");
    select.Bind(file_hash);
    select.Step() >> data;
    return data;
}

// Clears the in-memory copies first, so a later flush cannot write the value again after its row
// is deleted. They are erased even when the connection is failing and the call returns false.
bool SyncDb::RemoveMetadata(const ByteVector& file_hash) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        meta_.erase(file_hash);
        // Nor may a rolled-back flush bring it back.
        unconfirmed_meta_.erase(file_hash);
    }
    if (HasError()) return false;
    SQLiteStatement remove(&main_, "DELETE FROM meta WHERE hash=?");
    remove.Bind(file_hash).Execute();
    return !main_.HasError();
}

// The layout is magic, signature length, signature, payload, with both numbers stored low byte
// first whatever the machine. A 20-byte signature with a 100-byte partial gives 132 bytes: blob[0]
// is 0x3F, blob[8] is 20, the signature starts at 12 and the payload at 32.
ByteVector SyncDb::EncodePartial(const ByteVector& signature, const ByteVector& partial) {
    ByteVector blob(kPartialHeader + signature.size() + partial.size());
    for (size_t i = 0; i < 8; ++i) blob[i] = static_cast<uint8_t>(kPartialMagic >> (8 * i));
    const uint32_t n = static_cast<uint32_t>(signature.size());
    for (size_t i = 0; i < 4; ++i) blob[8 + i] = static_cast<uint8_t>(n >> (8 * i));
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!signature.empty()) memcpy(blob.data() + kPartialHeader, signature.data(), n);
    if (!partial.empty()) memcpy(blob.data() + kPartialHeader + n, partial.data(), partial.size());
    return blob;
}

SyncDb::Decoded SyncDb::DecodePartial(const ByteVector& blob) const {
    Decoded out;
    const size_t size = blob.size();
    uint64_t magic = 0;
    if (size > kPartialHeader) {
        for (size_t i = 0; i < 8; ++i) magic |= static_cast<uint64_t>(blob[i]) << (8 * i);
    }
    if (size <= kPartialHeader || magic != kPartialMagic) {
        // Written by an earlier version: all payload, bound to no signature.
        out.payload = blob;
        return out;
    }
    uint32_t n = 0;
    for (size_t i = 0; i < 4; ++i) n |= static_cast<uint32_t>(blob[8 + i]) << (8 * i);
    // The sum is made in 64 bits so that a huge stored length cannot wrap round and pass. For 132
    // bytes, a length of 20 gives 32 < 132 and leaves 100 bytes of payload; a length of 120 gives
    // 132, which leaves none and is rejected.
    if (static_cast<uint64_t>(n) + kPartialHeader < size) {
        out.signature.assign(blob.begin() + kPartialHeader, blob.begin() + kPartialHeader + n);
        out.payload.assign(blob.begin() + kPartialHeader + n, blob.end());
        return out;
    }
    DebugLog(LOG_DB,
             "SyncDB[%O]: unable to decode metadata, encoded size %z has no room for payload "
             "with ident of size %u",
             Tag(owner_), static_cast<uint64_t>(size), n);
    out.payload = blob;
    return out;
}

// Only an empty stored signature matches everything, which lets blobs without a header through. An
// empty expected signature does not match a stored one that is set.
bool SyncDb::Matches(const Decoded& decoded, const ByteVector& signature) {
    return decoded.signature.empty() || decoded.signature == signature;
}

bool SyncDb::PutPartialMetadata(const ByteVector& path_hash, const ByteVector& signature,
                                const ByteVector& partial) {
    ByteVector blob = EncodePartial(signature, partial);
    std::lock_guard<std::mutex> lock(mutex_);
    // The size must be read before the move below empties the blob.
    pending_bytes_ += blob.size();
    partial_[path_hash] = std::move(blob);
    return true;
}

SyncDb::PendingPartial SyncDb::FindPendingPartialMetadata(const ByteVector& path_hash,
                                                          const ByteVector& signature) const {
    PendingPartial out;
    ByteVector blob;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = partial_.find(path_hash);
        if (found == partial_.end()) return out;
        blob = found->second;
    }
    // Set before the signature is compared, so a mismatch still tells the caller that the stored
    // row is out of date.
    out.pending = true;
    Decoded decoded = DecodePartial(blob);
    if (Matches(decoded, signature)) out.payload = std::move(decoded.payload);
    return out;
}

ByteVector SyncDb::LoadPartialMetadata(const ByteVector& path_hash, const ByteVector& signature) {
    ByteVector blob;
    if (HasError()) return blob;
    {
        SQLiteStatement select(&main_, "SELECT data FROM partial_meta WHERE path=?");
        select.Bind(path_hash);
        select.Step() >> blob;
    }
    // An empty blob decodes to an empty payload with no signature and passes the match, so an
    // empty result can mean a failure, a mismatch or nothing stored.
    Decoded decoded = DecodePartial(blob);
    if (!Matches(decoded, signature)) return ByteVector();
    return std::move(decoded.payload);
}

void SyncDb::PutBack(PendingMap& meta, PendingMap& partial, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace keeps a value put meanwhile: the newer one wins.
    for (auto& [key, value] : meta) meta_.emplace(key, std::move(value));
    for (auto& [key, value] : partial) partial_.emplace(key, std::move(value));
    pending_bytes_ += bytes;
    meta.clear();
    partial.clear();
}

bool SyncDb::SaveMetadata() {
    if (HasError()) return false;
    PendingMap meta;
    PendingMap partial;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (meta_.empty() && partial_.empty()) return true;
        // Swapping takes the whole batch in constant time. Puts made while the SQL runs land in
        // the emptied maps and wait for the next flush.
        meta.swap(meta_);
        partial.swap(partial_);
        bytes = pending_bytes_;
        pending_bytes_ = 0;
    }
    {
        SQLiteStatement insertMeta(&main_, kInsertMeta);
        SQLiteStatement insertPartial(&main_, kInsertPartial);
        for (const auto& [hash, data] : meta) {
            if (main_.HasError()) break;
            insertMeta.Bind(hash).Bind(data).Execute();
        }
        for (const auto& [path, data] : partial) {
            if (main_.HasError()) break;
            insertPartial.Bind(path).Bind(data).Execute();
        }
    }
    // The whole batch goes back, including rows already written. Writing those again does no harm,
    // since meta ignores a known hash and partial_meta replaces its row.
    if (main_.HasError()) {
        PutBack(meta, partial, bytes);
        return false;
    }
    // Inside the owner's transaction nothing is on disk before its COMMIT:
    // the batch waits for FinishMetadataSave.
    if (main_.IsOpen() && !sqlite3_get_autocommit(main_.GetHandle())) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Assignment, not emplace: when two flushes share one transaction, the later value must
        // replace the earlier one.
        for (auto& [key, value] : meta) unconfirmed_meta_[key] = std::move(value);
        for (auto& [key, value] : partial) unconfirmed_partial_[key] = std::move(value);
        unconfirmed_bytes_ += bytes;
    }
    return true;
}

void SyncDb::FinishMetadataSave(bool committed) {
    PendingMap meta;
    PendingMap partial;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        meta.swap(unconfirmed_meta_);
        partial.swap(unconfirmed_partial_);
        bytes = std::exchange(unconfirmed_bytes_, 0);
    }
    // After a commit the local maps simply go out of scope with the batch. With no unconfirmed
    // batch, for instance after a failed flush that already put its values back, either outcome
    // changes nothing.
    if (!committed) PutBack(meta, partial, bytes);
}

uint64_t SyncDb::GetPendingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_bytes_;
}

// ---- health ----------------------------------------------------------------------------

void SyncDb::ReportError() {
    ErSetError(4, GetLastError() != 0 ? SE_FS_DATABASE_ERROR : SE_NO_ERROR, false, std::string());
}

void SyncDb::SetEnv(Env& env) {
    // The environment is not owned and must outlive this object. The entry connection receives it
    // when Open creates that connection.
    env_ = &env;
    main_.SetEnv(env);
}

void SyncDb::SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
    // The handler must be stored before the state is set below, so that the new handler is the one
    // that gets it.
    ErrorReporter<4>::SetErrorHandler(std::move(handler));
    ErSetError(4, GetLastError() != 0 ? SE_FS_DATABASE_ERROR : SE_NO_ERROR, true, std::string());
}
