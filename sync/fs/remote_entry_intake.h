// The one door for the entries a peer sends during a merge. The merge hands
// over each "files" list as it came and the peer it came from; the intake
// reads every entry, judges its names and path once, compares it with the
// version this folder holds, and hands the entries worth taking to the files
// controller, which has their signatures checked and queues the jobs that
// apply them. An entry that cannot be placed here is refused alone and
// remembered, so that the peer is neither asked for it nor logged again
// until it changes; a list with an element that is no entry at all (no
// dictionary, or one without the entry's main part) is taken in none of its
// parts, and none of its elements is read: such a list comes from no device
// that keeps a folder, however long it is.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class EntryOrigin;
class FolderKey;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;
struct GeneralSettings;

class RemoteEntryIntake {
public:
    // What the merge learns of one list.
    struct Outcome {
        // Some element is no entry: nothing of the list was read or taken.
        bool bad = false;
        // How many of the list's elements are no entries.
        size_t not_entries = 0;
        // Entries handed on to be applied.
        int32_t taken = 0;
        // Entries this folder holds in a version that wins over the peer's,
        // by the path the merged tree knows them by ("/" and the names): the
        // peer is to be sent them.
        std::vector<std::string> send_back;
    };

    // `tree` is the tree merged: for a peer that holds only encrypted names
    // (`encrypted`), the tree under those names. Entries are placed under
    // `folder_path`. `log_prefix` leads the intake's log lines. `general`
    // is the general settings of the folder's core (null: the process's).
    RemoteEntryIntake(std::weak_ptr<SyncFilesController> files, SyncFileEntryTree* tree,
                      bool encrypted, std::shared_ptr<FolderKey> key, std::string folder_path,
                      std::string log_prefix, std::shared_ptr<GeneralSettings> general = nullptr);

    // Takes one "files" list from `origin` (null: a peer not known).
    // `requested` holds the hash the peer gave for each path asked for, so
    // that an entry refused for good is remembered with it.
    Outcome Take(const BencodedList& files, const std::shared_ptr<EntryOrigin>& origin,
                 const std::map<std::string, ByteVector>& requested);

    // Records a refusal of the peer's entry at `path` (the request path's
    // form) with the digest of what the peer sent and the hash it gave for
    // the node, and logs it once: once per version of the entry, or with
    // `for_path` (the path itself is refused) once for the path.
    void Refuse(const std::string& path, const ByteVector& digest, const ByteVector& node_hash,
                const char* why, bool for_path);

    // Whether a list element has the shape of an entry's peer form: a
    // dictionary with a dictionary under "main". What else it holds is
    // judged entry by entry.
    static bool IsEntryShape(const BencEntity& element);

private:
    // The entry of one element, placed under the folder's root; null when
    // it is refused (logged the first time) or was refused before.
    std::unique_ptr<SyncFileEntry> Read(const BencodedDict& dict, SyncFilesController* controller,
                                        int32_t acl_mode,
                                        const std::map<std::string, ByteVector>& requested);

    std::weak_ptr<SyncFilesController> files_;
    SyncFileEntryTree* tree_;
    bool encrypted_;
    std::shared_ptr<FolderKey> key_;
    std::string folder_path_;
    std::string log_prefix_;
    std::shared_ptr<GeneralSettings> general_;
};
