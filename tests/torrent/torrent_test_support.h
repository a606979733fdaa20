// A files controller on a temporary folder for the per-file transfers: its
// entry jobs are kept for the test to run, its disk pool is a real one the
// test drains on its own thread (or none), and the metadata of a file is
// built with the folder's own metadata builder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/work_completer.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/folder_databases.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/fs/jobs/torrent_hasher.h"
#include "sync/fs/storage/sync_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/hash_provider.h"
#include "sync/logging/pnlog.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/util/benc_entity.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/path_vector.h"
#include "tests/fs/controller_folder_test.h"
#include "tests/fs/handed_job_pools.h"
#include "tests/fs/kept_entry_jobs.h"
#include "tests/fs/log_lines.h"
#include "tests/support/gates.h"

namespace torrenttest {

// The content, metadata and file hash of a file as the folder's builder
// makes them.
struct BuiltFile {
    ByteVector content;
    ByteVector metadata;
    ByteVector hash;
    uint64_t pieces = 0;
    uint64_t piece_length = 0;
};

inline BuiltFile BuildFile(const std::shared_ptr<FolderKey>& key, const std::string& content,
                           uint64_t piece_length) {
    BuiltFile file;
    file.content = ByteVector(content.data(), content.size());
    TorrentHasher hasher(nullptr, key, content.size(), piece_length);
    ByteVector data = file.content;
    EXPECT_TRUE(hasher.HashBuffer(data.data(), data.size(), 0));
    EXPECT_TRUE(hasher.BuildMetadata(&file.metadata, &file.hash));
    file.pieces = hasher.GetPieceCount();
    file.piece_length = hasher.GetPieceLength();
    return file;
}

inline ByteVector Digest(const FolderKey& key, const ByteVector& bytes) {
    return key.GetHashProvider().CreateHash2()->UpdateVector(bytes).Final();
}

inline ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

// Metadata written by hand: {"info": {...}} with the given values.
struct HandMetadata {
    int64_t length = 0;
    int64_t piece_length = 0;
    bool with_pieces = true;
    ByteVector pieces;
    bool with_rp = false;
    ByteVector rp;
    bool with_epieces = false;
    ByteVector epieces;

    ByteVector Encode() const {
        BencodedDict top;
        top.InsertCopy("info", BencodedDict());
        BencodedDict* info = top.GetDict("info");
        info->SetInt64("length", length);
        info->SetInt64("piece length", piece_length);
        auto put = [info](const char* key, const ByteVector& bytes) {
            info->SetString(key, bytes.empty() ? nullptr : bytes.data(), bytes.size());
        };
        if (with_pieces) put("pieces", pieces);
        if (with_rp) put("rp", rp);
        if (with_epieces) put("epieces", epieces);
        return BencEntity::SerializeToByteVector(top);
    }
};

// The test has no scanner: what a transfer wants looked at again on disk
// is only noted, by its path below the root.
class NotedRescans : public FolderScanWatch {
public:
    explicit NotedRescans(std::string root) : root_(std::move(root)) {}
    bool OnScanQueued(ScanKind, SyncFileEntry*, const std::string&, const ScanRequest&) override {
        return false;
    }
    bool OnScanPathNow(const std::string&, bool, bool*) override { return false; }
    bool OnScanPath(const std::string& path, uint32_t) override {
        const std::string prefix = root_ + "/";
        rescanned.push_back(path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size())
                                                                        : path);
        return true;
    }
    bool OnMissingPath(SyncFileEntry*) override { return false; }

    std::vector<std::string> rescanned;

private:
    std::string root_;
};

// Records what a folder hears of its transfers.
class RecordingFolder : public TorrentFolderListener {
public:
    int32_t GetTransferPriority() const override { return priority; }
    void OnTorrentError(BaseTorrentFile*,
                        const std::shared_ptr<BaseFileEntryError>& error) override {
        errors.push_back(error);
    }
    void OnTorrentEnded(const SyncFileEntryRef&,
                        const std::shared_ptr<BaseFileEntryError>& error) override {
        ended.push_back(error);
    }
    void UpdatePeerFileInfo(const std::shared_ptr<SyncPeer>&, SyncFileEntry*, uint32_t have_count,
                            const ByteVector*) override {
        peer_have_counts.push_back(have_count);
    }
    void OnPexPeers(const SyncFileEntryRef&, const PeerID& sender,
                    const std::vector<PeerID>& peers) override {
        pex_senders.push_back(sender);
        pex_lists.push_back(peers);
    }
    struct ConnectionChange {
        int32_t index = 0;
        PeerID peer;
        bool closed = false;
        bool failed = false;
        std::string reason;
        bool disconnect = false;
    };
    void OnPeerConnectionChanged(int32_t index, const SyncFileEntryRef&, const PeerID& peer,
                                 bool closed, bool failed, const std::string& reason,
                                 bool disconnect) override {
        changes.push_back(ConnectionChange{index, peer, closed, failed, reason, disconnect});
    }
    void OnDataUploaded(uint64_t bytes) override { uploaded += bytes; }
    void OnDataDownloaded(uint64_t bytes) override { downloaded += bytes; }

