// The record of one file, folder, symbolic link or named stream of a sync
// folder, whether it exists on this device or only on peers. Peers exchange it
// in its peer form (signed bencoded dictionaries), the folder database stores
// it, and every job and transfer compares the disk against it.
//
// An entry is bound to a node of a folder tree (it then takes its name and
// path from the tree) or detached (it carries its own path in its extra
// record). Entries from peers, from the database and from jobs start detached.
//
// The record has a fixed size and no virtual table, so that a tree can hold
// hundreds of thousands of them; what most entries lack (paths of detached
// entries, link targets, the disk description, bitmaps, ACLs, kept peer keys)
// lives in an extra record that exists only while one of its fields is set.
//
// The peer form ("main", "sig", "have"):
//   main  the entry's fields; in an encrypted folder written by a device that
//         can encrypt, names are encrypted (Base32 of AES-128-CBC with IVs
//         derived from content and key) and everything that tells about the
//         content goes into "epart", so that storage-only devices can keep and
//         pass on entries without reading them
//   sig   the owner's Ed25519 signature over the bencoded "main"
//   have  the sender's number of pieces
// Keys of "main" (or of the decrypted part) that this version does not read
// are kept and written back, so an entry passes on fields it does not know and
// re-serialises to the bytes its owner signed.
//
// Threads: no lock. Entries belong to their tree, which is touched on the core
// thread or under the core lock; code that keeps an entry across a wait keeps
// a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/fs/acl/fs_acl.h"
#include "sync/fs/file_hash.h"
#include "sync/keys/peer_id.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/string_serializable.h"

class BinarySerializer;
class FolderKey;
class HashProvider;
class SyncHandle;
class SyncNode;
struct SyncFileEntryLiveness;
class SyncSecret;
class EntryTorrents;
class TransferSettings;
struct GeneralSettings;

class SyncFileEntry {
public:
    enum State : uint32_t {
        kStateInvalid = 0,  // not usable; a failed parse leaves an entry so
        kStateCreated = 1,
        kStateDeleted = 2,
    };

    // Flag bits; the names are those of the debug dump.
    enum Flag : uint32_t {
        kDlFailed = 1u << 0,
        kInvalidated = 1u << 1,
        kChangedSinceSaved = 1u << 2,
        kSelectedForDl = 1u << 3,
        kSelectChildrenForDl = 1u << 4,
        kIgnored = 1u << 5,
        kPendingDiskOperation = 1u << 6,
        kForceUpdate = 1u << 7,
        kStreamAsFile = 1u << 8,
        kPlaceholder = 1u << 9,
        kDownloading = 1u << 10,
        kHasRemoteCopy = 1u << 11,
        kWaitingFullIndexFromRemote = 1u << 12,
        kExistsOnDisk = 1u << 13,
        kEverHadRemoteCopy = 1u << 16,
    };
    static constexpr uint32_t kDefaultFlags = kChangedSinceSaved | kSelectedForDl;

    static constexpr size_t kUserSize = 32;
    static constexpr size_t kSigSize = 64;
    static constexpr size_t kMaxPlaceholderExtension = 7;
    static constexpr char kDefaultPlaceholderExtension[] = ".vtls";

    // How a file looked on disk, or how the disk should look for an entry;
    // Matches tells whether the disk still shows what the entry expects.
    class PVInfo : public StringSerializable {
    public:
        // Describes nothing: type 0, times and size unknown, write_times set.
        PVInfo() = default;
        // What the disk shows now.
        PVInfo(const SyncFileInfo& info, int32_t acl_mode);
        // What the disk should show for the entry: its stored description
        // unless it has none or fields_only is set; built from the fields, the
        // type is 0 for an entry that is not downloaded (unless fields_only).
        PVInfo(const SyncFileEntry& entry, const FolderKey& key, bool fields_only);
        // The form of a synced-files record: type, size and modification time.
        PVInfo(int32_t type, int64_t size, int64_t mtime);
        PVInfo(const PVInfo& other);
        PVInfo& operator=(const PVInfo& other);
        PVInfo(PVInfo&&) noexcept = default;
        PVInfo& operator=(PVInfo&&) noexcept = default;
        ~PVInfo() override = default;

