// A node of a folder tree: one path component, its spelling on disk when that
// differs, its parent and the file entry it holds. What the entries need of
// their nodes lives here: names and paths, the change marks that drive the
// tree hash and the availability data, and the tree's path separator, which
// the root keeps. The tree itself (child arrays, the node list, hashes,
// recorded states) builds on these nodes.
//
// A node owns its entry, except a node of the encrypted tree, which borrows
// the entry of the folder tree (the entry's encrypted-tree link names it).
//
// Threads: like the entries, core thread or under the core lock.
#pragma once

#include <cstdint>
#include <string>

class SyncFileEntry;

class SyncNode {
public:
    // Flag bits.
    enum : uint8_t {
        kEntryHashStale = 0x01,
        kDescendantChanged = 0x02,
        kAvailabilityStale = 0x04,
    };

    // The root is a SyncRootNode; every other node has a parent.
    SyncNode(SyncNode* parent, const std::string& name);
    virtual ~SyncNode();
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    SyncNode* GetParent() const { return parent_; }
    bool IsRoot() const { return parent_ == nullptr; }
    // The root's name is the folder's absolute path.
    const char* GetName() const { return name_.c_str(); }
    void SetName(const std::string& name) { name_ = name; }
    // The component's spelling on disk, or null when it is the name; it may
    // also be an absolute path for an entry that lives outside the folder.
    const char* GetNameOnDisk() const {
        return nameOnDisk_.empty() ? nullptr : nameOnDisk_.c_str();
    }
    // An empty text removes the separate spelling.
    virtual void SetNameOnDisk(const std::string& name) { nameOnDisk_ = name; }

    SyncFileEntry* GetEntry() const { return entry_; }
    // Takes the entry (or borrows it, for the encrypted tree).
    void SetEntry(SyncFileEntry* entry) { entry_ = entry; }
    // Gives the entry up without destroying it.
    SyncFileEntry* ReleaseEntry();

    uint8_t GetFlags() const { return flags_; }
    void ClearFlags(uint8_t bits) { flags_ = static_cast<uint8_t>(flags_ & ~bits); }
    // The node's entry changed: its hash and availability are stale, and
    // every ancestor's children hash and availability too.
    void SetChanged();
    // Availability stale (set on every ancestor too) or fresh again.
    void SetHashDirty(bool on);

    // The names below the root joined with the separator, without a leading
    // one; empty for the root.
    std::string GetPath(char separator) const;
    // The root's path, then each component's spelling on disk, joined with '/'.
    std::string GetDiskPath() const;
    // The separator of the tree this node belongs to ('/' by default).
    char GetTreeSeparator() const;
    const SyncNode* GetRoot() const;

protected:
    // The root's own constructor.
    SyncNode(const std::string& folderPath, char separator);

private:
    SyncNode* parent_ = nullptr;
    std::string name_;
    std::string nameOnDisk_;
    SyncFileEntry* entry_ = nullptr;
    uint8_t flags_ = kEntryHashStale | kDescendantChanged | kAvailabilityStale;
    // Kept by the root only.
    char separator_ = '/';
};

// The root of a folder tree: named by the folder's absolute path, holding
// the tree's path separator (0 stands for '/').
class SyncRootNode : public SyncNode {
public:
    SyncRootNode(const std::string& folderPath, char separator) : SyncNode(folderPath, separator) {}
};
