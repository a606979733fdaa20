// The tunnel alone over a recording bottom layer: the packets it writes are
// read back from the wire format, and the packets it gets are written by
// hand.
#include "sync/discovery/tunnel_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/tunnelled_socket.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/thread_timer.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/fs/log_lines.h"
#include "tests/net/pipe_test_support.h"

namespace {

using pipetest::RecordingBottom;
using tunneltest::Packet;
using tunneltest::StreamRecorder;
using tunneltest::Wire;

// The header format changes at 0x02060000. kV1Peer lies below that version and kV2Peer exactly on
// it.
constexpr uint32_t kV1Peer = 0x02050003;
constexpr uint32_t kV2Peer = 0x02060000;
constexpr uint8_t kOpen = 1, kAccepted = 2, kTunnelConnectionData = 3, kTunnelConnectionClose = 4,
                  kPing = 5, kTunnelConnectionCompressed = 6;

// The ids made here differ in their first byte only, so the argument decides which side has the
// greater id.
PeerID TunnelPeerId(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[19] = 7;
    return id;
}

// Lines of the tunnel's log categories reach the log ring while it lives.
class TunnelLines : public LogCategoryLines {
public:
    TunnelLines() : LogCategoryLines(kPipeLogCategory | kTunnelLifeLogCategory | LOG_DETAIL3) {}
};

class TunnelConnectionTest : public testing::Test {
protected:
    ~TunnelConnectionTest() override { Reset(); }

    // Closes and deletes the tunnel, for a test that makes another.
    void Reset() {
        // The recorders are locals of the test, or of one pass of its loop, and are gone by the
        // time this runs. Closing the tunnel below changes the streams' states, so the listeners
        // have to be detached before it.
        for (auto& stream : streams_) stream->SetListener(nullptr);
        streams_.clear();
        incoming_.clear();
        incoming_queued_.clear();
        states_at_close_.clear();
        closed_calls_ = 0;
        // The next tunnel gets a new bottom layer with an empty record, so reading starts from its
        // beginning.
        read_ = 0;
        // Empty for a test that builds its tunnels itself and never calls Make().
        if (tunnel_ != nullptr) {
            tunnel_->Close();
            pipetest::StopAndDelete(tunnel_, [this] { thread_.RunAll(); });
            tunnel_ = nullptr;
        }
    }

    // With the default ids this side has the smaller one, so the streams it opens have ids without
    // the top bit.
    void Make(uint32_t version, const PeerID& local = TunnelPeerId(0x20),
              const PeerID& remote = TunnelPeerId(0x30)) {
        v2_ = version >= 0x02060000;
        bottom_ = new RecordingBottom();
        bottom_->Report(DataPipe::OPEN);
        // The constructor takes the remote id before the local one, the reverse of the order in
        // Make(). Swapping them would turn round which side sets the top bit.
        tunnel_ = new TunnelConnection(Config(), context_, remote, local, version, 0, SockAddr());
        tunnel_->SetLower(bottom_);
        tunnel_->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                incoming_.push_back(stream);
                // The queue length is noted during the callback, because data later in the same
                // read makes it grow before the test can look.
                incoming_queued_.push_back(stream->received().size());
            });
        // Takes its picture while the owner is being told. Streams already failed, and a count of
        // 0, prove that they were dealt with first; looking after the call could not show the
        // order.
        tunnel_->SetClosedCallback([this](TunnelConnection* tunnel) {
            ++closed_calls_;
            streams_left_at_close_ = tunnel->GetStreamCount();
            for (auto& stream : streams_) states_at_close_.push_back(stream->state());
        });
    }

    std::shared_ptr<TunnelledSocket> Open(StreamRecorder* recorder = nullptr) {
        auto stream = std::make_shared<TunnelledSocket>(Config(), context_);
        // The listener is set before the stream is opened, so it also hears of a state change made
        // inside OpenStream(). Opening writes an open packet, which many tests discard with a call
        // to Sent().
        stream->SetListener(recorder);
        EXPECT_TRUE(tunnel_->OpenStream(stream));
        streams_.push_back(stream);
        return stream;
    }
    // The message thread's configuration; its timers run only when a test
    // runs timers_.
    std::shared_ptr<DataPipeThreadConfig> Config() {
        auto config = thread_.MakeConfig();
        config->AddTimer = [this](std::shared_ptr<ThreadTimer> timer) {
            timers_.Add(std::move(timer));
        };
        return config;
    }
    void Feed(const std::string& bytes) { bottom_->Send(bytes); }
    // The packets written since the last call.
    std::vector<Packet> Sent() {
        // Only the part after read_ is parsed, and read_ then moves past each packet by its
        // payload and header. "small" moves it by 15 with the newer header and by 13 with the
        // older one. Without that, packets would be counted twice.
        const std::string all = bottom_->Written();
        std::vector<Packet> packets = tunneltest::ParseWire(all.substr(read_), v2_);
        for (const Packet& packet : packets) read_ += packet.payload.size() + (v2_ ? 10 : 8);
        return packets;
    }
    std::string Send(TunnelledSocket& stream, const std::string& text) {
        // The span comes from the stream itself, which leaves room for a header in front of the
        // data. ArenaSpan::CopyOf() gives a span without that room and so takes the other way
        // through the send.
        ArenaSpan span = stream.AllocateSpan(text.size());
        memcpy(span.data(), text.data(), text.size());
        stream.Send(std::move(span));
        return text;
    }

    pipetest::TaskQueue thread_;
    ThreadTimerList timers_{0};
    std::shared_ptr<RunContext> context_ = discoverytest::ContextOfItsOwn();
    RecordingBottom* bottom_ = nullptr;
    TunnelConnection* tunnel_ = nullptr;
    bool v2_ = false;
    size_t read_ = 0;
    std::vector<std::shared_ptr<TunnelledSocket>> streams_;
    std::vector<std::shared_ptr<TunnelledSocket>> incoming_;
    std::vector<uint64_t> incoming_queued_;
    int closed_calls_ = 0;
    size_t streams_left_at_close_ = 0;
    std::vector<DataPipe::State> states_at_close_;
};

