// A folder over a real files controller that learned of files a peer made,
// with the core's transfers played by a recording stand-in: which files the
// connect task queues to which peer, in which order a file-ordering priority
// tries them, which running transfer it pre-empts, when a limit stops it,
// which kind of transfer each file gets, how failures block a file for a
// peer, and how a full disk and a file too large for the file system are
// recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/core/scheduled_task.h"
#include "sync/core/sync_core_listener.h"
#include "sync/folder_status/file_entry_error.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/jobs/torrent_hash_controller.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/peer_wire_transfer.h"
#include "sync/torrent/torrent_controller.h"
#include "sync/torrent/torrent_folder_listener.h"
#include "sync/torrent/transfer_stream_opener.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/speed_counter.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/controller_thread_test.h"
#include "tests/fs/log_lines.h"
#include "tests/fs/scoped_event_ids.h"
#include "tests/transfer/merge_test_support.h"
#include "tests/transfer/test_folder.h"

namespace {

// The tests build the same id again in separate calls and compare the results, so equal arguments
// must give equal ids. The bytes between the first and the last stay as PeerID's default
// constructor leaves them.
PeerID FolderDownloadsMakePeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x41;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// A transfer that connects peers as the test says and remembers whom.
class FakeTorrent final : public BaseTorrentFile {
public:
    FakeTorrent(std::shared_ptr<TransferSettings> settings, int32_t kind)
        : BaseTorrentFile(std::move(settings)), kind_(kind) {}
    int32_t GetKind() const override { return kind_; }
    void OnMetadataLoaded() override {}
    void StartLoading() override {}
    void LogStatus() override {}
    bool CanUnload() override { return true; }
    // Only the piece kind asks for more peers. A transfer of the direct kind answers false and
    // stays with what it has.
    bool WantsConnections() const override { return kind_ == kFileTransferPieces; }
    // The peer is noted before the answer is given, so a transfer with accept set to false would
    // still list the peer it refused. Connected() therefore shows attempts, not agreed
    // connections.
    bool ConnectPeer(const PeerWirePeer& peer, TransferStreamOpener&) override {
        connected.push_back(peer.record);
        return accept;
    }
    uint64_t GetUnwrittenBytes() const override { return unwritten; }

    bool accept = true;
    // Set by a test to pretend that data is held in memory. In the full disk test its 3000 comes
    // back as the folder's GetDiskWaitBytes().
    uint64_t unwritten = 0;
    std::vector<std::shared_ptr<SyncPeer>> connected;

private:
    int32_t kind_;
};

// The core's transfers: whatever the folder makes is kept here, in order.
class FakeTorrents final : public TorrentController,
                           public std::enable_shared_from_this<FakeTorrents> {
public:
    class Registry final : public FileTransfers {
    public:
        explicit Registry(FakeTorrents* owner) : owner_(owner) {}
        std::shared_ptr<FileTransfer> FindByPath(const std::string& path) const override {
            for (const auto& torrent : owner_->torrents)
                if (torrent->GetFullPath() == path) return torrent;
            return nullptr;
        }
        // Matches by the address of the entry, not by path or content. A copy of an entry finds
        // nothing, even when each of its fields is the same.
        std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry& entry) const override {
            for (const auto& torrent : owner_->torrents)
                if (torrent->GetEntryRef().Get() == &entry) return torrent;
            return nullptr;
        }
        int32_t GetActiveUploadCount() const override { return 0; }
        uint64_t GetUnwrittenBytes(uint64_t) const override { return 0; }
        // The sizes asked about are ignored. A test decides the answer by flipping disk_space,
        // which lets the same waiting file be refused and then let through.
        bool HasDiskSpace(uint64_t, uint64_t) const override { return owner_->disk_space; }
        // The cast holds because Make() produces nothing but FakeTorrent objects. The full path is
        // set here and not in Make(), so FindByPath() can match a transfer only after it was
        // added.
        void Add(std::shared_ptr<FileTransfer> transfer) override {
            auto torrent = std::dynamic_pointer_cast<FakeTorrent>(transfer);
            torrent->SetFullPath(torrent->GetEntryCopy().GetFullPath());
            owner_->torrents.push_back(torrent);
        }
        void Remove(const SyncFileEntry& entry, const std::string& reason) override {
            owner_->RemoveTorrent(entry, reason);
        }
        // Builds a transfer but does not put it in the list; that is left to a separate Add(). The
        // listener passed on is the one ForFolder() stored, so ForFolder() has to run first, as
        // SetUp does.
        std::shared_ptr<FileTransfer> Make(const FileTransferRequest& request) override {
            // Counted before the refusal below, so made tells how often a transfer was asked for.
            // A value of 0 proves that the folder did not even try.
            ++owner_->made;
            if (owner_->refuse_kind == request.kind) return nullptr;
            auto torrent =
                std::make_shared<FakeTorrent>(request.controller->GetSettings(), request.kind);
            torrent->Init(*request.entry, request.controller, nullptr, owner_->listener);
            torrent->accept = owner_->accept;
            return torrent;
        }

    private:
        FakeTorrents* owner_;
    };

    void UnloadAll() override {}
    void ForceUnload() override {}
    bool IsEmpty() const override { return torrents.empty(); }
    // Compares entry addresses, like the registry's FindByEntry(). The first match wins, and null
    // means that no transfer refers to this very entry object.
    BaseTorrentFile* FindTorrent(const SyncFileEntry& entry) const override {
        for (const auto& torrent : torrents)
            if (torrent->GetEntryRef().Get() == &entry) return torrent.get();
        return nullptr;
    }
    bool HasTorrent(const SyncFileEntry& entry) const override {
        return FindTorrent(entry) != nullptr;
    }
    // Drops the first transfer for the entry and does nothing when there is none. An entry without
    // a transfer leaves no trace in removed either.
    void RemoveTorrent(const SyncFileEntry& entry, const std::string& reason) override {
        for (auto it = torrents.begin(); it != torrents.end(); ++it) {
            if ((*it)->GetEntryRef().Get() != &entry) continue;
            // Path and reason are written down before the erase, which may destroy the transfer
            // they are read from. The slash in front makes the path comparable with the ones the
            // tests pass to Entry().
            removed.emplace_back("/" + (*it)->GetEntryCopy().GetPath(), reason);
            torrents.erase(it);
            // The erase has invalidated the iterator, so the loop must not go on.
            return;
        }
    }
    // Remembers the folder's listener for the transfers made later and hands out a fresh view of
    // this list. A second call would replace the listener, so one FakeTorrents serves one folder
    // at a time.
    std::shared_ptr<FileTransfers> ForFolder(std::shared_ptr<SyncFilesController>,
                                             std::weak_ptr<TorrentFolderListener> folder) override {
        listener = std::move(folder);
        return std::make_shared<Registry>(this);
    }
    void SetSharePriority(int32_t, const ByteVector&) override {}
    bool HasShare(const ByteVector&) const override { return !torrents.empty(); }
    void UnloadByShareId(const ByteVector&) override {}
    // The number that is compared with the download limit. extra_loaded stands for transfers that
    // exist only as a count: with extra_loaded at 9 and one real transfer the answer is 10.
    size_t GetTorrentCount() const override { return torrents.size() + extra_loaded; }
    uint64_t GetUploadCount() const override { return uploads; }
    int32_t GetMaxPriority() const override { return max_priority; }
    uint64_t GetUnwrittenBytes(uint64_t) const override { return 0; }
    uint64_t GetDirectMemoryHeld() const override { return direct_memory; }