        // This (expected) against other (observed), with a tolerance in seconds
        // and the folder's time comparison modes: 0 within the tolerance
        // either way, 1 the disk may be newer (and, where the storage does not
        // keep written times, any amount older), 2 the disk may be older where
        // the storage does not keep written times, 3 times are not compared.
        bool Matches(const PVInfo& other, uint32_t tolerance, int mtime_mode, int ctime_mode) const;
        // Every valid record of either map has an equal one of its type in
        // the other.
        bool AclsEqual(const FSAclMap& other) const;
        // Type, times, size, hash, etag and ACLs (not etag_local, write_times).
        bool operator==(const PVInfo& other) const;
        bool operator!=(const PVInfo& other) const { return !(*this == other); }
        // After loading: a file description with a hash and no modification
        // time becomes a stream description when streams are allowed; one that
        // lacks what its type needs is reset. False when reset.
        bool Validate(bool allow_stream);
        void Reset();
        // "pvi[NULL]", or "pvi[type:%d s:%Lu mt:%t...]".
        std::string ToTString() const override;

        // The shared description of entries that keep none.
        static const PVInfo& Empty();

        int32_t type = 0;
        int64_t mtime = -1;
        int64_t ctime = -1;
        int64_t size = -1;
        // A symbolic link's target digest, or a stream's content hash.
        FileHash hash;
        FSAclMap acls;
        std::string etag;
        // The etag came from this device's own store.
        bool etag_local = false;
        // The storage keeps the times written to it.
        bool write_times = true;
    };

    // What few entries need; owned by the entry, made on first use.
    struct ExtraInfo {
        // The folder-relative path of a detached entry.
        PathVector own_path;
        // The on-disk spelling of the own path when it differs, or an
        // absolute on-disk path; empty otherwise.
        PathVector disk_path;
        std::string root_path;
        std::string link_content;
        PVInfo pvi;
        ByteVector piece_bitmap;
        // Bencoded dictionary of peer keys this version does not read.
        ByteVector peer_extra_keys;
        // The encrypted part as received, kept by devices that cannot read it.
        ByteVector epart;
        FSAclMap acls;
        std::string etag;
    };

    // ---- construction ---------------------------------------------------------
    SyncFileEntry();
    SyncFileEntry(const SyncFileEntry& other);
    // Bound to the node, copied from the entry (the tree's attachment).
    SyncFileEntry(SyncNode* node, const SyncFileEntry& other);
    // A new entry of the node, owned by this device.
    SyncFileEntry(const FolderKey& key, SyncNode* node, int32_t type);
    // A new detached entry at the folder-relative path below the root.
    SyncFileEntry(const FolderKey& key, const PathVector& path, const std::string& root_path,
                  int32_t type);
    // A new detached file with its content digest, pieces and size.
    SyncFileEntry(const FolderKey& key, const PathVector& path, const std::string& root_path,
                  const ByteVector& file_hash, uint32_t total_pieces, int64_t size, int32_t type);
    // A peer's entry dictionary; usable only when its state is not 0 after.
    // `general` is the general settings of the folder's core (null: the
    // process's), read while the entry is made.
    SyncFileEntry(const FolderKey& key, const std::string& root_path, const BencodedDict& peer_dict,
                  int32_t acl_mode, char separator, const GeneralSettings* general = nullptr);
    ~SyncFileEntry();
    SyncFileEntry& operator=(const SyncFileEntry& other) {
        Assign(other);
        return *this;
    }
    // Copies everything but the serial and the tree links; the downloading
    // flag stays this entry's.
    void Assign(const SyncFileEntry& source);