TEST_F(TunnelConnectionTest, TheHeaderVersionFollowsThePeersVersion) {
    // 0x0205FFFF and kV2Peer are neighbours on the two sides of the change; the other versions lie
    // further away.
    struct Case {
        uint32_t version;
        bool v2;
    } cases[] = {{0x01020000, false},
                 {kV1Peer, false},
                 {0x0205FFFF, false},
                 {kV2Peer, true},
                 {0x03010002, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Each case has its own task queue and stack, and the fixture's tunnel_ stays empty
        // throughout.
        pipetest::TaskQueue thread;
        auto* bottom = new RecordingBottom();
        bottom->Report(DataPipe::OPEN);
        auto* tunnel = new TunnelConnection(thread.MakeConfig(), context_, TunnelPeerId(1),
                                            TunnelPeerId(2), c.version, 0, SockAddr());
        tunnel->SetLower(bottom);
        EXPECT_EQ(tunnel->UsesV2Headers(), c.v2);
        auto stream = std::make_shared<TunnelledSocket>(thread.MakeConfig(), context_);
        ASSERT_TRUE(tunnel->OpenStream(stream));
        const std::string written = bottom->Written();
        // An open packet has no payload, so the size of the write is the size of the header: 10
        // bytes or 8.
        ASSERT_EQ(written.size(), c.v2 ? 10u : 8u);
        const auto packets = tunneltest::ParseWire(written, c.v2);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, kOpen);
        EXPECT_EQ(packets[0].id, stream->stream_id());
        tunnel->Close();
        EXPECT_EQ(stream->state(), DataPipe::CLOSED);
        pipetest::StopAndDelete(tunnel, [&] { thread.RunAll(); });
    }
}

TEST_F(TunnelConnectionTest, AV1WriteIsCutIntoPacketsOfAtMost1458Bytes) {
    Make(kV1Peer);
    auto stream = Open();
    Sent();
    std::string text(3000, '\0');
    // The pattern repeats every 256 bytes, and 1458 is no multiple of 256. The two full pieces
    // therefore differ, and a swapped or repeated piece would show in the joined text.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    Send(*stream, text);
    const auto packets = Sent();
    ASSERT_EQ(packets.size(), 3u);
    std::string joined;
    // Two full packets carry 2916 bytes, which leaves 84 for the third.
    const size_t sizes[] = {1458, 1458, 84};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].type, kTunnelConnectionData);
        EXPECT_EQ(packets[i].id, stream->stream_id());
        EXPECT_EQ(packets[i].payload.size(), sizes[i]);
        joined += packets[i].payload;
    }
    EXPECT_EQ(joined, text);
}

TEST_F(TunnelConnectionTest, AV2WriteGoesWholeUpToTheSendLimitAndIsCutAbove) {
    Make(kV2Peer);
    auto stream = Open();
    Sent();
    Send(*stream, "small");
    // A span from the stream's memory with room for the header goes down in
    // one write; a plain one needs a separate header.
    ArenaSpan plain = ArenaSpan::CopyOf("plain", 5);
    stream->Send(std::move(plain));
    // Twice the limit and 3 bytes more gives three packets, the last with 3 bytes. With the two
    // short ones before them, five are expected in all.
    const std::string big(TunnelConnection::kSendPayloadLimit * 2 + 3, 'b');
    Send(*stream, big);
    const auto packets = Sent();
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0].payload, "small");
    EXPECT_EQ(packets[1].payload, "plain");
    EXPECT_EQ(packets[2].payload.size(), TunnelConnection::kSendPayloadLimit);
    EXPECT_EQ(packets[3].payload.size(), TunnelConnection::kSendPayloadLimit);
    EXPECT_EQ(packets[4].payload.size(), 3u);
    EXPECT_EQ(packets[2].payload + packets[3].payload + packets[4].payload, big);
}