    // Takes null so that a path missing from the tree gives a null transfer, which the tests then
    // assert on, instead of a crash. The static cast is valid because the list holds FakeTorrent
    // objects only.
    FakeTorrent* Find(const SyncFileEntry* entry) const {
        return static_cast<FakeTorrent*>(entry ? FindTorrent(*entry) : nullptr);
    }

    std::vector<std::shared_ptr<FakeTorrent>> torrents;
    // Path with a leading slash, then the reason, in the order of removal. Clearing torrents
    // directly, as several tests do, adds nothing here.
    std::vector<std::pair<std::string, std::string>> removed;
    std::weak_ptr<TorrentFolderListener> listener;
    bool accept = true;
    bool disk_space = true;
    // Compared with the kind of each request in Make(). The tests here leave it at -1.
    int32_t refuse_kind = -1;
    int made = 0;
    size_t extra_loaded = 0;
    uint64_t uploads = 0;
    // INT_MIN stands for nothing being loaded, which is lower than any folder's own priority.
    int32_t max_priority = INT_MIN;
    uint64_t direct_memory = 0;
};

// Opens a few methods of BaseTransfer to the tests and replaces the hooks through which the folder
// gets its surroundings. The context is empty after construction, so SetUp fills it before the
// first call that needs it.
class DownloadFolder : public TestFolder {
public:
    // The discovery object is made here and not in CreateDiscovery(), so each call of that hook
    // returns the same one and a test can reach it through the member.
    DownloadFolder() : discovery(std::make_shared<NullFolderPeerDiscovery>()) {}
    using BaseTransfer::ConnectMorePeers;
    using BaseTransfer::ExpireFailedDownloads;
    using BaseTransfer::ResetFileError;

    std::shared_ptr<RunContext> context;
    std::shared_ptr<NullFolderPeerDiscovery> discovery;
    int no_space = 0;

protected:
    const RunContext* GetRunContext() const override { return context.get(); }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return discovery; }
    // Counts the notices of a full disk. The tests use the count to tell a new shortage from one
    // that is already recorded.
    void NotifyNotEnoughSpace() override { ++no_space; }
};

// What the listeners of the folder hear of files too large.
class TooLargeCounter : public SyncCoreListener {
public:
    void OnFileTooLarge(const SyncFileEntry*, BaseTransfer*) override { ++count; }
    int count = 0;
};

class FolderDownloadsTest : public ScannedFolderTest {
protected:
    void SetUp() override {
        ScannedFolderTest::SetUp();
        StartTestLog();
        // The log options are shared by the whole process, so the old mask is kept for TearDown.
        // Otherwise the extra detail lines would carry over into later tests.
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        // The refusals of a file already connected are detail lines: they repeat each pass.
        DebugOptions::Get()->SetLogMask(saved_mask_ | LOG_CORE | LOG_DETAIL3);
        // The hash controller and the transfers are hung on the context before the files
        // controller is built from that context, so it finds them in place from the start.
        hash_ = std::make_shared<TorrentHashController>(context_);
        context_->hash_controller = hash_;
        torrents_ = std::make_shared<FakeTorrents>();
        context_->torrents = torrents_;
        // Fixed bytes give the same key on each run. Twenty bytes are 160 bits, which at 5 bits a
        // character make 32 characters behind the leading letter.
        key_ = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x35').data(), 20))));
        ASSERT_TRUE(key_);
        // This device's own id. It differs from the file owner's 0x55 and from the low numbers
        // given to peers, so no peer of a test can be taken for the device itself.
        key_->SetPeerId(FolderDownloadsMakePeer(0x99));
        root_ = dir_ + "/folder";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        // Written before the controller starts, so the first scan finds it. Its indexing is also
        // what gives the indexing test a last activity time above zero.
        Put(root_ + "/own.bin", std::string(100, 'o'));
        settings_ = PrivateDriveSettings();
        controller_ = std::make_shared<SyncFilesController>(settings_, context_);
        ASSERT_TRUE(StartScanned(*controller_, root_, key_, "/own.bin"));
        folder_ = std::make_unique<DownloadFolder>();
        folder_->key = key_;
        folder_->settings = settings_;
        folder_->context = context_;
        // The folder is wired up on the controller's thread. The transfers come last because
        // ForFolder() wants the folder's listener, which the transfers made later report to.
        RunOnThread([&] {
            folder_->StartDiscovery();
            folder_->SetFilesController(controller_);
            controller_->GetTransferGate().SetTransfers(
                torrents_->ForFolder(controller_, folder_->GetTorrentFolderListener()));
        });
        // Brings the cached clocks up to date before a test begins. Tests that depend on time move
        // the cached value forward by hand instead of waiting.
        RefreshCachedClocks();
    }
    // Takes things apart in the reverse order of SetUp. Transfers go first, then the gate's view
    // with its plain pointer, then the folder, all on the controller's thread; after that the
    // controller is stopped, and last the context gives up what it shared.
    void TearDown() override {
        RunOnThread([&] {
            torrents_->torrents.clear();
            controller_->GetTransferGate().SetTransfers(nullptr);
            folder_.reset();
        });
        StopController(controller_);
        context_->torrents.reset();
        context_->hash_controller.reset();
        hash_.reset();
        DebugOptions::Get()->SetLogMask(saved_mask_);
        ScannedFolderTest::TearDown();
    }

