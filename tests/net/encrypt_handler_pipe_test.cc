/*
 * Runs EncryptHandlerPipe between a recording top and a recording bottom, with its work done as
 * jobs on a worker pool. PipeHarness owns the pool and its completion queue; the test thread
 * drains that queue, so outside pass-through a test waits in RunUntil for results to appear. Stack
 * builds one connection and Pair copies wire bytes between two. ToyHandler gives ciphertext that
 * can be worked out by hand, and the later tests repeat the traffic with real SRP, TLS-PSK and
 * certificate handlers. Stacks have to be stopped and deleted before their harness goes, since
 * stopping needs the queue.
 */
#include "sync/net/encrypt_handler_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/settings/sync_error.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/net/pipe_test_support.h"

namespace {

using pipetest::RecordingBottom;
using pipetest::RecordingTop;

// XORs every byte with 0x55 both ways. Its handshake sends "HELLO" and is
// done once "GO" arrived; a received chunk that decodes to text holding
// "BAD" fails it.
class ToyHandler : public EncryptHandler {
public:
    const char* GetProtocolName() const override { return "TOY"; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) override {
        std::string out = Code(data, length);
        sink->WriteEncrypted(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        return true;
    }
    // The length comes in as the size of the chunk and goes out as the size of the plaintext; it
    // is set to 0 first so that both early returns report none. GO is compared with the whole
    // chunk, so it must arrive as a Send of its own: "GOx" would count as data.
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) override {
        std::string plain = Code(data, *length);
        *length = 0;
        if (plain == "GO") {
            go_ = true;
            return false;
        }
        if (plain.find("BAD") != std::string::npos) {
            Fail(SE_ENC_TLS_ERROR, "ToyHandler", sink);
            return false;
        }
        sink->WriteDecrypted(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
        *length = plain.size();
        return true;
    }
    // May be called again while the peer is silent: hello_sent_ keeps HELLO from going out twice,
    // and the answer turns true only after Decrypt has seen GO.
    bool Handshake(EncryptHandlerReturnPipe* sink) override {
        if (!hello_sent_) {
            std::string hello = Code(reinterpret_cast<const uint8_t*>("HELLO"), 5);
            sink->WriteEncrypted(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
            hello_sent_ = true;
        }
        return go_;
    }
    // XOR undoes itself, so the same function encrypts and decrypts: 'G' is 0x47, 0x47 ^ 0x55
    // gives 0x12, and 0x12 ^ 0x55 gives 0x47 again. The length is preserved, which the byte counts
    // in the tests rely on.
    static std::string Code(const uint8_t* data, size_t length) {
        std::string out(reinterpret_cast<const char*>(data), length);
        for (char& c : out) c = static_cast<char>(c ^ 0x55);
        return out;
    }
    static std::string Code(const std::string& text) {
        return Code(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

private:
    bool hello_sent_ = false;
    bool go_ = false;
};

// A worker pool whose completions this thread drains, as the core message
// thread would.
class PipeHarness {
public:
    PipeHarness() {
        pool_ = std::make_shared<WorkerPool>(2);
        // The wake callback does nothing, because RunUntil polls the queue instead of being woken.
        queue_ = pool_->RegisterCompletionQueue([] {});
        context = std::make_shared<RunContext>();
        context->worker_pool = pool_;
        context->discovery = std::make_shared<SyncDiscovery>();
        config = std::make_shared<DataPipeThreadConfig>();
        uint32_t queue = queue_;
        config->GetCompletionQueue = [queue] { return static_cast<int32_t>(queue); };
        config->IsRunning = [] { return true; };
    }
    // The pool stops before its queue is taken away, so jobs do not complete into a queue that is
    // no longer registered.
    ~PipeHarness() {
        pool_->Stop();
        pool_->UnregisterCompletionQueue(queue_);
    }
    void Drain() { pool_->ProcessCompleted(queue_); }
    // The condition is tested before the clock and before a drain, so one that already holds
    // returns at once. The result is false after 20 seconds; callers that ignore it are only
    // letting jobs settle, and rely on the checks that follow.
    bool RunUntil(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            Drain();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::shared_ptr<RunContext> context;
    std::shared_ptr<DataPipeThreadConfig> config;

private:
    std::shared_ptr<WorkerPool> pool_;
    uint32_t queue_ = 0;
};

// A layer below whose next write, once armed, waits a moment first: the
// completion that makes it runs long enough for the worker to run the jobs
// queued behind that completion's job meanwhile.
class StallingBottom : public RecordingBottom {
public:
    bool Write(DataPipe* source, ArenaSpan& span) override {
        // exchange disarms the stall as it reads it, so just one write sleeps, and stall reading
        // false later proves that this write took place.
        if (stall.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return RecordingBottom::Write(source, span);
    }
    std::atomic<bool> stall{false};
};

// top / encryption pipe / recording bottom.
struct Stack {
    // A null handler makes an accepting pipe, which picks its handler from the first bytes
    // received. The raw pointers belong to the chain once it is linked: deleting goes through top.
    Stack(PipeHarness& harness, std::unique_ptr<EncryptHandler> handler,
          RecordingBottom* below = new RecordingBottom())
        : top(new RecordingTop()),
          pipe(new EncryptHandlerPipe(harness.context, std::move(handler), harness.config)),
          bottom(below) {
        pipe->SetLower(bottom);
        top->SetLower(pipe);
    }
    // Closes from the top and stops and deletes the stack.
    void Finish(PipeHarness& harness) {
        // Waiting for the pending jobs first lets what was written go down ahead of the stop. The
        // drain callback is needed because stopping waits for completions, which are delivered on
        // this thread.
        top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
        harness.RunUntil([this] { return !pipe->HasPendingJobs(); });
        pipetest::StopAndDelete(top, [&harness] { harness.Drain(); });
    }
    // What the bottom took since the last call.
    std::string NewWire() {
        // Moves taken forward, so each byte is handed out once: after HELLO has been read, the
        // next call starts at offset 5. Written() is not affected and keeps counting from the
        // start, hence the "5 +" in the size checks.
        std::string all = bottom->Written();
        std::string fresh = all.substr(taken);
        taken = all.size();
        return fresh;
    }
    RecordingTop* top;
    EncryptHandlerPipe* pipe;
    RecordingBottom* bottom;
    size_t taken = 0;
};

TEST(EncryptHandlerPipeTest, DataWrittenBeforeTheHandshakeFollowsItInOrder) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    EXPECT_STREQ(stack.pipe->GetEncryptionProtocolStr(), "TOY");
    ASSERT_TRUE(stack.top->WriteText("one "));
    ASSERT_TRUE(stack.top->WriteText("two"));
    // The first wait ends as soon as HELLO shows; the second lets the remaining jobs finish, so
    // plaintext that leaked early would be on the wire by the time it is compared.
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.bottom->Written().empty(); }));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    EXPECT_EQ(stack.NewWire(), ToyHandler::Code("HELLO")) << "no plaintext before the handshake";
    stack.top->WriteText(" three");
    stack.bottom->Send(ToyHandler::Code("GO"));
    std::string expected = ToyHandler::Code("one two three");
    ASSERT_TRUE(
        harness.RunUntil([&] { return stack.bottom->Written().size() >= 5 + expected.size(); }));
    EXPECT_EQ(stack.NewWire(), expected);
    stack.Finish(harness);
}

// Ciphertext the layer below refuses (its queue is full) waits for it to
// take data again; dropping it would leave the peer waiting for ever for
// the bytes of the stream it holds.
TEST(EncryptHandlerPipeTest, CiphertextTheLayerBelowRefusesGoesDownOnceItIsWritableAgain) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    ASSERT_TRUE(stack.top->WriteText("one "));
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.bottom->Written().empty(); }));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    EXPECT_EQ(stack.NewWire(), ToyHandler::Code("HELLO"));
    const uint64_t unlimited = stack.bottom->accept_limit.load();
    // The limit counts from the moment it is set: with the 5 bytes of HELLO already taken, 3 more
    // are let through and the total stops at 8.
    stack.bottom->accept_limit.store(3);
    stack.top->WriteText("two three");
    stack.bottom->Send(ToyHandler::Code("GO"));
    const std::string expected = ToyHandler::Code("one two three");
    ASSERT_TRUE(harness.RunUntil([&] { return stack.bottom->Written().size() >= 5 + 3; }));
    // The jobs are done and the total still stands at 8, so the rest is waiting in the pipe and
    // not in a job.
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    EXPECT_EQ(stack.bottom->Written().size(), 5u + 3u);

    stack.bottom->accept_limit.store(unlimited);
    // Raising the limit tells nobody; the test gives the signal in the bottom's place. The exact
    // comparison afterwards shows that sending resumes right behind the 3 bytes taken, with
    // nothing repeated or skipped.
    stack.pipe->OnWritable();
    ASSERT_TRUE(harness.RunUntil([&] {
        return stack.bottom->Written().size() >= 5 + expected.size();
    })) << stack.bottom->Written().size();
    EXPECT_EQ(stack.NewWire(), expected);
    stack.Finish(harness);
}