    // ---- fields -----------------------------------------------------------------
    int32_t GetSerial() const { return serial_; }
    void SetSerial(int32_t serial) { serial_ = serial; }
    int32_t GetPerm() const { return perm_; }
    void SetPerm(int32_t perm) { Store(perm_, perm); }
    uint32_t GetTotalPieces() const { return totalPieces_; }
    void SetTotalPieces(uint32_t count) { Store(totalPieces_, count); }
    uint32_t GetHaveCount() const { return havePieces_; }
    int64_t GetHaveTime() const { return haveTime_; }
    // True when the count changed; time -1 means the clock.
    bool SetHaveCount(uint32_t count, int64_t time);
    int64_t GetSize() const { return size_; }
    void SetSize(int64_t size) { Store(size_, size); }
    int64_t GetOTime() const { return otime_; }
    void SetOTime(int64_t otime) { Store(otime_, otime); }
    // Stamps the entry with the device's next event number.
    void UpdateOTime();
    int64_t GetTime() const { return time_; }
    void SetTime(int64_t time);
    int64_t GetMTime() const { return mtime_; }
    void SetMTime(int64_t mtime) { Store(mtime_, mtime); }
    int64_t GetRMTime() const { return cold_ ? cold_->rmtime : -1; }
    void SetRMTime(int64_t rmtime) {
        if (rmtime != GetRMTime()) Store(Cold().rmtime, rmtime);
    }
    int64_t GetCTime() const { return ctime_; }
    void SetCTime(int64_t ctime) { Store(ctime_, ctime); }
    int64_t GetRCTime() const { return cold_ ? cold_->rctime : -1; }
    void SetRCTime(int64_t rctime) {
        if (rctime != GetRCTime()) Store(Cold().rctime, rctime);
    }
    // The local file's own times when they differ from the synced ones.
    int64_t GetRealMTime() const { return GetRMTime() != -1 ? GetRMTime() : mtime_; }
    int64_t GetRealCTime() const { return GetRCTime() != -1 ? GetRCTime() : ctime_; }
    uint32_t GetState() const { return bits_.state; }
    void SetState(uint32_t state);
    int32_t GetType() const { return static_cast<int32_t>(bits_.type); }
    void SetType(int32_t type);
    uint32_t GetFSErrorType() const { return bits_.fsErrorType; }
    bool HasFSError(uint32_t mask) const { return (bits_.fsErrorType & mask) != 0; }
    // A new kind is a stored change (not one of the tree hash).
    void SetFSErrorType(uint32_t bits) {
        if (bits_.fsErrorType == (bits & 0xFF)) return;
        bits_.fsErrorType = bits & 0xFF;
        flags_ |= kChangedSinceSaved;
    }
    // 0 unknown, 1 the owner's storage does not keep written times, 2 it does.
    uint32_t GetOwnerWriteTimes() const { return bits_.ownerWriteTimes; }
    void SetOwnerWriteTimes(uint32_t value);
    bool GetWriteTimes() const;
    uint32_t GetFlags() const { return flags_; }
    bool HasFlag(uint32_t flag) const { return (flags_ & flag) != 0; }
    void SetFlag(uint32_t flag, bool on) { flags_ = on ? flags_ | flag : flags_ & ~flag; }
    // Zeros when the entry has none.
    const uint8_t* GetUser() const { return cold_ ? cold_->user : kNoBytes; }
    bool HasUser() const;
    const PeerID& GetOwner() const { return owner_; }
    // owner and user become the key's; changed when they differ.
    void SetOwner(const FolderKey& key);
    bool IsOwnedBy(const FolderKey& key) const;
    // Zeros when the entry is unsigned.
    const uint8_t* GetSig() const { return sig_; }
    bool IsSigned() const;
    // Exactly 64 bytes; another length clears the signature.
    void SetSig(const ByteVector& sig);
    const FileHash& GetInfoHash() const { return infoHash_; }
    const FileHash& GetFileHash() const { return fileHash_; }
    void SetFileHash(const FileHash& hash);
    const SyncFileInfo::FileID& GetFileId() const { return fileId_; }
    void SetFileId(const SyncFileInfo::FileID& id) { fileId_ = id; }