    // Files a peer made: path, size and modification time.
    struct Remote {
        // Written without a leading slash, because it is split into path parts for the entry.
        // Entry(), PeerHasAll() and ConnectQueue() take the same path with a slash in front.
        std::string path;
        int64_t size;
        int64_t mtime;
    };
    // Puts files into the tree the way a peer's list would: signed entries, handed over as one
    // batch, followed by a wait until the controller has dealt with them. No data is written for
    // them, so they are files still to be downloaded.
    void AddRemote(const std::vector<Remote>& files) {
        RunOnThread([&] {
            std::vector<std::unique_ptr<SyncFileEntry>> batch;
            for (const Remote& file : files) {
                // Rounds up to pieces of 65536 bytes: 3000 bytes give 68535 / 65536 = 1 piece,
                // 1048576 bytes give 16, and one byte more gives 17.
                const uint32_t pieces = static_cast<uint32_t>((file.size + 65535) / 65536);
                // The 20-byte hash is one repeated letter chosen by the position in the batch: 'a'
                // for the first file, 'b' for the second. Files of one batch thus differ, while a
                // second call would start at 'a' again.
                auto entry = std::make_unique<SyncFileEntry>(
                    *key_, PathVector(file.path, '/'), root_,
                    ByteVector(std::string(20, static_cast<char>('a' + batch.size())).data(), 20),
                    pieces, file.size, kEntryFile);
                entry->SetMTime(file.mtime);
                entry->SetPerm(0644);
                entry->SetTime(1700000000);
                entry->SetOwnerId(FolderDownloadsMakePeer(0x55), *key_);
                // Signing comes after the setters, so it sees the finished entry. A failed
                // assertion leaves just this lambda and the batch is not handed over; the wait
                // below then fails because the files are not in the tree.
                ASSERT_TRUE(key_->SignFile(*entry, false));
                batch.push_back(std::move(entry));
            }
            controller_->AddRemoteFiles(
                batch, std::make_shared<mergetest::PeerOrigin>(FolderDownloadsMakePeer(0x55)));
            controller_->GetReceivedBatches().Finish();
        });
        // Being in the tree is not enough, since a file gets there before the work on it is done.
        // The wait also needs an idle job queue and no batch being added, or a connect call right
        // after could find the file not ready.
        ASSERT_TRUE(WaitUntil([&] {
            for (const Remote& file : files) {
                const SyncNode* node = controller_->GetTree()->Find("/" + file.path);
                if (node == nullptr || node->GetEntry() == nullptr) return false;
            }
            return controller_->GetJobQueue().IsIdle() &&
                   !controller_->GetReceivedBatches().IsAdding();
        }));
    }
    // Gives the tree's own entry, not a copy, which is what the lookups by address in FakeTorrents
    // need. A path that is not in the tree gives null.
    SyncFileEntry* Entry(const std::string& path) {
        const SyncNode* node = controller_->GetTree()->Find(path);
        return node ? node->GetEntry() : nullptr;
    }
    // Announces a peer as discovery would and returns the folder's own record of it, so the tests
    // and the folder look at the same object. The number goes into both the id and the address,
    // which keeps peers apart. The default version is recent enough for whole-file transfers; a
    // test passes a lower one to get an old peer.
    std::shared_ptr<SyncPeer> AddPeer(uint8_t last, uint32_t version = 0x03010002) {
        std::shared_ptr<SyncPeer> peer;
        RunOnThread([&] {
            folder_->OnPeerFound(FolderDownloadsMakePeer(last),
                                 SockAddr::FromIPv4(0x0A000000 + last, 4000), TRANSPORT_TCP,
                                 version, ByteVector(), false);
            peer = folder_->FindSyncPeer(FolderDownloadsMakePeer(last));
        });
        return peer;
    }
    // The peer holds the whole file at the path.
    void PeerHasAll(const std::shared_ptr<SyncPeer>& peer, const std::string& path) {
        RunOnThread([&] {
            SyncFileEntry* entry = Entry(path);
            ASSERT_NE(entry, nullptr) << path;
            // Availability is stored under the peer's index and the entry's serial, so it belongs
            // to this version of the file. The full piece count is given in both places that take
            // one, which marks each piece as held.
            controller_->Trees().Availability().UpdatePeerFile(
                peer->index(), entry->GetSerial(), static_cast<int32_t>(entry->GetTotalPieces()),
                nullptr, 0, entry->GetTotalPieces(), &key_->GetHashProvider());
        });
    }
    // The paths of the files connected to the peer so far, in order.
    std::vector<std::string> Connected(const std::shared_ptr<SyncPeer>& peer) {
        std::vector<std::string> paths;
        // Follows the order in which transfers were added, not the moment each peer was connected.
        // Transfers a test has cleared are no longer listed, and a peer connected twice to one
        // transfer appears twice.
        RunOnThread([&] {
            for (const auto& torrent : torrents_->torrents)
                for (const auto& to : torrent->connected)
                    if (to == peer) paths.push_back("/" + torrent->GetEntryCopy().GetPath());
        });
        return paths;
    }
    // Runs ConnectFilesToPeer on the peer's queue, filled in the given order.
    bool ConnectQueue(const std::shared_ptr<SyncPeer>& peer,
                      const std::vector<std::string>& order) {
        bool result = false;
        RunOnThread([&] {
            std::vector<std::shared_ptr<SyncPeer>> list{peer};
            // A file may be refused here, for example when it is blocked or marked as failed; the
            // queue then simply stays shorter. With an empty order the call works on what earlier
            // calls left behind.
            for (const std::string& path : order) folder_->QueueFileForPeers(list, Entry(path));
            // Sorting on each call, even when nothing new was queued, lets a priority changed
            // since the last call take effect on the files still waiting. Without a comparator the
            // order of queueing is kept.
            if (const auto* less = folder_->GetPriorityComparator()) {
                std::vector<SyncFileEntryRef>& queue = peer->wanted_queue();
                std::sort(queue.begin(), queue.end(), [less](const auto& a, const auto& b) {
                    return (*less)(a.Get(), b.Get());
                });
            }
            // In these tests the result is true when the call connects a file, and false when the
            // limit, a running file or an empty queue keeps it from doing so.
            result = folder_->ConnectFilesToPeer(peer);
        });
        return result;
    }

    uint32_t saved_mask_ = 0;
    ScopedEventIds event_ids_;
    std::shared_ptr<TorrentHashController> hash_;
    std::shared_ptr<FakeTorrents> torrents_;
    std::shared_ptr<FolderKey> key_;
    std::string root_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<SyncFilesController> controller_;
    std::unique_ptr<DownloadFolder> folder_;
};

constexpr int64_t kMiB = 1 << 20;

