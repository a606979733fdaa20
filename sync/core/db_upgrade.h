// Moving folder databases of older layouts into the current one:
//  - the entries ("files" table) leave the folder's main database for a file
//    of their own beside it, "<main without .db>.files.db";
//  - the deleted entries move from "deleted_files" to "deleted_files2",
//    keyed by the entry's path.
//
// The entry move runs only from the "upgradedb" start-up command, on the
// start-up thread before the core runs; it prints its progress on standard
// output. The deleted-entries move runs when a folder database is opened, on
// the thread that opens it, before anyone else uses the connection.
//
// Neither move loses or half-writes data: the entries are copied into a
// temporary database that becomes the entries file only once the copy is
// complete, the old table is dropped only after that, an existing entries
// file that holds anything is never replaced, and a failure leaves the files
// as they were. A run stopped between the rename and the drop is finished by
// the next one, which finds the entries file holding exactly the old rows.
#pragma once

#include <string>

class SQLiteDB;

namespace Upgrade {

// The entries database of a main database: its ".db" ending replaced by
// ".files.db", or ".files.db" appended when it has no such ending. The folder
// database opens its entries under the same name.
std::string FilesDbPath(const std::string& main_path);
// The temporary database of the entry move, named the same way with
// ".upgrade.db".
std::string UpgradeTempDbPath(const std::string& main_path);

// A storage folder (each of its folder databases) or one main database.
// Prints its progress; true when every database is in the current layout.
bool UpgradeDatabases(const std::string& path);
// One main database; true when it is in the current layout afterwards
// (also when it already was).
bool UpgradeDatabase(const std::string& path);

// Moves the rows of "deleted_files" of an open main database into
// "deleted_files2" in one transaction, rolled back on failure. Rows that name
// no path cannot be keyed and stay in "deleted_files", which is dropped only
// once it holds nothing else; a later call tries them again without
// duplicating what was moved. Failures are logged; true when the old table
// is gone.
bool UpgradeDeletedFilesTable(SQLiteDB& db);

}  // namespace Upgrade