// With bounded writes the pipe takes plaintext only up to its bound while
// the layer below refuses, tells the writer when it may go on, and loses
// nothing of what it took.
TEST(EncryptHandlerPipeTest, WithBoundedWritesTheWriterWaitsWhileTheLayerBelowRefuses) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    stack.top->SetOpt(kPipeOptBoundedWrites, 1);
    ASSERT_TRUE(stack.top->WriteText("one "));
    stack.bottom->Send(ToyHandler::Code("GO"));
    ASSERT_TRUE(harness.RunUntil([&] { return stack.bottom->Written().size() >= 5 + 4; }));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    // The option went on down.
    const std::string option = "opt " + std::to_string(kPipeOptBoundedWrites) + "=1";
    EXPECT_NE(std::find(stack.bottom->events.begin(), stack.bottom->events.end(), option),
              stack.bottom->events.end());

    std::string data(24 << 20, '\0');
    // i * 7 repeats every 256 bytes while i >> 11 steps once per 2 KiB, so neighbouring 2 KiB
    // blocks differ and swapped neighbours would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 11));
    size_t offered = 0;
    // Offers the rest in pieces of at most 1 MiB and stops at the first refusal. Write leaves in
    // the span what was not taken, so a 1 MiB piece of which 256 KiB remain moves offered on by
    // 768 KiB, and the next call goes on from there. True means that everything has been taken.
    const auto write_on = [&] {
        while (offered < data.size()) {
            const size_t size = std::min<size_t>(1 << 20, data.size() - offered);
            ArenaSpan span = ArenaSpan::CopyOf(data.data() + offered, size);
            const bool whole = stack.top->lower()->Write(stack.top, span);
            offered += size - static_cast<size_t>(span.size());
            if (!whole) return false;
            harness.Drain();
        }
        return true;
    };
    const uint64_t unlimited = stack.bottom->accept_limit.load();
    stack.bottom->accept_limit.store(0);
    EXPECT_FALSE(write_on());
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    // With the jobs finished the pipe is still full, because what they encrypted cannot leave; a
    // second try has to be refused too.
    EXPECT_FALSE(write_on());
    EXPECT_LE(offered, EncryptHandlerPipe::kBoundedWriteBytes + EncryptHandlerPipe::kJobByteLimit +
                           (1 << 20));
    EXPECT_EQ(stack.top->writable.load(), 0);

    stack.bottom->accept_limit.store(unlimited);
    stack.pipe->OnWritable();
    while (!write_on()) {
        // Read right after the refusal, with no drain in between, so an announcement cannot be
        // missed before the wait begins.
        const int seen = stack.top->writable.load();
        ASSERT_TRUE(harness.RunUntil([&] { return stack.top->writable.load() > seen; })) << offered;
    }
    const std::string expected = ToyHandler::Code("one " + data);
    ASSERT_TRUE(harness.RunUntil([&] {
        return stack.bottom->Written().size() >= 5 + expected.size();
    })) << stack.bottom->Written().size();
    // substr(5) skips HELLO. The strings are compared inside EXPECT_TRUE, so a mismatch does not
    // print 24 MiB.
    EXPECT_TRUE(stack.NewWire().substr(5) == expected);
    stack.Finish(harness);
}