    // ---- placeholder extension ----------------------------------------------
    bool HasDefaultPlaceholderExtension() const;
    std::string GetPlaceholderExtension() const { return PlaceholderExtension(); }
    // At most 7 characters (more is a programming error).
    void SetPlaceholderExtension(const std::string& extension);
    // The extension the system gives the entry's path.
    void UpdatePlaceholderExtension();
    static bool IsPlaceholderExtension(const std::string& text);

    // ---- extra record -----------------------------------------------------------
    const ExtraInfo* GetExtra() const { return extra_.get(); }
    ExtraInfo& GetOrCreateExtra();
    // Frees a bound entry's extra record when nothing in it is needed.
    void ReleaseExtraIfEmpty();
    const PVInfo& GetPVInfo() const;
    void SetPVInfo(const PVInfo& pvi);
    const std::string& GetLinkContent() const;
    void SetLinkContent(const std::string& target);
    const std::string& GetETag() const;
    void SetETag(const std::string& etag);
    const ByteVector& GetPeerExtraKeys() const;
    const ByteVector& GetStoredEPart() const;
    bool HasStoredEPart() const { return extra_ && !extra_->epart.empty(); }
    const FSAclMap& GetAcls() const;
    // Adds copies of the records whose type the entry does not hold yet.
    void SetAcls(const FSAclMap& acls);
    // Applies every valid record through the open descriptor (or to the path
    // when fd is -1): 0, or 4 after the first record that cannot be applied.
    int ApplyAcls(int fd, const std::string& path) const;

    // ---- tree links -------------------------------------------------------------
    SyncNode* GetNode() const { return node_; }
    void SetNode(SyncNode* node) { node_ = node; }
    SyncNode* GetEncryptedNode() const { return encNode_; }
    void SetEncryptedNode(SyncNode* node) { encNode_ = node; }
    // The entry of the parent node; null for a detached entry.
    SyncFileEntry* GetParent() const;
    // Marks the node and the encrypted-tree node changed.
    void MarkChanged();
    // Marks them changed again even when they were marked already.
    void ForceNodeChanged();
    void ForceChanged();

    // ---- names and paths --------------------------------------------------------
    std::string GetName() const;
    std::string GetNameOnDisk() const;
    const char* GetNameOnDiskPtr() const;
    // The separately kept disk spelling; empty when there is none.
    std::string GetStoredNameOnDisk() const;
    // An absolute text (or a cloud location) becomes the whole disk path; a
    // relative one is the last component's spelling; empty follows the name.
    void SetNameOnDisk(const std::string& name);
    bool HasNameOnDisk() const;
    void CompactNameOnDisk();
    std::string GetPath() const;
    PathVector GetPathVector() const;
    const PathVector* GetOwnPathVector() const;
    const PathVector* GetDiskPathVector() const;
    void SetOwnPath(const FolderKey& key, const PathVector& path);
    std::string GetRootPath() const;
    bool HasAbsolutePath() const;
    std::string GetFullPath() const;
    std::string GetFullPathString() const { return GetFullPath(); }
    std::string GetRelativeDiskPath() const;

    // ---- state --------------------------------------------------------------------
    // The entry is fully present on this device; with check_ancestors, a
    // deleted or misplaced ancestor makes it absent.
    bool IsDownloaded(bool check_ancestors) const;

    // ---- peer form ------------------------------------------------------------------
    // Fills {"main", "sig", "have"}; encrypt is the key's CanEncrypt, the form
    // in which the entry was signed.
    void ToPeerDict(BencodedDict& dict, bool encrypt, const FolderKey& key) const;
    // Writes "main": plain, or encrypted with the secret's encryption key.
    void SerializeMain(BencodedDict& main, bool encrypt, const SyncSecret* secret) const;
    void SerializeMainWithKey(BencodedDict& main, bool encrypt, const FolderKey& key) const;
    // Reads a peer's entry dictionary into this fresh entry; a rejection is
    // logged and leaves the state 0. `general` as for the constructor.
    void ParsePeerDict(const FolderKey& key, const BencodedDict& dict, int32_t acl_mode,
                       char separator, const GeneralSettings* general = nullptr);
    // The digest of folder, path and content.
    void CalcInfoHash(const FolderKey& key);
    // The same with the path's names given, root side first (an entry read
    // from the folder database before the tree places it).
    void CalcInfoHash(const FolderKey& key, const std::vector<std::string_view>& names);
    // One encrypted path component; `iv` starts empty for each path and
    // carries the chain to the next component. Empty when there is no key.
    static std::string EncryptName(const std::string& name, const SyncSecret& secret,
                                   ByteVector& iv);
    PathVector GetEncryptedPathVector(const SyncSecret& secret) const;

