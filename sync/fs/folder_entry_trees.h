// The entry trees of one folder and what is kept beside them: the folder
// tree, the local files tree (entries on disk the folder tree does not hold),
// the encrypted tree (the folder under encrypted names, where this device can
// encrypt), the map from file identifier to entry, and what peers had of the
// folder's files. Entries are found here by synced path, by their spelling on
// disk, by digest and by file identifier; what the store needs of its folder
// comes through Host.
//
// Every path that reaches a lookup may come from a peer or a job: a component
// that is empty, ".", ".." or holds a NUL (or a '/') is refused, so that no
// lookup leaves the folder.
//
// Threads: core message thread (or under the core lock), like the trees. The
// start job fills the taken-out tree and the map on the disk threads, while
// the core thread leaves both alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sync/folder_status/files_availability.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"

class ByteVector;
class FolderKey;
class StringSerializable;
class SyncEncryptedFileTree;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncNode;
class TransferSettings;

class FolderEntryTrees {
public:
    // What the store asks of its folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The folder recognises its items by file identifier: an entry on
        // disk owes one.
        virtual bool UsesFileIDs() const = 0;
    };

    explicit FolderEntryTrees(std::unique_ptr<Host> host);
    ~FolderEntryTrees();
    FolderEntryTrees(const FolderEntryTrees&) = delete;
    FolderEntryTrees& operator=(const FolderEntryTrees&) = delete;

    // A path handed to the folder: absolute ones start with '/'; no
    // component may be empty, ".", ".." or hold a NUL.
    static bool IsAcceptablePath(const std::string& path, bool absolute);
    // A name that may stand as one component below the root.
    static bool IsAcceptableComponent(const std::string& name);

    // ---- the trees ----
    // Makes the three trees afresh for the key at the root; the encrypted
    // one only where the key can encrypt.
    void Create(const FolderKey& key, std::shared_ptr<TransferSettings> settings, char separator,
                const std::string& root_path);
    void SetRootPath(const std::string& root_path);
    // Null before Create.
    SyncFileEntryTree* Tree() const { return tree_.get(); }
    SyncFileEntryTree* LocalTree() const { return local_tree_.get(); }
    // Null where this device cannot encrypt.
    SyncEncryptedFileTree* EncryptedTree() const { return encrypted_tree_.get(); }
    // Puts `tree` in the folder tree's place and hands back the one it held
    // (the start job reads the databases into the taken-out tree).
    std::unique_ptr<SyncFileEntryTree> ReplaceTree(std::unique_ptr<SyncFileEntryTree> tree);

    // ---- entries by path and digest ----
    // Null for a path that is not a clean relative one.
    SyncFileEntry* FindEntry(const std::string& relative_path) const;
    // The relative path parsed at '/' (as the jobs hand it over).
    SyncFileEntry* LookupEntry(const std::string& path) const;
    SyncFileEntry* FindEntryByPathVector(const PathVector& components) const;
    // Walks the components by their spelling on disk (a conflict or cleaned
    // name), falling back to the synced name where no other spelling is kept.
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const;
    // The first entry in node-list order with the digest.
    SyncFileEntry* FindEntryByFileHash(const ByteVector& digest) const;
    SyncFileEntry* FindEntryByInfoHash(const ByteVector& digest) const;
    // The folder node holding the last component: the root for one
    // component; null when a folder on the way is missing.
    SyncNode* FindParentNode(const PathVector& components) const;

    // ---- file identifiers ----
    // The entry loses its identifier, and the map its entry when it named it.
    void EraseFileID(SyncFileEntry* entry);
    void ForgetFileID(const SyncFileInfo::FileID& id);
    // Streams keep their identifier but stay out of the map.
    void AssignFileID(SyncFileEntry* entry, const SyncFileInfo::FileID& id);
    // An entry read from the database names its identifier in the map.
    void MapLoadedEntry(SyncFileEntry* entry);
    SyncFileEntry* FindEntryByFileID(const SyncFileInfo::FileID& id) const;
    size_t GetFileIDCount() const { return file_ids_.size(); }
    // The diagnostic walk over the file-id map: each breach of its invariant
    // is logged; nothing is changed. The count of breaches.
    int32_t CheckFileIdMap() const;

    // ---- what peers had ----
    // What peers had of the folder's files, kept in the availability file.
    FilesAvailability& Availability() { return availability_; }
    const FilesAvailability& Availability() const { return availability_; }

private:
    std::unique_ptr<Host> host_;
    std::unique_ptr<SyncFileEntryTree> tree_;
    std::unique_ptr<SyncEncryptedFileTree> encrypted_tree_;
    std::unique_ptr<SyncFileEntryTree> local_tree_;
    std::map<SyncFileInfo::FileID, SyncFileEntry*> file_ids_;
    FilesAvailability availability_;
};