// Notes how much the layer below had taken when the close reached it.
class CloseNotingBottom : public RecordingBottom {
public:
    // Measured before the call is passed on, and just for the first CLOSED: -1 marks that none has
    // come, and a later one leaves the figure alone.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
        if (state == CLOSED && taken_at_close < 0)
            taken_at_close = static_cast<int64_t>(Written().size());
        RecordingBottom::SetState(caller, state, error);
    }
    std::atomic<int64_t> taken_at_close{-1};
};

// A writer that closes lifts the bound first: the ciphertext the layer below
// refused goes down ahead of the close instead of being dropped with it.
TEST(EncryptHandlerPipeTest, ALiftedBoundSendsWhatTheLayerBelowRefusedAheadOfTheClose) {
    PipeHarness harness;
    auto* bottom = new CloseNotingBottom();
    Stack stack(harness, std::make_unique<ToyHandler>(), bottom);
    stack.top->SetOpt(kPipeOptBoundedWrites, 1);
    ASSERT_TRUE(stack.top->WriteText("one "));
    stack.bottom->Send(ToyHandler::Code("GO"));
    ASSERT_TRUE(harness.RunUntil([&] { return stack.bottom->Written().size() >= 5 + 4; }));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });

    stack.bottom->accept_limit.store(0);
    const std::string data(2 << 20, 'r');
    ASSERT_TRUE(stack.top->WriteText(data));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    EXPECT_EQ(stack.bottom->Written().size(), 5u + 4u);

    // The layers below take everything once the bound is lifted, without a
    // word of their own.
    stack.bottom->accept_limit.store(~uint64_t{0});
    // The order matters: lifting the bound sends the held ciphertext, and the close that follows
    // must find all of it gone down. The expected figure is 5 + 4 + 2097152 = 2097161 bytes.
    stack.top->SetOpt(kPipeOptBoundedWrites, kBoundedWritesLifted);
    stack.top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
    ASSERT_TRUE(harness.RunUntil([&] { return bottom->taken_at_close.load() >= 0; }));
    EXPECT_EQ(bottom->taken_at_close.load(), static_cast<int64_t>(5 + 4 + data.size()));
    EXPECT_TRUE(stack.NewWire().substr(5) == ToyHandler::Code("one " + data));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    pipetest::StopAndDelete(stack.top, [&harness] { harness.Drain(); });
}

