// A piece transfer on a real disk pool meeting in-memory peers over an
// in-process tunnel: the transfer's side opens its streams through a test
// discovery on one end of the tunnel and accepts what the other end opens;
// the peers' side serves each stream with the next in-memory transfer the
// test queued.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/torrent/torrent_file.h"
#include "sync/torrent/transfer_stream_opener.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/mapping/log_lines.h"
#include "tests/torrent/memory_transfer.h"
#include "tests/torrent/torrent_test_support.h"

namespace torrenttest {

inline constexpr uint32_t kPeerVersion = PeerVersion::Make(2, 7, 0);

inline PeerWirePeer WirePeer(uint8_t tag) {
    PeerWirePeer peer;
    peer.id.bytes[0] = tag;
    peer.id.bytes[19] = tag;
    peer.version = kPeerVersion;
    return peer;
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens streams on the transfer's end of the tunnel.
class TunnelOpener : public TransferStreamOpener {
public:
    TunnelOpener(tunneltest::TestCore& core, tunneltest::InProcTunnels& tunnels)
        : core_(core), tunnels_(tunnels) {}
    std::shared_ptr<TunnelledSocket> MakeStream() override {
        return std::make_shared<TunnelledSocket>(core_.config, core_.context);
    }
    bool OpenTunneledConnection(const PeerID& peer,
                                const std::shared_ptr<TunnelledSocket>& stream) override {
        opened.push_back(peer);
        return !refuse && tunnels_.a->OpenStream(stream);
    }

    bool refuse = false;
    std::vector<PeerID> opened;

private:
    tunneltest::TestCore& core_;
    tunneltest::InProcTunnels& tunnels_;
};

class TorrentPeersTest : public TorrentTest {
protected:
    static constexpr uint64_t kPieces = 6;

    void SetUp() override {
        TorrentTest::SetUp();
        StartDiskPool();
        std::string bytes(kPieces * wiretest::kPieceSize, '\0');
        for (uint64_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(wiretest::ContentByte(i));
        content_ = bytes;
        built_ = BuildFile(key_, content_, wiretest::kPieceSize);
        ASSERT_EQ(built_.pieces, kPieces);
        // The peers' end serves each stream as the next queued server says.
        tunnels_.b->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& in) {
                ASSERT_FALSE(serving_.empty()) << "a stream nobody serves";
                PeerConnection::LoginCallback serve = serving_.front();
                serving_.pop_front();
                auto incoming = std::make_shared<PeerConnection>(peers_general_);
                remote_.push_back(incoming);
                incoming->AcceptIncoming(WirePeer(0x77), in, serve);
            });
        // The transfer's end hands what the peers open to the transfer.
        tunnels_.a->SetIncomingStreamCallback([this](TunnelConnection*,
                                                     const std::shared_ptr<TunnelledSocket>& in) {
            ASSERT_FALSE(accepting_.empty()) << "a stream from nobody";
            const PeerWirePeer peer = accepting_.front();
            accepting_.pop_front();
            auto incoming = std::make_shared<PeerConnection>(context_->general_settings);
            accepted_.push_back(incoming);
            incoming->AcceptIncoming(peer, in, [this](const std::shared_ptr<PeerConnection>& c) {
                EXPECT_TRUE(file_->OnIncomingConnection(c));
            });
        });
    }
    void TearDown() override {
        for (auto* list : {&remote_, &accepted_, &outgoing_}) {
            for (auto& connection : *list) connection->Disconnect("test over", false);
            list->clear();
        }
        if (file_) others_.push_back(file_);
        for (auto& other : others_) other->Remove("test over");
        // Entry jobs never run hold their transfer's references.
        kept_->jobs.clear();
        DrainUntil([&] {
            for (auto& other : others_)
                if (other->GetFsRefs() != 0) return false;
            return true;
        });
        others_.clear();
        file_.reset();
        entry_.reset();
        more_entries_.clear();
        tunnels_.Release();
        seeders_.clear();
        SetCachedSteadySeconds(GetSteadySeconds());
        log_.reset();
        TorrentTest::TearDown();
    }

    // The transfer of the file, with or without its metadata, nothing held.
    TorrentFile& MakeTransfer(bool with_metadata) {
        // An earlier one stays until the test ends, with its entry.
        if (file_) others_.push_back(file_);
        if (entry_) more_entries_.push_back(std::move(entry_));
        entry_ = MakeEntry("download.bin", built_.hash, static_cast<uint32_t>(kPieces),
                           static_cast<int64_t>(content_.size()));
        file_ = std::make_shared<TorrentFile>(settings_);
        file_->Init(*entry_, controller_, nullptr, folder_, nullptr);
        partial_ = PartialPath(*entry_);
        if (with_metadata) {
            file_->SetMetadata(built_.metadata);
            EXPECT_TRUE(file_->ApplyMetadata());
        }
        return *file_;
    }

    // A peer holding the whole file, served to the next stream the
    // transfer opens.
    wiretest::TestTransfer& QueueSeeder() {
        std::vector<uint64_t> all;
        for (uint64_t piece = 0; piece < kPieces; ++piece) all.push_back(piece);
        return QueuePeer(all);
    }
    // `silent`: after its answer to the login the peer reads nothing more.
    wiretest::TestTransfer& QueuePeer(const std::vector<uint64_t>& held, bool silent = false) {
        wiretest::TestTransfer* peer = &MakePeer(held);
        serving_.push_back([peer, silent](const std::shared_ptr<PeerConnection>& c) {
            c->OnTorrentLoaded(peer);
            if (silent) c->SetParked(true);
        });
        return *peer;
    }
    // A peer transfer holding these pieces, served to nobody yet.
    wiretest::TestTransfer& MakePeer(const std::vector<uint64_t>& held) {
        seeders_.push_back(std::make_unique<wiretest::TestTransfer>(kPieces, held));
        seeders_.back()->metadata_size = static_cast<int64_t>(file_->GetInfoLength());
        return *seeders_.back();
    }

    // The peer `peer` opens a connection to the transfer, served by `remote`.
    std::shared_ptr<PeerConnection> DialIn(const PeerWirePeer& peer,
                                           wiretest::TestTransfer& remote) {
        accepting_.push_back(peer);
        auto stream = std::make_shared<TunnelledSocket>(core_.config, core_.context);
        auto outgoing = std::make_shared<PeerConnection>(peers_general_);
        outgoing_.push_back(outgoing);
        outgoing->StartOutgoing(WirePeer(0x55), stream, &remote);
        EXPECT_TRUE(tunnels_.b->OpenStream(stream));
        outgoing->Pump();
        return outgoing;
    }

    // Collects the log from now on, debug lines included.
    net_test::LogLines& StartLog() {
        log_ = std::make_unique<net_test::LogLines>();
        return *log_;
    }
    // Lines of the log since StartLog that hold the text.
    int Logged(const std::string& text) { return log_ ? log_->Count(text) : 0; }

    // Runs the network and the disk pool's completions until `done`.
    bool Settle(const std::function<bool()>& done) {
        return core_.RunUntil(
            [&] {
                disk_->ProcessCompleted(queue_);
                // Read as it comes, before the ring wraps.
                if (log_) log_->Lines();
                return done();
            },
            std::chrono::milliseconds(20000));
    }
    // Runs the network a while.
    void Idle(int passes = 50) {
        for (int i = 0; i < passes; ++i) {
            core_.Run();
            disk_->ProcessCompleted(queue_);
            if (log_) log_->Lines();
        }
    }

    // The general settings of the peers' device; the transfer's folder has
    // its core's.
    std::shared_ptr<GeneralSettings> peers_general_ = std::make_shared<GeneralSettings>();
    std::unique_ptr<net_test::LogLines> log_;
    std::string content_;
    BuiltFile built_;
    std::string partial_;
    tunneltest::TestCore core_;
    tunneltest::InProcTunnels tunnels_{core_};
    TunnelOpener opener_{core_, tunnels_};
    std::unique_ptr<SyncFileEntry> entry_;
    std::shared_ptr<TorrentFile> file_;
    // More transfers of the test, removed with it.
    std::vector<std::shared_ptr<TorrentFile>> others_;
    std::vector<std::unique_ptr<SyncFileEntry>> more_entries_;
    std::vector<std::unique_ptr<wiretest::TestTransfer>> seeders_;
    std::deque<PeerConnection::LoginCallback> serving_;
    std::deque<PeerWirePeer> accepting_;
    // The peers' ends of the streams the transfer opened.
    std::vector<std::shared_ptr<PeerConnection>> remote_;
    // The transfer's ends of the streams the peers opened, and the peers'.
    std::vector<std::shared_ptr<PeerConnection>> accepted_;
    std::vector<std::shared_ptr<PeerConnection>> outgoing_;
};

}  // namespace torrenttest