TEST_F(TunnelConnectionTest, TheSideWithTheGreaterPeerIdSetsTheTopBitOfItsStreamIds) {
    // Each side picks its ids without asking the other. As only one of them sets the top bit, two
    // streams opened at the same moment from both ends can never share an id.
    struct Case {
        uint8_t local;
        uint8_t remote;
        bool top_bit;
    } cases[] = {{0x30, 0x20, true}, {0x20, 0x30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        Reset();
        Make(kV2Peer, TunnelPeerId(c.local), TunnelPeerId(c.remote));
        std::vector<uint32_t> ids;
        for (int i = 0; i < 5; ++i) ids.push_back(Open()->stream_id());
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ((ids[i] & 0x80000000u) != 0, c.top_bit) << ids[i];
            // Ids must also differ within one side, so each new one is compared with all those
            // before it.
            for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
        }
    }
}

TEST_F(TunnelConnectionTest, AnOpenIsAcceptedAndTheStreamReachesTheOwnerWithItsFirstData) {
    Make(kV2Peer);
    Feed(Wire(true, kOpen, 42));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kAccepted);
    EXPECT_EQ(sent[0].id, 42u);
    EXPECT_EQ(tunnel_->GetStreamCount(), 1u);
    // The open alone is answered and counted, but the owner hears nothing yet. It gets the stream
    // with the first data.
    EXPECT_TRUE(incoming_.empty());

    // Both packets arrive in one read, and the owner is called between them: 5 bytes are queued at
    // the callback and 11 at the end.
    Feed(Wire(true, kTunnelConnectionData, 42, "first") +
         Wire(true, kTunnelConnectionData, 42, "second"));
    ASSERT_EQ(incoming_.size(), 1u);
    // The first data waited in the stream when the owner got it; a listener
    // set afterwards reads it from the queue and hears of the later data.
    EXPECT_EQ(incoming_queued_[0], 5u);
    std::shared_ptr<TunnelledSocket> stream = incoming_[0];
    EXPECT_EQ(stream->state(), DataPipe::OPEN);
    EXPECT_FALSE(stream->IsOutgoing());
    EXPECT_EQ(stream->stream_id(), 42u);
    EXPECT_EQ(stream->remote_peer(), TunnelPeerId(0x30));
    EXPECT_EQ(stream->received().size(), 11u);

    StreamRecorder recorder;
    stream->SetListener(&recorder);
    Feed(Wire(true, kTunnelConnectionData, 42, "third"));
    EXPECT_EQ(recorder.data, "firstsecondthird");
    // Setting the listener did not call it for the 11 bytes already waiting. The one call came
    // with "third" and let it read all 16.
    EXPECT_EQ(recorder.data_calls, 1);
    // This stream is in incoming_, where Reset() detaches no listeners, so it has to be done here
    // before the recorder is destroyed.
    stream->SetListener(nullptr);
    stream->Close();
}

TEST_F(TunnelConnectionTest, WithoutAnIncomingCallbackTheNewStreamIsClosedAtOnce) {
    Make(kV2Peer);
    tunnel_->SetIncomingStreamCallback(nullptr);
    Feed(Wire(true, kOpen, 9) + Wire(true, kTunnelConnectionData, 9, "x"));
    const auto sent = Sent();
    // The accepting packet still goes out when the open arrives. The close follows at the first
    // data, when there is no owner to hand the stream to.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].type, kTunnelConnectionClose);
    EXPECT_EQ(sent[1].id, 9u);
    EXPECT_EQ(tunnel_->GetStreamCount(), 0u);
}

TEST_F(TunnelConnectionTest, AnOutgoingStreamMaySendBeforeItIsAcceptedAndOpensOnAcceptance) {
    Make(kV2Peer);
    StreamRecorder recorder;
    auto stream = Open(&recorder);
    EXPECT_EQ(stream->state(), DataPipe::INITIAL);
    EXPECT_TRUE(stream->IsOutgoing());
    // The stream is still INITIAL here. Data is written at once and not held back until the peer
    // accepts.
    Send(*stream, "early");
    Feed(Wire(true, kAccepted, stream->stream_id()));
    EXPECT_EQ(stream->state(), DataPipe::OPEN);
    EXPECT_EQ(recorder.states, (std::vector<DataPipe::State>{DataPipe::OPEN}));
    Feed(Wire(true, kTunnelConnectionData, stream->stream_id(), "reply"));
    EXPECT_EQ(recorder.data, "reply");
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // The open has to come before the data on the wire, as the peer would otherwise get data for
    // an id it does not know.
    EXPECT_EQ(sent[0].type, kOpen);
    EXPECT_EQ(sent[1].payload, "early");
}

TEST_F(TunnelConnectionTest, ThePeersCloseEndsTheStreamAndForgetsIt) {
    Make(kV2Peer);
    StreamRecorder recorder;
    auto stream = Open(&recorder);
    Sent();
    Feed(Wire(true, kTunnelConnectionClose, stream->stream_id()));
    EXPECT_EQ(stream->state(), DataPipe::CLOSED);
    // The tunnel has already let go of the stream while the test still holds it. What the test
    // does with it next must therefore have no effect on the wire.
    EXPECT_FALSE(stream->IsAttached());
    EXPECT_EQ(tunnel_->GetStreamCount(), 0u);
    // Nothing more goes out for it, and its own close sends nothing.
    Send(*stream, "dropped");
    stream->Close();
    EXPECT_TRUE(Sent().empty());
}

