// Turns the copy of an encrypted folder that a storage-only device keeps
// (encrypted names, encrypted data, a folder database of entries it cannot
// read) back into plain files, offline, with a secret that can decrypt the
// folder ("D", "M" or "E"). Every live entry of the copy's database becomes a
// folder, file, empty file, symbolic link or named stream below the output
// folder; a name that is taken gets ".Conflict", then ".Conflict1", ... .
//
// The copy is only read: both databases are opened read-only as files that
// nothing changes (no lock, journal or log file made beside them, so a copy
// on read-only media serves), and an output folder that is, or lies inside,
// the encrypted folder is refused, as is one given as a symbolic link.
//
// The database comes from a device that cannot read what it stores, so it is
// outside input: every item is made below the output folder through its held
// root (no link followed, no "." or ".." and no absolute name), an entry below
// a link or below an entry that was not restored is refused, and every count
// in the piece metadata is checked against the entry. A failing item is
// reported by its path and the walk goes on with the next one.
//
// Threads: the start-up thread of a one-shot command, before the core exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/tree/sync_tree.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/path_vector.h"

class FolderKey;
class FolderRootRegistration;
class SQLiteDB;
class SyncFileEntry;
class SyncHandle;
class SyncSecret;

class FolderDecryptor {
public:
    using FilesTree = SyncTree<std::string>;

    // What a run did.
    struct Report {
        // The secret can decrypt and the database could be opened; when
        // false, nothing was created. A run can be usable and still fail
        // every item (the output folder cannot be made, for one).
        bool usable = false;
        // Items made in the output folder.
        size_t restored = 0;
        // One line per item (or database) that could not be restored,
        // naming its path.
        std::vector<std::string> failures;
        // When not usable: why, for the user ("invalid or wrong secret/db",
        // or what is wrong with the database or the output folder).
        std::string refusal;
    };

    // Restores the copy at `encrypted_folder`, described by the database at
    // `db_path`, into `output_folder` (made when missing). False when the
    // secret cannot decrypt names and data, the output folder cannot be used
    // (CheckOutputFolder) or the database is missing or cannot be read:
    // nothing is created then, and the report says why. True otherwise,
    // whatever happened to single items (see the report). The secret is
    // never logged.
    static bool Run(const std::string& secret, const std::string& db_path,
                    const std::string& encrypted_folder, const std::string& output_folder,
                    Report* report = nullptr);

    // Paths already normalized. Creates nothing: Prepare makes the output
    // folder once the caller knows the run can go on.
    FolderDecryptor(const std::string& secret, const std::string& encrypted_root,
                    const std::string& output_root);
    ~FolderDecryptor();
    FolderDecryptor(const FolderDecryptor&) = delete;
    FolderDecryptor& operator=(const FolderDecryptor&) = delete;

    // Why restoring into `output_folder` could change the encrypted copy or
    // go where the user did not say: it is the encrypted folder, lies inside
    // it (links on the way resolved, also below the part that exists), or is
    // itself a symbolic link. Empty when it can be used. Paths as given.
    static std::string CheckOutputFolder(const std::string& encrypted_folder,
                                         const std::string& output_folder);

    // The secret can decrypt names and data (an "A", "B" or "F" secret, or a
    // text that is no secret, cannot).
    bool CanDecrypt() const;
    // Opens the copy's folder database and its entries (in the main file in
    // the older layout, else beside it), both only to read; false (refused,
    // naming the cause) when either is missing or cannot be read.
    bool OpenDatabase(const std::string& db_path);
    // Restores every live entry of the database, in the database's order.
    void DecryptFolder();
    // Makes the output folder and holds it (and the encrypted copy) as the
    // roots every item is reached through; false (reported) when the output
    // folder cannot be made.
    bool Prepare();

    // Where ReadPieceHashes finds a file's piece metadata by its file hash;
    // empty when there is none.
    using MetadataSource = std::function<ByteVector(const ByteVector& file_hash)>;
    void SetMetadataSource(MetadataSource source) { metadata_ = std::move(source); }

    // One database row of the entry database: restored, skipped (not live)
    // or reported.
    void RestoreRecord(const ByteVector& record);

    // The output path for the entry (a free name below its parent's output
    // path), or false (reported) when it has none.
    bool MakeOutputPath(const SyncFileEntry& entry, std::string* out);
    // The plain names of a stored (encrypted) path; empty when any component
    // does not decrypt to a usable file name.
    PathVector DecryptPath(const PathVector& stored) const;
    // One component; `iv` starts empty for a path and carries the chain.
    // Empty on failure.
    std::string DecryptName(const std::string& text, ByteVector& iv) const;
    // The entry's encrypted part as a dictionary.
    bool DecryptEntry(const SyncFileEntry& entry, BencEntity* dict) const;
    // The plain piece digests of the file; empty on failure.
    ByteVector ReadPieceHashes(const SyncFileEntry& entry) const;
    // The file (or named stream kept as a file) decrypted into `out`; false
    // (reported) on failure, the output then cut after the last piece that
    // passed its digest.
    bool DecryptFile(const SyncFileEntry& entry, const std::string& out);
    bool CreateSymlink(const std::string& out, const std::string& target);

    const Report& GetReport() const { return report_; }

private:
    // Makes the live entry's item; false when it was reported instead.
    bool RestoreEntry(SyncFileEntry& entry);
    // An empty file or a folder at the handle's path, which can hold the
    // entries below it.
    bool CreateItem(SyncHandle& item, const char* what, const PathVector& stored);
    void RecordOutputPath(const PathVector& stored, const std::string& out);
    void Fail(const std::string& line);
    void Refuse(const std::string& why);
    // Opens the database file at the path only to read it; false (refused)
    // when it cannot be.
    bool OpenReadOnly(SQLiteDB& db, const char* vfs);
    // Where an item of the copy is read from: the encrypted root joined with
    // the stored path, never an absolute path from the database.
    std::string SourcePath(const SyncFileEntry& entry) const;

    std::string encrypted_root_;
    // The output folder followed by '/'.
    std::string output_root_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<SyncSecret> secret_;
    ByteVector encryption_key_;
    MetadataSource metadata_;
    // The copy's folder database and its entries database (none in the
    // older layout, whose entries are in the main file), only read.
    std::unique_ptr<SQLiteDB> main_db_;
    std::unique_ptr<SQLiteDB> entries_db_;
    // The connection the entries are read from: one of the two.
    SQLiteDB* entries_ = nullptr;
    // Stored path (as the database spells it) -> output path, for the
    // entries that can hold children; the root holds the output folder.
    FilesTree output_tree_;
    std::unique_ptr<FolderRootRegistration> output_registration_;
    std::unique_ptr<FolderRootRegistration> source_registration_;
    Report report_;
};
