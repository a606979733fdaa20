// An accepted peer connection whose login names its file by path: the folder
// of the peer's record loads the file's transfer, which takes the
// connection; a path that is not a plain path inside the folder, a folder
// that may not transfer, one without its files controller, an unknown file
// and, in a managed folder, a peer the access list does not let read are
// all refused with "No such torrent". The folder hears of each connection
// that opens or closes through a message posted to its thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/fs/file_transfers.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/torrent/file_version_id.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/peer_connection_messages.h"
#include "sync/torrent/torrent_file.h"
#include "sync/util/net/peer_version.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/peer_wire_bytes.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {
namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;
using wiretest::Bytes;
using wiretest::TestRecord;
using wiretest::Text;

constexpr uint32_t kNew = PeerVersion::Make(2, 7, 0);
constexpr int64_t kSize = 100000;
constexpr uint32_t kPieces = 4;

// A piece transfer that takes every connection handed to it at once.
class TakingTorrentFile : public TorrentFile {
public:
    using TorrentFile::TorrentFile;
    bool OnIncomingConnection(const std::shared_ptr<PeerConnection>& connection) override {
        taken.push_back(connection);
        connection->OnTorrentLoaded(this);
        return true;
    }
    std::vector<std::shared_ptr<PeerConnection>> taken;
};

// The folder's transfers: each one made is a TakingTorrentFile, kept by
// path; none starts loading.
class TakingTransfers : public FileTransfers {
public:
    explicit TakingTransfers(std::weak_ptr<TorrentFolderListener> folder)
        : folder_(std::move(folder)) {}

    std::shared_ptr<FileTransfer> FindByPath(const std::string& full_path) const override {
        for (const auto& file : made)
            if (file->GetName() == full_path) return file;
        return nullptr;
    }
    std::shared_ptr<FileTransfer> FindByEntry(const SyncFileEntry& entry) const override {
        for (const auto& file : made)
            if (file->BelongsTo(entry)) return file;
        return nullptr;
    }
    int32_t GetActiveUploadCount() const override { return 0; }
    uint64_t GetUnwrittenBytes(uint64_t) const override { return 0; }
    bool HasDiskSpace(uint64_t, uint64_t) const override { return true; }
    void Add(std::shared_ptr<FileTransfer>) override {}
    void Remove(const SyncFileEntry&, const std::string&) override {}
    std::shared_ptr<FileTransfer> Make(const FileTransferRequest& request) override {
        auto file = std::make_shared<TakingTorrentFile>(request.controller->GetSettings());
        file->Init(*request.entry, request.controller, nullptr, folder_, nullptr);
        made.push_back(file);
        return file;
    }

    std::vector<std::shared_ptr<TakingTorrentFile>> made;

private:
    std::weak_ptr<TorrentFolderListener> folder_;
};

class PeerLoginTest : public TorrentTest {
protected:
    void SetUp() override {
        TorrentTest::SetUp();
        transfers_ = std::make_shared<TakingTransfers>(folder_);
        controller_->GetTransferGate().SetTransfers(transfers_);
        record_ = std::make_shared<TestRecord>();
        record_->controller = controller_;
        log_ = std::make_unique<net_test::LogLines>();
    }
    void TearDown() override {
        for (auto& connection : connections_) connection->Disconnect("test over", false);
        connections_.clear();
        if (raw_) raw_->SetListener(nullptr);
        raw_.reset();
        for (auto& file : transfers_->made) file->Remove("test over");
        transfers_->made.clear();
        tunnels_.Release();
        log_.reset();
        TorrentTest::TearDown();
    }

    // A downloaded file of the folder's tree, in a folder "dir".
    SyncFileEntry* AddFile(const std::string& path) {
        CoreLock lock;
        SyncFileEntry dir(*key_, PathVector("dir", '/'), root_, ByteVector(), 0, 0, kEntryFolder);
        EXPECT_NE(controller_->Changes().AddEntry(dir), nullptr);
        SyncFileEntry entry(*key_, PathVector(path, '/'), root_, Bytes(std::string(20, path[0])),
                            kPieces, kSize, kEntryFile);
        entry.SetHaveCount(kPieces, -1);
        entry.SetSig(Bytes(std::string(SyncFileEntry::kSigSize, 's')));
        SyncFileEntry* added = controller_->Changes().AddEntry(entry);
        EXPECT_NE(added, nullptr);
        return added;
    }