// Packets for a stream this side forgot are dropped; the line that says so
// comes once an interval, the next one with the count of those left out, so
// that a peer that keeps sending on a closed stream cannot fill the log.
TEST_F(TunnelConnectionTest, PacketsForUnknownStreamsAreDiscardedAndLoggedOnceAnInterval) {
    // The cached clock is shared by the whole process, so its value is saved here and put back at
    // the end for the tests that follow.
    const int64_t saved = GetCachedSteadySeconds();
    TunnelLines lines;
    Make(kV2Peer);
    StreamRecorder recorder;
    auto stream = Open(&recorder);
    // Throws away the lines logged while the tunnel was being made, so the counts below see the
    // flood alone.
    NewLogLines();
    SetCachedSteadySeconds(50000);
    // The close for id 77 comes first and is the packet the single line names, with type 4. The
    // flood holds 1002 unknown packets: this close, the acceptance for 78 and 1000 of data. One is
    // logged and 1001 are left out.
    std::string flood = Wire(true, kTunnelConnectionClose, 77) + Wire(true, kAccepted, 78);
    for (int i = 0; i < 1000; ++i) flood += Wire(true, kTunnelConnectionData, 77, "lost");
    // The ping and the data for a known stream stand behind the flood, so they show that reading
    // went on in step after 1002 dropped packets.
    Feed(flood + Wire(true, kPing, 0) +
         Wire(true, kTunnelConnectionData, stream->stream_id(), "kept"));
    EXPECT_EQ(tunnel_->state(), DataPipe::OPEN);
    EXPECT_EQ(recorder.data, "kept");
    auto log = NewLogLines();
    EXPECT_EQ(CountLines(log, "for unknown connection id="), 1);
    EXPECT_EQ(CountLines(log, "got packet 4 for unknown connection id=77"), 1);
    EXPECT_EQ(CountLines(log, "received ping"), 1);

    // Within the interval: counted only.
    SetCachedSteadySeconds(50000 + RepeatedLines::kDefaultIntervalSeconds - 1);
    // One second before the interval ends, this packet adds to the 1001 left out and makes 1002.
    Feed(Wire(true, kTunnelConnectionData, 79, "lost"));
    EXPECT_EQ(CountLines(NewLogLines(), "for unknown connection id="), 0);
    // After it: one line with the count of the 1,002 left out.
    SetCachedSteadySeconds(50000 + RepeatedLines::kDefaultIntervalSeconds);
    Feed(Wire(true, kTunnelConnectionData, 80, "lost"));
    log = NewLogLines();
    EXPECT_EQ(CountLines(log, "for unknown connection id="), 1);
    EXPECT_EQ(CountLines(log, "got packet 3 for unknown connection id=80 (and 1002 more"), 1)
        << (log.empty() ? std::string() : log.back());
    EXPECT_EQ(recorder.data, "kept");
    SetCachedSteadySeconds(saved);
}

// A packet that should carry no payload but does is skipped whole, so the
// next packet is read from its true start.
TEST_F(TunnelConnectionTest, APayloadOnAPacketThatShouldHaveNoneIsSkippedWhole) {
    Make(kV2Peer);
    StreamRecorder recorder;
    auto stream = Open(&recorder);
    const uint32_t id = stream->stream_id();
    // If only a header were skipped, the payload behind it would be read as the next header and
    // the tunnel would fail. The open names a stream that already exists, and it must not make a
    // second one or disturb the first.
    Feed(Wire(true, kOpen, id, "xxxxxxxxxxxxxxx") + Wire(true, kPing, id, "yyyy") +
         Wire(true, kTunnelConnectionCompressed, id, std::string(12, '\x02')) +
         Wire(true, kAccepted, id, "zz") + Wire(true, kTunnelConnectionData, id, "after"));
    EXPECT_EQ(tunnel_->state(), DataPipe::OPEN);
    // The acceptance did its work although it carried a payload, so the extra bytes are dropped
    // and not the packet's meaning.
    EXPECT_EQ(stream->state(), DataPipe::OPEN);
    EXPECT_EQ(recorder.data, "after");
}

// One way to break the protocol and what it has to leave behind: the error kept by the tunnel, and
// a piece of text that must be in exactly one log line.
struct FailureCase {
    const char* name;
    std::string bytes;
    int32_t code;
    const char* message;
    const char* log;
};