    // Where UpdateOTime takes event numbers from: the core registers its
    // persisted counter. Process-wide while the program runs one core (an
    // entry does not know its core).
    using EventIdSource = int64_t (*)();
    static void SetEventIdSource(EventIdSource source);

    // ==== operations: version times, ranking, selection, pieces, disk ==========
    // (sync_file_entry_ops.cc)

    // The version time of a local change: the clock, or one more than
    // another device's version stamped at or after it (never past the
    // largest time).
    int64_t GetNextTime(const FolderKey& key) const;
    // Whether a version time from a peer may enter the folder: not further
    // ahead of this device's clock than `limit`, the core's
    // sync_max_time_diff that the folder merge puts on a peer's clock (no
    // bound while that is 0 or less).
    static bool IsAcceptablePeerTime(int64_t time, int64_t limit);
    void SetCreatedLocally(const FolderKey& key);
    // A sized file's transfer is removed from the core's loaded transfers.
    void SetDeletedLocally(const FolderKey& key, EntryTorrents& torrents);
    // owner = peer, user = the managed key's user identity (else zeros).
    void SetOwnerId(const PeerID& peer, const FolderKey& key);
    ByteVector GetUserKey() const;
    // With recursive, a deleted ancestor (or one that cannot hold children)
    // decides.
    uint32_t GetState(bool recursive) const;
    bool IsCreated(bool recursive) const;
    static const char* StateToString(uint32_t state);
    static const char* TypeToString(int32_t type);
    // This version wins over the other: same owner by event number, then
    // time; different owners by write-times, time and digest length; equal
    // rank by the entry hash (equal hashes: neither wins).
    bool IsNewerThan(const SyncFileEntry& other, const FolderKey& key, bool encrypted) const;
    // The digest of the bencoded plain (or encrypted) "main" part: the node
    // hash of the folder tree (and of the encrypted tree).
    ByteVector CalcEntryHash(const HashProvider& provider) const;
    // Appends the bencoded plain "main" (the bytes CalcEntryHash digests)
    // without building a dictionary; false, with nothing appended, for an
    // entry that only the general writer serialises (kept keys, ACLs, a very
    // deep path).
    bool AppendPlainMain(std::string& out) const;
    ByteVector CalcEncryptedEntryHash(const SyncSecret* secret, const HashProvider& provider) const;

    void SetPermissions(int32_t perm) { SetPerm(perm); }
    // bytes of 20 or 32 (or none); then the info hash follows.
    void SetFileHash(const FolderKey& key, const ByteVector& bytes, int64_t size,
                     uint32_t total_pieces);
    // A stored change that leaves the tree hash alone.
    void SetFileID(const SyncFileInfo::FileID& id);
    void SetFileIDFromInfo(const SyncFileInfo& info);
    // Named streams keep theirs.
    void ResetFileID();
    void SetStreamStoredAsFile(bool on);
    void SetSelectChildrenForDownload(bool on);
    void CopySelectChildren(const SyncFileEntry& other);
    // Not stored changes.
    void SetDownloadFailed(bool on) { SetFlag(kDlFailed, on); }
    void SetDownloading(bool on) { SetFlag(kDownloading, on); }
    // 13 (permission denied) -> 2, 300 (locked or busy) -> 1, else fallback.
    static uint32_t ErrorToFSErrorType(int error, uint32_t fallback);