    // The test's peer opens a stream and logs in naming `path` and `hash`;
    // the folder's side accepts it with no transfer in mind.
    void LogIn(const std::string& path, const FileVersionId& version) {
        PeerWire::Login login;
        login.path = path;
        login.version = version;
        Open(Text(PeerWire::WriteLogin(PeerWire::Ident::kV2, login)));
    }
    // The same with the older handshake, which names the file's hash alone.
    void Handshake(const ByteVector& file_hash) {
        PeerID id;
        id.bytes[19] = 0x21;
        Open(Text(PeerWire::WriteHandshakeV1(file_hash, id)));
    }
    void Open(const std::string& bytes) {
        tunnels_.b->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                incoming_ = std::make_shared<PeerConnection>();
                connections_.push_back(incoming_);
                PeerWirePeer peer;
                peer.id.bytes[19] = 0x21;
                peer.version = kNew;
                peer.wire = record_;
                incoming_->AcceptIncoming(peer, in);
            });
        raw_ = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        raw_->SetListener(&recorder_);
        ASSERT_TRUE(tunnels_.a->OpenStream(raw_));
        ArenaSpan span = raw_->AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        raw_->Send(std::move(span));
    }
    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(done, std::chrono::milliseconds(5000));
    }
    void ExpectRefused() {
        ASSERT_TRUE(Settle([&] { return incoming_ && incoming_->IsClosed(); }));
        EXPECT_EQ(incoming_->GetDisconnectReason(), "No such torrent");
        EXPECT_FALSE(incoming_->IsLoggedIn());
    }
    // The version a peer names: the entry's file hash and signature.
    static FileVersionId LoginVersion(const SyncFileEntry& entry) {
        return FileVersionId::FromEntry(entry);
    }

    std::shared_ptr<TakingTransfers> transfers_;
    std::shared_ptr<TestRecord> record_;
    std::unique_ptr<net_test::LogLines> log_;
    TestCore core_;
    InProcTunnels tunnels_{core_};
    std::shared_ptr<PeerConnection> incoming_;
    std::shared_ptr<TunnelledSocket> raw_;
    tunneltest::StreamRecorder recorder_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
};

TEST_F(PeerLoginTest, APathInsideTheFolderFindsItsTransferWhichTakesTheConnection) {
    SyncFileEntry* entry = AddFile("dir/file.bin");
    ASSERT_NE(entry, nullptr);
    LogIn("dir/file.bin", LoginVersion(*entry));
    ASSERT_TRUE(Settle([&] { return incoming_ && incoming_->IsLoggedIn(); }));
    ASSERT_EQ(transfers_->made.size(), 1u);
    TakingTorrentFile& file = *transfers_->made[0];
    EXPECT_TRUE(file.BelongsTo(*entry));
    ASSERT_EQ(file.taken.size(), 1u);
    EXPECT_EQ(file.taken[0], incoming_);
    EXPECT_EQ(file.GetConnectionCount(), 1u);
    EXPECT_EQ(incoming_->GetReadState(), PeerConnection::kReadLength);
    // The answer names the file as the peer knows it: by its path inside
    // the folder, not where the folder lies on this disk.
    ASSERT_TRUE(Settle([&] { return recorder_.data.size() > 24; }));
    EXPECT_NE(recorder_.data.find("dir/file.bin"), std::string::npos);
    EXPECT_EQ(recorder_.data.find(root_), std::string::npos);
}

TEST_F(PeerLoginTest, PathsThatAreNotPlainPathsInsideTheFolderAreRefused) {
    SyncFileEntry* entry = AddFile("dir/file.bin");
    ASSERT_NE(entry, nullptr);
    const std::string outside = root_ + "/dir/file.bin";
    for (const std::string& path :
         {std::string("../folder/dir/file.bin"), std::string("dir/../dir/file.bin"),
          std::string("./dir/file.bin"), std::string("dir//file.bin"), outside,
          std::string("dir/")}) {
        SCOPED_TRACE(path);
        const int before = log_->Count("is not inside the folder");
        LogIn(path, LoginVersion(*entry));
        ExpectRefused();
        EXPECT_EQ(log_->Count("is not inside the folder"), before + 1);
        // The files controller was never asked.
        EXPECT_TRUE(transfers_->made.empty());
        raw_->SetListener(nullptr);
        raw_->Close();
        recorder_.data.clear();
    }
}

