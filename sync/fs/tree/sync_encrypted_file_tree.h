// The second tree of a folder that has peers holding only its encrypted form.
// Such peers see every path component encrypted and hash entries in their
// encrypted form; this tree mirrors the folder's own tree under encrypted
// names, hashes the encrypted entries, and so yields the tree hash those peers
// compare with. Its nodes borrow the entries that the folder's own tree owns.
//
// Entries that leave the folder's tree must be removed from this tree by its
// owner; an entry destroyed first is detached from its node here, so this tree
// never reads it.
//
// Threads: core thread, like the folder tree.
#pragma once

#include <memory>

#include "sync/fs/tree/sync_file_entry_tree.h"

class SyncSecret;

class SyncEncryptedFileTree : public SyncFileEntryTree {
public:
    // The secret gives the encryption key of names and entries.
    SyncEncryptedFileTree(std::shared_ptr<const SyncSecret> secret, const HashProvider* provider,
                          std::shared_ptr<TransferSettings> settings, char separator,
                          Memory memory = Memory::kAllocator);
    ~SyncEncryptedFileTree() override;

    // Places an entry that the folder's own tree holds, under its encrypted
    // path. False (a soft assertion) when a parent is missing here.
    bool Insert(SyncFileEntry* entry);
    void UpdateHashes() override;

private:
    std::shared_ptr<const SyncSecret> secret_;
};
