#include "sync/core/db_upgrade.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/strfmt.h"

namespace Upgrade {

namespace {

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary database with the journal files SQLite may have left beside
// it: a log left from an interrupted run would otherwise be replayed into the
// next run's new file.
bool RemoveTempDb(const std::string& temp_path, int* error) {
    for (const char* suffix : {"-wal", "-journal", ""}) {
        const std::string path = temp_path + suffix;
        if (Env::Default().Unlink(path.c_str()) != 0 && errno != ENOENT) {
            *error = errno;
            return false;
        }
    }
    return true;
}

// Makes a finished rename survive a power loss before the old table is
// dropped from the main database.
void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = Env::Default().Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Env::Default().Sync(fd);
    close(fd);
}

// The folder databases of a storage folder: the entries files, the
// temporaries of an interrupted move and the storage database are not.
bool IsMainDatabaseName(const std::string& name) {
    return name.ends_with(".db") && !name.ends_with(".files.db") &&
           !name.ends_with(".upgrade.db") && name != "storage.db";
}

void Print(const std::string& text) {
    ConsolePrint(text);
}

// Copies the rows of the main database's "files" table into a new temporary
// database; true when every row reached it and it is closed. On false the
// failure was printed.
bool CopyEntries(SQLiteDB& main_db, const std::string& name, const std::string& temp_path) {
    SQLiteDB temp(temp_path);
    if (!temp.OpenV2(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)) {
        Print(Strfmt_String("SQL `OPEN` failed for db %s, error = %d\n", temp_path.c_str(),
                            temp.GetLastResult()));
        return false;
    }
    if (!temp.Exec("PRAGMA journal_mode = WAL")) {
        Print(Strfmt_String("SQL `PRAGMA journal_mode = WAL` failed for db %s, error = %d\n",
                            temp_path.c_str(), temp.GetLastResult()));
        return false;
    }
    if (!temp.Exec("CREATE TABLE files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL) "
                   "WITHOUT ROWID")) {
        Print(Strfmt_String("SQL `CREATE TABLE files` failed for db %s, error = %d\n",
                            temp_path.c_str(), temp.GetLastResult()));
        return false;
    }
    {
        // One commit for the whole copy. Whatever it holds after a failure on
        // either side, the caller removes the file.
        SQLiteTransaction transaction(&temp);
        SQLiteStatement insert(&temp, "INSERT INTO files(path, data) VALUES(?,?)");
        std::string path;
        ByteVector data;
        for (SQLiteQuery rows(&main_db, "SELECT path,data FROM files"); rows != SQLiteQuery::End();
             rows.Next()) {
            rows.Row() >> path >> data;
            insert.Bind(path).Bind(data);
            insert.Execute();
            if (temp.HasError()) break;
        }
    }
    if (temp.HasError() && !main_db.HasError()) {
        Print(Strfmt_String("SQL `INSERT INTO files(path, data)` failed for db %s, error = %d\n",
                            temp_path.c_str(), temp.GetLastResult()));
        return false;
    }
    if (main_db.HasError()) {
        Print(Strfmt_String("SQL `SELECT data FROM files` failed for db %s, error = %d\n",
                            name.c_str(), main_db.GetLastResult()));
        return false;
    }
    temp.Close();
    return true;
}

// Whether the entries database beside the main one holds exactly the rows
// of the main database's "files" table, as a run that stopped after its
// rename and before the drop leaves it. Only read; a file that cannot be
// read, or a log beside it that holds writes, does not match.
bool HoldsTheOldEntries(SQLiteDB& main_db, const std::string& files_path) {
    SQLiteDB entries(files_path);
    if (!entries.OpenImmutable()) return false;
    const char kRows[] = "SELECT path,data FROM files ORDER BY path";
    SQLiteStatement old_rows(&main_db, kRows);
    SQLiteStatement new_rows(&entries, kRows);
    std::string old_path, new_path;
    ByteVector old_data, new_data;
    for (;;) {
        SQLiteRow old_row = old_rows.Step();
        SQLiteRow new_row = new_rows.Step();
        // A failure on either side ends its rows too: only a clean end of
        // both at once is a match.
        if (!old_row.HasRow() || !new_row.HasRow())
            return !old_row.HasRow() && !new_row.HasRow() && old_rows.GetLastResult() == 0 &&
                   new_rows.GetLastResult() == 0;
        old_row >> old_path >> old_data;
        new_row >> new_path >> new_data;
        if (old_path != new_path || old_data != new_data) return false;
    }
}

// The last steps, once the entries are in their own file: the old table goes
// and the main database gives its space back.
bool DropOldEntries(SQLiteDB& main_db, const std::string& name, const std::string& files_path) {
    Print(
        Strfmt_String("Dropping old `files` table and vacuuming database \"%s\"\n", name.c_str()));
    if (!main_db.Exec("DROP TABLE files")) {
        // The main database keeps its entries: the copy goes again, so that the
        // next run does not find a filled entries file in its way.
        Print(Strfmt_String("SQL `DROP TABLE files` failed for db %s, error = %d\n", name.c_str(),
                            main_db.GetLastResult()));
        Env::Default().Unlink(files_path.c_str());
        return false;
    }
    if (!main_db.Exec("VACUUM")) {
        Print(Strfmt_String("SQL `VACUUM` failed for db %s, error = %d\n", name.c_str(),
                            main_db.GetLastResult()));
        return false;
    }
    main_db.Close();
    Print(Strfmt_String("Successfully upgraded \"%s\"\n", name.c_str()));
    return true;
}

}  // namespace

