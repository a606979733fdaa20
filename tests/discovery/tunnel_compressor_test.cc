/*
 * Runs a TunnelCompressor between a recording layer below and a recording layer above. Writes from
 * above are gathered into batches and must leave as compressed packets; packets from below must go
 * up inflated and in their order. The compression work runs as jobs, so tests wait for results
 * with RunUntil(), while the fixture's clock stands still unless a test moves now_ and the batch
 * timer is fired by hand. The later tests cover input that cannot be inflated, an impossible
 * header and a context without a worker pool.
 */
#include "sync/discovery/tunnel_compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/pipe_test_support.h"

namespace {

using pipetest::RecordingBottom;
using pipetest::RecordingTop;
using tunneltest::Packet;
using tunneltest::TestCore;
using tunneltest::Wire;

constexpr uint8_t kData = 3, kClose = 4, kCompressed = 6;

// compressBound() gives the worst case, and compress() writes the true length back into size.
// Without the final resize the unused zero bytes would travel as part of the payload.
std::string Deflate(const std::string& plain) {
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
              Z_OK);
    out.resize(size);
    return out;
}

std::string Inflate(const std::string& packed) {
    // uncompress() needs room for the whole result at once and fails if it is too small. size goes
    // in as the capacity, 64 MiB, and comes out as the real length.
    std::string out(64 << 20, '\0');
    uLongf size = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    out.resize(size);
    return out;
}

// Records, when the close reaches it, how much had been written.
class OrderBottom : public RecordingBottom {
public:
    // The amount is noted before the state is passed on, so it is what had been written at the
    // moment the close arrived. There is one entry for each call, which lets a test check that
    // only one came.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
        written_at_state.push_back(Written().size());
        RecordingBottom::SetState(caller, state, error);
    }
    std::vector<size_t> written_at_state;
};

class TunnelCompressorTest : public testing::Test {
protected:
    TunnelCompressorTest() {
        bottom_ = new OrderBottom();
        bottom_->Report(DataPipe::OPEN);
        // The clock counts microseconds, so adding 10000 to now_ is 10 ms. It is read through
        // this, so a test can move it between two writes.
        compressor_ = new TunnelCompressor(core_.config, core_.context, [this] { return now_; });
        compressor_->SetLower(bottom_);
        top_ = new RecordingTop();
        top_->SetLower(compressor_);
    }
    // The close goes down first, then the jobs are waited for, and only then is the stack deleted,
    // so no layer goes while HasPendingJobs() still answers true.
    ~TunnelCompressorTest() override {
        top_->SetState(top_, DataPipe::CLOSED, DataPipeError());
        core_.RunUntil([this] { return !compressor_->HasPendingJobs(); });
        pipetest::StopAndDelete(top_, [this] { core_.Run(); });
    }

    void Write(const std::string& text) {
        ArenaSpan span = ArenaSpan::CopyOf(text.data(), text.size());
        compressor_->Write(top_, span);
    }
    // Parses everything written since the start on every call, so the indexes are absolute:
    // Sent()[2] is the third packet of the test.
    std::vector<Packet> Sent() { return tunneltest::ParseWire(bottom_->Written(), true); }
    bool WaitSent(size_t count) {
        return core_.RunUntil([&] { return Sent().size() >= count; });
    }

    TestCore core_;
    uint64_t now_ = 1000000;
    OrderBottom* bottom_;
    TunnelCompressor* compressor_;
    RecordingTop* top_;
};