TEST_F(TunnelConnectionTest, EachProtocolFailureFailsTheStreamsAndThenTellsTheOwnerOnce) {
    const FailureCase cases[] = {
        {"length 0", Wire(true, kTunnelConnectionData, 1, "", 0), SE_NET_STREAM_ERROR,
         "received invalid packet", "application protocol error: packet size 0"},
        {"other version", Wire(false, kTunnelConnectionData, 1, "abcd"), SE_NET_STREAM_ERROR,
         "received packet with unsupported version",
         "application protocol error: unsupported packet version"},
        {"compressed", Wire(true, kTunnelConnectionCompressed, 0, "zz"),
         SE_NET_TUNNEL_COMPRESSION_MISCONFIG,
         "received compressed packet while compression is disabled ",
         "got compressed packet while compression is off for this tunnel"},
        {"unknown type", Wire(true, 9, 5), SE_NET_STREAM_ERROR,
         "recieved packet for unknown tunnel",
         "got unexpected packet 9 for unknown connection id=5"},
        // A length below the header's would wrap to nearly 4 GiB.
        {"length below header", Wire(true, kTunnelConnectionData, 1, "", 5), SE_NET_STREAM_ERROR,
         "received invalid packet", "application protocol error: packet size 5"},
        // Refused as its header arrives, not buffered.
        {"length over limit", Wire(true, kTunnelConnectionData, 1, "", 0x7FFFFFFF),
         SE_NET_STREAM_ERROR, "received invalid packet",
         "application protocol error: packet size 2147483647"},
    };
    TunnelLines lines;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Done at the start of each pass, when the recorders of the pass before no longer exist.
        // Reset() only detaches them and never calls them.
        Reset();
        Make(kV2Peer);
        StreamRecorder first, second;
        auto a = Open(&first);
        auto b = Open(&second);
        // Opening the streams may log as well, so those lines are taken away before the failure is
        // fed in.
        NewLogLines();
        Feed(c.bytes);
        EXPECT_EQ(tunnel_->state(), DataPipe::FAILED);
        EXPECT_EQ(tunnel_->error().code, c.code);
        EXPECT_EQ(tunnel_->error().message, c.message);
        EXPECT_EQ(bottom_->state(), DataPipe::FAILED);
        for (const auto& stream : {a, b}) {
            EXPECT_EQ(stream->state(), DataPipe::FAILED);
            EXPECT_EQ(stream->error().code, c.code);
            // A failure of the tunnel detaches its streams, unlike a stream's own time-out, after
            // which it stays attached until its user closes it.
            EXPECT_FALSE(stream->IsAttached());
        }
        EXPECT_EQ(closed_calls_, 1);
        EXPECT_EQ(streams_left_at_close_, 0u);
        // Both streams had failed before the owner was called, so an owner that looks at them from
        // its callback sees their final state.
        EXPECT_EQ(states_at_close_,
                  (std::vector<DataPipe::State>{DataPipe::FAILED, DataPipe::FAILED}));
        const auto log = NewLogLines();
        EXPECT_EQ(CountLines(log, c.log), 1);
        EXPECT_EQ(CountLines(log, "raised error"), 1);
        // Nothing after the failure is read.
        Feed(Wire(true, kOpen, 3));
        EXPECT_EQ(tunnel_->GetStreamCount(), 0u);
        EXPECT_EQ(closed_calls_, 1);
    }
}

TEST_F(TunnelConnectionTest, TheInactivityTimeOutFailsTheTunnel) {
    Make(kV2Peer);
    StreamRecorder recorder;
    auto stream = Open(&recorder);
    // Fires the tunnel's own timer by hand. It ends the tunnel with all its streams, while the
    // timer of a stream ends that stream alone.
    tunnel_->FireTimer();
    EXPECT_EQ(tunnel_->error().code, SE_NET_TIMEOUT);
    EXPECT_EQ(tunnel_->error().message, "timeout");
    EXPECT_EQ(stream->state(), DataPipe::FAILED);
    EXPECT_EQ(recorder.codes, (std::vector<int32_t>{SE_NET_TIMEOUT}));
    EXPECT_EQ(closed_calls_, 1);
}

TEST_F(TunnelConnectionTest, AFailureBelowReachesEveryStreamBeforeTheOwner) {
    Make(kV2Peer);
    StreamRecorder first, second;
    Open(&first);
    Open(&second);
    bottom_->Report(DataPipe::FAILED, DataPipeError(SE_NET_TCP_ERROR, "TcpSocket", "reset"));
    EXPECT_EQ(closed_calls_, 1);
    EXPECT_EQ(streams_left_at_close_, 0u);
    EXPECT_EQ(states_at_close_, (std::vector<DataPipe::State>{DataPipe::FAILED, DataPipe::FAILED}));
    // The stream gets the code of the layer below unchanged, so its user learns the true cause and
    // not just that the tunnel ended.
    EXPECT_EQ(first.codes, (std::vector<int32_t>{SE_NET_TCP_ERROR}));
    // A stream opened on the ended tunnel hears of it at once.
    StreamRecorder late;
    auto stream = std::make_shared<TunnelledSocket>(thread_.MakeConfig(), context_);
    stream->SetListener(&late);
    // The stream is refused, and its listener gets the tunnel's stored error within the call. The
    // caller needs no separate way to learn why, and the refused stream is not counted.
    EXPECT_FALSE(tunnel_->OpenStream(stream));
    EXPECT_EQ(late.codes, (std::vector<int32_t>{SE_NET_TCP_ERROR}));
    EXPECT_EQ(tunnel_->GetStreamCount(), 0u);
}

