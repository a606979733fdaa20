// The streams a folder's peers open to it, sorted by their first bytes,
// driven alone through a fake of what they ask of their folder: streams whose
// bytes the test puts in their receive queue itself, the waiting for an
// ident and its time-out, and the checks of a whole-file login.
#include "sync/transfer/incoming_streams.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/folder_key.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/settings/transfer_settings.h"
#include "sync/torrent/file_version_id.h"
#include "sync/transfer/folder_transfer_streams.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/base64.h"
#include "sync/util/util_helpers.h"
#include "tests/fs/log_lines.h"
#include "tests/transfer/raw_stream_reader.h"

namespace {

PeerID StreamPeer(uint8_t last) {
    PeerID id;
    id.bytes[0] = 0x21;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// What the streams ask of their folder, answered as the test sets it and
// recorded.
class FakeStreamsFolder : public IncomingStreamsFolder {
public:
    std::shared_ptr<SyncPeer> FindStreamPeer(const PeerID& id) const override {
        auto found = peers.find(id.bytes[PeerID::kSize - 1]);
        return found != peers.end() && found->second->peer_id() == id ? found->second : nullptr;
    }
    void AcceptMessageStream(const std::shared_ptr<SyncPeer>& peer,
                             const std::shared_ptr<TunnelledSocket>& stream) override {
        message_streams.emplace_back(peer, stream);
    }
    const FolderKey* GetStreamKey() const override { return key.get(); }
    const char* WhyNoFileService() const override { return refusal; }
    std::shared_ptr<FileTransfer> LoadTransferForLogin(const std::string& path,
                                                       const FileVersionId& version,
                                                       uint32_t peer_version) override {
        logins.push_back(path + " " + version.hash.to_hex_string<std::string>() + " " +
                         std::to_string(peer_version));
        return nullptr;
    }
    std::shared_ptr<TransferSettings> GetStreamSettings() const override { return settings; }
    std::string GetStreamsLogName() const override { return "streams"; }

    std::map<uint8_t, std::shared_ptr<SyncPeer>> peers;
    std::shared_ptr<FolderKey> key;
    const char* refusal = nullptr;
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>();
    std::vector<std::pair<std::shared_ptr<SyncPeer>, std::shared_ptr<TunnelledSocket>>>
        message_streams;
    std::vector<std::string> logins;
};

// Takes the piece streams it is told to and records them.
class RecordingTransferStreams : public FolderTransferStreams {
public:
    bool AcceptDirect(FileTransfer&, const std::shared_ptr<SyncPeer>&,
                      const std::shared_ptr<TunnelledSocket>&) override {
        return false;
    }
    bool AcceptPieces(const std::shared_ptr<SyncPeer>& peer,
                      const std::shared_ptr<TransferSettings>& settings,
                      const std::shared_ptr<TunnelledSocket>&) override {
        pieces.emplace_back(peer, settings);
        return take;
    }
    bool take = true;
    std::vector<std::pair<std::shared_ptr<SyncPeer>, std::shared_ptr<TransferSettings>>> pieces;
};

class IncomingStreamsPartTest : public ::testing::Test {
protected:
    // The whole-file stream's line is a detail line.
    IncomingStreamsPartTest() : lines_(LOG_CORE | LOG_NORMAL | LOG_DETAIL3) {
        // Streams of no tunnel arm no timers.
        config_->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
        folder_.key = FolderKey::CreateFromSecret(
            std::string("A").append(Base32Encode(ByteVector(std::string(20, '\x44').data(), 20))));
        Known(1, false);
        NewLogLines();
    }
    ~IncomingStreamsPartTest() override { streams_.ClosePending(); }
    std::shared_ptr<SyncPeer> Known(uint8_t last, bool encrypted) {
        auto peer = std::make_shared<SyncPeer>(nullptr, StreamPeer(last), last, nullptr);
        peer->UpdateConnectionInfo(SockAddr::FromIPv4(0xC0A80000 + last, 4000), TRANSPORT_TCP,
                                   0x03010002, ByteVector(), encrypted);
        folder_.peers[last] = peer;
        return peer;
    }
    // A stream of the peer (by its last id byte) holding the bytes.
    std::shared_ptr<TunnelledSocket> Stream(const std::string& bytes, uint8_t from = 1) {
        auto stream = std::make_shared<TunnelledSocket>(config_, context_, StreamPeer(from), 7);
        FeedStream(*stream, bytes);
        return stream;
    }
    static std::string Login(const std::string& dict, size_t extra = 0) {
        std::string out("\x13Plenwarden proto v3", 20);
        const uint32_t n = static_cast<uint32_t>(dict.size());
        out += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
        return out + dict + std::string(extra, 'x');
    }
    // A login for the folder's own share asking for file "a" at version "x".
    std::string OwnLogin() const {
        const ByteVector& id = folder_.key->GetId();
        const std::string share(reinterpret_cast<const char*>(id.data()), id.size());
        return Login("d1:f1:a1:i1:x1:p20:pppppppppppppppppppp1:s" + std::to_string(share.size()) +
                     ":" + share + "e");
    }
    static bool Closed(const TunnelledSocket& stream) { return stream.state() == DataPipe::CLOSED; }

    LogCategoryLines lines_;
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    std::shared_ptr<DataPipeThreadConfig> config_ = std::make_shared<DataPipeThreadConfig>();
    FakeStreamsFolder folder_;
    IncomingStreams streams_{folder_};
};

TEST_F(IncomingStreamsPartTest, AStreamIsSortedByItsFirstBytes) {
    const std::string message = std::string("\0\0\0\x08", 4) + "d1:mi1ee";
    const std::string login = Login("d1:f1:a1:i1:x1:p20:pppppppppppppppppppp1:s1:se");
    const struct {
        const char* name;
        std::string bytes;
        const char* line;  // expected in the log; null: none of the three
        bool closed;
    } cases[] = {
        {"whole-file login with extra bytes", Login("d1:ai1ee", 3),
         "unexpected packet size 11, want 8", true},
        {"whole-file login for another share", login, "load torrent failed: no such share id",
         true},
        {"whole-file login of length 0", Login(""), "recognized incoming DirectTorrent", true},
        {"login that is no dictionary", Login("i5e"), "recognized incoming DirectTorrent", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = Stream(c.bytes);
        streams_.OnIncomingConnection(StreamPeer(1), stream);
        const std::vector<std::string> logged = NewLogLines();
        EXPECT_EQ(CountLines(logged, c.line), 1);
        EXPECT_EQ(Closed(*stream), c.closed);
        EXPECT_EQ(streams_.GetPendingCount(), 0u);
    }
    EXPECT_TRUE(folder_.message_streams.empty());

    // A message stream goes back to the folder with its peer.
    auto messages = Stream(message);
    streams_.OnIncomingConnection(StreamPeer(1), messages);
    EXPECT_EQ(CountLines(NewLogLines(), "recognized incoming PeerMessageConnection"), 1);
    ASSERT_EQ(folder_.message_streams.size(), 1u);
    EXPECT_EQ(folder_.message_streams[0].first, folder_.peers[1]);
    EXPECT_EQ(folder_.message_streams[0].second, messages);
    EXPECT_FALSE(Closed(*messages));
}

TEST_F(IncomingStreamsPartTest, APieceStreamGoesToThePieceTransfersOrIsClosed) {
    const std::string pieces = std::string("\x13Plenwarden protocol", 20) + std::string(48, '\0');
    auto refused = Stream(pieces);
    streams_.OnIncomingConnection(StreamPeer(1), refused);
    EXPECT_TRUE(Closed(*refused)) << "the null hand-over takes none";
    EXPECT_EQ(CountLines(NewLogLines(), "no piece transfers to take the stream"), 1);

    auto hand_over = std::make_shared<RecordingTransferStreams>();
    streams_.SetTransferStreams(hand_over);
    auto taken = Stream(pieces);
    streams_.OnIncomingConnection(StreamPeer(1), taken);
    EXPECT_FALSE(Closed(*taken));
    ASSERT_EQ(hand_over->pieces.size(), 1u);
    EXPECT_EQ(hand_over->pieces[0].first, folder_.peers[1]);
    EXPECT_EQ(hand_over->pieces[0].second, folder_.settings);

    hand_over->take = false;
    auto again = Stream(pieces);
    streams_.OnIncomingConnection(StreamPeer(1), again);
    EXPECT_TRUE(Closed(*again));

    // No hand-over given: the null one again.
    streams_.SetTransferStreams(nullptr);
    auto last = Stream(pieces);
    streams_.OnIncomingConnection(StreamPeer(1), last);
    EXPECT_TRUE(Closed(*last));
    EXPECT_EQ(hand_over->pieces.size(), 2u);
}

TEST_F(IncomingStreamsPartTest, AWholeFileLoginForTheShareIsCheckedBeforeAnyFileIsLoaded) {
    Known(2, true);
    const struct {
        const char* name;
        uint8_t from;
        const char* refusal;
        const char* line;
        bool loaded;
    } cases[] = {
        {"the folder serves no file", 1, "load torrent failed: share can't seed",
         "load torrent failed: share can't seed", false},
        {"from a device the folder does not know", 3, nullptr,
         "load torrent failed: unable to find peer", false},
        {"from an encrypted peer", 2, nullptr, "encrypted session does not support direct", false},
        {"for a version not here", 1, nullptr, "load torrent failed: can't load", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder_.refusal = c.refusal;
        folder_.logins.clear();
        auto stream = Stream(OwnLogin(), c.from);
        streams_.OnIncomingConnection(StreamPeer(1), stream);
        EXPECT_EQ(CountLines(NewLogLines(), c.line), 1);
        EXPECT_TRUE(Closed(*stream));
        EXPECT_EQ(folder_.logins.size(), c.loaded ? 1u : 0u);
    }
    // The path, the version's hash and the peer's version as the login and
    // the peer gave them.
    EXPECT_EQ(folder_.logins, std::vector<std::string>{"a 78 50397186"});
}

TEST_F(IncomingStreamsPartTest, AStreamWaitsForItsIdentAndTimesOut) {
    // Split inside the ident, then inside the login: sorted once whole.
    const std::string login = Login("d1:ai1ee");
    auto stream = Stream(login.substr(0, 3));
    streams_.OnIncomingConnection(StreamPeer(1), stream);
    EXPECT_EQ(streams_.GetPendingCount(), 1u);
    FeedStream(*stream, login.substr(3, 20));
    EXPECT_EQ(streams_.GetPendingCount(), 1u);
    FeedStream(*stream, login.substr(23));
    EXPECT_EQ(streams_.GetPendingCount(), 0u);
    EXPECT_EQ(CountLines(NewLogLines(), "recognized incoming DirectTorrent"), 1);

    // A message stream needs only one byte that is not the file ident's.
    auto message = Stream(std::string("\0", 1));
    streams_.OnIncomingConnection(StreamPeer(1), message);
    EXPECT_EQ(streams_.GetPendingCount(), 0u);
    EXPECT_FALSE(Closed(*message));

    // An empty stream, and one whose login claims more than a login holds.
    const int64_t saved = GetCachedSteadySeconds();
    SetCachedSteadySeconds(50000);
    auto silent = Stream("");
    streams_.OnIncomingConnection(StreamPeer(1), silent);
    auto huge = Stream(std::string("\x13Plenwarden proto v3\x7F\xFF\xFF\xFF", 24));
    streams_.OnIncomingConnection(StreamPeer(1), huge);
    EXPECT_TRUE(Closed(*huge)) << "a login beyond the limit is not waited for";
    EXPECT_EQ(streams_.GetPendingCount(), 1u);
    SetCachedSteadySeconds(50000 + IncomingStreams::kIdentTimeoutSeconds - 1);
    streams_.ExpirePending();
    EXPECT_FALSE(Closed(*silent));
    SetCachedSteadySeconds(50000 + IncomingStreams::kIdentTimeoutSeconds);
    streams_.ExpirePending();
    EXPECT_TRUE(Closed(*silent));
    EXPECT_EQ(streams_.GetPendingCount(), 0u);
    EXPECT_EQ(CountLines(NewLogLines(), "incoming stream sent no ident within 30 seconds"), 1);

    // A waiting stream that the far side ends waits no more; one still
    // waiting when the folder goes is closed then.
    auto broken = Stream("");
    streams_.OnIncomingConnection(StreamPeer(1), broken);
    broken->DataPipeOnState(nullptr, DataPipe::CLOSED, DataPipeError());
    EXPECT_EQ(streams_.GetPendingCount(), 0u);
    auto waiting = Stream("");
    streams_.OnIncomingConnection(StreamPeer(1), waiting);
    streams_.ClosePending();
    EXPECT_TRUE(Closed(*waiting));
    EXPECT_EQ(streams_.GetPendingCount(), 0u);
    SetCachedSteadySeconds(saved);

    // A stream from a device the folder does not know is closed at once.
    auto stranger = Stream(std::string("\0\0\0\x01", 4));
    streams_.OnIncomingConnection(StreamPeer(42), stranger);
    EXPECT_TRUE(Closed(*stranger));
    EXPECT_EQ(CountLines(NewLogLines(), "PeerMessageConnection for unknown peer"), 1);
}

}  // namespace