    void SetSelectedForDownload(bool on);
    void SetPlaceholder(bool on);
    void SetIgnored(bool on);
    bool IsPlaceholder(bool recursive) const;
    // A named stream answers for its owning file.
    bool IsSelectedForDownload() const;
    bool HasSelectChildrenForDownload() const;
    bool IsSelectedForSync() const;

    // Bytes of the piece bitmap kept for a file of that many pieces: whole
    // 32-bit words, bit i of byte i / 8 for piece i.
    static size_t GetPieceBitmapSize(uint32_t total_pieces);
    // The size of every piece but the last: the smallest power of two of at
    // least 1024 that covers size / pieces.
    static int64_t CalcPieceSize(int64_t size, uint32_t total_pieces);
    // Refused (false, nothing changes) for pieces of an entry that is not
    // selected and created, and for a bitmap of another size than
    // GetPieceBitmapSize.
    bool SetHavePieces(uint32_t count, const ByteVector* bitmap);
    bool HasPiece(uint32_t index) const;
    void SetExistsOnDisk(bool on);
    void OnDownloadFinished();
    // Invalidating a sized file removes its transfer from the core's loaded
    // transfers.
    void SetInvalidated(bool on, EntryTorrents& torrents);
    bool IsPartiallyDownloaded() const;
    bool IsFileHashPending(const TransferSettings& settings) const;
    bool IsReadyForDownload(const TransferSettings& settings) const;
    bool NeedsDownload(const TransferSettings& settings) const;
    // The bytes of the pieces still missing.
    int64_t GetRemainingBytes() const;
    // Whether the core's loaded transfers hold one of this entry; an entry
    // does not know its core, so the caller names the core's transfers.
    bool HasTorrentFile(const EntryTorrents& torrents) const;
    void RemoveTorrentFile(EntryTorrents& torrents, const std::string& reason);

    // How CheckUpdatedOnDisk compares times (PVInfo::Matches).
    struct DiskCompareOptions {
        uint32_t tolerance = 0;
        int mtime_mode = 0;
        int ctime_mode = 0;
        // Which ACLs are read from the disk (0: none).
        int32_t acl_mode = 0;
    };
    void ResetPVInfo();
    // False when ACLs were asked for and none could be read.
    bool UpdateFromFileInfo(const SyncFileInfo& info, int32_t acl_mode, bool write_times);
    // True when the disk no longer shows what the entry expects.
    bool CheckUpdatedOnDisk(const SyncFileInfo& info, const FolderKey& key,
                            const DiskCompareOptions& options) const;
    // True when the file's ACLs differ from the cached ones.
    bool CompareAcls(const SyncFileInfo& info, int32_t acl_mode) const;
    // 0, or the fs_error kind of the failure; opens a handle into `handle`
    // when it holds none. `general` is the general settings of the folder's
    // core (null: the process's): whether a storage that refuses the times
    // is accepted with the times it keeps.
    uint32_t ApplyTimes(std::shared_ptr<SyncHandle>& handle, const std::string& path, int64_t mtime,
                        int64_t ctime, const GeneralSettings* general = nullptr);
    uint32_t ReadRealTimes(const std::string& path);
    // This device's local state (disk description, selection, pieces,
    // on-disk name, local flags) taken from another object of the entry.
    void CopyLocalState(const SyncFileEntry& other);

    // Links a detached entry to its node; the node takes the on-disk name.
    void BindToNode(SyncNode* node);
    // Nodes from the entry's up to the root, both counted; 0 detached.
    int GetDepth() const;
    bool HasEtag() const { return !GetETag().empty(); }
    bool IsHashStale() const;
    bool IsEncryptedHashStale() const;
    void MarkNodeChanged();
    void MarkEncryptedNodeChanged();

    // ==== side paths and printable forms (sync_file_entry_paths.cc) ==========