TEST_F(TunnelConnectionTest, TheOwnersCloseClosesTheStackAndTheStreamsWithoutCallingBack) {
    Make(kV2Peer);
    StreamRecorder recorder;
    auto stream = Open(&recorder);
    tunnel_->Close();
    EXPECT_EQ(bottom_->state(), DataPipe::CLOSED);
    EXPECT_EQ(stream->state(), DataPipe::CLOSED);
    // The listener hears of the end exactly once, with code 0, as an ordinary close carries no
    // error.
    EXPECT_EQ(recorder.codes, (std::vector<int32_t>{0}));
    // The callback is for ends the owner did not ask for. An owner that calls Close() must not
    // wait for it to do its own tidying up.
    EXPECT_EQ(closed_calls_, 0);
}

TEST_F(TunnelConnectionTest, AnIdleTunnelPingsAndABusyOneDoesNot) {
    const int64_t saved = GetCachedSteadySeconds();
    Make(kV2Peer);
    SetCachedSteadySeconds(10000);
    auto stream = Open();
    Sent();
    // The open packet at 10000 was the last activity. 5 and 20 seconds of silence bring no ping,
    // 21 do: the silence has to be longer than 20 seconds, not equal to it.
    SetCachedSteadySeconds(10005);
    tunnel_->SendKeepAlive();
    EXPECT_TRUE(Sent().empty());
    SetCachedSteadySeconds(10020);
    tunnel_->SendKeepAlive();
    EXPECT_TRUE(Sent().empty());
    SetCachedSteadySeconds(10021);
    tunnel_->SendKeepAlive();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kPing);
    EXPECT_EQ(sent[0].id, 0u);
    // The first send asked the stack for bounded writes, once.
    EXPECT_EQ(bottom_->events,
              (std::vector<std::string>{"opt " + std::to_string(kPipeOptBoundedWrites) + "=" +
                                            std::to_string(kBoundedWritesFullHop),
                                        "idle"}));
    // Data counts as activity.
    SetCachedSteadySeconds(10040);
    // Without this write the last activity would be the ping at 10021, and a keep-alive at 10045
    // would find 24 seconds of silence and ping. The data at 10040 cuts that to 5.
    Send(*stream, "busy");
    Sent();
    SetCachedSteadySeconds(10045);
    tunnel_->SendKeepAlive();
    EXPECT_TRUE(Sent().empty());
    SetCachedSteadySeconds(saved);
}

TEST_F(TunnelConnectionTest, AStreamThatTimesOutFailsAloneAndItsCloseSendsOneClose) {
    Make(kV2Peer);
    StreamRecorder timed, other;
    auto stream = Open(&timed);
    auto alive = Open(&other);
    Sent();
    // Only this stream's timer fires. The stream keeps its place in the tunnel, so both are still
    // counted, and the peer is told nothing until the user closes it.
    stream->FireTimer();
    EXPECT_EQ(stream->state(), DataPipe::FAILED);
    EXPECT_EQ(stream->error().code, SE_NET_TIMEOUT);
    EXPECT_EQ(stream->error().message, "timeout");
    EXPECT_EQ(timed.codes, (std::vector<int32_t>{SE_NET_TIMEOUT}));
    EXPECT_EQ(tunnel_->state(), DataPipe::OPEN);
    EXPECT_EQ(tunnel_->GetStreamCount(), 2u);
    EXPECT_TRUE(Sent().empty());
    Feed(Wire(true, kTunnelConnectionData, alive->stream_id(), "on"));
    EXPECT_EQ(other.data, "on");

    stream->Close();
    // The second close must find the stream already detached, or the peer would get a close for an
    // id that may be in use again.
    stream->Close();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kTunnelConnectionClose);
    EXPECT_EQ(sent[0].id, stream->stream_id());
    EXPECT_EQ(tunnel_->GetStreamCount(), 1u);
}

// A stream the peer opens and never uses has no user to close it: at its
// time-out it is closed towards the peer and leaves the tunnel, while
// streams that have users only fail and wait for them.
TEST_F(TunnelConnectionTest, AnOpenedStreamThatNeverCarriesDataLeavesTheTunnelAtItsTimeOut) {
    // Set before the tunnel and its streams are made, so that their timers run with 5 seconds.
    context_->settings->Set<int>(TS_net_tunnel_timeout, 5);
    Make(kV2Peer);
    StreamRecorder mine;
    auto outgoing = Open(&mine);
    Feed(Wire(true, kOpen, 7) + Wire(true, kOpen, 8) +
         Wire(true, kTunnelConnectionData, 8, "used"));
    // Three streams exist, but the owner has heard only of 8. Nobody was ever given 7, so nobody
    // could close it.
    ASSERT_EQ(incoming_.size(), 1u);
    ASSERT_EQ(tunnel_->GetStreamCount(), 3u);
    Sent();

    // Runs the collected timers as if 6 seconds had passed, one more than the time-out, without
    // waiting.
    timers_.RunDueAt(GetMicroseconds() + 6'000'000);
    EXPECT_EQ(tunnel_->GetStreamCount(), 2u);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kTunnelConnectionClose);
    EXPECT_EQ(sent[0].id, 7u);
    EXPECT_EQ(incoming_[0]->state(), DataPipe::FAILED);
    // The owner holds this stream, so it fails but stays attached and keeps its id until the owner
    // closes it.
    EXPECT_TRUE(incoming_[0]->IsAttached());
    EXPECT_EQ(outgoing->state(), DataPipe::FAILED);
    EXPECT_EQ(mine.codes, (std::vector<int32_t>{SE_NET_TIMEOUT}));
    EXPECT_EQ(tunnel_->state(), DataPipe::OPEN);

    // The peer may open a stream with that id again.
    Feed(Wire(true, kOpen, 7) + Wire(true, kTunnelConnectionData, 7, "again"));
    // The new stream with id 7 reaches the owner as a second one. The count is 3 again: the
    // outgoing stream, 8 and the new 7.
    ASSERT_EQ(incoming_.size(), 2u);
    EXPECT_EQ(incoming_[1]->stream_id(), 7u);
    EXPECT_EQ(tunnel_->GetStreamCount(), 3u);
}