    int32_t priority = 0;
    std::vector<ConnectionChange> changes;
    std::vector<std::shared_ptr<BaseFileEntryError>> errors;
    std::vector<std::shared_ptr<BaseFileEntryError>> ended;
    std::vector<uint32_t> peer_have_counts;
    std::vector<PeerID> pex_senders;
    std::vector<std::vector<PeerID>> pex_lists;
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
};

class TorrentTest : public ControllerFolderTest<SyncFilesController> {
protected:
    void SetUp() override {
        ControllerFolderTest<SyncFilesController>::SetUp();
        // Every job set up is kept, not run; the jobs run on the test's
        // pools, whose completions the test drains.
        kept_ = &KeptEntryJobs::On(*controller_);
        pools_ = &HandedJobPools::On(*controller_);
        auto rescans = std::make_unique<NotedRescans>(root_);
        rescans_ = rescans.get();
        controller_->SetScanWatch(std::move(rescans));
        folder_ = std::make_shared<RecordingFolder>();
        // The lines of each transfer and connection the tests look for
        // are detail lines.
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_FS | LOG_PEERWIRE | LOG_DETAIL3);
    }
    void TearDown() override {
        kept_->jobs.clear();
        if (disk_) disk_->Stop();
        ControllerFolderTest<SyncFilesController>::TearDown();
        DebugOptions::Get()->SetLogMask(saved_mask_);
    }
    uint32_t saved_mask_ = 0;

    // A real pool for the folder's drive; the test thread drains it.
    void StartDiskPool() {
        disk_ = std::make_shared<DiskIO>(std::weak_ptr<RunContext>{});
        queue_ = disk_->RegisterCompletionQueue([] {});
        disk_->SetCoreCompletionQueue(static_cast<int32_t>(queue_));
        pools_->disk = disk_;
        pools_->completion_queue = static_cast<int32_t>(queue_);
        pools_->drive = disk_->AddDrive(root_, 1);
        ASSERT_NE(pools_->drive, -1);
    }
    // Completes the pool's finished jobs until `done` holds.
    bool DrainUntil(const std::function<bool()>& done) {
        return gates::WaitUntil([&] {
            disk_->ProcessCompleted(queue_);
            return done();
        });
    }

    // A detached file entry of the folder, of `size` bytes in `pieces`.
    std::unique_ptr<SyncFileEntry> MakeEntry(const std::string& name, const ByteVector& hash,
                                             uint32_t pieces, int64_t size) {
        auto entry = std::make_unique<SyncFileEntry>(*key_, PathVector(name), root_, hash, pieces,
                                                     size, kEntryFile);
        entry->SetState(SyncFileEntry::kStateCreated);
        entry->SetSelectedForDownload(true);
        return entry;
    }
    // Every piece of the entry is here.
    static void MakeLocal(SyncFileEntry& entry) {
        ASSERT_TRUE(entry.SetHavePieces(entry.GetTotalPieces(), nullptr));
        ASSERT_TRUE(entry.IsDownloaded(true));
    }
    // The entry's download path, its folder made.
    std::string PartialPath(const SyncFileEntry& entry) {
        // Side files are named below the root by the preferences folder's
        // relative path.
        const std::string prefs = controller_->Disk().GetPrefsFolderPath().substr(root_.size() + 1);
        const std::string path = entry.GetTempPath('/', prefs);
        MakeParents(path);
        return path;
    }
    static void MakeParents(const std::string& path) {
        std::string parent;
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            parent = path.substr(0, slash);
            mkdir(parent.c_str(), 0755);
        }
    }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static int64_t SizeOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

    void SetDb(std::shared_ptr<SyncDb> db) {
        controller_->Databases().SetForTest(std::move(db), controller_->Databases().GetSyncedDb());
    }

    std::shared_ptr<RecordingFolder> folder_;
    std::shared_ptr<DiskIO> disk_;
    uint32_t queue_ = 0;
    // The controller's: its kept jobs, its pools and its rescans.
    KeptEntryJobs* kept_ = nullptr;
    HandedJobPools* pools_ = nullptr;
    NotedRescans* rescans_ = nullptr;
};

}  // namespace torrenttest
