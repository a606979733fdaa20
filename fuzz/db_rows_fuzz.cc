// Feeds arbitrary rows, as a damaged or foreign folder database holds them,
// to the readers of the trash's records and of the synced-files records. The
// first byte chooses the table; then come rows, each column a type byte (null,
// integer, real, text, blob) and a value framed as fuzz/support/fuzz_input.h
// says; the synced-files rows begin with the number (0 to 3) of rows of the
// last synced record. The rows are put into databases the readers' own code
// made.
//
// Trash: a load keeps each row it can read as a record and deletes the rows
// it refuses; the records written to the table again by a trash of their own
// and loaded once more are the same records. Synced files: every lookup
// answers the record of the digest it asked for, and found records saved
// again are found again, the newest as the last synced record.
//
// It runs at some 90 inputs a second alone (15 on a loaded machine) and stays
// there: the databases are made once for the run (in /dev/shm), but each
// input writes its rows through SQLite, loads three trash objects from them
// or closes and reopens the synced-files database twice, and a reopening is
// what the synced-files check is about. Taking the write-ahead log out
// (journal in memory) changed nothing measurable.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/core/run_context.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

fuzz_reach::Path g_trash_loaded(
    "trash rows loaded as records, written back, loaded to the same records");
fuzz_reach::Path g_synced_found("synced-files row found, saved again, found again");

using Row = std::vector<std::pair<uint8_t, std::string>>;