TEST_F(TunnelConnectionTest, AStateChangePushedFromAboveLeavesTheStreamOpen) {
    Make(kV2Peer);
    auto stream = Open();
    // The acceptance brings the stream to OPEN first, so that a change caused by the push would be
    // visible.
    Feed(Wire(true, kAccepted, stream->stream_id()));
    Sent();
    // A closing state pushed from above is ignored: nothing changes here and no close packet is
    // sent. A user ends a stream with Close().
    stream->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
    EXPECT_EQ(stream->state(), DataPipe::OPEN);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(TunnelConnectionTest, APeerCannotOpenStreamsWithoutBound) {
    Make(kV2Peer);
    tunnel_->SetIncomingStreamCallback(nullptr);
    std::string opens;
    // The last id is one more than the tunnel holds. No data follows the opens, so the streams
    // stay in the tunnel and fill it.
    for (uint32_t id = 1; id <= TunnelConnection::kMaxStreams + 1; ++id)
        opens += Wire(true, kOpen, id);
    Feed(opens);
    EXPECT_EQ(tunnel_->GetStreamCount(), TunnelConnection::kMaxStreams);
    const auto sent = Sent();
    // Every open gets one answer: kMaxStreams acceptances and one close. The stream over the limit
    // is closed without having been accepted, and the tunnel itself goes on.
    ASSERT_EQ(sent.size(), TunnelConnection::kMaxStreams + 1);
    EXPECT_EQ(sent.back().type, kTunnelConnectionClose);
    EXPECT_EQ(sent.back().id, TunnelConnection::kMaxStreams + 1);
}

TEST_F(TunnelConnectionTest, AStreamNobodyReadsIsClosedBeforeThePeerFillsMemory) {
    // A setting of 1 means 1 MiB. Each of the two large payloads is exactly that long, and the
    // queue may hold both.
    context_->general_settings->max_packet_size.store(1);
    Make(kV2Peer);
    auto stream = Open();  // no listener: nothing reads
    const std::string mib(1 << 20, 'm');
    Feed(Wire(true, kTunnelConnectionData, stream->stream_id(), mib) +
         Wire(true, kTunnelConnectionData, stream->stream_id(), mib));
    EXPECT_EQ(stream->received().size(), 2u << 20);
    Sent();
    // The queue stands at exactly 2 MiB, which is still allowed. These 8 bytes take it over the
    // limit.
    Feed(Wire(true, kTunnelConnectionData, stream->stream_id(), "one more"));
    EXPECT_EQ(stream->state(), DataPipe::FAILED);
    EXPECT_EQ(stream->error().code, SE_NET_STREAM_ERROR);
    // The 2 MiB are given up at once and do not wait for the user to close the stream, since
    // freeing the memory is the point of the limit.
    EXPECT_EQ(stream->received().size(), 0u);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kTunnelConnectionClose);
    EXPECT_EQ(tunnel_->state(), DataPipe::OPEN);
}

TEST_F(TunnelConnectionTest, ActivityTellsWhetherStreamsUploadOrDownload) {
    Make(kV2Peer);
    auto up = Open();
    auto down = Open();
    EXPECT_EQ(tunnel_->GetActivity(), 0u);
    up->SetUploading(true);
    // Uploading sets the lowest bit and downloading bit 8, so the two together give 0x101. The
    // answer covers all streams: here each bit comes from a different one.
    EXPECT_EQ(tunnel_->GetActivity(), 0x1u);
    down->SetDownloading(true);
    EXPECT_EQ(tunnel_->GetActivity(), 0x101u);
}

// ---------------------------------------------------------------------------
// Ordering of tunnels

class OrderingBottom : public DataPipe {
public:
    OrderingBottom(const SockAddr& remote, TRANSPORT transport, bool accepted)
        : DataPipe(remote, transport, accepted) {}
};

