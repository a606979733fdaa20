// The persistent store of one synchronised folder: its file entries (one
// record per entry), the records of its trash, and the metadata the torrent
// engine hands over by content hash or, for files still downloading, by path
// hash.
//
// Two SQLite files: the main database (deleted_files2, meta, partial_meta),
// whose path the owner chooses, and beside it the entry database (files),
// named after the main one with ".files.db" for its ".db". A main database of
// the older layout keeps its files table itself and is used as it is. For a
// fast start the entry database can be opened through the read-only
// in-memory file system (SQLiteVFS) and reopened normally once read.
//
// Metadata is not written at once: it waits in two in-memory maps until the
// owner's save flushes them inside its transaction. A flush whose rows did not
// reach the file (a failed statement, or a transaction that was rolled back)
// puts them back, so that nothing put is lost while the database is failing.
//
// Failures latch on their connection (SQLiteDB): from then on every read and
// write here is refused, and the folder shows "Database error."
// (SYNC_ERROR 110, scope 4) through ReportError until the owner reopens.
//
// Threads: the pending maps and byte count are shared (the torrent engine and
// disk jobs put and look up metadata while a save may run) and guarded by a
// mutex, never held during SQL. The connections are used by one thread at a
// time, which the owner guarantees.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sync/core/sqlite/sqlite.h"
#include "sync/folder_status/error_reporter.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
class FileHash;
class FolderKey;
class SyncFileEntry;
class TransferSettings;

class SyncDb : public ErrorReporter<4> {
public:
    // Unsigned byte-wise order, a prefix before the longer keys it starts.
    struct BytesLess {
        bool operator()(const ByteVector& a, const ByteVector& b) const {
            const size_t n = a.size() < b.size() ? a.size() : b.size();
            const int c = n ? memcmp(a.data(), b.data(), n) : 0;
            return c != 0 ? c < 0 : a.size() < b.size();
        }
    };
    using PendingMap = std::map<ByteVector, ByteVector, BytesLess>;

    // What the pending partial metadata knows of a path hash.
    struct PendingPartial {
        bool pending = false;
        // The payload when the pending blob matches the expected signature;
        // none when it does not (the stored row is older: do not read it).
        std::optional<ByteVector> payload;
    };

    // Upgrades the trash table of an earlier version ("deleted_files") on a
    // main connection; the core's upgrade registers it.
    using DeletedFilesUpgrade = std::function<bool(SQLiteDB& db)>;
    static void SetDeletedFilesUpgrade(DeletedFilesUpgrade upgrade);

    static constexpr uint64_t kPartialMagic = 0xFFAEBB556893BE3Full;

    // Nothing is opened yet; the owner tag names the folder in log lines.
    SyncDb(const std::string& main_path, std::shared_ptr<FolderKey> owner);
    // Closes both connections; with delete on close set, their files go too.
    ~SyncDb() override;
    SyncDb(const SyncDb&) = delete;
    SyncDb& operator=(const SyncDb&) = delete;

    // Opens or reopens both databases. With preload the entry database (the
    // main one in the older layout) is read whole into memory and opened
    // read-only, and no table is created: a new database then answers
    // IsInitialized false. Failures are latched, not reported.
    void Open(bool preload, const TransferSettings& settings);
    void Close();
    bool IsInitialized();
    // The entry connection's code when it has one, else the main one's.
    int32_t GetLastError() const;
    bool HasError() const;

    // Every entry record, ordered by path; an empty query while failing.
    SQLiteQuery ReadFiles();
    // path (text), hash (bytes), data (bencoded dictionary), ordered by hash.
    SQLiteQuery ReadDeletedFiles();

