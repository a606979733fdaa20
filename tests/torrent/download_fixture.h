// A piece transfer that downloads from seeders held in memory, over real
// peer connections through tunnelled streams in one process, writing into
// the suffix file on a real disk pool that the test drains.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/disk_io_cache.h"
#include "sync/fs/global_file_lookup.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/net/peer_version.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;
using wiretest::ContentByte;
using wiretest::kPieceSize;
using wiretest::TestTransfer;

inline constexpr uint32_t kNew = PeerVersion::Make(2, 7, 0);
inline constexpr uint64_t kPieces = 6;

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TorrentFileDownloadTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        StartDiskPool();
        std::string bytes(kPieces * kPieceSize, '\0');
        for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(ContentByte(i));
        content_ = bytes;
        built_ = BuildFile(key_, content_, kPieceSize);
        ASSERT_EQ(built_.pieces, kPieces);
    }
    void TearDown() override {
        for (auto& connection : connections_) connection->Disconnect("test over", false);
        connections_.clear();
        if (file_) file_->Remove("test over");
        // A job that would move the file holds the transfer.
        kept_->jobs.clear();
        DrainUntil([&] {
            DrainPool();
            return !file_ || file_->GetFsRefs() == 0;
        });
        if (pool_) pool_->Stop();
        file_.reset();
        entry_.reset();
        tunnels_.Release();
        seeders_.clear();
        TorrentTest::TearDown();
    }

    // The downloader: the entry and its metadata, nothing held, downloading.
    TorrentFile& StartDownload() {
        LoadDownload();
        file_->EnterState(BaseTorrentFile::DOWNLOAD);
        return *file_;
    }
    // The downloader of a file whose hash is known but whose metadata is
    // still to come: downloading, nothing held.
    TorrentFile& StartUnverifiedDownload() {
        entry_ = MakeEntry("download.bin", built_.hash, static_cast<uint32_t>(kPieces),
                           static_cast<int64_t>(content_.size()));
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
        partial_ = PartialPath(*entry_);
        file_->EnterState(BaseTorrentFile::DOWNLOAD);
        EXPECT_FALSE(file_->IsMetadataLoaded());
        return *file_;
    }
    // The same before any state's work starts; `lookup` is the index of
    // local copies it may ask.
    TorrentFile& LoadDownload(std::shared_ptr<GlobalFileLookup> lookup = nullptr) {
        entry_ = MakeEntry("download.bin", built_.hash, static_cast<uint32_t>(kPieces),
                           static_cast<int64_t>(content_.size()));
        // The folder's own entry, which the files controller's jobs find.
        {
            CoreLock lock;
            live_ = controller_->GetTree()->Insert(*entry_);
        }
        EXPECT_NE(live_, nullptr);
        if (!live_) live_ = entry_.get();
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->SetDiskCache(cache_);
        file_->Init(*live_, controller_, nullptr, folder_, nullptr, std::move(lookup));
        partial_ = PartialPath(*live_);
        file_->SetMetadata(built_.metadata);
        EXPECT_TRUE(file_->ApplyMetadata());
        EXPECT_TRUE(file_->IsMetadataLoaded());
        return *file_;
    }

    // Runs the one job the files controller was handed: the finished file
    // goes into place.
    void RunHandOver() {
        ASSERT_EQ(kept_->jobs.size(), 1u);
        std::unique_ptr<FilesControllerJob> job = std::move(kept_->jobs[0]);
        kept_->jobs.clear();
        ASSERT_NE(job->Setup(*controller_), kJobSkip);
        job->Perform(*controller_);
        job->Complete(*controller_);
    }

    TestTransfer& NewSeeder() {
        std::vector<uint64_t> all;
        for (uint64_t piece = 0; piece < kPieces; ++piece) all.push_back(piece);
        seeders_.push_back(std::make_unique<TestTransfer>(kPieces, all));
        seeders_.back()->metadata_size = static_cast<int64_t>(file_->GetInfoLength());
        return *seeders_.back();
    }

    // An outgoing connection of the downloader to `seeder`, as peer `id`
    // with the folder's `record` of it; `encrypted`: the peer holds the
    // folder encrypted.
    void Connect(TestTransfer& seeder, uint8_t id,
                 std::shared_ptr<wiretest::TestRecord> record = nullptr, bool encrypted = false) {
        auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        tunnels_.b->SetIncomingStreamCallback(
            [this, &seeder](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                auto incoming = std::make_shared<PeerConnection>();
                connections_.push_back(incoming);
                PeerWirePeer peer;
                peer.id.bytes[19] = 0x20;
                peer.version = kNew;
                incoming->AcceptIncoming(peer, in,
                                         [&seeder](const std::shared_ptr<PeerConnection>& c) {
                                             c->OnTorrentLoaded(&seeder);
                                         });
            });
        auto outgoing = std::make_shared<PeerConnection>();
        connections_.push_back(outgoing);
        PeerWirePeer peer;
        peer.id.bytes[19] = id;
        peer.version = kNew;
        peer.encrypted = encrypted;
        if (record) peer.speed = record->speed;
        peer.wire = std::move(record);
        outgoing->StartOutgoing(peer, stream, file_.get());
        const size_t before = connections_.size();
        ASSERT_TRUE(tunnels_.a->OpenStream(stream));
        outgoing->Pump();
        // The seeder's side is made before the next connection names another.
        ASSERT_TRUE(Settle([&] { return connections_.size() == before + 1; }));
    }

    // Runs the network and the pools' completions until `done`.
    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(
            [&] {
                disk_->ProcessCompleted(queue_);
                DrainPool();
                return done();
            },
            std::chrono::milliseconds(20000));
    }

    // A piece cache of `limit` bytes for the downloader.
    void UseCache(uint64_t limit) { cache_ = std::make_shared<DiskIOCache>(limit); }
    // The folder's worker pool, whose completions the test drains; each
    // job it finishes is counted.
    void UsePool() {
        pool_ = std::make_shared<WorkerPool>(2);
        pool_queue_ = pool_->RegisterCompletionQueue([this] { ++pool_wakes_; });
        pool_->SetDefaultCompletionQueue(static_cast<int32_t>(pool_queue_));
        pools_->worker_pool = pool_;
    }
    void DrainPool() {
        if (pool_) pool_->ProcessCompleted(pool_queue_);
    }

    std::string content_;
    BuiltFile built_;
    std::string partial_;
    TestCore core_;
    InProcTunnels tunnels_{core_};
    std::unique_ptr<SyncFileEntry> entry_;
    // The entry in the folder's tree that the transfer was made for.
    SyncFileEntry* live_ = nullptr;
    std::shared_ptr<TorrentFile> file_;
    std::vector<std::unique_ptr<TestTransfer>> seeders_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
    std::shared_ptr<DiskIOCache> cache_;
    std::shared_ptr<WorkerPool> pool_;
    uint32_t pool_queue_ = 0;
    std::atomic<int> pool_wakes_{0};
};

}  // namespace torrenttest