// Passing through, nothing waits in the pipe: the writer the layer below
// refused hears that it may write again.
TEST(EncryptHandlerPipeTest, PassingThroughTheWriterHearsThatTheLayerBelowTakesDataAgain) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    stack.pipe->SetPassThrough();
    stack.bottom->accept_limit.store(2);
    // The two bytes that fit go down at once and the write reports refusal; "ain" stays with the
    // writer.
    EXPECT_FALSE(stack.top->WriteText("plain"));
    EXPECT_EQ(stack.bottom->Written(), "pl");
    stack.bottom->accept_limit.store(~uint64_t{0});
    stack.pipe->OnWritable();
    EXPECT_EQ(stack.top->writable.load(), 1);
    stack.Finish(harness);
}

TEST(EncryptHandlerPipeTest, AnErrorInABurstDeliversTheEarlierPlaintextThenFails) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    stack.bottom->Send(ToyHandler::Code("GO"));
    // There is no drain in between, so all the pieces can be waiting when their results are taken
    // in. The chunk with BAD ends the stream: what came before it is delivered, gamma is not.
    for (const char* piece : {"alpha ", "beta ", "xBADx", "gamma"}) {
        stack.bottom->Send(ToyHandler::Code(piece));
    }
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.top->States().empty(); }));
    EXPECT_EQ(stack.top->Data(), "alpha beta ");
    std::vector<pipetest::StateReport> states = stack.top->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, DataPipe::FAILED);
    EXPECT_EQ(states[0].code, SE_ENC_TLS_ERROR);
    // The rest of the burst is dropped, and later data is not read either.
    stack.bottom->Send(ToyHandler::Code("delta"));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    EXPECT_EQ(stack.top->Data(), "alpha beta ");
    pipetest::StopAndDelete(stack.top, [&harness] { harness.Drain(); });
}

TEST(EncryptHandlerPipeTest, ACloseFromBelowReachesTheTopAfterThePlaintextBeforeIt) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    stack.bottom->Send(ToyHandler::Code("GO"));
    std::string burst(3 << 20, 'q');
    stack.bottom->Send(ToyHandler::Code(burst));
    // Reported without a drain after the 3 MiB were sent: the close has to queue behind them, so
    // the top holds the whole burst by the time it sees CLOSED.
    stack.bottom->Report(DataPipe::CLOSED);
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.top->States().empty(); }));
    EXPECT_EQ(stack.top->Data().size(), burst.size());
    EXPECT_EQ(stack.top->States()[0].state, DataPipe::CLOSED);
    pipetest::StopAndDelete(stack.top, [&harness] { harness.Drain(); });
}

TEST(EncryptHandlerPipeTest, AStateChangeFromAboveFollowsTheCiphertextOfEarlierWrites) {
    PipeHarness harness;
    Stack stack(harness, std::make_unique<ToyHandler>());
    stack.bottom->Send(ToyHandler::Code("GO"));
    stack.top->WriteText("x");
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    // Written and closed without a drain between them. Once the bottom has logged the close, the
    // text must already be in its Written().
    stack.top->WriteText("last words");
    stack.top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.bottom->events.empty(); }));
    EXPECT_NE(stack.bottom->Written().find(ToyHandler::Code("last words")), std::string::npos);
    EXPECT_EQ(stack.bottom->events[0], "state 3 0");
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    pipetest::StopAndDelete(stack.top, [&harness] { harness.Drain(); });
}

