// The folder warnings that carry files, a tree of files or a peer. The folder
// state decides which record takes a file and when records come and go; these
// classes keep what they carry, check it again, write it for the user
// interface and into the stored record, and fold a record of their own type
// into themselves.
//
// Warning types: 1 conflict, 2 locked file, 3 file modified during a
// transfer, 4 peer time difference, 5 access list not written, 7 files
// without a source, 8 tracker error, 9 invalidated files, 10 access list not
// read, 11 modification time not set, 12 name invalid on this file system,
// 13 permissions, 14 clashing names. 6 names nothing.
//
// Own keys of the stored record: "files" (a list of paths) for the file-list
// warnings, "peer_id" (20 bytes) for the peer time difference, "count" and
// "size" for files without a source, "tree" (the full tree form) for
// invalidated files.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/folder_status/transfer_error.h"
#include "sync/keys/peer_id.h"
#include "sync/util/net/sock_addr.h"

class FilesTree;
class PathVector;

enum WarningType : int32_t {
    kWarningConflict = 1,
    kWarningFileLocked = 2,
    kWarningFileModified = 3,
    kWarningPeerTimeDiff = 4,
    kWarningWriteAcl = 5,
    kWarningNoSource = 7,
    kWarningTrackerError = 8,
    kWarningInvalidatedFiles = 9,
    kWarningReadAcl = 10,
    kWarningSetModificationTime = 11,
    kWarningInvalidFileName = 12,
    kWarningFilePermissions = 13,
    kWarningConflictFileName = 14,
};
constexpr int32_t kFirstWarningType = 1;
constexpr int32_t kLastWarningType = 14;

// A list of paths in the order they came, each once.
class TransferWarningFiles : public TransferWarning {
public:
    bool IsActive() const override;
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
    int32_t Refresh(FolderStateOwner& owner) override;
    int64_t GetCount() const override { return static_cast<int64_t>(files_.size()); }
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsPersistent() const override { return IsIgnored(); }

    // A new path is appended and stamps the record.
    void AddFile(const std::string& path);
    bool HasFile(const std::string& path) const;
    void RemoveFile(const std::string& path);
    const std::list<std::string>& GetFiles() const { return files_; }

protected:
    explicit TransferWarningFiles(int32_t warning_type) : TransferWarning(warning_type) {}
    explicit TransferWarningFiles(const BencodedDict& record);
    void SerializeKeys(SyncSerializer& out) const override;

private:
    std::list<std::string> files_;
};

// Makes the class of one warning type, from scratch or from a stored record
// of that type.
template <int32_t Type>
class TransferWarningFilesOf : public TransferWarningFiles {
public:
    TransferWarningFilesOf() : TransferWarningFiles(Type) {}
    explicit TransferWarningFilesOf(const BencodedDict& record) : TransferWarningFiles(record) {}
};

// Full local paths of files kept on disk under another name after a
// conflict.
class TransferWarningConflict final : public TransferWarningFilesOf<kWarningConflict> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningConflict> Create(const BencodedDict& record);
    // Drops the paths whose entry is gone, deleted or no longer renamed.
    int32_t Refresh(FolderStateOwner& owner) override;
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
};

// Relative paths of locked files.
class TransferWarningFileLocked final : public TransferWarningFilesOf<kWarningFileLocked> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningFileLocked> Create(const BencodedDict& record);
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
};

// Full local paths of files modified while they were transferred.
class TransferWarningFileModified final : public TransferWarningFilesOf<kWarningFileModified> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningFileModified> Create(const BencodedDict& record);
};

// Relative paths of files whose access list could not be written.
class TransferWarningWriteACL final : public TransferWarningFilesOf<kWarningWriteAcl> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningWriteACL> Create(const BencodedDict& record);
};

// Relative paths of files whose access list could not be read.
class TransferWarningReadACL final : public TransferWarningFilesOf<kWarningReadAcl> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningReadACL> Create(const BencodedDict& record);
};

// Relative paths of files whose modification time could not be set.
class TransferWarningSetModificationTIme final
    : public TransferWarningFilesOf<kWarningSetModificationTime> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningSetModificationTIme> Create(const BencodedDict& record);
};

// Relative paths of files whose names this file system refuses.
class TransferWarningInvalidFileName final
    : public TransferWarningFilesOf<kWarningInvalidFileName> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningInvalidFileName> Create(const BencodedDict& record);
};

// Relative paths of files whose permissions could not be set.
class TransferWarningFilePermissions final
    : public TransferWarningFilesOf<kWarningFilePermissions> {
public:
    using TransferWarningFilesOf::TransferWarningFilesOf;
    static std::shared_ptr<TransferWarningFilePermissions> Create(const BencodedDict& record);
};

// Full local paths of files whose names clash on this file system, each with
// its name in the folder tree. Never saved.
class TransferWarningConflictFileName final : public TransferWarning {
public:
    TransferWarningConflictFileName() : TransferWarning(kWarningConflictFileName) {}

    bool IsActive() const override;
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
    int32_t Refresh(FolderStateOwner& owner) override;
    int64_t GetCount() const override { return static_cast<int64_t>(files_.size()); }
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;

    void SetFile(const std::string& path, const std::string& tree_name);
    const std::map<std::string, std::string>& GetFiles() const { return files_; }

private:
    std::map<std::string, std::string> files_;
};

