// The check connection alone: framing of the first message, refusals, the
// triage of incoming connections by the folder key their handshake proved,
// time-outs and the pending list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/discovery_triage.h"
#include "sync/discovery/tunnel_check_pipe.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/net/pipe_test_support.h"

namespace {

using pipetest::RecordingBottom;
using tunneltest::TestCore;

// Stands in for the party that ordered the check. It only counts and stores, so each test can tell
// the four outcomes apart: data, a message, the connection opening, and an error.
class RecordingOwner : public TunnelCheckConnectionCallback {
public:
    void OnCheckData(TunnelCheckPipe*) override { ++data; }
    // The message is kept as bencoded text, so a test can compare it after the callback has
    // returned. An empty dictionary shows up as "de".
    void OnCheckPacket(TunnelCheckPipe*, const BencodedDict& message) override {
        packets.push_back(message.SerializeToString());
    }
    void OnCheckConnected(TunnelCheckPipe*) override { ++connected; }
    void OnCheckError(TunnelCheckPipe*) override { ++errors; }

    int data = 0;
    int connected = 0;
    int errors = 0;
    std::vector<std::string> packets;
};

// A frame is a four-byte length and then the body, and the length counts the body alone.
// TunnelFrame("li1ee") is nine bytes long: a prefix holding 5, then the five characters.
std::string TunnelFrame(const std::string& body) {
    std::string out;
    tunneltest::PutBE(out, body.size(), 4);
    return out + body;
}

class TunnelCheckTest : public testing::Test {
protected:
    // AddPending() and CloseAllPending() are called through the context, so the discovery object
    // has to be there before any test body runs.
    TunnelCheckTest() { core_.context->discovery = std::make_shared<SyncDiscovery>(); }
    // Checks are released first, then those still on the pending list are closed. The pool is
    // drained last, because both steps before it may leave jobs that use core_.
    ~TunnelCheckTest() override {
        for (auto& check : checks_) check->Release();
        checks_.clear();
        core_.context->discovery->CloseAllPending();
        EXPECT_TRUE(core_.DrainPool());
    }

    // An outgoing check owned by `owner` over an open stand-in socket.
    std::shared_ptr<TunnelCheckPipe> Outgoing(RecordingOwner* owner) {
        auto check = core_.context->connection_pool->MakeConnectionInt(
            new TunnelCheckPipe(core_.config, core_.context, owner, nullptr, PeerID()));
        // bottom_ names the socket of the latest check only. A test that makes two checks must
        // finish with the first socket before it calls Outgoing() again.
        bottom_ = new RecordingBottom();
        check->SetLower(bottom_);
        // The socket reports OPEN only once the check sits on top of it, so the check hears the
        // change and tells its owner before this helper returns.
        bottom_->Report(DataPipe::OPEN);
        checks_.push_back(check);
        return check;
    }

    // One call stands for one read from the socket, whatever number of frames the bytes hold.
    void Deliver(const std::string& bytes) { bottom_->Send(bytes); }

    TestCore core_;
    RecordingBottom* bottom_ = nullptr;
    std::vector<std::shared_ptr<TunnelCheckPipe>> checks_;
};

TEST_F(TunnelCheckTest, OneMessageIsHandledPerReadAndTheRestStaysQueued) {
    RecordingOwner owner;
    auto check = Outgoing(&owner);
    EXPECT_EQ(owner.connected, 1);
    // A zero length is skipped on its own read.
    Deliver(std::string(4, '\0'));
    EXPECT_TRUE(owner.packets.empty());
    // Both frames arrive in a single read, yet only the first may reach the owner. The bytes after
    // it may already belong to the tunnel that takes over this connection.
    Deliver(TunnelFrame("d1:m13:tunnel_accepte") + TunnelFrame("d1:m1:xe"));
    ASSERT_EQ(owner.packets.size(), 1u);
    EXPECT_EQ(owner.packets[0], "d1:m13:tunnel_accepte");
    // The second message waits for the tunnel with its length prefix.
    ArenaSpan queued = check->TakeQueued();
    // The queue holds 12 bytes: the prefix of 4 and the body of 8. Without the prefix the tunnel
    // could not tell where the message ends.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(queued.data()), queued.size()),
              TunnelFrame("d1:m1:xe"));
}