TEST(EncryptHandlerPipeTest, WritesAfterTheStopAreDroppedAndPassThroughForwardsDirectly) {
    PipeHarness harness;
    {
        Stack stack(harness, std::make_unique<ToyHandler>());
        stack.pipe->SetPassThrough();
        stack.top->WriteText("clear");
        // No drain is needed: in pass-through both directions and the state reports run inside the
        // call.
        EXPECT_EQ(stack.bottom->Written(), "clear");
        stack.bottom->Send("up");
        EXPECT_EQ(stack.top->Data(), "up");
        stack.bottom->Report(DataPipe::CLOSED);
        EXPECT_EQ(stack.top->States().size(), 1u);
        pipetest::StopAndDelete(stack.top, [&harness] { harness.Drain(); });
    }
    Stack stack(harness, std::make_unique<ToyHandler>());
    stack.top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    DataPipe::CleanupList cleanups;
    DataPipe::Stack stop;
    stack.top->StopStackWorkers(cleanups, stop);
    ArenaSpan late = ArenaSpan::CopyOf("late", 4);
    // Taken and dropped: the writer is told true, so it does not wait to write again, yet the
    // bottom stays empty.
    EXPECT_TRUE(stack.pipe->Write(stack.top, late));
    while (!stop.empty()) {
        stop.progress = false;
        // The last step is run again and again until it has done its part and is off the list. A
        // round without progress means it waits for a completion, which Drain delivers on this
        // thread; without that call the loop would not end.
        DataPipe::Stack::Step step = stop.steps.back();
        step();
        if (!stop.progress) harness.Drain();
    }
    EXPECT_EQ(stack.bottom->Written(), "");
    stack.top->Close();
    delete stack.top;
    for (auto& cleanup : cleanups) cleanup();
}

// A job queued just before the stop's clearing job (the layer below became
// writable while the pipe held a refused span) completes on the message
// thread while the worker runs the clearing job: the refused span is the
// completions' alone, and the stop still ends with nothing more written
// below.
TEST(EncryptHandlerPipeTest, TheStopsClearingLeavesTheRefusedSpanToTheCompletions) {
    PipeHarness harness;
    auto* bottom = new StallingBottom();
    Stack stack(harness, std::make_unique<ToyHandler>(), bottom);
    stack.bottom->Send(ToyHandler::Code("GO"));
    ASSERT_TRUE(harness.RunUntil([&] { return stack.bottom->Written().size() >= 5; }));
    harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); });
    stack.bottom->accept_limit.store(0);
    stack.top->WriteText("held back");
    // The jobs are done, but the ciphertext has not left: with the limit at 0 the pipe keeps it as
    // a refused span.
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); }));
    const std::string before = stack.bottom->Written();
    stack.top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
    ASSERT_TRUE(harness.RunUntil([&] { return !stack.pipe->HasPendingJobs(); }));

    DataPipe::CleanupList cleanups;
    DataPipe::Stack stop;
    stack.top->StopStackWorkers(cleanups, stop);
    // The steps are taken from the back. Running one by hand brings the stop to the point where
    // earlier jobs are finished and the clearing job is not yet queued; the count falling from 4
    // to 3 confirms that.
    ASSERT_EQ(stop.steps.size(), 4u);
    stop.steps.back()();  // every earlier job is done
    ASSERT_EQ(stop.steps.size(), 3u);
    // The layer below takes data again: a job for the refused span, whose
    // completion's write below waits while the clearing job runs.
    bottom->stall.store(true);
    // Queued now, this job stands in front of the clearing job that a later step brings.
    stack.pipe->OnWritable();
    while (!stop.empty()) {
        stop.progress = false;
        DataPipe::Stack::Step step = stop.steps.back();
        step();
        if (!stop.progress) harness.Drain();
    }
    // The write has been tried, which disarmed the stall; the limit is still 0, so it added
    // nothing to what the bottom had.
    EXPECT_FALSE(bottom->stall.load()) << "the refused span's job never completed";
    EXPECT_EQ(stack.bottom->Written(), before);
    EXPECT_FALSE(stack.pipe->HasPendingJobs());
    stack.top->Close();
    delete stack.top;
    for (auto& cleanup : cleanups) cleanup();
}

// The connecting side's handler towards a peer of an old version, which
// speaks SRP.
std::unique_ptr<EncryptHandler> SrpToAnOldPeer(PipeHarness& harness,
                                               const std::shared_ptr<FolderKey>& folder) {
    PeerID old_peer;
    old_peer.bytes[0] = 0x10;
    return CreateEncryptHandler(harness.context, folder, old_peer, true,
                                EncryptHandler::kRoleConnecting);
}