// A connected peer whose clock differs too much from this device's.
class TransferWarningPeerTimeDiff final : public TransferWarning {
public:
    explicit TransferWarningPeerTimeDiff(const PeerID& peer)
        : TransferWarning(kWarningPeerTimeDiff), peer_id_(peer) {}
    explicit TransferWarningPeerTimeDiff(const BencodedDict& record);
    static std::shared_ptr<TransferWarningPeerTimeDiff> Create(const BencodedDict& record);

    bool IsActive() const override;
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
    // Stands while the peer still reports the time difference.
    int32_t Refresh(FolderStateOwner& owner) override;
    bool Merge(const std::shared_ptr<BaseTransferError>&) override { return false; }
    bool IsPersistent() const override { return true; }

    const PeerID& GetPeerId() const { return peer_id_; }

protected:
    void SerializeKeys(SyncSerializer& out) const override;

private:
    PeerID peer_id_;
};

// Files that no connected peer can supply: their number and missing bytes,
// and a tree of them built only when the user interface asks for one.
class TransferWarningNoSource final : public TransferWarning {
public:
    TransferWarningNoSource(int64_t count, int64_t size)
        : TransferWarning(kWarningNoSource), count_(count), size_(size) {}
    explicit TransferWarningNoSource(const BencodedDict& record);
    static std::shared_ptr<TransferWarningNoSource> Create(const BencodedDict& record);

    bool IsActive() const override;
    void FillData(BencodedDict& data, FolderStateOwner& owner) const override;
    int32_t Refresh(FolderStateOwner& owner) override;
    int64_t GetCount() const override { return count_; }
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsPersistent() const override { return true; }

    // One page of the built tree below `path` (folders split at "/") into
    // `out`; false with "error" set to 23 while a build is pending, 9 before
    // any tree was built and 8 for a path that names no folder.
    bool GetTree(BencodedDict& out, bool expand, const std::string& path, uint64_t first,
                 uint64_t count) const;

    int64_t GetSize() const { return size_; }
    void SetTally(int64_t count, int64_t size) {
        count_ = count;
        size_ = size;
    }
    const std::shared_ptr<FilesTree>& GetFilesTree() const { return tree_; }
    void SetFilesTree(std::shared_ptr<FilesTree> tree, int64_t time) {
        tree_ = std::move(tree);
        tree_time_ = time;
    }
    int64_t GetTreeTime() const { return tree_time_; }
    bool IsTreePending() const { return pending_build_tree_; }
    void SetTreePending(bool pending) { pending_build_tree_ = pending; }

protected:
    void SerializeKeys(SyncSerializer& out) const override;

private:
    int64_t count_;
    int64_t size_;
    std::shared_ptr<FilesTree> tree_;
    int64_t tree_time_ = 0;
    bool pending_build_tree_ = false;
};

// Files this device invalidated, as a tree.
class TransferWarningInvalidatedFiles final : public TransferWarning {
public:
    explicit TransferWarningInvalidatedFiles(std::shared_ptr<FilesTree> tree);
    explicit TransferWarningInvalidatedFiles(const BencodedDict& record);
    static std::shared_ptr<TransferWarningInvalidatedFiles> Create(const BencodedDict& record);

    bool IsActive() const override;
    void FillData(BencodedDict&, FolderStateOwner&) const override {}
    int32_t Refresh(FolderStateOwner& owner) override;
    int64_t GetCount() const override;
    bool Merge(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsPersistent() const override { return true; }

    // As the no-source warning's, without the build checks and the time.
    bool GetTree(BencodedDict& out, bool expand, const std::string& path, uint64_t first,
                 uint64_t count) const;
    // Merges the tree in; a changed total stamps the record.
    void AddTree(const std::shared_ptr<FilesTree>& tree);
    // Moves what lies at the path out; null when nothing was found.
    std::shared_ptr<FilesTree> ExtractPath(const PathVector& path);
    const std::shared_ptr<FilesTree>& GetFilesTree() const { return tree_; }

protected:
    void SerializeKeys(SyncSerializer& out) const override;

private:
    std::shared_ptr<FilesTree> tree_;
};

// One failed connection to a tracker. `protocol` is the connection's slot:
// 0 uTP over IPv4, 1 uTP over IPv6, 2 TCP over IPv6, 3 TCP over IPv4.
struct TrackerAttempt {
    int32_t protocol = 0;
    SYNC_ERROR code = SE_NO_ERROR;
    std::string text;
    bool operator==(const TrackerAttempt& other) const {
        return protocol == other.protocol && code == other.code && text == other.text;
    }
    bool DialsIPv4() const { return protocol == 0 || protocol == 3; }
    bool IsUtp() const { return protocol == 0 || protocol == 1; }
};

// The trackers of the folder that could not be reached: per tracker its two
// addresses and the last failure of each connection that has one. Never
// saved: the next attempt tells afresh.
class TransferWarningTrackerError final : public TransferWarning {
public:
    struct Server {
        SockAddr ipv4;
        SockAddr ipv6;
        std::vector<TrackerAttempt> attempts;
    };

    TransferWarningTrackerError() : TransferWarning(kWarningTrackerError) {}

    // Stands while some tracker is out of reach.
    bool IsActive() const override;
    int64_t GetCount() const override { return static_cast<int64_t>(servers_.size()); }

    // The tracker's failures replace those it had; none takes it off the
    // list. True when anything changed (which stamps the record).
    bool SetServer(const SockAddr& ipv4, const SockAddr& ipv6,
                   std::vector<TrackerAttempt> attempts);
    const std::vector<Server>& GetServers() const { return servers_; }

private:
    std::vector<Server> servers_;
};