TEST_F(TunnelCheckTest, AMessageThatIsNoDictionaryOrTooLongReleasesTheConnection) {
    // The first body is valid bencoding but a list, the second is no bencoding at all. The third
    // announces 2147483647 bytes and delivers three, so it has to be refused on its prefix, as the
    // rest never comes.
    const std::string cases[] = {TunnelFrame("li1ee"), TunnelFrame("garbage"),
                                 std::string("\x7f\xff\xff\xff", 4) + "d1:"};
    for (const std::string& bytes : cases) {
        RecordingOwner owner;
        auto check = Outgoing(&owner);
        Deliver(bytes);
        EXPECT_TRUE(owner.packets.empty());
        EXPECT_EQ(check->state(), DataPipe::CLOSED);
        // checks_ keeps the check alive after this pass of the loop, while the owner is destroyed
        // at its end. The check must have let go of the pointer by then.
        EXPECT_EQ(check->owner(), nullptr);
    }
}

TEST_F(TunnelCheckTest, ARefusalSendsTheErrorMessageBeforeTheClose) {
    RecordingOwner owner;
    auto check = Outgoing(&owner);
    check->SendErrorAndClose(DataPipeError(SE_NET_PEER_DISALLOWED));
    BencodedDict expected;
    expected.SetText("m", "error");
    expected.SetInt("code", SE_NET_PEER_DISALLOWED);
    expected.SetText("message", SyncErrorToText(SE_NET_PEER_DISALLOWED).c_str());
    // Written() holds everything that went down, so equality also shows that the refusal is sent
    // once and that nothing else is written around it.
    EXPECT_EQ(bottom_->Written(), TunnelFrame(expected.SerializeToString()));
    EXPECT_GE(check->state(), DataPipe::FAILED);
    EXPECT_EQ(check->owner(), nullptr);
}

TEST_F(TunnelCheckTest, ATimeOutReachesTheOwnerAsAnEmptyMessage) {
    RecordingOwner owner;
    auto check = Outgoing(&owner);
    // The time-out handler is called directly, so the test does not wait for a clock.
    check->OnTimeout();
    ASSERT_EQ(owner.packets.size(), 1u);
    EXPECT_EQ(owner.packets[0], "de");
    EXPECT_EQ(owner.errors, 0);
    // The owner gets the same empty message for a time-out as for a clean close. The error kept in
    // the check is what tells the two apart.
    EXPECT_EQ(check->error().code, SE_NET_TIMEOUT);
}

TEST_F(TunnelCheckTest, AFailureBelowIsAnErrorAndACleanCloseAnEmptyMessage) {
    RecordingOwner failed;
    // The returned pointer may be dropped, since checks_ holds the check until the fixture goes.
    Outgoing(&failed);
    bottom_->Report(DataPipe::FAILED, DataPipeError(SE_NET_TCP_ERROR));
    EXPECT_EQ(failed.errors, 1);
    EXPECT_TRUE(failed.packets.empty());
    RecordingOwner closed;
    // This call points bottom_ at the second socket, so the close reported next reaches the second
    // check and leaves the failed one alone.
    Outgoing(&closed);
    bottom_->Report(DataPipe::CLOSED);
    EXPECT_EQ(closed.errors, 0);
    ASSERT_EQ(closed.packets.size(), 1u);
    EXPECT_EQ(closed.packets[0], "de");
}

// An accepted stack whose handshake proved a folder key: the encryption
// layer records what is written through it.
class RecordingEncryption : public EncryptHandlerPipe {
public:
    using EncryptHandlerPipe::EncryptHandlerPipe;
    // The bytes are counted and go no further down. The span is emptied and true returned, as by a
    // layer that took everything.
    bool Write(DataPipe* /*source*/, ArenaSpan& span) override {
        written += span.size();
        span.Reset();
        return true;
    }
    uint64_t written = 0;
};

