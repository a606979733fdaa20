#include "sync/fs/handles/folder_decryptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sync/core/core_lock.h"
#include "sync/core/sqlite/sqlite.h"
#include "sync/core/sqlite/sqlite_vfs.h"
#include "sync/crypto/aes.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/file_handle.h"
#include "sync/fs/handles/stream_handle.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_file_entry_cipher.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

// The debug lines of the decryptor.
constexpr uint32_t kLogCategory = LOG_API;
// The source is read through one buffer of this size.
constexpr uint64_t kChunkSize = 0x200000;
constexpr size_t kDigestIvSize = 16;
// A name already taken more often than this is given up.
constexpr int kMaxConflictNumber = 9999;
// The preferences folder of the copy, which holds its stream store.
constexpr char kPreferencesFolder[] = ".sync";
// What the user is told when the secret cannot decrypt the copy.
constexpr char kSecretRefusal[] = "invalid or wrong secret/db";

bool IsLive(const SyncFileEntry& entry) {
    return entry.GetState(true) == SyncFileEntry::kStateCreated;
}

// The path as the database spells it, for the output tree and for reports.
std::string StoredText(const PathVector& stored) {
    return stored.Join('/');
}

// Reads exactly `length` bytes unless the source ends or fails first; the
// count read.
uint64_t ReadFully(SyncHandle& source, uint8_t* buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const uint32_t count = source.Read(buffer + done, static_cast<uint32_t>(length - done));
        if (count == 0) break;
        done += count;
    }
    return done;
}