TEST_F(TunnelCompressorTest, WritesSoonAfterACompressionLeaveTogetherWhenTheTimerFires) {
    // The first write after a quiet spell goes at once.
    const std::string first = Wire(true, kData, 5, "first");
    Write(first);
    ASSERT_TRUE(WaitSent(1));
    // Three writes within 10 ms of that compression wait for the timer.
    std::string batch;
    for (int i = 0; i < 3; ++i) {
        // The writes come 2, 4 and 6 ms after the compression, all inside the 10 ms.
        now_ += 2000;
        const std::string packet =
            Wire(true, kData, 5, std::string(90, static_cast<char>('a' + i)));
        Write(packet);
        batch += packet;
    }
    // Each packet is a header of 10 bytes and 90 of data, so three make 300. The headers count
    // because whole packets are compressed.
    EXPECT_EQ(compressor_->pending_bytes(), 300u);
    // Running the queued tasks must not release the batch; only the timer does.
    core_.Run();
    EXPECT_EQ(Sent().size(), 1u);
    compressor_->FireTimer();
    ASSERT_TRUE(WaitSent(2));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const Packet& packet : sent) {
        EXPECT_EQ(packet.type, kCompressed);
        // A compressed packet may hold packets of several streams, so it carries id 0 and not that
        // of a stream.
        EXPECT_EQ(packet.id, 0u);
    }
    EXPECT_EQ(Inflate(sent[0].payload), first);
    EXPECT_EQ(Inflate(sent[1].payload), batch);
}

TEST_F(TunnelCompressorTest, AWriteTenMillisecondsAfterACompressionOrFillingTheBatchGoesAtOnce) {
    Write(Wire(true, kData, 1, "x"));
    ASSERT_TRUE(WaitSent(1));
    // Exactly 10 ms is already late enough: the limit itself belongs to the side that sends at
    // once.
    now_ += 10000;
    Write(Wire(true, kData, 1, "late"));
    ASSERT_TRUE(WaitSent(2));
    // One microsecond after the last compression only the size can release the write. With its
    // header the packet has 102410 bytes, and nothing of it may stay pending.
    now_ += 1;
    const std::string big = Wire(true, kData, 1, std::string(102400, 'z'));
    Write(big);
    EXPECT_EQ(compressor_->pending_bytes(), 0u);
    ASSERT_TRUE(WaitSent(3));
    EXPECT_EQ(Inflate(Sent()[2].payload), big);
}

TEST_F(TunnelCompressorTest, PacketsFromBelowGoUpInTheirOrderWhateverTheJobsTake) {
    std::string large;
    // The packets come to 3,088,890 bytes: 2,000,000 of headers and 1,088,890 of digits. That
    // makes the inflating slow beside the plain packets around it.
    for (int i = 0; i < 200000; ++i) large += Wire(true, kData, 7, std::to_string(i));
    const std::string plain = Wire(true, kData, 8, "plain");
    const std::string packed = Wire(true, kCompressed, 0, Deflate(large));
    // A plain packet before a compressed one, and one after it that a quick
    // pass-through would let overtake the slow inflating.
    bottom_->Send(plain + packed + Wire(true, kClose, 8));
    const std::string expected = plain + large + Wire(true, kClose, 8);
    ASSERT_TRUE(core_.RunUntil([&] { return top_->Data().size() >= expected.size(); }));
    // Compared inside EXPECT_TRUE, so a mismatch does not print some 3 MB of binary data.
    EXPECT_TRUE(top_->Data() == expected);
}

TEST_F(TunnelCompressorTest, ACloseFromAboveFollowsTheDataWrittenBeforeIt) {
    Write(Wire(true, kData, 1, "x"));
    ASSERT_TRUE(WaitSent(1));
    // Only 100 microseconds have passed, so the next write stays in the batch. The timer is never
    // fired here, which leaves the close as the one thing that can send it.
    now_ += 100;
    Write(Wire(true, kData, 1, "still waiting for its batch"));
    top_->SetState(top_, DataPipe::CLOSED, DataPipeError());
    ASSERT_TRUE(core_.RunUntil([&] { return bottom_->state() == DataPipe::CLOSED; }));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(bottom_->written_at_state.size(), 1u);
    // What had been written when the close arrived equals the final total: the batch went before
    // the close, and nothing came after it.
    EXPECT_EQ(bottom_->written_at_state[0], bottom_->Written().size());
}