std::vector<Row> ReadRows(fuzz_input::Reader& input, size_t columns, size_t most) {
    std::vector<Row> rows;
    while (!input.Empty() && rows.size() < most) {
        Row row;
        for (size_t i = 0; i < columns; ++i) {
            const uint8_t kind = input.Byte();
            row.emplace_back(kind, input.Value());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void BindTyped(sqlite3_stmt* statement, int index, uint8_t kind, const std::string& value) {
    switch (kind % 5) {
        case 0:
            sqlite3_bind_null(statement, index);
            break;
        case 1: {
            int64_t number = 0;
            memcpy(&number, value.data(), value.size() < 8 ? value.size() : 8);
            sqlite3_bind_int64(statement, index, number);
            break;
        }
        case 2: {
            double number = 0;
            memcpy(&number, value.data(), value.size() < 8 ? value.size() : 8);
            sqlite3_bind_double(statement, index, number);
            break;
        }
        case 3:
            sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
            break;
        default:
            sqlite3_bind_blob(statement, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
            break;
    }
}

// Replaces the table's rows by the input's, straight through SQLite: rows no
// writer of ours would make.
void PutRows(sqlite3* db, const char* table, const char* insert, const std::vector<Row>& rows) {
    sqlite3_exec(db, (std::string("DELETE FROM ") + table).c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, insert, -1, &statement, nullptr) != SQLITE_OK) __builtin_trap();
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.size(); ++i)
            BindTyped(statement, static_cast<int>(i + 1), row[i].first, row[i].second);
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
}

class Databases {
public:
    Databases() : context_(std::make_shared<RunContext>()) {
        context_->settings->Set<int>(TS_db_synchronous_mode, 0);
        sync_db_ = std::make_unique<SyncDb>(scratch_.Path() + "/ABCD.1.db", fuzz_keys::Plain());
        sync_db_->Open(false, *context_->settings);
        synced_ =
            std::make_unique<SyncedFilesDB>(scratch_.Path() + "/ABCD.1.sf.db", fuzz_keys::Plain());
        if (sync_db_->HasError() || !synced_->Open(*context_->settings)) __builtin_trap();
    }

    SyncDb& Main() { return *sync_db_; }
    SyncedFilesDB& Synced() { return *synced_; }
    const TransferSettings& Settings() const { return *context_->settings; }
    std::string Root() const { return scratch_.Path() + "/folder"; }

private:
    fuzz_scratch::Folder scratch_;
    std::shared_ptr<RunContext> context_;
    std::unique_ptr<SyncDb> sync_db_;
    std::unique_ptr<SyncedFilesDB> synced_;
};

Databases& TheDatabases() {
    // Closed, and its folder removed, when the run ends.
    static Databases databases;
    return databases;
}

std::unique_ptr<SyncTrashFolder> NewTrash() {
    auto trash = std::make_unique<SyncTrashFolder>(TheDatabases().Root(), true, 1);
    trash->SetPath(TheDatabases().Root() + "/.sync", nullptr);
    return trash;
}

bool SameRecord(const SyncTrashFolder::DeletedFile* a, const SyncTrashFolder::DeletedFile* b) {
    if (!a || !b) return a == b;
    return a->hash == b->hash && a->mtime == b->mtime && a->size == b->size &&
           a->addtime == b->addtime;
}

struct StoredRow {
    std::string path;
    ByteVector data;
};

// Every row, or (text_paths) those whose path is stored as text.
std::vector<StoredRow> StoredRows(SyncDb& db, bool text_paths) {
    std::vector<StoredRow> rows;
    SQLiteQuery q(db.GetMainConnection(),
                  text_paths ? "SELECT path, data FROM deleted_files2 WHERE typeof(path) = 'text'"
                             : "SELECT path, data FROM deleted_files2");
    for (; q != SQLiteQuery::End(); q.Next()) {
        StoredRow row;
        q.Row() >> row.path >> row.data;
        rows.push_back(std::move(row));
    }
    return rows;
}

void CheckTrashRows(fuzz_input::Reader& input) {
    SyncDb& db = TheDatabases().Main();
    PutRows(db.GetMainConnection()->GetHandle(), "deleted_files2",
            "INSERT OR REPLACE INTO deleted_files2(path, hash, data) VALUES(?,?,?)",
            ReadRows(input, 3, 64));
    std::vector<std::string> paths;
    for (const StoredRow& row : StoredRows(db, false)) paths.push_back(row.path);
    std::unique_ptr<SyncTrashFolder> loaded = NewTrash();
    loaded->LoadFromDb(db);
    // What stays is what was read, or a row without data, which is skipped.
    // (A refused row whose path is not text stays too: the deletion names
    // its path as text.)
    for (const StoredRow& row : StoredRows(db, true))
        if (!row.data.empty() && !loaded->FindRecord(row.path)) __builtin_trap();
    // The records written back by a trash that holds them as new.
    sqlite3_exec(db.GetMainConnection()->GetHandle(), "DELETE FROM deleted_files2", nullptr,
                 nullptr, nullptr);
    std::unique_ptr<SyncTrashFolder> writer = NewTrash();
    size_t records = 0;
    for (const std::string& path : paths) {
        const SyncTrashFolder::DeletedFile* record = loaded->FindRecord(path);
        if (!record) continue;
        ++records;
        writer->InsertRecord(path, record->hash, record->mtime, record->addtime, record->size);
    }
    writer->SaveToDb(db);
    if (db.GetMainConnection()->HasError()) __builtin_trap();
    std::unique_ptr<SyncTrashFolder> again = NewTrash();
    again->LoadFromDb(db);
    for (const std::string& path : paths)
        if (!SameRecord(loaded->FindRecord(path), again->FindRecord(path))) __builtin_trap();
    if (records != 0) g_trash_loaded.Hit();
}

bool SameRecord(const SyncedFileRecord& a, const SyncedFileRecord& b) {
    return a.hash == b.hash && a.type == b.type && a.size == b.size && a.mtime == b.mtime;
}

void CheckSyncedRows(fuzz_input::Reader& input) {
    SyncedFilesDB& db = TheDatabases().Synced();
    sqlite3* handle = db.GetConnection()->GetHandle();
    const size_t last_rows = input.Byte() % 4;
    PutRows(handle, "last_synced_file",
            "INSERT OR REPLACE INTO last_synced_file(hash, type, size, mtime) VALUES(?,?,?,?)",
            ReadRows(input, 4, last_rows));
    PutRows(handle, "synced_files",
            "INSERT OR REPLACE INTO synced_files(hash, type, size, mtime) VALUES(?,?,?,?)",
            ReadRows(input, 4, 64));
    db.Close();
    if (!db.Open(TheDatabases().Settings())) __builtin_trap();
    // Every stored digest, as the reader reads it.
    std::vector<ByteVector> hashes;
    {
        SQLiteQuery query(db.GetConnection(), "SELECT hash FROM synced_files");
        for (; query != SQLiteQuery::End(); query.Next()) {
            ByteVector hash;
            query.Row() >> hash;
            hashes.push_back(hash);
        }
    }
    std::vector<SyncedFileRecord> added;
    for (const ByteVector& hash : hashes) {
        const auto [failed, found] = db.Find(hash, false);
        if (failed) __builtin_trap();
        if (found.IsEmpty()) continue;
        if (found.hash != hash) __builtin_trap();
        if (!db.Add(found)) __builtin_trap();
        added.push_back(found);
    }
    if (added.empty()) return;
    // A last-record table with rows no save leaves behind can refuse the new
    // last record; the records themselves must be stored all the same.
    const bool saved = db.Save();
    db.FinishSave(true);
    db.Close();
    if (!db.Open(TheDatabases().Settings())) __builtin_trap();
    if (saved && !SameRecord(db.GetLastSyncedRecord(), added.back())) __builtin_trap();
    for (const SyncedFileRecord& record : added) {
        const auto [failed, again] = db.Find(record.hash, false);
        if (failed || !SameRecord(again, record)) __builtin_trap();
    }
    if (!saved) return;
    g_synced_found.Hit();
}

}  // namespace

int DbRowsFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz_input::Reader input(data + 1, size - 1);
    if (data[0] & 1) {
        CheckSyncedRows(input);
    } else {
        CheckTrashRows(input);
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return DbRowsFuzzOne(data, size);
}
#endif