TEST_F(TunnelCheckTest, AHandshakeForAnUnregisteredFolderClosesWithoutAnAnswer) {
    // The key is newly generated and the test registers no folder for it, so the triage finds
    // nothing that matches what the handshake proved.
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_TRUE(key);
    // Made without an owner, as an accepted connection is, and not added to checks_. It has to
    // leave by way of the pending list.
    auto check = core_.context->connection_pool->MakeConnectionInt(
        new TunnelCheckPipe(core_.config, core_.context));
    auto* encryption = new RecordingEncryption(
        core_.context,
        CreateEncryptHandler(core_.context, key, PeerID(), true, EncryptHandler::kRoleAccepting),
        core_.config);
    bottom_ = new RecordingBottom(nullptr, true);
    encryption->SetLower(bottom_);
    check->SetLower(encryption);
    core_.context->discovery->AddPending(check);
    const std::string request = TunnelFrame("d1:m14:tunnel_connecte");
    // The request is handed straight to the check, above the encryption layer, so it can be plain
    // text and no real handshake is needed.
    check->DataPipeOnData(nullptr, ArenaSpan::CopyOf(request.data(), request.size()));
    EXPECT_EQ(check->state(), DataPipe::CLOSED);
    EXPECT_EQ(encryption->written, 0u);
    EXPECT_EQ(core_.context->discovery->PendingCount(), 0u);
}

TEST_F(TunnelCheckTest, CloseAllPendingReleasesEveryUnadoptedCheck) {
    for (int i = 0; i < 3; ++i) {
        auto check = core_.context->connection_pool->MakeConnectionInt(
            new TunnelCheckPipe(core_.config, core_.context));
        // The test keeps no pointer to these checks beyond one pass of the loop, so they can be
        // closed only through the pending list.
        check->SetLower(new RecordingBottom(nullptr, true));
        core_.context->discovery->AddPending(check);
    }
    EXPECT_EQ(core_.context->discovery->PendingCount(), 3u);
    core_.context->discovery->CloseAllPending();
    EXPECT_EQ(core_.context->discovery->PendingCount(), 0u);
}

// The triage puts the encryption layer and a pending check connection on
// every accepted stack, and takes no new one while as many as it allows are
// still in their handshake; one that ends gives its place back.
TEST_F(TunnelCheckTest, TheTriageBoundsTheConnectionsInTheirHandshake) {
    // With a limit of 1 the refusal has to flip twice: accepted at 0 handshakes, refused at 1,
    // accepted again once the count is back at 0.
    auto triage = std::make_shared<DiscoveryTriage>(core_.context, core_.config, 1);
    const SockAddr peer = SockAddr::FromIPv4(0x0A000002, 5000);
    EXPECT_FALSE(triage->RefuseIncomingConnection(peer));
    auto* first = new RecordingBottom(nullptr, true);
    // The triage takes ownership of the socket here. The raw pointer is kept only to report the
    // failure further down.
    triage->ProcessIncoming(std::unique_ptr<DataPipe>(first), true);
    EXPECT_EQ(core_.context->discovery->PendingCount(), 1u);
    EXPECT_EQ(triage->handshakes(), 1);
    EXPECT_TRUE(triage->RefuseIncomingConnection(peer));
    // The peer goes away before its handshake is done.
    first->Report(DataPipe::FAILED, DataPipeError(SE_NET_STREAM_ERROR));
    EXPECT_TRUE(core_.RunUntil([&] { return triage->handshakes() == 0; }));
    EXPECT_FALSE(triage->RefuseIncomingConnection(peer));
    // The failure reaches the check connection behind the encryption's
    // jobs, and the check leaves the pending list.
    EXPECT_TRUE(core_.RunUntil([&] { return core_.context->discovery->PendingCount() == 0; }));
}

}  // namespace