std::string FilesDbPath(const std::string& main_path) {
    return SiblingDbPath(main_path, ".files.db");
}

std::string UpgradeTempDbPath(const std::string& main_path) {
    return SiblingDbPath(main_path, ".upgrade.db");
}

bool UpgradeDatabases(const std::string& path) {
    struct stat info {};
    if (!path.empty() && Env::Default().Stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        Print(Strfmt_String("Will upgrade databases in storage path \"%s\"\n", path.c_str()));
        // Names first: the upgrade adds files to the folder while it runs.
        std::vector<std::string> names;
        for (DirectoryIterator it(path); !it.IsEnd(); it.Next()) {
            if (it->GetError() != 0) {
                Print(Strfmt_String("Unable to list files in storage path, error = %d\n",
                                    it->GetError()));
                return false;
            }
            std::string name = it->GetName();
            if (IsMainDatabaseName(name)) names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            if (!UpgradeDatabase(JoinPath(path, name))) return false;
    } else if (!path.empty() && Env::Default().Stat(path.c_str(), &info) == 0) {
        Print(Strfmt_String("Will upgrade database \"%s\"\n", path.c_str()));
        if (!UpgradeDatabase(path)) return false;
    } else {
        Print(Strfmt_String("Path \"%s\" does not exist\n", path.c_str()));
        return false;
    }
    Print("Upgrade complete\n");
    return true;
}

bool UpgradeDatabase(const std::string& path) {
    const std::string name = LastComponent(path);
    SQLiteDB main_db(path);
    // Never creates a file: a database that is not there is not upgraded.
    // Only a regular file can hold a database; reading a pipe or a device of
    // that name could wait for ever.
    struct stat info {};
    if (Env::Default().Stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Print(Strfmt_String("SQL `OPEN` failed for db %s, error = %d\n", name.c_str(),
                            SQLITE_CANTOPEN));
        return false;
    }
    const bool opened = main_db.OpenV2(SQLITE_OPEN_READWRITE, nullptr);
    // SQLite falls back to reading a file it may not write; the move would
    // then copy everything and fail at the drop.
    if (!opened || sqlite3_db_readonly(main_db.GetHandle(), "main") != 0) {
        Print(Strfmt_String("SQL `OPEN` failed for db %s, error = %d\n", name.c_str(),
                            opened ? SQLITE_READONLY : main_db.GetLastResult()));
        return false;
    }
    int64_t tables = 0;
    {
        // The first read of the file: a file that is no database, or one in
        // use by a running instance, fails here.
        SQLiteStatement count(&main_db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
        if (count.GetLastResult() == 0) count.Bind("files");
        count.Step() >> tables;
        if (count.GetLastResult() != 0) {
            Print(Strfmt_String("SQL `SELECT COUNT(*)` failed for db %s, error = %d\n",
                                name.c_str(), count.GetLastResult()));
            return false;
        }
    }
    if (tables == 0) return true;
    Print(Strfmt_String("Upgrading database %s\n", name.c_str()));

    const std::string files_path = FilesDbPath(path);
    const std::string temp_path = UpgradeTempDbPath(path);
    // Entries already beside the main database are never replaced: they may be
    // all that is left of them. When they are exactly the old table's rows, a
    // run stopped before its drop: only the drop is left to do.
    struct stat existing {};
    const bool files_db_exists = Env::Default().Lstat(files_path.c_str(), &existing) == 0;
    if (files_db_exists && !(S_ISREG(existing.st_mode) && existing.st_size == 0)) {
        if (S_ISREG(existing.st_mode) && HoldsTheOldEntries(main_db, files_path)) {
            Print(Strfmt_String("Entries database %s already holds every entry\n",
                                files_path.c_str()));
            return DropOldEntries(main_db, name, files_path);
        }
        Print(
            Strfmt_String("Entries database %s already exists and is not empty, will not replace "
                          "it\n",
                          files_path.c_str()));
        return false;
    }
    int error = 0;
    if (!RemoveTempDb(temp_path, &error)) {
        Print(Strfmt_String("Unable to delete upgrade db (temp) %s, error = %u\n",
                            temp_path.c_str(), static_cast<unsigned>(error)));
        return false;
    }
    if (!CopyEntries(main_db, name, temp_path)) {
        RemoveTempDb(temp_path, &error);
        return false;
    }
    // An empty entries file holds nothing to lose; the rename never replaces.
    if (files_db_exists) Env::Default().Unlink(files_path.c_str());
    int rename_result = RenamePath(temp_path, files_path);
    if (rename_result != 0) {
        if (rename_result == -1) rename_result = errno;
        Print(Strfmt_String("Rename %s to %s failed, error = %d\n", temp_path.c_str(),
                            files_path.c_str(), rename_result));
        RemoveTempDb(temp_path, &error);
        return false;
    }
    SyncDirectoryOf(files_path);
    return DropOldEntries(main_db, name, files_path);
}

bool UpgradeDeletedFilesTable(SQLiteDB& db) {
    const std::string& name = db.GetName();
    DebugLog(LOG_FS, "Upgrading database deleted_files for db %s", name.c_str());
    size_t kept = 0;
    bool reported = false;
    {
        SQLiteTransaction transaction(&db);
        db.Exec(
            "CREATE TABLE IF NOT EXISTS deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash "
            "BLOB NOT NULL, data BLOB NOT NULL) WITHOUT ROWID");
        {
            // A record written since (or a second row for one path) is newer
            // than what the old table holds, and a call that runs again after
            // a partial move meets its own rows: neither is overwritten. Only
            // that conflict is let pass; any other refusal fails the move.
            SQLiteStatement insert(&db,
                                   "INSERT INTO deleted_files2(path, hash, data) VALUES(?,?,?) "
                                   "ON CONFLICT(path) DO NOTHING");
            ByteVector hash;
            ByteVector data;
            std::string path;
            for (SQLiteQuery rows(&db, "SELECT hash,data FROM deleted_files");
                 rows != SQLiteQuery::End(); rows.Next()) {
                rows.Row() >> hash >> data;
                const BencodedDict record(data);
                const BencEntity* lpath = record.IsDict() ? record.Find("lpath") : nullptr;
                size_t length = 0;
                const char* bytes = lpath ? lpath->GetStringBytes(&length) : nullptr;
                if (!bytes) {
                    ++kept;
                    continue;
                }
                path.assign(bytes, length);
                insert.Bind(path).Bind(hash).Bind(data);
                insert.Execute();
                if (db.HasError()) {
                    DebugLog(LOG_FS,
                             "SQL `INSERT INTO deleted_files2(path, hash, data)` failed for db %s, "
                             "error = %d\n",
                             name.c_str(), db.GetLastResult());
                    reported = true;
                    break;
                }
            }
        }
        if (db.HasError()) {
            if (!reported)
                DebugLog(LOG_FS,
                         "SQL `SELECT hash,data FROM deleted_files` failed for db %s, error = %d\n",
                         name.c_str(), db.GetLastResult());
            reported = true;
        } else if (kept == 0) {
            if (!db.Exec("DROP TABLE deleted_files")) {
                DebugLog(LOG_FS, "SQL `DROP TABLE deleted_files` failed for db %s, error = %d\n",
                         name.c_str(), db.GetLastResult());
                reported = true;
            }
        } else {
            // Only the rows that name no path stay, for a later look.
            DebugLog(LOG_FS, "Keeping %u deleted_files rows without a path in db %s",
                     static_cast<unsigned>(kept), name.c_str());
            if (!db.Exec("DELETE FROM deleted_files WHERE data IN (SELECT data FROM "
                         "deleted_files2)")) {
                DebugLog(LOG_FS, "SQL `DELETE FROM deleted_files` failed for db %s, error = %d\n",
                         name.c_str(), db.GetLastResult());
                reported = true;
            }
        }
    }
    // The guard rolled everything back after a failure; a failed commit shows
    // here for the first time.
    if (db.HasError()) {
        if (!reported)
            DebugLog(
                LOG_FS,
                "Unable to commit transaction while upgrading deleted_files for db %s, error = "
                "%d\n",
                name.c_str(), db.GetLastResult());
        return false;
    }
    return kept == 0;
}

}  // namespace Upgrade