// An accepted SRP connection chooses its handler from its first bytes, even
// when they come 3 at a time, and a 12 MiB burst crosses the per-job limit.
TEST(EncryptHandlerPipeTest, AnSrpPairThroughTwoPipes) {
    PipeHarness harness;
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(folder, nullptr);
    // The accepting side finds the folder through the shared context, so it has to be registered
    // before the opening arrives.
    harness.context->discovery->RegisterShare(folder);
    auto handler = SrpToAnOldPeer(harness, folder);
    ASSERT_NE(handler, nullptr);
    ASSERT_STREQ(handler->GetProtocolName(), "SRP");
    Stack client(harness, std::move(handler));
    Stack server(harness, nullptr);
    EXPECT_EQ(server.pipe->handler(), nullptr);

    std::string big(12 << 20, '\0');
    // Marks each 4 KiB block with its number modulo 256, so that neighbouring blocks differ.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    client.top->WriteText("hello ");
    client.top->WriteText(big);
    bool split_done = false;
    auto move_bytes = [&] {
        std::string up = client.NewWire();
        // Cuts the first delivery once. Three bytes are below the five that an SRP magic needs,
        // and the drain gives a premature choice the chance to show.
        if (!split_done && up.size() > 3) {
            server.bottom->Send(up.substr(0, 3));
            harness.Drain();
            EXPECT_EQ(server.pipe->handler(), nullptr) << "3 bytes cannot decide";
            up = up.substr(3);
            split_done = true;
        }
        if (!up.empty()) server.bottom->Send(up);
        std::string down = server.NewWire();
        if (!down.empty()) client.bottom->Send(down);
    };
    ASSERT_TRUE(harness.RunUntil([&] {
        move_bytes();
        return server.top->Data().size() >= 6 + big.size();
    }));
    EXPECT_STREQ(server.pipe->GetEncryptionProtocolStr(), "SRP");
    EXPECT_TRUE(server.top->Data() == "hello " + big) << "the stream arrived altered";
    server.top->WriteText("back");
    ASSERT_TRUE(harness.RunUntil([&] {
        move_bytes();
        return client.top->Data().size() >= 4;
    }));
    EXPECT_EQ(client.top->Data(), "back");
    EXPECT_TRUE(client.top->States().empty());
    EXPECT_TRUE(server.top->States().empty());
    client.Finish(harness);
    server.Finish(harness);
    harness.context->discovery->UnregisterShare(folder);
}

// An accepted connection's handshake is over once the exchange with the peer
// is: an SRP opening is taken (and plaintext with it) long before, which must
// not end the deadline's wait early; once the exchange is over the deadline
// no longer applies. Until then, the deadline ends the connection.
TEST(EncryptHandlerPipeTest, TheHandshakeDeadlineHoldsUntilTheExchangeIsOverAndNoLonger) {
    PipeHarness harness;
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(folder, nullptr);
    harness.context->discovery->RegisterShare(folder);
    auto handler = SrpToAnOldPeer(harness, folder);
    ASSERT_NE(handler, nullptr);
    Stack client(harness, std::move(handler));
    Stack server(harness, nullptr);
    Stack stalled(harness, nullptr);
    // Counts the tokens the two pipes still hold. Each is a shared_ptr to nothing with a deleter
    // that lowers the count, and the deleter runs even for a null pointer when the last copy goes,
    // so a drop shows that a pipe has let go of its deadline.
    auto waiting = std::make_shared<std::atomic<int>>(2);
    for (Stack* accepted : {&server, &stalled})
        accepted->pipe->SetHandshakeDeadline(
            30, std::shared_ptr<void>(nullptr, [waiting](void*) { --*waiting; }));

    client.top->WriteText("hello");
    std::string opening;
    ASSERT_TRUE(harness.RunUntil([&] {
        opening += client.NewWire();
        return !opening.empty();
    }));
    // The opening chooses SRP and is answered; the exchange is not over.
    server.bottom->Send(opening);
    // The same opening goes to both, but just server gets the client's later bytes, so stalled
    // stays in mid-exchange.
    stalled.bottom->Send(opening);
    ASSERT_TRUE(harness.RunUntil([&] {
        return server.pipe->handler() != nullptr && stalled.pipe->handler() != nullptr &&
               !server.pipe->HasPendingJobs() && !stalled.pipe->HasPendingJobs();
    }));
    // A handler is chosen and has done its first jobs, yet both tokens are still held and the
    // timer is still set.
    EXPECT_EQ(waiting->load(), 2);
    EXPECT_TRUE(server.pipe->HasTimer());

    ASSERT_TRUE(harness.RunUntil([&] {
        std::string up = client.NewWire();
        if (!up.empty()) server.bottom->Send(up);
        std::string down = server.NewWire();
        if (!down.empty()) client.bottom->Send(down);
        return server.top->Data() == "hello";
    }));
    EXPECT_EQ(waiting->load(), 1);
    // The exchange is over, so a late timer must do nothing; waiting for the jobs gives a wrong
    // failure time to appear.
    server.pipe->FireTimer();
    harness.RunUntil([&] { return !server.pipe->HasPendingJobs(); });
    EXPECT_TRUE(server.top->States().empty());

    // Here the same timer ends the connection: the failure is SE_NET_TIMEOUT, and the second token
    // is released with it.
    stalled.pipe->FireTimer();
    ASSERT_TRUE(harness.RunUntil([&] { return !stalled.top->States().empty(); }));
    EXPECT_EQ(stalled.top->States()[0].state, DataPipe::FAILED);
    EXPECT_EQ(stalled.top->States()[0].code, SE_NET_TIMEOUT);
    EXPECT_EQ(waiting->load(), 0);
    client.Finish(harness);
    server.Finish(harness);
    stalled.Finish(harness);
    harness.context->discovery->UnregisterShare(folder);
}