struct BadInput {
    const char* name;
    std::string payload;
};

TEST_F(TunnelCompressorTest, ACompressedPacketThatDoesNotInflateFailsTheLayer) {
    const std::string packed = Deflate(std::string(100000, 'q'));
    const BadInput cases[] = {
        {"cut short", packed.substr(0, packed.size() / 2)},
        {"not zlib", "this is not a zlib stream"},
        // Inflates past the 1 MiB limit.
        {"bomb", Deflate(std::string(3 << 20, '\0'))},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own stack, as a failed layer cannot serve the next one.
        TestCore core;
        core.context->general_settings = std::make_shared<GeneralSettings>();
        // The setting counts in MiB, so 1 allows 1,048,576 bytes. The last case inflates to
        // 3,145,728.
        core.context->general_settings->max_packet_size.store(1);
        auto* bottom = new RecordingBottom();
        bottom->Report(DataPipe::OPEN);
        auto* compressor = new TunnelCompressor(core.config, core.context);
        compressor->SetLower(bottom);
        auto* top = new RecordingTop();
        top->SetLower(compressor);
        bottom->Send(Wire(true, kCompressed, 0, c.payload));
        ASSERT_TRUE(core.RunUntil([&] { return compressor->state() == DataPipe::FAILED; }));
        const auto states = top->States();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().code, SE_NET_COMPRESSION_ERROR);
        EXPECT_EQ(states.back().message, "failed to uncompress incoming data");
        // Nothing inflated before the error may go up, since the tunnel would read it as genuine
        // packets.
        EXPECT_TRUE(top->Data().empty());
        EXPECT_EQ(bottom->state(), DataPipe::FAILED);
        core.RunUntil([&] { return !compressor->HasPendingJobs(); });
        pipetest::StopAndDelete(top, [&] { core.Run(); });
    }
}

// A header no packet can have is handed up in its place for the tunnel to
// fail on, instead of waiting for a payload of nearly 4 GiB.
TEST_F(TunnelCompressorTest, ABrokenHeaderGoesUpInOrderAndNothingAfterItIsRead) {
    const std::string before = Wire(true, kData, 3, "before");
    const std::string broken = Wire(true, kData, 3, "", 4);
    bottom_->Send(before + broken + Wire(true, kData, 3, "after"));
    // "before" takes 16 bytes with its header and the broken packet is a bare header of 10, so the
    // wait is for 26. The equality that follows shows that "after" never came up.
    ASSERT_TRUE(core_.RunUntil([&] { return top_->Data().size() >= before.size() + 10; }));
    EXPECT_EQ(top_->Data(), before + broken);
}

TEST(TunnelCompressorPoolTest, WithoutAWorkerPoolTheLayerClosesAsShuttingDown) {
    TestCore core;
    auto* bottom = new RecordingBottom();
    bottom->Report(DataPipe::OPEN);
    auto context = std::make_shared<RunContext>();  // no pool
    auto* compressor = new TunnelCompressor(core.config, context, [] { return uint64_t{1} << 40; });
    compressor->SetLower(bottom);
    auto* top = new RecordingTop();
    top->SetLower(compressor);
    ArenaSpan span = ArenaSpan::CopyOf("data", 4);
    compressor->Write(top, span);
    // Checked straight after the write, before any task has run: the layer has to notice the
    // missing pool within Write(). This counts as a shutdown, so the state is CLOSED and not
    // FAILED.
    EXPECT_EQ(compressor->state(), DataPipe::CLOSED);
    EXPECT_EQ(compressor->error().code, SE_SHUTTING_DOWN);
    ASSERT_FALSE(top->States().empty());
    EXPECT_EQ(top->States().back().state, DataPipe::CLOSED);
    EXPECT_EQ(bottom->state(), DataPipe::CLOSED);
    pipetest::StopAndDelete(top, [&] { core.Run(); });
}

}  // namespace