TEST_F(PeerLoginTest, TheFolderTheFileAndThePeerMustAllowTheTransfer) {
    SyncFileEntry* entry = AddFile("dir/file.bin");
    ASSERT_NE(entry, nullptr);
    struct Case {
        const char* label;
        std::function<void()> set_up;
        std::string path;
        const char* line;
    };
    const Case cases[] = {
        {"folder may not transfer", [&] { record_->can_transfer = false; }, "dir/file.bin",
         nullptr},
        {"no files controller", [&] { record_->controller = nullptr; }, "dir/file.bin",
         "load torrent failed: share has no fc"},
        {"no such file", [] {}, "dir/other.bin", nullptr},
        {"another version", [] {}, "dir/file.bin", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        record_->can_transfer = true;
        record_->controller = controller_;
        c.set_up();
        const int before = c.line ? log_->Count(c.line) : 0;
        const bool other_version = std::string(c.label) == "another version";
        LogIn(c.path,
              other_version ? FileVersionId(Bytes(std::string(20, 'x'))) : LoginVersion(*entry));
        ExpectRefused();
        if (c.line) {
            EXPECT_EQ(log_->Count(c.line), before + 1);
        }
        EXPECT_TRUE(transfers_->made.empty());
        raw_->SetListener(nullptr);
        raw_->Close();
    }
}

TEST_F(PeerLoginTest, TheOlderHandshakeFindsOnlyATransferAlreadyLoaded) {
    SyncFileEntry* entry = AddFile("dir/file.bin");
    ASSERT_NE(entry, nullptr);
    const ByteVector hash = entry->GetFileHash().ToByteVector();
    Handshake(hash);
    ExpectRefused();
    EXPECT_TRUE(transfers_->made.empty());
    raw_->SetListener(nullptr);
    raw_->Close();
    // Once a path login loaded it, the hash finds it.
    LogIn("dir/file.bin", LoginVersion(*entry));
    ASSERT_TRUE(Settle([&] { return incoming_ && incoming_->IsLoggedIn(); }));
    raw_->SetListener(nullptr);
    raw_->Close();
    Handshake(hash);
    ASSERT_TRUE(Settle([&] { return incoming_ && incoming_->IsLoggedIn(); }));
    ASSERT_EQ(transfers_->made.size(), 1u);
    EXPECT_EQ(transfers_->made[0]->taken.size(), 2u);
    EXPECT_EQ(transfers_->made[0]->taken.back(), incoming_);
}

// The same folder, managed: its key holds an access list.
class ManagedPeerLoginTest : public PeerLoginTest {
protected:
    std::shared_ptr<FolderKey> MakeKey() override { return managed_.Key(0, managed_.NewList()); }

    acltest::Folder managed_;
};

TEST_F(ManagedPeerLoginTest, AManagedFolderServesOnlyPeersItsAccessListLetsRead) {
    SyncFileEntry* entry = AddFile("dir/file.bin");
    ASSERT_NE(entry, nullptr);
    const FileVersionId version = LoginVersion(*entry);

    // A user the list does not know.
    record_->user_id = SharedTestIdentity(1)->GetId();
    LogIn("dir/file.bin", version);
    ExpectRefused();
    EXPECT_EQ(log_->Count("peer has no access to the folder"), 1);
    ASSERT_EQ(transfers_->made.size(), 1u);
    EXPECT_TRUE(transfers_->made[0]->taken.empty());
    // The transfer loaded for nothing may go when idle.
    EXPECT_TRUE(transfers_->made[0]->IsIdleUnloadAllowed());
    raw_->SetListener(nullptr);
    raw_->Close();

    // The folder's own member reads.
    record_->user_id = SharedTestIdentity(0)->GetId();
    LogIn("dir/file.bin", version);
    ASSERT_TRUE(Settle([&] { return incoming_ && incoming_->IsLoggedIn(); }));
    EXPECT_EQ(transfers_->made[0]->taken.size(), 1u);
}

TEST_F(PeerLoginTest, TheFolderHearsOfEachConnectionThatOpensOrCloses) {
    SyncFileEntry* entry = AddFile("dir/file.bin");
    ASSERT_NE(entry, nullptr);
    LogIn("dir/file.bin", LoginVersion(*entry));
    ASSERT_TRUE(Settle([&] { return incoming_ && incoming_->IsLoggedIn(); }));
    incoming_->Disconnect("Synced", false);
    ASSERT_FALSE(folder_->changes.empty());
    const RecordingFolder::ConnectionChange& change = folder_->changes.back();
    EXPECT_TRUE(change.closed);
    EXPECT_FALSE(change.failed);
    EXPECT_EQ(change.reason, "Synced");
    EXPECT_EQ(change.peer.bytes[19], 0x21);
    EXPECT_EQ(change.index, entry->GetSerial());

    // A folder whose peer record went hears nothing.
    PeerConnectionChange lost;
    lost.closed = true;
    const size_t heard = folder_->changes.size();
    std::weak_ptr<PeerWireRecord> gone;
    {
        auto record = std::make_shared<TestRecord>();
        gone = record;
    }
    SyncPeerDisconnectThreadMessage(controller_, gone, folder_, lost).Run();
    EXPECT_EQ(folder_->changes.size(), heard);
    SyncPeerDisconnectThreadMessage(controller_, record_, folder_, lost).Run();
    EXPECT_EQ(folder_->changes.size(), heard + 1);
}

}  // namespace
}  // namespace torrenttest