// A key that names the right folder but holds other key bytes.
class WrongBytesKey : public FolderEncryptionKey {
public:
    using FolderEncryptionKey::FolderEncryptionKey;
    // The rest of the key is inherited, so the peer still finds the folder and it is the TLS
    // handshake that goes wrong.
    ByteVector GetKeyBytes() const override { return ByteVector(32, 0x5A); }
};

// Two stacks whose bottoms the message-thread loop joins, as an in-process
// connection does.
struct Pair {
    Pair(PipeHarness& harness, std::unique_ptr<EncryptHandler> connecting)
        : harness(harness), client(harness, std::move(connecting)), server(harness, nullptr) {}
    // Bytes for a side that has already reported a state are taken off the wire and dropped, so a
    // failed end is not fed any further.
    void Move() {
        std::string up = client.NewWire();
        if (!up.empty() && server.top->States().empty()) server.bottom->Send(up);
        std::string down = server.NewWire();
        if (!down.empty() && client.top->States().empty()) client.bottom->Send(down);
    }
    // Moves bytes ahead of each check, while the harness drains between the checks, so both
    // directions make progress in one loop.
    bool RunUntil(const std::function<bool()>& done) {
        return harness.RunUntil([&] {
            Move();
            return done();
        });
    }
    PipeHarness& harness;
    Stack client;
    Stack server;
};

class PskPipeTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        ASSERT_NE(folder_, nullptr);
        harness_.context->discovery->RegisterShare(folder_);
    }
    void TearDown() override { harness_.context->discovery->UnregisterShare(folder_); }
    // 0x20 counts as a current peer, which with an ordinary secret leads to TLS-PSK.
    static PeerID CurrentPeer() {
        PeerID peer;
        peer.bytes[0] = 0x20;
        return peer;
    }

    PipeHarness harness_;
    std::shared_ptr<FolderKey> folder_;
};

TEST_F(PskPipeTest, APairCompletesTlsPskAndDataWrittenBeforeTheHandshakeArrivesInOrder) {
    auto handler = CreateEncryptHandler(harness_.context, folder_, CurrentPeer(), true,
                                        EncryptHandler::kRoleConnecting);
    ASSERT_NE(handler, nullptr);
    ASSERT_STREQ(handler->GetProtocolName(), "TLS-PSK");
    Pair pair(harness_, std::move(handler));
    std::string expected;
    // Fifty small writes and then one of 3 MiB are made before the peer has received anything, so
    // order is tested across the end of the handshake and across very different sizes.
    for (int i = 0; i < 50; ++i) {
        std::string piece = "piece " + std::to_string(i) + ";";
        pair.client.top->WriteText(piece);
        expected += piece;
    }
    std::string big(3 << 20, 'z');
    // Every thousandth byte gets a letter: i % 26 is 0, 12, 24, 10 and so on, giving a, m, y, k.
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
    pair.client.top->WriteText(big);
    expected += big;
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server.top->Data().size() >= expected.size(); }));
    EXPECT_TRUE(pair.server.top->Data() == expected) << "the stream arrived altered";
    EXPECT_STREQ(pair.server.pipe->GetEncryptionProtocolStr(), "TLS-PSK");
    EXPECT_EQ(pair.client.bottom->Written().find("piece 0;"), std::string::npos);
    pair.server.top->WriteText("answer");
    ASSERT_TRUE(pair.RunUntil([&] { return pair.client.top->Data().size() >= 6; }));
    EXPECT_EQ(pair.client.top->Data(), "answer");
    EXPECT_TRUE(pair.client.top->States().empty());
    EXPECT_TRUE(pair.server.top->States().empty());
    pair.client.Finish(harness_);
    pair.server.Finish(harness_);
}

