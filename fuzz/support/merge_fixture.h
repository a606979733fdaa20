// Two devices of one plain folder (one secret, two peer ids) with small trees
// that differ: the merge target's own device and the peer whose merges the
// traffic recorder records. Each side keeps its entries signed once,
// detached, and makes a fresh tree of them for every merge, so that what a
// merge records in the tree (its recorded states) never carries over from
// one input to the next. The files controller a merge asks about refused
// entries and path limits is made but never started: a merge only reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fixed_keys.h"
#include "sync/core/run_context.h"
#include "sync/fs/file_hash.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder_merge_controller.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"

namespace fuzz_merge {

inline constexpr char kRoot[] = "/folder";
inline constexpr uint32_t kPeerVersion = PeerVersion::Make(3, 1, 2);
// Both sides' clocks, so that the recorded traffic passes the clock check
// whenever it is replayed.
inline constexpr int64_t kNow = 1700000000;

struct Item {
    const char* path;
    int32_t type;
    int64_t size;
    uint32_t time;
    uint64_t otime;
    // 2: deleted.
    int32_t state = 1;
    // Signed, then changed: a signature that fails.
    bool spoiled = false;
};

inline PeerID DeviceId(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x20;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

inline std::shared_ptr<FolderKey> KeyFor(const PeerID& device) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(fuzz_keys::Secret('A', 0x31));
    if (!key) __builtin_trap();
    key->SetPeerId(device);
    return key;
}

// Keeps what a merge hands on to the files controller for the target to
// check, instead of holding it for a start that never comes.
class TakenEntries : public RemoteFilesWatch {
public:
    bool OnRemoteFiles(std::vector<std::unique_ptr<SyncFileEntry>>& files,
                       const std::shared_ptr<EntryOrigin>& /*source*/) override {
        for (auto& entry : files) taken.push_back(std::move(entry));
        files.clear();
        return true;
    }
    std::vector<std::unique_ptr<SyncFileEntry>> taken;
};

class Side {
public:
    Side(const PeerID& device, const std::vector<Item>& items)
        : device_(device), key_(KeyFor(device)) {
        context_ = std::make_shared<RunContext>();
        settings_ = std::make_shared<TransferSettings>(context_->settings);
        files_ = std::make_shared<SyncFilesController>(settings_, context_);
        auto taken = std::make_unique<TakenEntries>();
        taken_ = taken.get();
        files_->SetRemoteFilesWatch(std::move(taken));
        for (const Item& item : items) {
            auto entry = std::make_unique<SyncFileEntry>(*key_, PathVector(item.path, '/'), kRoot,
                                                         item.type);
            entry->SetTime(item.time);
            entry->SetMTime(item.time - 100);
            entry->SetCTime(item.time - 200);
            entry->SetPerm(item.type == kEntryFolder ? 0755 : 0644);
            entry->SetOTime(item.otime);
            entry->SetState(item.state);
            if (item.size != 0) {
                entry->SetSize(item.size);
                entry->SetTotalPieces(1);
                FileHash hash;
                hash.Assign(ByteVector(20, static_cast<uint8_t>(item.size)));
                entry->SetFileHash(hash);
            }
            if (item.type == kEntrySymlink) entry->SetLinkContent("docs/a.txt");
            entry->CalcInfoHash(*key_);
            if (!key_->SignFile(*entry, false)) __builtin_trap();
            if (item.spoiled) entry->SetMTime(item.time - 99);
            entries_.push_back(std::move(entry));
        }
    }

    // A new tree of the side's entries.
    std::unique_ptr<SyncFileEntryTree> NewTree() const {
        auto tree = std::make_unique<SyncFileEntryTree>(&key_->GetHashProvider(), settings_, '/',
                                                        SyncFileEntryTree::Memory::kHeap);
        tree->CreateRoot(kRoot);
        for (const auto& entry : entries_)
            if (tree->Insert(*entry) == nullptr) __builtin_trap();
        tree->UpdateHashes();
        return tree;
    }
    std::unique_ptr<SyncFolderMergeController> NewMerge(SyncFileEntryTree* tree, bool master,
                                                        const PeerID& peer) const {
        return std::make_unique<SyncFolderMergeController>(settings_, files_, tree, false, master,
                                                           key_, kRoot, true, ByteVector(),
                                                           kPeerVersion, peer);
    }

    const PeerID& device() const { return device_; }
    // What the side's merges took since the last call; emptied.
    std::vector<std::unique_ptr<SyncFileEntry>> TakeTaken() const {
        std::vector<std::unique_ptr<SyncFileEntry>> taken;
        taken.swap(taken_->taken);
        return taken;
    }
    const std::shared_ptr<FolderKey>& key() const { return key_; }

private:
    PeerID device_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<SyncFilesController> files_;
    // The controller's watch: what the merges handed on.
    TakenEntries* taken_ = nullptr;
    std::vector<std::unique_ptr<SyncFileEntry>> entries_;
};

// The target's device.
inline const Side& Own() {
    static const Side* side =
        new Side(DeviceId(1), {
                                  {"docs", kEntryFolder, 0, 1690000000, 10},
                                  {"docs/a.txt", kEntryFile, 120, 1690000100, 11},
                                  {"docs/b.txt", kEntryFile, 30, 1690000200, 12},
                                  {"notes.txt", kEntryFile, 7, 1690000300, 13},
                                  {"old.txt", kEntryFile, 0, 1690000400, 14, 2},
                                  {"empty", kEntryFolder, 0, 1690000500, 15},
                              });
    return *side;
}

// The peer: a newer docs/a.txt, files the target's device lacks (one of them
// with a signature that fails), an older old.txt that still exists, and
// notes.txt as the target's device has it (the peer's own version of it).
inline const Side& Peer() {
    static const Side* side =
        new Side(DeviceId(2), {
                                  {"docs", kEntryFolder, 0, 1690000000, 20},
                                  {"docs/a.txt", kEntryFile, 300, 1690009999, 21},
                                  {"docs/c.txt", kEntryFile, 40, 1690000700, 22},
                                  {"notes.txt", kEntryFile, 7, 1690000300, 23},
                                  {"old.txt", kEntryFile, 5, 1690000000, 24},
                                  {"sub", kEntryFolder, 0, 1690000800, 25},
                                  {"sub/deep", kEntryFolder, 0, 1690000800, 26},
                                  {"sub/deep/x.bin", kEntryFile, 64, 1690000900, 27},
                                  {"sub/spoiled.bin", kEntryFile, 9, 1690000950, 28, 1, true},
                                  {"link", kEntrySymlink, 0, 1690000990, 29},
                              });
    return *side;
}

}  // namespace fuzz_merge