// What sets one tunnel apart from another for Compare(). The peer ids are not in here, because
// both tunnels join the same two devices.
struct Side {
    TRANSPORT transport;
    SockAddr remote;
    int32_t ifp;
    SockAddr address;
    bool outgoing;
};

int CompareTunnels(const Side& a, const Side& b, const PeerID& local = TunnelPeerId(0x20),
                   const PeerID& remote = TunnelPeerId(0x30)) {
    pipetest::TaskQueue thread;
    auto context = std::make_shared<RunContext>();
    auto make = [&](const Side& side) {
        auto* tunnel = new TunnelConnection(thread.MakeConfig(), context, remote, local, kV2Peer,
                                            side.ifp, side.address);
        // The pipe wants to know whether the connection was accepted, which is the opposite of
        // outgoing.
        auto* bottom = new OrderingBottom(side.remote, side.transport, !side.outgoing);
        bottom->DataPipeOnState(bottom, DataPipe::OPEN, DataPipeError());
        tunnel->SetLower(bottom);
        return tunnel;
    };
    TunnelConnection* first = make(a);
    TunnelConnection* second = make(b);
    const int result = first->Compare(*second);
    // Asking the other way round must turn the sign, or the choice would depend on which tunnel is
    // asked. For duplicates both answers are 0 and both sides of this check are false.
    EXPECT_EQ(second->Compare(*first) > 0, result < 0);
    for (TunnelConnection* tunnel : {first, second}) {
        tunnel->Close();
        pipetest::StopAndDelete(tunnel, [&] { thread.RunAll(); });
    }
    return result;
}

// A step counts only when all those before it are equal. The first answer is the difference of the
// priorities, 8 - 5 = 3, and the later steps give 1 or -1. In the address step the greater address
// is preferred. In the last step the connection opened by the device with the greater id wins,
// here the peer's; as both ends compare the same two ids, they keep the same connection.
TEST(TunnelOrderingTest, CompareGivesThePreferredTunnelThePositiveAnswer) {
    const SockAddr lan = SockAddr::FromIPv4(0xC0A80105, 4000);  // 192.168.1.5
    const SockAddr wan = SockAddr::FromIPv4(0x08080808, 4000);  // 8.8.8.8
    const SockAddr other_wan = SockAddr::FromIPv4(0x08080809, 4000);
    // An address that is not set. With it on either side the address step is passed over, which is
    // how the later cases reach the question of who opened the connection.
    const SockAddr none;
    // Local TCP (8) over a remote uTP3 (5).
    EXPECT_EQ(
        CompareTunnels({TRANSPORT_TCP, lan, 0, none, true}, {TRANSPORT_UTP3, wan, 0, none, true}),
        3);
    // Equal priority: the lower interface preference wins.
    EXPECT_EQ(
        CompareTunnels({TRANSPORT_TCP, wan, 1, none, true}, {TRANSPORT_TCP, wan, 2, none, true}),
        1);
    // Then the addresses the owner gave, when both are set.
    EXPECT_EQ(CompareTunnels({TRANSPORT_TCP, wan, 0, wan, true},
                             {TRANSPORT_TCP, wan, 0, other_wan, true}),
              -1);
    // Then the device that opened the connection: here this side (0x20)
    // against the peer (0x30).
    EXPECT_EQ(
        CompareTunnels({TRANSPORT_TCP, wan, 0, wan, true}, {TRANSPORT_TCP, wan, 0, none, false}),
        -1);
    // Equal in every step: duplicates.
    EXPECT_EQ(
        CompareTunnels({TRANSPORT_UTP, wan, 0, none, true}, {TRANSPORT_UTP, wan, 0, none, true}),
        0);
}

TEST(TunnelOrderingTest, PrioritiesFollowTheTransportAndWhetherThePeerIsLocal) {
    // Being local can reverse an order: TCP beats uTP on a local network, 8 to 7, and loses to it
    // elsewhere, 2 to 3. The preference lifts a local uTP2 from 6 to 9, above TCP but still below
    // uTP3 with 10. A relay gets 1 whether or not the peer is local, and an unknown transport gets
    // 0, below everything else.
    struct Case {
        TRANSPORT transport;
        bool local;
        bool prefer_utp2;
        int priority;
    } cases[] = {
        {TRANSPORT_RELAY, true, false, 1},   {TRANSPORT_RELAY, false, false, 1},
        {TRANSPORT_TCP, true, false, 8},     {TRANSPORT_TCP, false, false, 2},
        {TRANSPORT_UTP, true, false, 7},     {TRANSPORT_UTP, false, false, 3},
        {TRANSPORT_UTP2, true, false, 6},    {TRANSPORT_UTP2, true, true, 9},
        {TRANSPORT_UTP2, false, true, 4},    {TRANSPORT_UTP3, true, false, 10},
        {TRANSPORT_UTP3, false, false, 5},   {TRANSPORT_INPROC, true, false, 11},
        {TRANSPORT_UNKNOWN, true, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetTransportPriority(c.transport, c.local, c.prefer_utp2), c.priority)
            << TransportName(c.transport) << " " << c.local << " " << c.prefer_utp2;
    }
}

}  // namespace