    // SHA-1 over the canonical path components, each followed by a NUL byte.
    ByteVector GetPathHash() const;
    std::string GetPathHashString() const;
    // "AB" separator "AB…": the first byte, then the whole file hash.
    std::string GetFileHashString(char separator) const;
    // Beside the entry for an entry outside the folder, else flat in the
    // folder's directory, named by the path hash.
    std::string GetSideFilePath(const std::string& directory, const std::string& suffix) const;
    // Where a download is written: "<path hash>.!sync" in the directory, or
    // the streams store for a stream kept as a file.
    std::string GetTempPath(char separator, const std::string& directory) const;
    std::string GetStreamStorePath(char separator, const std::string& directory) const;
    std::string GetPlaceholderPath() const;
    std::string MakePlaceholderName(const std::string& name) const;
    std::string GetPathOnDisk() const;
    std::string GetRootPathText() const;
    std::shared_ptr<SyncHandle> OpenHandle() const;
    bool IsMissingOnDisk() const;
    bool HasSamePath(const SyncFileEntry& other) const;
    // The hidden record that carries the folder root's ACL.
    bool IsRootACLEntry() const;

    // Printable forms for "%O"; each holds the entry, which must outlive it.
    class AllFmtSerializer;
    class PathFmtSerializer;
    class FullPathFmtSerializer;
    // The debug dump.
    std::unique_ptr<StringSerializable> GetAllFmt() const;
    // The folder-relative path in double quotes.
    std::unique_ptr<StringSerializable> GetPathFmt() const;
    // The absolute path in double quotes.
    std::unique_ptr<StringSerializable> GetFullPathFmt() const;
    // Every field as JSON with keys in byte order; empty while logging is off.
    // (sync_file_entry_debug.cc)
    std::string ToDebugDict() const;
    // ==== end of operations ====================================================

    // ---- checked references (sync/fs/tree/sync_file_entry_ref.h) ----------------------
    // The record that tells references whether this entry still lives; made on
    // first use, shared with every reference, marked dead by the destructor.
    SyncFileEntryLiveness* AcquireLiveness() const;

    // ---- database record ------------------------------------------------------------
    // The folder database keeps each entry as a record of tagged chunks
    // ("1SFE", see BinarySerializer): every field that must survive a
    // restart, the path (a nested record, root side first), the disk
    // description and the digests of the entry's tree nodes, so that loading
    // does not recompute them. Default and empty values are left out.
    //
    // Writes the record into `out` (its bytes are replaced). The tree's owner
    // passes the hashes of the entry's node and encrypted-tree node; an entry
    // bound to a node whose hash is not given records none.
    void Serialize(ByteVector& out, const FileHash* node_hash = nullptr,
                   const FileHash* enc_node_hash = nullptr) const;
    // Fills this default-constructed entry from a record. The stored node
    // hashes come back for the caller to install into the tree (either may be
    // null when not wanted). Unknown keys are logged and skipped; a record
    // that is cut, holds a chunk of an unknown type, or a value of the wrong
    // type or length for its key is logged and rejected. True when the record
    // was whole and gave the entry a path; a rejected entry is for dropping.
    // Afterwards changed_since_saved is clear, unless the stored disk
    // description had to be cleaned and should be written back.
    bool Construct(const uint8_t* data, size_t length, int32_t acl_mode, ByteVector* node_hash,
                   ByteVector* enc_node_hash);
    // Reads a path record into the entry's own path (the disk path is
    // emptied).
    bool ConstructPath(const uint8_t* data, size_t length);

    // ---- loading a whole folder from its database --------------------------------
    // What a load pass reuses from record to record, so that reading an entry
    // that a tree adopts at once makes no heap allocation of its own.
    struct StoredRecordScratch {
        // The path components, root side first: views into the record.
        std::vector<std::string_view> names;
        ExtraInfo extra;
    };
    enum class StoredRead {
        kRejected,
        kRead,
        // The record keeps a name on disk: read it with Construct and adopt
        // the entry with its own path.
        kNeedsOwnPath,
    };
    // Construct for an entry that a tree adopts before the record goes: the
    // same fields and the same rejections, but the path stays in
    // scratch.names, and the entry keeps an extra record only when a field
    // other than the paths is set, as adoption would leave it.
    StoredRead ConstructStored(const uint8_t* data, size_t length, int32_t acl_mode,
                               ByteVector* node_hash, StoredRecordScratch& scratch);

private:
    // The chunks of a record after its header, into this entry and `extra`
    // (the entry's own or a scratch one). The path goes to extra's own path,
    // or into `names` when given. False for a rejected record.
    bool ReadRecordChunks(BinarySerializer& reader, int32_t acl_mode, ByteVector* node_hash,
                          ByteVector* enc_node_hash, ExtraInfo& extra,
                          std::vector<std::string_view>* names, std::string* name_on_disk,
                          bool* have_name_on_disk);