    // The entry's record under its path, through the caller's statement,
    // which one save pass reuses. The node hashes go into the record when
    // given. True when the connection holds no failure afterwards.
    bool SaveEntry(const SyncFileEntry& entry, SQLiteStatement& holder,
                   const FileHash* node_hash = nullptr, const FileHash* enc_node_hash = nullptr);
    bool SaveEntryRecord(const std::string& path, const ByteVector& record,
                         SQLiteStatement& holder);
    bool SaveDeletedFile(const std::string& path, const ByteVector& hash, const BencodedDict& dict,
                         SQLiteStatement& holder);
    bool RemoveDeletedFile(const std::string& path);

    // ---- metadata by content hash ----
    bool PutMetadata(const ByteVector& file_hash, const ByteVector& metadata);
    std::optional<ByteVector> FindPendingMetadata(const ByteVector& file_hash) const;
    ByteVector LoadMetadata(const ByteVector& file_hash);
    bool RemoveMetadata(const ByteVector& file_hash);

    // ---- partial metadata by path hash, tied to the entry's signature ----
    bool PutPartialMetadata(const ByteVector& path_hash, const ByteVector& signature,
                            const ByteVector& partial);
    PendingPartial FindPendingPartialMetadata(const ByteVector& path_hash,
                                              const ByteVector& signature) const;
    ByteVector LoadPartialMetadata(const ByteVector& path_hash, const ByteVector& signature);

    // Writes both pending maps on the main connection. Inside the owner's
    // transaction the written batch is kept until FinishMetadataSave tells
    // whether that transaction committed. True when the main connection
    // holds no failure afterwards.
    bool SaveMetadata();
    // After the owner's transaction around SaveMetadata ended: a batch that
    // did not reach the file goes back to the pending maps (values put
    // meanwhile win), a committed one is dropped.
    void FinishMetadataSave(bool committed);
    // Value bytes put since the last successful flush.
    uint64_t GetPendingBytes() const;

    // 110 for scope 4 while either connection holds a failure, else 0; only
    // a change goes out.
    void ReportError();
    void SetErrorHandler(std::weak_ptr<ErrorHandler> handler) override;
    // The file calls of both connections from their next open on.
    void SetEnv(Env& env);

    static std::string GetFilesDbName(const std::string& main_path);
    // The main path without a final ".db", then the ending: the name of a
    // database that belongs with this one.
    static std::string SiblingDbName(const std::string& main_path, const char* ending);
    // The blob stored for partial metadata.
    static ByteVector EncodePartial(const ByteVector& signature, const ByteVector& partial);

    void SetDeleteOnClose(bool on) { delete_on_close_ = on; }
    const std::string& GetPath() const { return main_.GetName(); }
    // For the owner's transactions: the connection of the files table, and
    // the main one.
    SQLiteDB* GetFilesConnection() { return files_ ? files_.get() : &main_; }
    SQLiteDB* GetMainConnection() { return &main_; }
    // The older layout: the files table lives in the main database.
    bool HasFilesConnection() const { return files_ != nullptr; }

private:
    struct Decoded {
        ByteVector signature;
        ByteVector payload;
    };
    Decoded DecodePartial(const ByteVector& blob) const;
    static bool Matches(const Decoded& decoded, const ByteVector& signature);
    void ApplyPragmas(SQLiteDB& db, const TransferSettings& settings, bool preload);
    void OpenPreloaded(SQLiteDB& db);
    // Puts a batch back under the mutex; keys put meanwhile keep their value.
    void PutBack(PendingMap& meta, PendingMap& partial, uint64_t bytes);

    SQLiteDB main_;
    std::unique_ptr<SQLiteDB> files_;
    Env* env_ = &Env::Default();
    std::shared_ptr<FolderKey> owner_;

    mutable std::mutex mutex_;
    PendingMap meta_;
    PendingMap partial_;
    uint64_t pending_bytes_ = 0;

    // A batch written inside the owner's transaction, not yet known to be
    // committed; also under the mutex.
    PendingMap unconfirmed_meta_;
    PendingMap unconfirmed_partial_;
    uint64_t unconfirmed_bytes_ = 0;

    bool delete_on_close_ = false;
};
