/*
 * Drives a socket that splits a byte stream into length-prefixed messages, with no network under
 * it. A recording pipe takes the place of the connection: tests push raw bytes up through it,
 * report state changes from it and read back what the socket wrote down. A recorder above collects
 * connects, messages and closing errors for the checks. Where a connection must fail at its size
 * limit, a test builds a second socket with its own pipe and recorder.
 */
#include "sync/discovery/sync_message_socket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "tests/net/pipe_test_support.h"

namespace {

using pipetest::RecordingBottom;

class SyncMessageSocketRecorder : public SyncMessageSocket::Listener {
public:
    void OnConnected(SyncMessageSocket* /*socket*/) override { ++connected; }
    void OnMessage(SyncMessageSocket* /*socket*/, const ByteVector& message) override {
        messages.emplace_back(message.begin(), message.end());
    }
    void OnClosed(SyncMessageSocket* /*socket*/, const DataPipeError& error) override {
        closed.push_back(error);
    }

    int connected = 0;
    std::vector<std::string> messages;
    // Each report is kept, so a failure told twice shows as a size of 2.
    std::vector<DataPipeError> closed;
};

// Builds a frame by hand: the payload's length in four bytes, highest first, then the payload.
// "abc" becomes 00 00 00 03 61 62 63, and an empty payload leaves four zero bytes, which is a
// keep-alive.
std::string Frame(const std::string& payload) {
    std::string out;
    const auto n = static_cast<uint32_t>(payload.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + payload;
}

class SyncMessageSocketTest : public testing::Test {
protected:
    SyncMessageSocketTest() {
        socket_ = new SyncMessageSocket(thread_.MakeConfig(), &recorder_, general_);
        bottom_ = new RecordingBottom();
        socket_->SetLower(bottom_);
    }
    ~SyncMessageSocketTest() override {
        // Closing first keeps the teardown from reporting to the recorder. This body runs before
        // the members are destroyed, so the task queue is still there to run what is left.
        socket_->Close();
        pipetest::StopAndDelete(socket_, [this] { thread_.RunAll(); });
    }

    // The general settings of the socket's core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    pipetest::TaskQueue thread_;
    SyncMessageSocketRecorder recorder_;
    SyncMessageSocket* socket_;
    RecordingBottom* bottom_;
};

TEST_F(SyncMessageSocketTest, DeliversSplitAndJoinedFramesInOrderAndSkipsKeepAlives) {
    bottom_->Report(DataPipe::OPEN);
    EXPECT_EQ(recorder_.connected, 1);
    // 4 + 7 + 4 + 6 + 5 bytes: the first 11 hold a keep-alive and "abc", and the other 15 go up in
    // one chunk with a keep-alive and two messages in it.
    const std::string stream = Frame("") + Frame("abc") + Frame("") + Frame("de") + Frame("f");
    // One byte per chunk: the prefix itself arrives in pieces.
    for (char byte : stream.substr(0, 11)) bottom_->Send(std::string(1, byte));
    EXPECT_EQ(recorder_.messages, (std::vector<std::string>{"abc"}));
    bottom_->Send(stream.substr(11));
    EXPECT_EQ(recorder_.messages, (std::vector<std::string>{"abc", "de", "f"}));
    EXPECT_TRUE(recorder_.closed.empty());
}

TEST_F(SyncMessageSocketTest, AFrameAboveTheLimitFailsTheConnectionOnce) {
    // 32 MiB is the default limit: a prefix of exactly it waits for its
    // payload, one byte more fails.
    bottom_->Send(std::string("\x02\x00\x00\x00", 4));
    EXPECT_TRUE(recorder_.closed.empty());
    EXPECT_EQ(socket_->state(), DataPipe::INITIAL);

    RecordingBottom* other = new RecordingBottom();
    SyncMessageSocketRecorder recorder;
    auto* failing = new SyncMessageSocket(thread_.MakeConfig(), &recorder);
    failing->SetLower(other);
    // The bytes after the bad prefix come in the same chunk and must not be read as a new frame.
    other->Send(std::string("\x02\x00\x00\x01", 4) + "ignored");
    ASSERT_EQ(recorder.closed.size(), 1u);
    EXPECT_EQ(recorder.closed[0].code, SE_NET_STREAM_ERROR);
    EXPECT_EQ(recorder.closed[0].message, "received packet with invalid size");
    EXPECT_EQ(failing->state(), DataPipe::FAILED);
    EXPECT_EQ(other->state(), DataPipe::FAILED);
    // The failure below comes back up: told once.
    other->Report(DataPipe::CLOSED);
    other->Send(Frame("late"));
    EXPECT_EQ(recorder.closed.size(), 1u);
    EXPECT_TRUE(recorder.messages.empty());
    pipetest::StopAndDelete(failing);
}

// A setting of 4096 MiB or more shifted in 32 bits would make the limit 0 and
// refuse every message: it is clamped instead.
TEST_F(SyncMessageSocketTest, AHugeLimitSettingStillLetsMessagesThrough) {
    general_->max_packet_size.store(4096);
    bottom_->Send(Frame("still fine"));
    // A setting of 0 must not turn into a limit of zero bytes: the eight bytes of "and this" still
    // pass.
    general_->max_packet_size.store(0);
    bottom_->Send(Frame("and this"));
    EXPECT_EQ(recorder_.messages, (std::vector<std::string>{"still fine", "and this"}));
    EXPECT_TRUE(recorder_.closed.empty());
}

// A socket made for a core takes the largest message from that core's
// settings: a 2 MiB frame fails the core set to 1 MiB and waits for its
// payload on another core's default of 32.
TEST_F(SyncMessageSocketTest, TheLimitIsTheOneOfTheSocketsCore) {
    auto general = std::make_shared<GeneralSettings>();
    general->max_packet_size.store(1);
    ASSERT_EQ(general_->max_packet_size.load(), 32);
    RecordingBottom* other = new RecordingBottom();
    SyncMessageSocketRecorder recorder;
    auto* small = new SyncMessageSocket(thread_.MakeConfig(), &recorder, general);
    small->SetLower(other);
    // 0x00200000 is 2097152, over the small socket's 1048576 and far under 33554432. No payload
    // follows, so the prefix alone decides.
    const std::string prefix("\x00\x20\x00\x00", 4);
    other->Send(prefix);
    bottom_->Send(prefix);
    ASSERT_EQ(recorder.closed.size(), 1u);
    EXPECT_EQ(recorder.closed[0].message, "received packet with invalid size");
    EXPECT_TRUE(recorder_.closed.empty());
    EXPECT_EQ(socket_->state(), DataPipe::INITIAL);
    pipetest::StopAndDelete(small);
}

TEST_F(SyncMessageSocketTest, SendsTheLengthInFrontInOneOrTwoWrites) {
    socket_->Send(ArenaSpan());
    EXPECT_EQ(bottom_->Written(), std::string("\0\0\0\0", 4));
    socket_->Send(ArenaSpan::CopyOf("hello", 5));
    // Six bytes are set aside and the front four reserved, so data() is the start of the two
    // payload bytes and the length fits in front of them. What is written must look the same as
    // for the span without room.
    ArenaSpan roomy = ArenaSpan::Uninitialized(4 + 2);
    roomy.ReserveFront(4);
    memcpy(roomy.data(), "hi", 2);
    socket_->Send(std::move(roomy));
    EXPECT_EQ(bottom_->Written(), Frame("") + Frame("hello") + Frame("hi"));
    EXPECT_GT(socket_->GetLastSendTime(), 0);
}

TEST_F(SyncMessageSocketTest, AfterCloseNothingReachesTheListener) {
    bottom_->Report(DataPipe::OPEN);
    // Closing from above is not reported back: the listener gets neither the later frame nor the
    // time-out, nor a closing error for its own call.
    socket_->Close();
    EXPECT_EQ(bottom_->state(), DataPipe::CLOSED);
    bottom_->Send(Frame("after close"));
    socket_->FireTimer();
    EXPECT_TRUE(recorder_.messages.empty());
    EXPECT_TRUE(recorder_.closed.empty());
}

TEST_F(SyncMessageSocketTest, ATimeOutFailsTheConnectionWithItsOwnError) {
    // Fires the time-out by hand. The error starts in the socket, so it has to go both ways: up to
    // the listener and down to the pipe.
    socket_->FireTimer();
    ASSERT_EQ(recorder_.closed.size(), 1u);
    EXPECT_EQ(recorder_.closed[0].code, SE_NET_TIMEOUT);
    EXPECT_EQ(recorder_.closed[0].message, "timeout");
    EXPECT_EQ(bottom_->state(), DataPipe::FAILED);
}

TEST_F(SyncMessageSocketTest, AFailureBelowReachesTheListenerWithItsError) {
    bottom_->Report(DataPipe::OPEN);
    bottom_->Report(DataPipe::FAILED, DataPipeError(SE_NET_TCP_ERROR, "TcpSocket", "reset"));
    ASSERT_EQ(recorder_.closed.size(), 1u);
    EXPECT_EQ(recorder_.closed[0].code, SE_NET_TCP_ERROR);
    EXPECT_EQ(socket_->state(), DataPipe::FAILED);
}

TEST_F(SyncMessageSocketTest, AStateChangeFromAboveIsNotActedOn) {
    bottom_->Report(DataPipe::OPEN);
    // Unlike Close, a state passed in this way leaves both pipes OPEN, and the frame sent
    // afterwards still arrives.
    socket_->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
    EXPECT_EQ(socket_->state(), DataPipe::OPEN);
    EXPECT_EQ(bottom_->state(), DataPipe::OPEN);
    bottom_->Send(Frame("x"));
    EXPECT_EQ(recorder_.messages.size(), 1u);
}

}  // namespace