    struct Bits {
        uint32_t state : 4;
        uint32_t type : 4;
        uint32_t fsErrorType : 8;
        uint32_t ownerWriteTimes : 2;
    };

    // Sets a stored field; a change sets changed_since_saved and marks the nodes.
    template <typename T>
    void Store(T& field, const T& value) {
        if (field == value) return;
        field = value;
        flags_ |= kChangedSinceSaved;
        MarkChanged();
    }
    // The path components, root side first: the node chain or the own path.
    void GetPathNames(std::vector<std::string_view>* names) const;
    // The same without a list, for the writers that run for every entry of a
    // folder: the node and its ancestors below the root, the node first, into
    // `chain`; 0 for a detached entry or one deeper than kShallowDepth.
    static constexpr size_t kShallowDepth = 32;
    size_t GetNodeChain(const SyncNode* (&chain)[kShallowDepth]) const;
    void CopyPathsFrom(const SyncFileEntry& source);
    // Whether the record holds a field other than the paths (a pvi of type 0
    // counts as none).
    static bool HoldsExtraFields(const ExtraInfo* extra);
    void WriteMainFields(BencodedDict& main, BencodedDict* secret_part, bool replace) const;
    bool ParseFields(const FolderKey& key, const BencodedDict& dict, int32_t acl_mode,
                     char separator, const GeneralSettings& general);

    // Marks the liveness record dead and lets it go.
    void EndLiveness();

    // What few entries hold: the identity of a managed folder's user, local
    // times that differ from the synced ones, another placeholder extension,
    // the liveness record of checked references. (The signature is no such
    // field: every entry a device writes or receives carries one.)
    // Made on the first value that differs from its default, kept until the
    // entry goes; absent, every field reads as its default.
    struct ColdInfo {
        SyncFileEntryLiveness* liveness = nullptr;
        int64_t rmtime = -1;
        int64_t rctime = -1;
        uint8_t user[kUserSize] = {};
        char phExt[kMaxPlaceholderExtension + 1] = ".vtls";
    };
    static const uint8_t kNoBytes[kSigSize];
    ColdInfo& Cold() const {
        if (!cold_) cold_ = new ColdInfo();
        return *cold_;
    }
    const char* PlaceholderExtension() const {
        return cold_ ? cold_->phExt : kDefaultPlaceholderExtension;
    }
    // Both local times; -1 and -1 on an entry without the cold record
    // changes nothing.
    void SetRealTimes(int64_t rmtime, int64_t rctime) {
        if (!cold_ && rmtime == -1 && rctime == -1) return;
        Cold().rmtime = rmtime;
        cold_->rctime = rctime;
    }

    mutable ColdInfo* cold_ = nullptr;
    int32_t serial_ = -1;
    int32_t perm_ = 0;
    uint32_t totalPieces_ = 0;
    uint32_t havePieces_ = 0;
    int64_t haveTime_ = 0;
    SyncNode* encNode_ = nullptr;
    SyncNode* node_ = nullptr;
    std::unique_ptr<ExtraInfo> extra_;
    int64_t size_ = 0;
    int64_t otime_ = 0;
    int64_t time_;
    int64_t mtime_ = -1;
    int64_t ctime_ = -1;
    Bits bits_ = {0, 0, 0, 0};
    uint32_t flags_ = kDefaultFlags;
    PeerID owner_;
    FileHash infoHash_;
    FileHash fileHash_;
    SyncFileInfo::FileID fileId_;
    uint8_t sig_[kSigSize] = {};
};