TEST_F(FolderDownloadsTest, TheConnectTaskQueuesWantedFilesToThePeerThatHoldsThem) {
    AddRemote({{"one.bin", 3000, 100}, {"two.bin", 4000, 200}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    std::shared_ptr<SyncPeer> empty = AddPeer(2);
    PeerHasAll(holder, "/one.bin");
    PeerHasAll(holder, "/two.bin");
    RunOnThread([&] { folder_->ConnectMorePeers(); });
    std::vector<std::string> got = Connected(holder);
    // Sorted because the test is about which files were connected; without a priority their order
    // is of no interest here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/one.bin", "/two.bin"}));
    EXPECT_TRUE(Connected(empty).empty());
    RunOnThread([&] {
        // Each connected file takes one of the peer's download slots and leaves its queue, so two
        // slots and an empty queue show that nothing was lost or left in both places.
        EXPECT_EQ(holder->downloading().size(), 2u);
        EXPECT_TRUE(holder->wanted_queue().empty());
        // Small files from a peer of this version with no speed measured
        // travel whole.
        for (const auto& torrent : torrents_->torrents)
            EXPECT_EQ(torrent->GetKind(), kFileTransferDirect);
    });

    // A file that is already connected to the peer is not queued again.
    NewLogLines();
    RunOnThread([&] {
        std::vector<std::shared_ptr<SyncPeer>> list{holder};
        folder_->QueueFileForPeers(list, Entry("/one.bin"));
        EXPECT_TRUE(holder->wanted_queue().empty());
    });
    EXPECT_EQ(CountLines(NewLogLines(), "one.bin\", already connected"), 1)
        << "expected the refusal with the file's path";
}

TEST_F(FolderDownloadsTest, APeerListNamingUnknownPeersConnectsOnlyTheKnownOnes) {
    // At 3 MiB the file is over the size sent whole, so it travels in pieces. That is the kind of
    // transfer that can take a second peer.
    AddRemote({{"big.bin", 3 * kMiB, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    std::shared_ptr<SyncPeer> other = AddPeer(2);
    PeerHasAll(holder, "/big.bin");
    RunOnThread([&] { folder_->ConnectMorePeers(); });
    ASSERT_EQ(Connected(holder), (std::vector<std::string>{"/big.bin"}));
    // Peer 2 has announced nothing, so the connect task passes it by. Its connection further down
    // can then come only from the peer list.
    ASSERT_TRUE(Connected(other).empty());
    NewLogLines();
    // The holder's list names a device this folder never met, and one it knows.
    RunOnThread([&] {
        SyncFileEntryRef entry;
        entry.Reset(Entry("/big.bin"));
        // The second argument is the peer that sent the list, the third the peers it names. The
        // unknown one stands first, so the test also shows that it does not stop the rest of the
        // list.
        folder_->OnPexPeers(entry, FolderDownloadsMakePeer(1),
                            {FolderDownloadsMakePeer(0x77), FolderDownloadsMakePeer(2)});
    });
    EXPECT_EQ(Connected(other), (std::vector<std::string>{"/big.bin"}));
    EXPECT_EQ(CountLines(NewLogLines(), "PEX - no valid peer"), 1);
    // Being named in a list does not make a peer known to the folder.
    RunOnThread([&] { EXPECT_EQ(folder_->FindSyncPeer(FolderDownloadsMakePeer(0x77)), nullptr); });
}

TEST_F(FolderDownloadsTest, ARunThatFindsNothingWantedSetsNothingToConnectAndTheNextOneStops) {
    std::shared_ptr<SyncPeer> peer = AddPeer(1);
    // The only file is the folder's own, so the walk finds nothing wanted and remembers that. The
    // next run stops at this mark before it walks.
    RunOnThread([&] { folder_->ConnectMorePeers(); });
    RunOnThread([&] { EXPECT_TRUE(folder_->HasNothingToConnect()); });
    NewLogLines();
    RunOnThread([&] { folder_->ConnectMorePeers(); });
    EXPECT_EQ(CountLines(NewLogLines(), "nothing to connect"), 1);
    // A file becoming wanted clears it.
    RunOnThread([&] {
        // The mark is cleared even though no file is named; null is enough to say that something
        // may be wanted.
        folder_->RequestDownload(nullptr);
        EXPECT_FALSE(folder_->HasNothingToConnect());
    });
}

// A merge's files reach the tree before their disk work is done, and the
// connect run they set off stops at "nothing to connect": the file asked for
// once its work is done is the first news since and runs the task in the
// next pass. After a run that did its walk, a wanted file waits its interval.
TEST_F(FolderDownloadsTest, AFileWantedAfterAnIdleConnectRunRunsTheTaskInTheNextPass) {
    std::shared_ptr<SyncPeer> peer = AddPeer(1);
    ScheduledTask* connect = nullptr;
    RunOnThread([&] {
        folder_->CreateTasks(*thread_);
        // Relies on CreateTasks() putting the connect task first in the list.
        connect = folder_->GetTasks()[0];
        // An idle run made directly, so that the folder already has its mark when the task is run
        // for the first time below.
        folder_->ConnectMorePeers();
        EXPECT_TRUE(folder_->HasNothingToConnect());
    });
    ASSERT_NE(connect, nullptr);
    // The task runs in the pass that takes this call; the question is asked
    // in a later one.
    auto run_task = [&] {
        RunOnThread([&] { connect->RunNow("test"); });
        return WaitUntil([&] { return !connect->IsArmed(); });
    };
    NewLogLines();
    ASSERT_TRUE(run_task());
    EXPECT_EQ(CountLines(NewLogLines(), "nothing to connect"), 1);
    RunOnThread([&] {
        folder_->RequestDownload(nullptr);
        // Asked in the same call as the request, before the thread can start another pass. Later
        // the task would have run and the question would come too late.
        EXPECT_TRUE(connect->IsRequested());
    });
    ASSERT_TRUE(WaitUntil([&] { return !connect->IsArmed(); }));
    // The request cleared the mark, so this run did its walk instead of stopping early. No such
    // line is what tells the two apart.
    EXPECT_EQ(CountLines(NewLogLines(), "nothing to connect"), 0);
    RunOnThread([&] {
        folder_->RequestDownload(nullptr);
        // Armed without being requested means that the task will run, but at its normal time. Only
        // the first request after an idle stop brings the run forward.
        EXPECT_FALSE(connect->IsRequested());
        EXPECT_TRUE(connect->IsArmed());
    });
}

TEST_F(FolderDownloadsTest, AFolderOnAReadOnlyFileSystemNeverLoadsTransfers) {
    AddRemote({{"one.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    // Switched on after the file and its holder are in place, so everything else needed for a
    // download is there and the setting alone can stop it.
    ASSERT_TRUE(settings_->Set<bool>(TS_fs_read_only, true));
    NewLogLines();
    RunOnThread([&] { folder_->ConnectMorePeers(); });
    RunOnThread([&] {
        EXPECT_EQ(torrents_->made, 0);
        EXPECT_TRUE(holder->wanted_queue().empty());
        // The run must not conclude that nothing is wanted, because the file still is.
        EXPECT_FALSE(folder_->HasNothingToConnect());
    });
    // Unlike a paused folder, a read-only one turns back without writing the refusal.
    EXPECT_EQ(CountLines(NewLogLines(), "Not loading torrents"), 0);
}

TEST_F(FolderDownloadsTest, AFolderKeptFromDownloadingWritesItsRefusalOnceAMinute) {
    AddRemote({{"one.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    RunOnThread([&] { folder_->Pause(BaseTransfer::kUserPauseReason, "user"); });
    NewLogLines();
    // The connect task comes back every second while the folder is paused.
    for (int second = 0; second < 30; ++second) {
        RunOnThread([&] {
            // Moves the cached clock by one second per pass, so half a minute goes by without any
            // waiting.
            SetCachedSteadySeconds(GetCachedSteadySeconds() + 1);
            folder_->ConnectMorePeers();
        });
    }
    std::vector<std::string> lines = NewLogLines();
    // Of the 30 refusals the first is written and the other 29 are counted. They turn up in the
    // next line, written once a minute has gone by.
    EXPECT_EQ(CountLines(lines, "Not loading torrents - state:"), 1);
    EXPECT_EQ(torrents_->made, 0);
    RunOnThread([&] {
        SetCachedSteadySeconds(GetCachedSteadySeconds() + 60);
        folder_->ConnectMorePeers();
    });
    lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "(and 29 more since the last such line)"), 1);
    // Unpaused, the next run loads the file.
    RunOnThread([&] {
        folder_->Unpause(BaseTransfer::kUserPauseReason);
        folder_->ConnectMorePeers();
    });
    RunOnThread([&] { EXPECT_EQ(torrents_->made, 1); });
}

TEST_F(FolderDownloadsTest, PriorityTypesOrderTheQueueAndOneFileIsConnectedPerCall) {
    // The sizes rise as the times fall: the 1 MiB file is the newest and the 5 MiB file the
    // oldest. Types 1 to 4 therefore give either one order or its exact reverse.
    AddRemote(
        {{"one.bin", 1 * kMiB, 300}, {"five.bin", 5 * kMiB, 100}, {"three.bin", 3 * kMiB, 200}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    for (const char* path : {"/one.bin", "/five.bin", "/three.bin"}) PeerHasAll(holder, path);
    struct Case {
        int32_t type;
        std::vector<std::string> expected;
    };
    // Type 0 (no comparator) takes the most recently queued first.
    const std::vector<Case> cases = {
        {1, {"/one.bin", "/three.bin", "/five.bin"}}, {4, {"/one.bin", "/three.bin", "/five.bin"}},
        {2, {"/five.bin", "/three.bin", "/one.bin"}}, {3, {"/five.bin", "/three.bin", "/one.bin"}},
        {0, {"/three.bin", "/five.bin", "/one.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        RunOnThread([&] {
            // Both the transfers and the peer's requests are cleared, or files connected for the
            // case before would be refused as already connected.
            torrents_->torrents.clear();
            holder->ClearFileRequests();
            folder_->OnSetTransferPriority(c.type);
            // The chosen type is also stored in the settings, and a comparator exists for each
            // type but 0.
            EXPECT_EQ(settings_->Get<int>(TS_folder_defaults_transfer_priority), c.type);
            EXPECT_EQ(folder_->GetPriorityComparator() != nullptr, c.type != 0);
        });
        std::vector<std::string> order;
        // With a comparator each call connects one file, and none while the
        // peer downloads; without one the byte allowance of a peer of no
        // measured speed (1 MiB) takes one of these files. Each round frees
        // the peer.
        for (int round = 0; round < 3; ++round) {
            // The files are queued in the first round only. The later rounds draw on what is left,
            // so three rounds empty the queue and give the full order.
            const std::vector<std::string> queued =
                round == 0 ? std::vector<std::string>{"/one.bin", "/five.bin", "/three.bin"}
                           : std::vector<std::string>{};
            EXPECT_TRUE(ConnectQueue(holder, queued));
            RunOnThread([&] {
                ASSERT_EQ(holder->downloading().size(), 1u);
                order.push_back("/" + holder->downloading().begin()->second->GetPath());
                // Frees the peer's slot as a finished download would. With a comparator, the next
                // round would otherwise connect nothing.
                holder->RemoveFromDownloading(holder->downloading().begin()->first);
            });
        }
        EXPECT_EQ(order, c.expected);
    }
}

TEST_F(FolderDownloadsTest, ARunningFileThatSortsLaterIsPreemptedAndQueuedAgain) {
    // Large files travel in pieces, which are the ones pre-empted.
    AddRemote({{"small.bin", 2 * kMiB, 100}, {"big.bin", 6 * kMiB, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/small.bin");
    PeerHasAll(holder, "/big.bin");
    RunOnThread([&] { folder_->OnSetTransferPriority(2); });
    // Largest first: the big file runs.
    EXPECT_TRUE(ConnectQueue(holder, {"/small.bin", "/big.bin"}));
    EXPECT_EQ(Connected(holder), (std::vector<std::string>{"/big.bin"}));
    // Still largest first: the running big file sorts before the small one
    // and stays, and nothing else is connected while it runs.
    EXPECT_FALSE(ConnectQueue(holder, {}));
    RunOnThread([&] {
        EXPECT_TRUE(torrents_->removed.empty());
        ASSERT_EQ(holder->wanted_queue().size(), 1u);
        EXPECT_EQ(holder->wanted_queue()[0]->GetPath(), "small.bin");
    });
    // Smallest first now: the big one goes for the small one and waits in
    // the queue.
    RunOnThread([&] { folder_->OnSetTransferPriority(1); });
    // Sorted smallest first, the waiting 2 MiB file now comes before the running 6 MiB one. The
    // call removes the running transfer, connects the small file and puts the big one back in the
    // queue.
    EXPECT_TRUE(ConnectQueue(holder, {}));
    RunOnThread([&] {
        ASSERT_EQ(torrents_->removed.size(), 1u);
        EXPECT_EQ(torrents_->removed[0].first, "/big.bin");
        EXPECT_EQ(torrents_->removed[0].second, "Need to download torrent with higher priority");
        ASSERT_EQ(holder->downloading().size(), 1u);
        EXPECT_EQ(holder->downloading().begin()->second->GetPath(), "small.bin");
        ASSERT_EQ(holder->wanted_queue().size(), 1u);
        EXPECT_EQ(holder->wanted_queue()[0]->GetPath(), "big.bin");
    });
}

TEST_F(FolderDownloadsTest, ThreeFailuresBlockAFileForThatPeerUntilTheyExpire) {
    AddRemote({{"one.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each attempt begins without a transfer, so the file has to be loaded and connected anew.
        RunOnThread([&] { torrents_->torrents.clear(); });
        // Connecting must still work on the second and third attempts, which shows that one or two
        // failures do not block the file.
        ASSERT_TRUE(ConnectQueue(holder, {"/one.bin"}));
        RunOnThread([&] {
            SyncFileEntry* entry = Entry("/one.bin");
            ASSERT_TRUE(holder->IsDownloading(entry));
            // A transfer whose copy of the entry lacks its key still frees
            // the peer's slot for it.
            folder_->OnPeerConnectionChanged(attempt == 1 ? -1 : entry->GetSerial(),
                                             SyncFileEntryRef(entry), FolderDownloadsMakePeer(1),
                                             true, true, "test failure", false);
            EXPECT_FALSE(holder->IsDownloading(entry));
            // Attempts count from 0, so the block is expected after the third failure and not
            // sooner.
            EXPECT_EQ(holder->IsDownloadBlocked(entry), attempt == 2);
        });
    }
    NewLogLines();
    RunOnThread([&] {
        std::vector<std::shared_ptr<SyncPeer>> list{holder};
        folder_->QueueFileForPeers(list, Entry("/one.bin"));
        EXPECT_TRUE(holder->wanted_queue().empty());
    });
    EXPECT_EQ(CountLines(NewLogLines(), "one.bin\", in failed downloads"), 1);
    // Not yet old enough: nothing expires and the task asks to run again.
    RunOnThread([&] { EXPECT_FALSE(folder_->ExpireFailedDownloads()); });
    // Takes the cached clock just past a minute, after which the failures are old enough to be
    // dropped and the file may be queued again.
    SetCachedSteadySeconds(GetCachedSteadySeconds() + 61);
    RunOnThread([&] {
        EXPECT_TRUE(folder_->ExpireFailedDownloads());
        EXPECT_FALSE(holder->IsDownloadBlocked(Entry("/one.bin")));
    });
}

TEST_F(FolderDownloadsTest, TheDownloadLimitStopsBeforeTheQueueAndInsideTheLoop) {
    AddRemote({{"one.bin", 3000, 100}, {"two.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    PeerHasAll(holder, "/two.bin");
    context_->general_settings->max_active_downloads = 4;
    torrents_->extra_loaded = 4;
    // The count is already 4 of 4, so the call returns before it takes anything from the queue.
    // Both files stay there for the next step.
    EXPECT_FALSE(ConnectQueue(holder, {"/one.bin", "/two.bin"}));
    RunOnThread([&] { EXPECT_EQ(holder->wanted_queue().size(), 2u); });
    // With three loaded, one more download fits; the loop stops once the
    // new one fills the limit.
    torrents_->extra_loaded = 3;
    NewLogLines();
    // The count starts at 3, so one file is loaded and makes it 4. The loop checks again before
    // the second file, stops, and leaves that one queued.
    EXPECT_TRUE(ConnectQueue(holder, {}));
    EXPECT_EQ(Connected(holder).size(), 1u);
    EXPECT_EQ(
        CountLines(NewLogLines(), "skipping load torrent  - max number of downloads reached (4/4)"),
        1);
    RunOnThread([&] { EXPECT_EQ(holder->wanted_queue().size(), 1u); });
    // The connect task waits for a free slot without walking the tree.
    torrents_->extra_loaded = 9;
    NewLogLines();
    RunOnThread([&] { folder_->ConnectMorePeers(); });
    // Nine pretended transfers and the one real transfer from the step before make the 10 in the
    // line.
    EXPECT_EQ(CountLines(NewLogLines(), "Max number of active downloads reached (10/4)"), 1);
}

TEST_F(FolderDownloadsTest, TheKindFollowsSizeAndSpeed) {
    // The first two sizes lie on either side of the limit for a peer without a measured speed:
    // 1048576 bytes is still sent whole, one byte more goes in pieces. The third is for the case
    // with a speed.
    AddRemote({{"exact.bin", 1048576, 100}, {"over.bin", 1048577, 100}, {"mb.bin", 1000000, 100}});
    std::shared_ptr<SyncPeer> fresh = AddPeer(1);
    std::shared_ptr<SyncPeer> old_peer = AddPeer(2, 0x02050000);
    for (const char* path : {"/exact.bin", "/over.bin", "/mb.bin"}) {
        PeerHasAll(fresh, path);
        PeerHasAll(old_peer, path);
    }
    RunOnThread([&] {
        EXPECT_EQ(folder_->ChooseTorrentKind(*Entry("/exact.bin"), *fresh), kFileTransferDirect);
        EXPECT_EQ(folder_->ChooseTorrentKind(*Entry("/over.bin"), *fresh), kFileTransferPieces);
        // Old peers speak only the piece protocol.
        EXPECT_EQ(folder_->ChooseTorrentKind(*Entry("/exact.bin"), *old_peer), kFileTransferPieces);
    });
    // About 2 MB/s measured from the peer (one sample of a five-sample
    // window): a 1 MB file is below a second of it.
    SpeedCounter& speed = fresh->speed();
    speed.Add(8000000, 0);
    // The counter takes a sample only after its shortest interval, so the test waits that long and
    // 10 ms more. An update made sooner would leave the speed unmeasured.
    std::this_thread::sleep_for(std::chrono::milliseconds(SpeedCounter::kMinSampleMs + 10));
    speed.Update();
    // Guards the next case. If the machine were slow enough to bring the speed down to 1000000
    // bytes a second, the file would no longer take less than a second, and the check would prove
    // nothing.
    ASSERT_GT(speed.GetDownSpeed(), 1000000u);
    RunOnThread([&] {
        EXPECT_EQ(folder_->ChooseTorrentKind(*Entry("/mb.bin"), *fresh), kFileTransferDirect);
        // The same file and peer as just before, so the setting alone turns the answer to pieces.
        ASSERT_TRUE(settings_->Set<bool>(TS_direct_torrent_enabled, false));
        EXPECT_EQ(folder_->ChooseTorrentKind(*Entry("/mb.bin"), *fresh), kFileTransferPieces);
    });
}

TEST_F(FolderDownloadsTest, AFullDiskIsRecordedOnceAndClearedWhenSpaceReturns) {
    AddRemote({{"one.bin", 3000, 100}, {"two.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    PeerHasAll(holder, "/two.bin");
    // Both files have to be connected by this one call. At 3000 bytes each they fit together
    // within the 1 MiB allowed for a peer of unknown speed.
    ASSERT_TRUE(ConnectQueue(holder, {"/one.bin", "/two.bin"}));
    auto disk_errors = [&] {
        size_t count = 0;
        for (const auto& record : folder_->GetFolderState().GetRecords()) {
            auto* error = dynamic_cast<TransferError*>(record.get());
            // Other records may stand beside this one, so scope and code are both compared. A cast
            // that gives null is a record of another type and is skipped.
            if (error && error->GetScope() == kDiskSpaceErrorScope &&
                error->GetCode() == SE_FS_NOT_ENOUGH_FREE_SPACE)
                ++count;
        }
        return count;
    };
    RunOnThread([&] {
        FakeTorrent* first = torrents_->Find(Entry("/one.bin"));
        FakeTorrent* second = torrents_->Find(Entry("/two.bin"));
        ASSERT_TRUE(first && second);
        first->unwritten = 3000;
        second->unwritten = 3000;
        // Two transfers hit the full disk in the same pass. The first makes the record and becomes
        // the file waited for; the second finds the record there, so neither the notice nor the
        // waiting file changes.
        folder_->OnTorrentError(first,
                                std::make_shared<FileEntryError>(ERROR_WRITE_TO_DISK, ENOSPC));
        folder_->OnTorrentError(second,
                                std::make_shared<FileEntryError>(ERROR_WRITE_TO_DISK, ENOSPC));
    });
    RunOnThread([&] {
        EXPECT_EQ(disk_errors(), 1u);
        EXPECT_EQ(folder_->no_space, 1);
        EXPECT_EQ(folder_->GetDiskWaitEntry().Get(), Entry("/one.bin"));
        // The amount is what the first transfer still had in memory, not the sum of 6000 for both.
        EXPECT_EQ(folder_->GetDiskWaitBytes(), 3000u);
        // Downloads wait; the folder still serves its files.
        EXPECT_FALSE(folder_->GetFolderState().CanDownload());
        EXPECT_TRUE(folder_->GetFolderState().CanTransfer());
        // Every peer's file work was let go; a lack of space is no failure.
        EXPECT_TRUE(holder->downloading().empty());
        EXPECT_FALSE(Entry("/one.bin")->HasFlag(SyncFileEntry::kDlFailed));
    });
    // Still no room: the record stays.
    torrents_->disk_space = false;
    RunOnThread([&] { folder_->CheckDiskSpace(); });
    RunOnThread([&] { EXPECT_EQ(disk_errors(), 1u); });
    torrents_->disk_space = true;
    RunOnThread([&] { folder_->CheckDiskSpace(); });
    RunOnThread([&] {
        EXPECT_EQ(disk_errors(), 0u);
        // Forgetting the waiting file together with the record is what lets the next shortage be
        // reported as new.
        EXPECT_TRUE(folder_->GetDiskWaitEntry().IsNull());
        EXPECT_TRUE(folder_->GetFolderState().CanDownload());
    });
    // The next lack of space records again.
    RunOnThread([&] {
        // Reported directly, without a transfer. The second notice shows that the folder was ready
        // to report again after the space came back.
        folder_->OnNotEnoughDiskSpace(Entry("/two.bin"), 10);
        EXPECT_EQ(folder_->no_space, 2);
    });
    RunOnThread([&] { EXPECT_EQ(disk_errors(), 1u); });
}

TEST_F(FolderDownloadsTest, AFileTooLargeIsReportedOncePerFile) {
    // The file is only 3000 bytes. Being too large is played by the EFBIG handed to the folder
    // below, so no large file is needed.
    AddRemote({{"huge.bin", 3000, 100}, {"other.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/huge.bin");
    PeerHasAll(holder, "/other.bin");
    ASSERT_TRUE(ConnectQueue(holder, {"/huge.bin", "/other.bin"}));
    TooLargeCounter counter;
    NewLogLines();
    RunOnThread([&] {
        folder_->AddListener(CoreListenerEntry(&counter, "too large"));
        FakeTorrent* huge = torrents_->Find(Entry("/huge.bin"));
        ASSERT_NE(huge, nullptr);
        // The same error comes twice, as from a transfer that tries again. Mark, notice and log
        // line must come from the first one alone.
        for (int i = 0; i < 2; ++i)
            folder_->OnTorrentError(huge, std::make_shared<FileEntryError>(ERROR_NO_ERROR, EFBIG));
        EXPECT_TRUE(Entry("/huge.bin")->HasFlag(SyncFileEntry::kDlFailed));
        EXPECT_FALSE(Entry("/other.bin")->HasFlag(SyncFileEntry::kDlFailed));
        EXPECT_EQ(counter.count, 1);
        // The counter lives on the test's stack, so the folder must forget it before the test
        // returns.
        folder_->RemoveListener(&counter);
    });
    EXPECT_EQ(CountLines(NewLogLines(), "Error downloading file"), 1);
    // The failed mark keeps the file out of the queue until the reset.
    RunOnThread([&] {
        // Removes the requests and the transfers, so the refusal that follows can come only from
        // the failed mark and not from the file being connected already.
        holder->ClearFileRequests();
        torrents_->torrents.clear();
    });
    EXPECT_FALSE(ConnectQueue(holder, {"/huge.bin"}));
    EXPECT_TRUE(Connected(holder).empty());
    RunOnThread([&] {
        // Clears the mark on the entry, after which the file is no longer held back as failed.
        folder_->ResetFileError();
        EXPECT_FALSE(Entry("/huge.bin")->HasFlag(SyncFileEntry::kDlFailed));
    });
}

// A transfer that serves this device's copy and fails to read it has no
// download that failed: the file is not flagged, and nothing says so.
TEST_F(FolderDownloadsTest, AFailureOfASeedingTransferIsNoFailedDownload) {
    AddRemote({{"served.bin", 3000, 100}, {"fetched.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/served.bin");
    PeerHasAll(holder, "/fetched.bin");
    ASSERT_TRUE(ConnectQueue(holder, {"/served.bin", "/fetched.bin"}));
    // The whole-file transfer's kind for a read that failed.
    constexpr int32_t kReadFileKind = 9;
    NewLogLines();
    RunOnThread([&] {
        FakeTorrent* served = torrents_->Find(Entry("/served.bin"));
        FakeTorrent* fetched = torrents_->Find(Entry("/fetched.bin"));
        ASSERT_TRUE(served && fetched);
        // The two transfers get the same error and differ only in state, so the state alone
        // decides whether a download has failed.
        served->SetState(BaseTorrentFile::SEED);
        fetched->SetState(BaseTorrentFile::DOWNLOAD);
        folder_->OnTorrentError(served, std::make_shared<FileEntryError>(kReadFileKind, ENOENT));
        EXPECT_FALSE(Entry("/served.bin")->HasFlag(SyncFileEntry::kDlFailed));
        folder_->OnTorrentError(fetched, std::make_shared<FileEntryError>(kReadFileKind, ENOENT));
        EXPECT_TRUE(Entry("/fetched.bin")->HasFlag(SyncFileEntry::kDlFailed));
    });
    const std::vector<std::string> lines = NewLogLines();
    EXPECT_EQ(CountLines(lines, "Error downloading file"), 1);
    // The count above shows that one line was written; this loop shows that it names the fetched
    // file and not the served one.
    for (const std::string& line : lines)
        EXPECT_TRUE(line.find("Error downloading file") == std::string::npos ||
                    line.find("fetched.bin") != std::string::npos)
            << line;
}

TEST_F(FolderDownloadsTest, TheTickForgetsAFileTooLargeOnceItsEntryIsGone) {
    AddRemote({{"huge.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/huge.bin");
    ASSERT_TRUE(ConnectQueue(holder, {"/huge.bin"}));
    RunOnThread([&] {
        FakeTorrent* huge = torrents_->Find(Entry("/huge.bin"));
        ASSERT_NE(huge, nullptr);
        folder_->OnTorrentError(huge, std::make_shared<FileEntryError>(ERROR_NO_ERROR, EFBIG));
        EXPECT_EQ(folder_->GetTooLargeSize(), 3000u);
        // The tick looks at the recorded entry, finds the same version still in place and keeps
        // it.
        folder_->SecondsTick();
        EXPECT_EQ(folder_->GetTooLargeEntry().Get(), Entry("/huge.bin"))
            << "kept while the entry is there";
        EXPECT_EQ(folder_->GetTooLargeSize(), 3000u);
        torrents_->torrents.clear();
    });
    RunOnThread([&] {
        // The entry moves on to another version: the one recorded is gone.
        SyncFileEntry* entry = Entry("/huge.bin");
        // A later time makes it another version of the file, although the object and its path are
        // the same. This shows that the tick compares versions and not just whether the path still
        // exists.
        entry->SetTime(entry->GetTime() + 1);
        folder_->SecondsTick();
        EXPECT_TRUE(folder_->GetTooLargeEntry().IsNull());
        EXPECT_EQ(folder_->GetTooLargeSize(), 0u);
    });
}

TEST_F(FolderDownloadsTest, NothingToDownloadUntilAnOnlinePeerHoldsMissingPieces) {
    RunOnThread([&] { EXPECT_TRUE(folder_->HasNothingToDownload()) << "no peer at all"; });
    AddRemote({{"wanted.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    RunOnThread(
        [&] { EXPECT_TRUE(folder_->HasNothingToDownload()) << "the peer holds none of it"; });
    PeerHasAll(holder, "/wanted.bin");
    RunOnThread([&] {
        EXPECT_FALSE(folder_->HasNothingToDownload());
        // A peer that went offline can give nothing.
        folder_->OnPeerLost(FolderDownloadsMakePeer(1));
        EXPECT_TRUE(folder_->HasNothingToDownload());
    });
    RunOnThread([&] {
        folder_->SetFilesController(nullptr);
        EXPECT_TRUE(folder_->HasNothingToDownload()) << "no files controller";
        // Put back so that TearDown meets the folder as SetUp left it.
        folder_->SetFilesController(controller_);
    });
}

TEST_F(FolderDownloadsTest, TransferringNeedsALoadedTransferOrTrafficAndAFolderThatMayMoveData) {
    AddRemote({{"one.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    RunOnThread([&] {
        // The flag is worked out by this call and then only read by IsTransferring(), so each
        // change below needs an update before it shows.
        folder_->UpdateTransferringState();
        EXPECT_FALSE(folder_->IsTransferring()) << "nothing loaded, nothing moving";
    });
    ASSERT_TRUE(ConnectQueue(holder, {"/one.bin"}));
    RunOnThread([&] {
        folder_->UpdateTransferringState();
        EXPECT_TRUE(folder_->IsTransferring());
        folder_->Pause(BaseTransfer::kUserPauseReason, "user");
        folder_->UpdateTransferringState();
        EXPECT_FALSE(folder_->IsTransferring()) << "a paused folder moves nothing";
        folder_->Unpause(BaseTransfer::kUserPauseReason);
        // The flag was false after the pause and nothing else has updated it since, so the tick
        // itself must have set it again.
        folder_->SecondsTick();
        EXPECT_TRUE(folder_->IsTransferring()) << "the tick keeps the flag";
        torrents_->torrents.clear();
    });
}

TEST_F(FolderDownloadsTest, AFolderWithDataLeftShowsLowPriorityBelowAnotherFolderSTransfers) {
    AddRemote({{"one.bin", 3000, 100}});
    std::shared_ptr<SyncPeer> holder = AddPeer(1);
    PeerHasAll(holder, "/one.bin");
    RunOnThread([&] {
        // Indexing would go first.
        ASSERT_TRUE(settings_->Set<bool>(TS_prioritize_initial_indexing, false));
        // Moves the clock well past the last indexing activity. The update that follows then
        // clears the indexing state, which would be shown before the priority.
        SetCachedSteadySeconds(GetCachedSteadySeconds() + 100);
        folder_->UpdateIndexingState();
        // The remaining bytes come from these figures, so they are refreshed before the check that
        // there is data left to fetch.
        folder_->GetFigures().UpdatePeersStat();
        ASSERT_NE(folder_->GetDownRemaining(), 0u);
        // The status appears only when the highest loaded priority is above the folder's own: 5
        // against 0 shows it, while 0 against 0 and 7 against 7 do not.
        torrents_->max_priority = 5;
        EXPECT_EQ(folder_->GetStatusName(), "low priority");
        torrents_->max_priority = 0;
        EXPECT_EQ(folder_->GetStatusName(), "") << "its own priority is the highest";
        folder_->SetPriority(7);
        torrents_->max_priority = 7;
        EXPECT_EQ(folder_->GetStatusName(), "");
        torrents_->max_priority = INT_MIN;
        EXPECT_EQ(folder_->GetStatusName(), "") << "nothing loaded";
    });
}

// Counts what the folder's listeners hear of its indexing.
class IndexingEvents : public SyncCoreListener {
public:
    void OnTransferIndexingChanged(BaseTransfer*) override { ++changes; }
    int changes = 0;
};

TEST_F(FolderDownloadsTest, TheFolderCountsAsIndexingForTheDelayAfterItsLastChange) {
    IndexingEvents events;
    RunOnThread([&] {
        ASSERT_TRUE(settings_->Set<bool>(TS_prioritize_initial_indexing, false));
        ASSERT_TRUE(settings_->Set<int>(TS_fs_indexing_flag_delay, 5));
        folder_->AddListener(CoreListenerEntry(&events, "indexing"));
        const int64_t last = controller_->LocalChanges().GetLastIndexingActivity();
        ASSERT_GT(last, 0) << "the first scan indexed own.bin";
        // With a delay of 5 seconds, 4 seconds after the last activity still counts as indexing,
        // and 5 seconds after it no longer does.
        SetCachedSteadySeconds(last + 4);
        folder_->UpdateIndexingState();
        EXPECT_TRUE(folder_->IsIndexing());
        EXPECT_EQ(folder_->GetStatusName(), "indexing");
        EXPECT_EQ(events.changes, 1);
        folder_->UpdateIndexingState();
        EXPECT_EQ(events.changes, 1) << "an unchanged flag tells no one";
        SetCachedSteadySeconds(last + 5);
        // The tick updates the flag by itself here, without a call to UpdateIndexingState(), and
        // tells the listeners of the change.
        folder_->SecondsTick();
        EXPECT_FALSE(folder_->IsIndexing());
        EXPECT_EQ(events.changes, 2);
        EXPECT_EQ(folder_->GetStatusName(), "");
        // The first indexing holding downloads back counts as indexing.
        ASSERT_TRUE(settings_->Set<bool>(TS_prioritize_initial_indexing, true));
        // Whether downloads are held back at this point is not fixed by the test. It reads the
        // answer first and asks only that the flag agrees with it.
        const bool blocked = folder_->IsBlockedByInitialIndexing();
        folder_->UpdateIndexingState();
        EXPECT_EQ(folder_->IsIndexing(), blocked);
        folder_->SetFilesController(nullptr);
        folder_->UpdateIndexingState();
        EXPECT_FALSE(folder_->IsIndexing()) << "no controller, no indexing";
        folder_->SetFilesController(controller_);
        // The listener is a local object of the test, so it is taken off before it goes out of
        // scope; TearDown destroys the folder only after that.
        folder_->RemoveListener(&events);
    });
}

}  // namespace