TEST_F(PskPipeTest, AWrongKeyFailsBothEndsAndAnUnknownShareIsRefused) {
    {
        auto key = std::make_shared<WrongBytesKey>(folder_, 0);
        // The factory takes a folder and leaves no way to hand in another key, so the handler is
        // built directly; the role, which the factory otherwise sets, then has to be set here as
        // well.
        auto handler = std::make_unique<PSKEncryptHandler>(harness_.context, key, CurrentPeer());
        handler->SetRole(EncryptHandler::kRoleConnecting);
        Pair pair(harness_, std::move(handler));
        pair.client.top->WriteText("never seen");
        ASSERT_TRUE(pair.RunUntil([&] {
            return !pair.client.top->States().empty() && !pair.server.top->States().empty();
        }));
        EXPECT_EQ(pair.client.top->States()[0].code, SE_ENC_TLS_ERROR);
        EXPECT_EQ(pair.server.top->States()[0].code, SE_ENC_TLS_ERROR);
        EXPECT_EQ(pair.server.top->Data(), "");
        pipetest::StopAndDelete(pair.client.top, [this] { harness_.Drain(); });
        pipetest::StopAndDelete(pair.server.top, [this] { harness_.Drain(); });
    }
    // This folder is valid but not registered, so the accepting side cannot find it and reports a
    // negotiation error, while of the client just some error is expected.
    auto stranger = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(stranger, nullptr);
    auto handler = CreateEncryptHandler(harness_.context, stranger, CurrentPeer(), true,
                                        EncryptHandler::kRoleConnecting);
    Pair pair(harness_, std::move(handler));
    pair.client.top->WriteText("never seen");
    ASSERT_TRUE(pair.RunUntil(
        [&] { return !pair.client.top->States().empty() && !pair.server.top->States().empty(); }));
    EXPECT_EQ(pair.server.top->States()[0].code, SE_ENC_NEGOTIATION_ERROR);
    EXPECT_NE(pair.client.top->States()[0].code, 0);
    EXPECT_EQ(pair.server.top->Data(), "");
    pipetest::StopAndDelete(pair.client.top, [this] { harness_.Drain(); });
    pipetest::StopAndDelete(pair.server.top, [this] { harness_.Drain(); });
}

// A member of a managed folder connects through the hello; the accepting
// pipe gets the hello in two reads, the first too short to decide on.
TEST(ManagedPipeTest, AHelloSplitOverTwoReadsChoosesCertificateTls) {
    acltest::Folder folder;
    std::shared_ptr<FolderACL> acl = folder.NewList();
    ASSERT_NE(acl, nullptr);
    ASSERT_NE(
        acl->AddEntry(AccessACLEntry::Create(SharedTestIdentity(1), *folder.Root(), PeerID(), 0)),
        nullptr);
    // Two members of one list: the accepting side registers the creator's key and the connecting
    // side uses the member's.
    auto creator = folder.Key(0, acl);
    auto member = folder.Key(1, acl);
    ASSERT_TRUE(creator->IsValid() && member->IsValid());
    PipeHarness harness;
    harness.context->discovery->RegisterShare(creator);
    auto handler = CreateEncryptHandler(harness.context, member, PeerID(), true,
                                        EncryptHandler::kRoleConnecting);
    ASSERT_NE(handler, nullptr);
    ASSERT_STREQ(handler->GetProtocolName(), "TLS");
    Pair pair(harness, std::move(handler));
    pair.client.top->WriteText("managed data");
    ASSERT_TRUE(harness.RunUntil([&] { return !pair.client.bottom->Written().empty(); }));
    std::string first = pair.client.NewWire();
    // More than 48 bytes, so that the second read surely brings enough to decide on; the first 30
    // must leave the choice open.
    ASSERT_GT(first.size(), 48u);
    pair.server.bottom->Send(first.substr(0, 30));
    harness.Drain();
    EXPECT_EQ(pair.server.pipe->handler(), nullptr);
    pair.server.bottom->Send(first.substr(30));
    // Checked without a drain: the handler is chosen during Send itself.
    EXPECT_NE(pair.server.pipe->handler(), nullptr);
    EXPECT_STREQ(pair.server.pipe->GetEncryptionProtocolStr(), "TLS");
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server.top->Data().size() >= 12; }));
    EXPECT_EQ(pair.server.top->Data(), "managed data");
    EXPECT_TRUE(pair.server.top->States().empty());
    pair.client.Finish(harness);
    pair.server.Finish(harness);
    harness.context->discovery->UnregisterShare(creator);
}

}  // namespace