// The absolute form as spelled, "." and ".." taken away, no link resolved.
std::string SpelledAbsolutePath(const std::string& path) {
    char* absolute = MakeAbsolutePath(path.c_str());
    std::string result = absolute ? absolute : path;
    free(absolute);
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// The normalized absolute form: the held roots are found by absolute paths.
std::string AbsolutePath(const std::string& path) {
    std::string result = NormalizePath(SpelledAbsolutePath(path));
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// The absolute path with every link resolved: the part that exists as the
// file system resolves it, the names below it as they are spelled (no link
// can be among them yet).
std::string ResolvedPath(const std::string& absolute) {
    std::string existing = absolute;
    std::string rest;
    for (;;) {
        if (char* real = realpath(existing.c_str(), nullptr)) {
            std::string resolved = real;
            free(real);
            if (resolved == "/" && !rest.empty()) resolved.clear();
            return resolved + rest;
        }
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos || existing == "/") return absolute;
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
}

// Whether the database has a table of that name; false when it cannot be
// read (the cause is the connection's error text).
bool ReadTable(SQLiteDB& db, const char* table, bool* found) {
    SQLiteStatement query(&db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    query.Bind(table);
    *found = query.Step().HasRow();
    return query.GetLastResult() == 0;
}

}  // namespace

// ---- the command ----------------------------------------------------------------------------

bool FolderDecryptor::Run(const std::string& secret, const std::string& db_path,
                          const std::string& encrypted_folder, const std::string& output_folder,
                          Report* report) {
    FolderDecryptor decryptor(secret, AbsolutePath(encrypted_folder), AbsolutePath(output_folder));
    bool usable = false;
    if (!decryptor.CanDecrypt()) {
        decryptor.Refuse(kSecretRefusal);
    } else if (const std::string why = CheckOutputFolder(encrypted_folder, output_folder);
               !why.empty()) {
        decryptor.Refuse(why);
    } else {
        usable = decryptor.OpenDatabase(AbsolutePath(db_path));
    }
    if (usable && decryptor.Prepare()) decryptor.DecryptFolder();
    if (report) *report = decryptor.GetReport();
    return usable;
}

std::string FolderDecryptor::CheckOutputFolder(const std::string& encrypted_folder,
                                               const std::string& output_folder) {
    const std::string output = SpelledAbsolutePath(output_folder);
    // Items would be made wherever the link leads, now or once it changes.
    struct stat status;
    if (lstat(output.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return Strfmt_String("the output folder %s is a symbolic link", output.c_str());
    // Restored items would land among the encrypted ones, and a second run
    // would read them back as part of the copy.
    const std::string source = ResolvedPath(SpelledAbsolutePath(encrypted_folder));
    const std::string target = ResolvedPath(output);
    if (target == source)
        return Strfmt_String("the output folder %s is the encrypted folder", output.c_str());
    if (source == "/" || target.starts_with(source + "/"))
        return Strfmt_String("the output folder %s is inside the encrypted folder %s",
                             output.c_str(), source.c_str());
    return std::string();
}

bool FolderDecryptor::OpenReadOnly(SQLiteDB& db, const char* vfs) {
    const std::string& path = db.GetName();
    // Opening a database that is not there would create it, and the file
    // system names a cause better than SQLite does.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Refuse(
            Strfmt_String("can't read the folder database %s: %s", path.c_str(), strerror(errno)));
        return false;
    }
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    if (!regular) {
        Refuse(Strfmt_String("the folder database %s is not a file", path.c_str()));
        return false;
    }
    // Read as it is on disk, a database whose last writes are still in its
    // log would be missing them, or be half written.
    const std::string unfinished = UnfinishedWriteBeside(path);
    if (!unfinished.empty()) {
        Refuse(Strfmt_String("the folder database %s has unfinished writes in %s", path.c_str(),
                             unfinished.c_str()));
        return false;
    }
    if (!db.OpenImmutable(vfs)) {
        Refuse(Strfmt_String("can't read the folder database %s: %s", path.c_str(),
                             db.GetErrorMessage().c_str()));
        return false;
    }
    return true;
}

bool FolderDecryptor::OpenDatabase(const std::string& db_path) {
    // Only read, never locked: the copy stays exactly as it is, also when
    // SQLite would like to bring it up to date (recover a journal, upgrade
    // a table), and a copy on read-only media can be read.
    main_db_ = std::make_unique<SQLiteDB>(db_path);
    if (!OpenReadOnly(*main_db_, nullptr)) return false;
    bool older_layout = false;
    if (!ReadTable(*main_db_, "files", &older_layout)) {
        Refuse(Strfmt_String("can't read the folder database %s: %s", db_path.c_str(),
                             main_db_->GetErrorMessage().c_str()));
        return false;
    }
    if (older_layout) {
        entries_ = main_db_.get();
    } else {
        // Read whole into memory when opened: the walk over the entries then
        // does no random reads.
        const int registered = SQLiteVFS::Init();
        if (registered != SQLITE_OK)
            LogMessage(LOG_DB, "Decryptor: unable to register the preload file system - %d",
                       registered);
        entries_db_ = std::make_unique<SQLiteDB>(SyncDb::GetFilesDbName(db_path));
        if (!OpenReadOnly(*entries_db_, SQLiteVFS::kName)) return false;
        bool has_files = false;
        const bool read = ReadTable(*entries_db_, "files", &has_files);
        if (!read || !has_files) {
            Refuse(Strfmt_String(
                "can't read the folder database %s: %s", entries_db_->GetName().c_str(),
                read ? "it holds no entries" : entries_db_->GetErrorMessage().c_str()));
            return false;
        }
        entries_ = entries_db_.get();
    }
    SQLiteDB* db = main_db_.get();
    metadata_ = [db](const ByteVector& file_hash) {
        CoreLock lock;
        ByteVector data;
        SQLiteStatement select(db, "SELECT data FROM meta WHERE hash=?");
        select.Bind(file_hash);
        select.Step() >> data;
        return data;
    };
    return true;
}

void FolderDecryptor::DecryptFolder() {
    if (!entries_) return;
    // Rows come ordered by path: a folder before what it holds.
    for (SQLiteQuery rows(entries_, "SELECT data FROM files ORDER BY path");
         rows != SQLiteQuery::End(); rows.Next()) {
        ByteVector record;
        rows.Row() >> record;
        RestoreRecord(record);
    }
    // A damaged file ends the walk early: what was read is restored, the
    // rest is reported.
    if (entries_->HasError())
        Fail(Strfmt_String("Failed to read the entries of %s - %d", entries_->GetName().c_str(),
                           entries_->GetLastResult()));
}

FolderDecryptor::FolderDecryptor(const std::string& secret, const std::string& encrypted_root,
                                 const std::string& output_root)
    : encrypted_root_(encrypted_root), output_root_(output_root + "/"), output_tree_('/') {
    output_tree_.CreateRoot(std::string());
    output_tree_.GetRoot()->SetPayload(output_tree_.NewPayload(output_root));
    key_ = FolderKey::CreateFromSecret(secret);
    if (key_) secret_ = key_->GetSecret();
    if (secret_ && secret_->CanEncrypt()) encryption_key_ = secret_->GetEncryptionKey();
}

FolderDecryptor::~FolderDecryptor() {
    if (main_db_ || entries_db_) {
        CoreLock lock;
        entries_ = nullptr;
        entries_db_.reset();
        main_db_.reset();
    }
    // Key material does not stay behind in freed memory.
    std::fill(encryption_key_.begin(), encryption_key_.end(), 0);
}

bool FolderDecryptor::CanDecrypt() const {
    // A secret without an encryption key would pass every entry to a
    // decryption that must fail: refused here, before anything is made.
    return key_ && secret_ && encryption_key_.size() == kAesKeySize;
}

bool FolderDecryptor::Prepare() {
    const std::string root = output_root_.substr(0, output_root_.size() - 1);
    report_.usable = true;
    if (!CreateDirectoriesForPath(output_root_.c_str())) {
        Fail(Strfmt_String("Failed to create folder %s - %u", root.c_str(),
                           static_cast<uint32_t>(errno)));
        return false;
    }
    // Spelled as the file system spells it now that it exists.
    const std::string made = AbsolutePath(root);
    output_root_ = made + "/";
    output_tree_.GetRoot()->SetPayload(output_tree_.NewPayload(made));
    output_registration_ = RegisterFolderRoot(made);
    if (!output_registration_) {
        Fail(Strfmt_String("Failed to open folder %s - %u", made.c_str(),
                           static_cast<uint32_t>(errno)));
        return false;
    }
    // Sources are read through their root too: no link in the copy leads a
    // read out of it. A copy that cannot be opened fails file by file.
    source_registration_ = RegisterFolderRoot(encrypted_root_);
    return true;
}

void FolderDecryptor::Fail(const std::string& line) {
    DebugLog(kLogCategory, "%s", line.c_str());
    report_.failures.push_back(line);
}

void FolderDecryptor::Refuse(const std::string& why) {
    DebugLog(kLogCategory, "Can't decrypt: %s", why.c_str());
    report_.refusal = why;
}

// ---- entries ------------------------------------------------------------------------------

void FolderDecryptor::RestoreRecord(const ByteVector& record) {
    if (record.empty()) {
        DebugLog(kLogCategory, "Empty entry");
        return;
    }
    SyncFileEntry entry;
    if (!entry.Construct(record.data(), record.size(), 0, nullptr, nullptr)) {
        Fail("Failed to construct entry");
        return;
    }
    if (!IsLive(entry)) return;
    entry.GetOrCreateExtra().root_path = encrypted_root_;
    if (RestoreEntry(entry)) ++report_.restored;
}

bool FolderDecryptor::RestoreEntry(SyncFileEntry& entry) {
    std::string out;
    if (!MakeOutputPath(entry, &out)) return false;
    const PathVector stored = entry.GetPathVector();
    const int32_t type = entry.GetType();
    if (type == kEntryFile) {
        if (!DecryptFile(entry, out)) return false;
        RecordOutputPath(stored, out);
        return true;
    }
    if (type == kEntryFolder) {
        FolderHandle folder(out);
        return CreateItem(folder, "folder", stored);
    }
    if (entry.HasFlag(SyncFileEntry::kStreamAsFile)) return DecryptFile(entry, out);

    BencEntity part;
    if (!DecryptEntry(entry, &part)) {
        Fail(Strfmt_String("Failed to decrypt the entry of %s", out.c_str()));
        return false;
    }
    const BencodedDict* dict = part.AsDict();
    const int64_t real_type = dict->GetInt64("type", 0);
    if (real_type == kEntrySymlink) {
        uint64_t length = 0;
        const char* target = dict->GetString("link", &length);
        if (target == nullptr) {
            Fail(Strfmt_String("No link target for %s", out.c_str()));
            return false;
        }
        return CreateSymlink(out, std::string(target, length));
    }
    // The encrypted part names an empty file as a file: what sets it apart
    // is the size 0 in the clear part, which made the entry an empty file.
    if (real_type == kEntryEmptyFile || (real_type == kEntryFile && type == kEntryEmptyFile)) {
        FileHandle file(out);
        return CreateItem(file, "empty file", stored);
    }
    Fail(Strfmt_String("Unexpected type for %s - %u", out.c_str(),
                       static_cast<uint32_t>(real_type)));
    return false;
}

bool FolderDecryptor::CreateItem(SyncHandle& item, const char* what, const PathVector& stored) {
    if (!item.Create(false)) {
        Fail(Strfmt_String("Failed to create %s %s - %u", what, item.GetPath().c_str(),
                           static_cast<uint32_t>(item.GetLastError())));
        return false;
    }
    RecordOutputPath(stored, item.GetPath());
    return true;
}

bool FolderDecryptor::MakeOutputPath(const SyncFileEntry& entry, std::string* out) {
    const PathVector stored = entry.GetPathVector();
    const PathVector names = DecryptPath(stored);
    if (stored.empty() || names.empty()) {
        // Without a name there is nothing to write: never the parent itself.
        Fail(Strfmt_String("Failed to decrypt the path %s", StoredText(stored).c_str()));
        return false;
    }
    // Its parent may be missing, deleted, unreadable, or a link or other
    // item that holds no children: then it has no output path.
    const FilesTree::Node* node = output_tree_.LookupNode(stored.GetParent());
    const std::string* parent = node ? node->GetPayload() : nullptr;
    if (parent == nullptr) {
        Fail(Strfmt_String("No restored parent folder for %s", names.ToString().c_str()));
        return false;
    }
    const std::string wanted = *parent + "/" + names.back();
    std::string candidate = wanted;
    // A stream is named below its file, which was just made.
    const bool stream = entry.GetType() == kEntryStream;
    for (int number = 0; !stream; ++number) {
        struct stat status;
        if (EntryLocation(candidate).Lstat(&status) != 0) {
            if (errno == ENOENT) break;
            Fail(Strfmt_String("Failed to examine %s - %u", candidate.c_str(),
                               static_cast<uint32_t>(errno)));
            return false;
        }
        if (number > kMaxConflictNumber) {
            Fail(Strfmt_String("No free name for %s", wanted.c_str()));
            return false;
        }
        candidate = number == 0 ? Strfmt_String("%s.Conflict", wanted.c_str())
                                : Strfmt_String("%s.Conflict%d", wanted.c_str(), number);
    }
    *out = candidate;
    return true;
}

void FolderDecryptor::RecordOutputPath(const PathVector& stored, const std::string& out) {
    // A later row of the same stored path takes the node over.
    if (FilesTree::Node* node = output_tree_.LookupNode(stored)) {
        node->SetPayload(output_tree_.NewPayload(out));
        return;
    }
    std::string* payload = output_tree_.NewPayload(out);
    if (!output_tree_.AddNode(stored, payload)) output_tree_.DeletePayload(payload);
}

PathVector FolderDecryptor::DecryptPath(const PathVector& stored) const {
    ByteVector iv;
    std::vector<std::string> names;
    names.reserve(stored.size());
    for (const std::string& component : stored) {
        std::string name = DecryptName(component, iv);
        if (name.empty() || !IsValidFileName(name)) return PathVector();
        if (!IsFileNameLengthValid(name)) name = LimitFileNameLength(name);
        names.push_back(std::move(name));
    }
    return PathVector(names, '/');
}

std::string FolderDecryptor::DecryptName(const std::string& text, ByteVector& iv) const {
    std::string name;
    if (!DecryptEntryName(text, encryption_key_, iv, &name)) return std::string();
    return name;
}

bool FolderDecryptor::DecryptEntry(const SyncFileEntry& entry, BencEntity* dict) const {
    if (!DecryptEntryPart(entry.GetStoredEPart(), encryption_key_, dict)) {
        DebugLog(kLogCategory, "SyncFileEntry: failed to decrypt encrypted entry");
        return false;
    }
    return true;
}

// ---- files --------------------------------------------------------------------------------

ByteVector FolderDecryptor::ReadPieceHashes(const SyncFileEntry& entry) const {
    if (!metadata_) return ByteVector();
    const ByteVector meta = metadata_(entry.GetFileHash().ToByteVector());
    BencEntity top;
    if (meta.empty() || BencEntity::ParseBytes(meta, &top) == nullptr || !top.IsDict())
        return ByteVector();
    const BencodedDict* info = top.AsDict()->GetDict("info");
    uint64_t length = 0;
    const char* epieces = info ? info->GetString("epieces", &length) : nullptr;
    if (epieces == nullptr || length <= kDigestIvSize) return ByteVector();
    ByteVector iv(epieces, kDigestIvSize);
    ByteVector digests(epieces + kDigestIvSize, length - kDigestIvSize);
    if (digests.size() % kAesBlockSize != 0) return ByteVector();
    if (!AesCbcDecrypt(digests, encryption_key_, iv) || !AesPkcs7Unpad(digests))
        return ByteVector();
    return digests;
}

std::string FolderDecryptor::SourcePath(const SyncFileEntry& entry) const {
    if (entry.GetType() != kEntryFile) return entry.GetStreamStorePath('/', kPreferencesFolder);
    return JoinPath(encrypted_root_, entry.GetPathVector().ToString());
}

bool FolderDecryptor::DecryptFile(const SyncFileEntry& entry, const std::string& out) {
    const bool stream = entry.GetType() != kEntryFile;
    const std::string source_path = SourcePath(entry);
    FileHandle source(source_path);
    if (!source.Open(kOpenRead, false)) {
        Fail(Strfmt_String("Failed to open file %s - %u", source_path.c_str(),
                           static_cast<uint32_t>(source.GetLastError())));
        return false;
    }
    std::unique_ptr<SyncHandle> output;
    if (stream) {
        output = std::make_unique<StreamHandle>(PathVector(out, '/'));
    } else {
        output = std::make_unique<FileHandle>(out);
    }
    if (!output->Open(kOpenNew, false)) {
        Fail(Strfmt_String("Failed to open output file %s - %u", out.c_str(),
                           static_cast<uint32_t>(output->GetLastError())));
        return false;
    }

    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(entry.GetSize(), 0));
    const uint64_t pieces = entry.GetTotalPieces();
    if (size == 0) return true;
    const ByteVector digests = ReadPieceHashes(entry);
    if (digests.empty()) {
        Fail(Strfmt_String("Failed to get hashes %s", source_path.c_str()));
        return false;
    }
    const HashProvider& provider = key_->GetHashProvider();
    const uint64_t digest_size = static_cast<uint64_t>(provider.CreateHash2()->GetDigestSize());
    const uint64_t piece_size = CalcPieceSize(size, pieces);
    // The entry, its metadata and the hashing rule must tell one story: a
    // count out of step would read digests or data that are not there.
    if (pieces == 0 || (size - 1) / piece_size + 1 != pieces ||
        digests.size() != pieces * digest_size) {
        Fail(Strfmt_String("Piece digests do not match the size of %s", source_path.c_str()));
        return false;
    }

    // Piece lengths and the chunk are powers of two: a chunk holds whole
    // pieces, or a piece whole chunks.
    ByteVector buffer(static_cast<size_t>(std::min(kChunkSize, size)));
    std::unique_ptr<BaseHash> check;
    ByteVector iv;
    for (uint64_t chunk = 0; chunk < size; chunk += kChunkSize) {
        const uint64_t chunk_length = std::min(kChunkSize, size - chunk);
        const uint64_t read = ReadFully(source, buffer.data(), chunk_length);
        // The pieces read whole are restored even when the source ends early.
        const uint64_t end = chunk + read;
        for (uint64_t at = chunk; at < end;) {
            const uint64_t index = at / piece_size;
            const uint64_t piece_start = index * piece_size;
            const uint64_t piece_end = std::min(piece_start + piece_size, size);
            const uint64_t segment = std::min(piece_end, end) - at;
            const uint8_t* digest = digests.data() + index * digest_size;
            if (at == piece_start) {
                uint8_t offset_bytes[8];
                for (int i = 0; i < 8; ++i)
                    offset_bytes[i] = static_cast<uint8_t>(piece_start >> (8 * i));
                std::unique_ptr<BaseHash> iv_hash = provider.CreateHash2();
                iv_hash->UpdateVector(encryption_key_);
                iv_hash->Update(digest, digest_size);
                iv_hash->Update(offset_bytes, sizeof offset_bytes);
                iv = iv_hash->Final();
                iv.resize(kDigestIvSize);
                check = provider.CreateHash2();
            }
            uint8_t* data = buffer.data() + (at - chunk);
            if (!AesCtrCrypt(data, static_cast<size_t>(segment), encryption_key_, at, iv)) {
                output->SetSize(piece_start, nullptr);
                Fail(Strfmt_String("Failed to decrypt file %s", source_path.c_str()));
                return false;
            }
            check->Update(data, segment);
            if (output->Write(data, static_cast<uint32_t>(segment)) != segment) {
                Fail(Strfmt_String("Failed to write %s - %u", out.c_str(),
                                   static_cast<uint32_t>(output->GetLastError())));
                return false;
            }
            at += segment;
            if (at == piece_end &&
                memcmp(check->Final().data(), digest, static_cast<size_t>(digest_size)) != 0) {
                // What passed stays; the piece that did not is taken back.
                output->SetSize(piece_start, nullptr);
                Fail(Strfmt_String("Piece %Ld of %s fails its digest", static_cast<int64_t>(index),
                                   source_path.c_str()));
                return false;
            }
        }
        if (read != chunk_length) {
            // Nothing of a piece that was not read whole.
            output->SetSize(end - end % piece_size, nullptr);
            if (source.GetLastError() != 0) {
                Fail(Strfmt_String("Failed to read file %s - %u", source_path.c_str(),
                                   static_cast<uint32_t>(source.GetLastError())));
            } else {
                Fail(Strfmt_String("File %s is shorter than its entry", source_path.c_str()));
            }
            return false;
        }
    }
    // A stream is stored when flushed; a file's bytes are written already.
    int32_t error = 0;
    if (stream && !output->Flush(&error)) {
        Fail(Strfmt_String("Failed to write %s - %u", out.c_str(), static_cast<uint32_t>(error)));
        return false;
    }
    return true;
}

bool FolderDecryptor::CreateSymlink(const std::string& out, const std::string& target) {
    SymlinkHandle link(out);
    link.Write(target.data(), static_cast<uint32_t>(target.size()));
    if (!link.Create(false)) {
        Fail(Strfmt_String("Failed to create symlink %s - %u", out.c_str(),
                           static_cast<uint32_t>(link.GetLastError())));
        return false;
    }
    return true;
}
