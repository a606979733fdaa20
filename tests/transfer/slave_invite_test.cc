// The invited side of a folder invitation against an inviting device written
// from the message format: the invitation's requests travel over a real pair
// of in-process tunnels, and the fake device reads each framed request and
// answers what the test scripted.
#include "sync/transfer/slave_invite.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/keys/access_request_proof.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/net/in_proc_pipe.h"
#include "sync/util/benc_entity.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/tunnel_test_support.h"
#include "tests/fs/log_lines.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_http_client.h"
#include "tests/transfer/tunnel_discovery.h"

namespace {

using tunneltest::TestCore;

constexpr uint32_t kSlaveTunnelVersion = 0x02070000;

// Ids made here are told apart by their first byte alone, so each test device needs its own value:
// 0x20, 0x30 and 0x44 are in use below.
PeerID MakePeer(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    return id;
}

const PeerID kInvited = MakePeer(0x20);
const PeerID kInviting = MakePeer(0x30);
const SockAddr kInvitingAddress = SockAddr::FromIPv4(0x7F000001, 3838);

// Both ends of an in-process tunnel; streams that A opens arrive at B.
class SlaveTunnels {
public:
    // `a` is the invited device's end, with the inviting device as its remote, and `b` is the
    // reverse. The constructor runs the core until both ends report OPEN, so a test can open
    // streams at once without a handshake of its own.
    explicit SlaveTunnels(TestCore& core) : core_(core) {
        a = Make(kInviting, kInvited, false);
        b = Make(kInvited, kInviting, true);
        EXPECT_TRUE(core_.RunUntil(
            [this] { return a->state() == DataPipe::OPEN && b->state() == DataPipe::OPEN; }));
    }
    // Both ends are closed and their references dropped before the pool is drained. A test that
    // still holds one of the tunnels at this point may keep the pool from draining, which shows up
    // as a failure here.
    ~SlaveTunnels() {
        for (auto* tunnel : {&a, &b}) {
            (*tunnel)->Close();
            tunnel->reset();
        }
        EXPECT_TRUE(core_.DrainPool());
    }

    std::shared_ptr<TunnelConnection> a;
    std::shared_ptr<TunnelConnection> b;

private:
    // The lower pipe is set before the pool receives the tunnel. The raw pointer is not deleted
    // here, and callers use the shared pointer that the pool hands back.
    std::shared_ptr<TunnelConnection> Make(const PeerID& remote, const PeerID& local, bool second) {
        auto* tunnel = new TunnelConnection(core_.config, core_.context, remote, local,
                                            kSlaveTunnelVersion, 0, SockAddr());
        tunnel->SetLower(new InProcPipe(core_.context, kInvitingAddress, second));
        return core_.context->connection_pool->MakeConnectionInt(tunnel);
    }

    TestCore& core_;
};

// The length prefix is four bytes, big-endian, and does not count itself. A payload of 34 bytes
// becomes 00 00 00 22 followed by the payload, 38 bytes in all.
std::string Frame(const ByteVector& payload) {
    std::string out;
    tunneltest::PutBE(out, payload.size(), 4);
    return out + std::string(payload.begin(), payload.end());
}

void Send(TunnelledSocket& stream, const std::string& bytes) {
    ArenaSpan span = stream.AllocateSpan(bytes.size());
    memcpy(span.data(), bytes.data(), bytes.size());
    stream.Send(std::move(span));
}

// The inviting device: each stream carries one framed, bencoded request; the
// answer the test scripted goes back framed, and the stream is closed (an
// empty answer closes it without a word).
class FakeInvitingDevice : public TunnelledSocket::Listener {
public:
    // The shared pointer is kept for the life of the fake because `pending_` is keyed by the raw
    // address. If a stream were freed, a later one could get the same address and inherit its
    // leftover bytes. The direct call to OnDataReceived picks up data that arrived before the
    // listener was set.
    void Take(const std::shared_ptr<TunnelledSocket>& stream) {
        streams_.push_back(stream);
        stream->SetListener(this);
        OnDataReceived(stream.get());
    }
    void OnDataReceived(TunnelledSocket* stream) override {
        BufferQueue& queue = stream->received();
        std::string& buffer = pending_[stream];
        std::string bytes(queue.size(), '\0');
        queue.Read(bytes.data(), bytes.size());
        // A request may arrive in pieces, so bytes gather per stream until a whole frame is there.
        // If 38 bytes come as 3 and 35, the first call stops at the length check, and the second
        // reads length 34 and goes on.
        buffer += bytes;
        if (buffer.size() < 4) return;
        const uint32_t length = tunneltest::GetBE(buffer, 0, 4);
        if (buffer.size() < 4 + length) return;
        const ByteVector payload(buffer.begin() + 4, buffer.begin() + 4 + length);
        BencodedDict request(payload);
        // The request is recorded before the reply is made. A test that waits on `requests`
        // therefore knows that the device was asked, not that the invitation has handled the
        // answer, and must wait for that separately.
        requests.push_back(request);
        const BencodedDict reply = answer ? answer(request) : BencodedDict();
        if (reply.GetCount() != 0) Send(*stream, Frame(BencEntity::SerializeToByteVector(reply)));
        // The parsed bytes stay in `pending_`, so another data event would read the same request
        // again. Detaching the listener first keeps it at one recorded request per stream.
        stream->SetListener(nullptr);
        stream->Close();
    }
    void OnStateChanged(TunnelledSocket*) override {}

    // Looked up when a request is complete, so a test may replace it between two requests. While
    // unset it acts like an empty answer.
    std::function<BencodedDict(const BencodedDict& request)> answer;
    // A reference into this vector is good only until the next request is appended or the vector
    // is cleared. The tests read the fields they need before they run the core again.
    std::vector<BencodedDict> requests;

private:
    std::vector<std::shared_ptr<TunnelledSocket>> streams_;
    std::map<TunnelledSocket*, std::string> pending_;
};

std::string FolderSecret() {
    return SyncSecret::GenerateA();
}

ByteVector IdOf(const std::string& secret) {
    return FolderKey::CreateFromSecret(secret)->GetId();
}

// "access" with the secret encrypted for the identity the request presents.
BencodedDict GrantKey(const BencodedDict& request, const std::string& secret) {
    // Without an identity there is nobody to encrypt for, so the answer stays empty and the fake
    // device just closes the stream. The key is encrypted with the access public key taken from
    // the request itself, so this works only if the invitation sent a usable public identity.
    BencodedDict answer;
    const BencodedDict* presented = request.GetDict("identity");
    if (presented == nullptr) return answer;
    UserIdentity identity(*presented);
    const ByteVector plain(secret.begin(), secret.end());
    answer.SetText("m", "access");
    answer.SetText("status", "approved");
    answer.SetByteVector("key", identity.GetAccessPublicKey()->Encrypt(plain));
    return answer;
}

// Without a status the message holds "m" alone, which is the shape of the "pending" answers below.
BencodedDict Message(const char* m, const char* status = nullptr) {
    BencodedDict message;
    message.SetText("m", m);
    if (status != nullptr) message.SetText("status", status);
    return message;
}

class SlaveInviteTest : public ::testing::Test, public SlaveInviteCallback {
protected:
    // Streams that reach `b` are requests and go straight to the fake device. Streams that reach
    // `a` are only stored, and a test hands them to the invitation itself. The steady clock is
    // pinned to a known value so that the ten-second pauses can be stepped over without waiting.
    SlaveInviteTest() {
        tunnels.b->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                master.Take(stream);
            });
        tunnels.a->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                at_invited.push_back(stream);
            });
        SetCachedSteadySeconds(kStart);
        params.secret = SyncSecret::GenerateC();
        params.identity = SharedTestIdentity(1);
        params.share_id = IdOf(folder_secret);
    }
    // The invitation goes first, while the tunnels and the callback object it was given still
    // exist. The cached clocks are not part of the fixture, so they are refreshed to keep the
    // pinned time from leaking into later tests.
    ~SlaveInviteTest() override {
        invite.reset();
        RefreshCachedClocks();
    }

    // May be called repeatedly in one test: each call replaces the invitation with a fresh one
    // built from the current `params`, so changes to `params` belong before it. The discovery it
    // supplies leads to tunnel `a` whatever key is asked for. Resume runs even when the invitation
    // turns out invalid.
    void Make() {
        invite = std::make_shared<SlaveInvite>(
            core.context, params,
            [this](const std::shared_ptr<FolderKey>&, SyncDiscoveryCallback*) {
                auto discovery =
                    std::make_shared<transfertest::TunnelDiscovery>(core.config, core.context);
                discovery->tunnel = tunnels.a;
                return discovery;
            },
            this);
        invite->Resume();
    }
    // Stands in for discovery reporting a device. The transport is in-process and the address is
    // fixed, so the id is the only thing a caller can vary.
    void FindInviting(const PeerID& id = kInviting) {
        invite->OnPeerFound(id, kInvitingAddress, TRANSPORT_INPROC, 0, ByteVector(), false);
    }
    // The count is a lower bound. To show that no further request was sent, a test calls Settle
    // and then compares the exact size.
    bool WaitForRequests(size_t count) {
        return core.RunUntil([&] { return master.requests.size() >= count; });
    }
    // Runs until the fake device closed the request and the invitation
    // heard of it.
    void Settle() {
        // The condition is never true, so this runs the core for the full 100 milliseconds. Tests
        // that expect nothing to happen rely on that time being enough for a stray request to show
        // up.
        core.RunUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    void OnAccessGranted(SlaveInvite*, std::shared_ptr<FolderKey> key) override {
        granted.push_back(std::move(key));
    }
    void OnAccessRejected(SlaveInvite*) override { ++rejected; }
    void OnInviteExpired(SlaveInvite*) override { ++expired; }

    static constexpr int64_t kStart = 1000000000;
    // The order of these members matters. The tunnels need the core when they are built, and
    // members are destroyed in reverse, so stored streams and keys go before the tunnels, while
    // the fake device and the core outlive them.
    TestCore core;
    FakeInvitingDevice master;
    SlaveTunnels tunnels{core};
    std::vector<std::shared_ptr<TunnelledSocket>> at_invited;
    std::string folder_secret = FolderSecret();
    SlaveInvite::Params params;
    std::shared_ptr<SlaveInvite> invite;
    std::vector<std::shared_ptr<FolderKey>> granted;
    int rejected = 0;
    int expired = 0;
};

TEST_F(SlaveInviteTest, AGrantedKeyOfTheLinksFolderIsAdopted) {
    Make();
    ASSERT_TRUE(invite->IsValid());
    EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
    master.answer = [&](const BencodedDict& request) { return GrantKey(request, folder_secret); };
    FindInviting();
    ASSERT_TRUE(WaitForRequests(1));
    const BencodedDict& request = master.requests[0];
    EXPECT_EQ(request.GetText("m"), "get_access");
    EXPECT_EQ(request.GetInt64("version"), 0x03010002);
    ASSERT_NE(request.GetDict("identity"), nullptr);
    // The identity travels in its public form: private keys must not leave the invited device.
    EXPECT_EQ(request.GetDict("identity")->GetDict("private_keys"), nullptr);
    EXPECT_EQ(UserIdentity(*request.GetDict("identity")).GetId(), params.identity->GetId());
    // The request arriving proves only the first half. This waits for the reply to travel back, be
    // decrypted with the identity's private key and be accepted as a key of the folder in
    // `share_id`.
    ASSERT_TRUE(core.RunUntil([&] { return !granted.empty(); }));
    EXPECT_EQ(invite->state(), SlaveInvite::kGranted);
    ASSERT_TRUE(granted[0]->IsValid());
    EXPECT_EQ(granted[0]->GetId(), params.share_id);
    EXPECT_TRUE(granted[0]->CompareWithSecret(folder_secret));
    EXPECT_EQ(rejected, 0);
}

// What the invitation ends with for each kind of unusable answer.
TEST_F(SlaveInviteTest, UnusableAnswersEndRefused) {
    const std::string other_folder = FolderSecret();
    struct Case {
        const char* label;
        std::function<BencodedDict(const BencodedDict&)> answer;
    };
    const std::vector<Case> cases = {
        {"rejected", [](const BencodedDict&) { return Message("access", "rejected"); }},
        {"key of another folder",
         [&](const BencodedDict& request) { return GrantKey(request, other_folder); }},
        {"key not encrypted for us",
         [&](const BencodedDict&) {
             // The secret is put in as plain text, so decrypting it with the identity's key cannot
             // succeed. The next case is the opposite: decryption works, but what comes out is not
             // a secret.
             BencodedDict answer = Message("access", "approved");
             answer.SetText("key", other_folder.c_str());
             return answer;
         }},
        {"encrypted text that is no secret",
         [&](const BencodedDict& request) { return GrantKey(request, "not a secret"); }},
        {"managed answer without certificates",
         [](const BencodedDict&) {
             BencodedDict answer = Message("access", "approved");
             // An "acl" entry marks the answer as one for a managed folder, which also needs
             // certificates. Here the list is empty and both certificates are absent.
             answer.AddList("acl");
             return answer;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases share one fixture, so the counters and records of the previous case are
        // cleared before a new invitation is made.
        master.requests.clear();
        granted.clear();
        rejected = 0;
        Make();
        master.answer = c.answer;
        FindInviting();
        ASSERT_TRUE(WaitForRequests(1));
        ASSERT_TRUE(core.RunUntil([&] { return rejected != 0; }));
        EXPECT_EQ(invite->state(), SlaveInvite::kRefused);
        EXPECT_TRUE(granted.empty());
        // Final: nothing is asked any more.
        SetCachedSteadySeconds(kStart + 100);
        invite->CheckExpired();
        Settle();
        EXPECT_EQ(master.requests.size(), 1u);
        EXPECT_EQ(rejected, 1);
        SetCachedSteadySeconds(kStart);
    }
}

TEST_F(SlaveInviteTest, APeerIsAskedAgainOnlyAfterTenSeconds) {
    // The version has to be set here. With the default one, a connection closed without an answer
    // would turn the invitation to pending, and the last check of this test would not hold.
    params.master_version = Version(3, 1, 0, 0);
    Make();
    // The device takes the request and closes without an answer.
    FindInviting();
    ASSERT_TRUE(WaitForRequests(1));
    Settle();
    // Nine seconds after the first request the peer is still skipped, and at exactly ten it is
    // asked again.
    SetCachedSteadySeconds(kStart + 9);
    invite->RequestAccess();
    Settle();
    EXPECT_EQ(master.requests.size(), 1u);
    SetCachedSteadySeconds(kStart + 10);
    invite->RequestAccess();
    ASSERT_TRUE(WaitForRequests(2));
    // A link of a current application: a closed connection decides nothing.
    EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
}

TEST_F(SlaveInviteTest, PendingAnswerKeepsAskingAndProvesTheIdentityWithTheNonce) {
    Make();
    const ByteVector nonce(32, 0x5A);
    master.answer = [&](const BencodedDict&) {
        BencodedDict answer = Message("pending");
        answer.SetByteVector("nonce", nonce);
        return answer;
    };
    FindInviting();
    ASSERT_TRUE(WaitForRequests(1));
    // No nonce has been received yet, so there is nothing to prove and the first request goes
    // without a proof.
    EXPECT_EQ(master.requests[0].Find("proof"), nullptr);
    ASSERT_TRUE(core.RunUntil([&] { return invite->state() == SlaveInvite::kPending; }));
    master.answer = [&](const BencodedDict& request) { return GrantKey(request, folder_secret); };
    SetCachedSteadySeconds(kStart + 10);
    // CheckExpired does more than look at the expiry time: on a pending invitation it also repeats
    // the request once the pause is over.
    invite->CheckExpired();
    ASSERT_TRUE(WaitForRequests(2));
    const BencodedDict& second = master.requests[1];
    EXPECT_EQ(second.GetByteVector("nonce"), nonce);
    const ByteVector proof = second.GetByteVector("proof");
    ASSERT_EQ(proof.size(), 64u);
    // The proof covers the nonce and the id of the invitation's own key, which comes from the
    // link's secret. That is not the folder id in `share_id`, so mixing up the two would make this
    // fail.
    EXPECT_TRUE(VerifyAccessProof(*params.identity, nonce, invite->key()->GetId(), proof));
    ASSERT_TRUE(core.RunUntil([&] { return !granted.empty(); }));
    EXPECT_EQ(invite->state(), SlaveInvite::kGranted);
}

TEST_F(SlaveInviteTest, ADeviceThatIsNotTheInvitingOneIsNotAskedAgain) {
    Make();
    master.answer = [](const BencodedDict&) { return Message("access", "not_master"); };
    FindInviting();
    ASSERT_TRUE(WaitForRequests(1));
    Settle();
    // A minute is beyond the ordinary pause, so the peer is being left out for its answer and not
    // for the time. The invitation itself stays waiting, since another device may still be the
    // inviting one.
    SetCachedSteadySeconds(kStart + 60);
    invite->RequestAccess();
    Settle();
    EXPECT_EQ(master.requests.size(), 1u);
    EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
    EXPECT_EQ(rejected, 0);
}

TEST_F(SlaveInviteTest, WithAMasterPeerOnlyThatDeviceOrAPushProxyIsAsked) {
    // This id differs from kInviting, so the device found below is not the expected one. It is
    // turned away at first, and accepted once the check recognises its address as a push proxy.
    // The clock does not move in between: a peer that was turned away is not held back by the
    // pause.
    params.master_peer = MakePeer(0x44);
    Make();
    invite->SetPushProxyCheck([](const SockAddr&) { return false; });
    FindInviting();
    Settle();
    EXPECT_EQ(invite->peer_count(), 0u);
    EXPECT_TRUE(master.requests.empty());
    invite->SetPushProxyCheck([](const SockAddr& address) { return address == kInvitingAddress; });
    FindInviting();
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(invite->peer_count(), 1u);
}

TEST_F(SlaveInviteTest, AStreamOpenedToTheInvitedSideIsAnsweredNotMaster) {
    Make();
    // Reads the answer as it arrives: the stream's end drops unread bytes.
    struct Reader : TunnelledSocket::Listener {
        void OnDataReceived(TunnelledSocket* stream) override {
            std::string bytes(stream->received().size(), '\0');
            stream->received().Read(bytes.data(), bytes.size());
            data += bytes;
        }
        void OnStateChanged(TunnelledSocket*) override {}
        std::string data;
    } reader;
    auto stream = std::make_shared<TunnelledSocket>(core.config, core.context);
    stream->SetListener(&reader);
    ASSERT_TRUE(tunnels.b->OpenStream(stream));
    ASSERT_TRUE(core.RunUntil([&] { return stream->state() == DataPipe::OPEN; }));
    Send(*stream, Frame(BencEntity::SerializeToByteVector(Message("get_access"))));
    ASSERT_TRUE(core.RunUntil([&] { return !at_invited.empty(); }));
    // The stream is handed over directly, without a discovery in between. The invited side can
    // grant nothing, so it answers any such request with "not_master".
    invite->OnIncomingConnection(kInviting, at_invited[0]);
    ASSERT_TRUE(core.RunUntil([&] { return reader.data.size() >= 4; }));
    const uint32_t length = tunneltest::GetBE(reader.data, 0, 4);
    ASSERT_TRUE(core.RunUntil([&] { return reader.data.size() >= 4 + length; }));
    EXPECT_EQ(reader.data.substr(4), "d1:m6:access6:status10:not_mastere");
    // The reader is a local object, so it is detached before the stream closes and before it goes
    // out of scope.
    stream->SetListener(nullptr);
    stream->Close();
}

TEST_F(SlaveInviteTest, OnlyAWaitingInvitationExpires) {
    // One second in the past, so the invitation is already over when it is made. Expiry is
    // measured on the wall clock, whereas the pauses between requests use the steady clock.
    params.valid_till = GetCachedWallSeconds() - 1;
    Make();
    invite->ProcessAccessReply(Message("pending"), SockAddr());
    EXPECT_EQ(invite->state(), SlaveInvite::kPending);
    invite->CheckExpired();
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(invite->state(), SlaveInvite::kPending);

    Make();
    invite->CheckExpired();
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(invite->state(), SlaveInvite::kExpired);
    // Final: a later grant changes nothing.
    invite->ProcessAccessReply(Message("access", "rejected"), SockAddr());
    // A refusal that arrives after expiry neither changes the state nor reaches the callback.
    EXPECT_EQ(invite->state(), SlaveInvite::kExpired);
    EXPECT_EQ(rejected, 0);

    // Zero stands for no limit and is turned into kNeverExpires, so it is not taken as a time long
    // past.
    params.valid_till = 0;
    Make();
    EXPECT_EQ(invite->valid_till(), SlaveInvite::kNeverExpires);
    invite->CheckExpired();
    EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
}

TEST_F(SlaveInviteTest, AClosedConnectionMeansPendingOnlyForLinksOfOldApplications) {
    struct Case {
        Version version;
        int32_t state;
    };
    // An empty dictionary is how a connection closed without an answer is reported. The border
    // lies between 2.2.9, which gives pending, and 2.3.0, which leaves the invitation waiting. A
    // version that was not set counts as old.
    for (const Case& c :
         {Case{Version(), SlaveInvite::kPending}, Case{Version(2, 2, 9, 0), SlaveInvite::kPending},
          Case{Version(2, 3, 0, 0), SlaveInvite::kWaiting},
          Case{Version(3, 1, 0, 0), SlaveInvite::kWaiting}}) {
        SCOPED_TRACE(c.version.ToString(3));
        params.master_version = c.version;
        Make();
        invite->ProcessAccessReply(BencodedDict(), SockAddr());
        EXPECT_EQ(invite->state(), c.state);
    }
}

TEST_F(SlaveInviteTest, TheStoredRecordRoundTrips) {
    params.master_peer = MakePeer(0x44);
    params.master_version = Version(3, 1, 2, 0);
    params.valid_till = 4102444800;  // beyond 2038 and 32 bits signed
    params.use_mobile_proxy = true;
    Make();
    invite->ProcessAccessReply(Message("pending"), SockAddr());
    BencodedDict record;
    ASSERT_TRUE(invite->Serialize(record));
    EXPECT_EQ(record.GetText("invite"), params.secret);
    // The version is packed into one number: 3 in the top byte, 1 in the next and 2 in the low
    // half, giving 0x03010002.
    EXPECT_EQ(record.GetInt64("master_version"), 0x03010002);

    // No discovery maker is passed, which is enough because this copy is only inspected and never
    // resumed.
    SlaveInvite loaded(core.context, record, nullptr, this);
    ASSERT_TRUE(loaded.IsValid());
    EXPECT_EQ(loaded.state(), SlaveInvite::kPending);
    EXPECT_EQ(loaded.share_id(), params.share_id);
    EXPECT_EQ(loaded.valid_till(), params.valid_till);
    EXPECT_TRUE(loaded.master_peer() == params.master_peer);
    EXPECT_TRUE(loaded.master_version() == params.master_version);
    EXPECT_TRUE(loaded.use_mobile_proxy());
    ASSERT_NE(loaded.identity(), nullptr);
    // Unlike a request, the stored record keeps the private keys. After a restart the invitation
    // still needs them to prove its identity and to decrypt a granted key.
    EXPECT_TRUE(loaded.identity()->HasPrivateKeys());
    EXPECT_EQ(loaded.identity()->GetId(), params.identity->GetId());
    EXPECT_TRUE(loaded.key()->CompareWithSecret(params.secret));

    // Without a state the record names no usable invitation.
    record.Erase("state");
    SlaveInvite stateless(core.context, record, nullptr, this);
    EXPECT_FALSE(stateless.IsValid());
    // The record still holds the master peer, yet the object does not show it: a record that fails
    // to load leaves no partly filled invitation behind.
    EXPECT_FALSE(stateless.master_peer().IsSet());
}

TEST_F(SlaveInviteTest, OnlyAnInvitationSecretMakesAUsableInvitation) {
    params.secret = FolderSecret();
    Make();
    EXPECT_FALSE(invite->IsValid());
    params.secret = "not a secret";
    Make();
    EXPECT_FALSE(invite->IsValid());
}

TEST_F(SlaveInviteTest, NoSecretReachesTheLog) {
    LogCategoryLines lines(LOG_NET | LOG_CORE);
    const bool debug = DebugOptions::Get()->IsDebugLogging();
    DebugOptions::Get()->SetDebugLogging(true);
    // Reads away the lines logged so far, so that the later call returns just those of this
    // invitation.
    NewLogLines();
    Make();
    master.answer = [&](const BencodedDict& request) { return GrantKey(request, folder_secret); };
    FindInviting();
    // The result is kept and checked later, because a failing ASSERT leaves the function at once
    // and the debug setting would stay switched on for other tests.
    const bool done = core.RunUntil([&] { return !granted.empty(); });
    const std::vector<std::string> log = NewLogLines();
    DebugOptions::Get()->SetDebugLogging(debug);
    ASSERT_TRUE(done);
    // Finding this line shows that the log was really captured, which gives the two zero counts
    // their meaning. They search for twelve characters after the first, so a secret that was cut
    // short in the log would be found as well.
    EXPECT_EQ(CountLines(log, "SlaveInvite access approved"), 1);
    EXPECT_EQ(CountLines(log, params.secret.substr(1, 12)), 0);
    EXPECT_EQ(CountLines(log, folder_secret.substr(1, 12)), 0);
}

// The push proxy: the invited side posts its request as a form and takes
// the reply as an answer of a peer.
class SlaveInvitePushProxyTest : public SlaveInviteTest {
protected:
    SlaveInvitePushProxyTest() {
        core.context->http_client = client;
        params.use_mobile_proxy = true;
        params.master_peer = MakePeer(0x44);
    }
    void MakeWithProxy() {
        Make();
        invite->SetPushProxyUrl("https://proxy.example");
    }
    // The form fields of exchange `index`, decoded from the body as a form
    // reader does: "name=value" pairs joined by "&", percent-escapes.
    std::map<std::string, std::string> Form(size_t index) const {
        // A "%" counts as an escape only when two characters follow it, so "%3D" becomes "=" while
        // a trailing "%3" is kept as it stands. The index moves on by two here and by one more in
        // the loop.
        auto decode = [](const std::string& text) {
            std::string out;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '%' && i + 2 < text.size()) {
                    out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    out.push_back(text[i]);
                }
            }
            return out;
        };
        std::map<std::string, std::string> fields;
        const ByteVector& sent = client->exchanges.at(index)->request.body;
        std::stringstream body(std::string(sent.begin(), sent.end()));
        std::string pair;
        // The body is split before anything is decoded. Values such as the identity and the nonce
        // are binary and may contain "&" or "=", which must still be escaped at this point.
        while (std::getline(body, pair, '&')) {
            const size_t equals = pair.find('=');
            EXPECT_NE(equals, std::string::npos) << pair;
            if (equals != std::string::npos)
                fields[decode(pair.substr(0, equals))] = decode(pair.substr(equals + 1));
        }
        return fields;
    }

    std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
};

TEST_F(SlaveInvitePushProxyTest, TheRequestCarriesTheFormAndAGrantedReplyIsAdopted) {
    MakeWithProxy();
    invite->RequestAccess();
    ASSERT_EQ(client->exchanges.size(), 1u);
    const HttpRequest& request = client->exchanges[0]->request;
    EXPECT_EQ(request.method, HTTP_POST);
    EXPECT_EQ(request.url.ToString(), "https://proxy.example/get_access.php");
    std::map<std::string, std::string> form = Form(0);
    EXPECT_EQ(form["invite"], params.secret);
    BencodedDict identity(ByteVector(form["identity"].begin(), form["identity"].end()));
    ASSERT_TRUE(identity.IsDict());
    EXPECT_EQ(UserIdentity(identity).GetId(), params.identity->GetId());
    EXPECT_EQ(identity.GetDict("private_keys"), nullptr);
    EXPECT_EQ(form["identity_id"], params.identity->GetUserId());
    EXPECT_EQ(form["valid_till"], std::to_string(SlaveInvite::kNeverExpires));
    EXPECT_EQ(form["push_token"], "");
    EXPECT_EQ(form["platform"], GetOSName());
    EXPECT_EQ(form["lang"], GetSystemLanguage());
    EXPECT_EQ(form["version"], GetVersionString());
    EXPECT_EQ(form["master_peer"],
              std::string(reinterpret_cast<const char*>(params.master_peer.bytes), PeerID::kSize));
    // As over a tunnel, there is no proof before a nonce has been received.
    EXPECT_EQ(form.count("proof"), 0u);

    // One request at a time, and the next only ten seconds after a reply.
    invite->RequestAccess();
    EXPECT_EQ(client->exchanges.size(), 1u);
    BencodedDict pending = Message("pending");
    const ByteVector nonce(32, 0x61);
    pending.SetByteVector("nonce", nonce);
    ASSERT_TRUE(client->Answer(0, 200, pending.SerializeToString()));
    EXPECT_TRUE(client->exchanges[0]->closed);
    EXPECT_EQ(invite->state(), SlaveInvite::kPending);
    EXPECT_EQ(invite->proxy_connection_count(), 0u);
    // The pause after a proxy's reply must be more than ten seconds: the reply came at kStart,
    // nothing is sent at +10, and the request goes out at +11. A peer on a tunnel is asked again
    // at exactly ten.
    SetCachedSteadySeconds(kStart + 10);
    invite->RequestAccess();
    EXPECT_EQ(client->exchanges.size(), 1u);
    SetCachedSteadySeconds(kStart + 11);
    invite->RequestAccess();
    ASSERT_EQ(client->exchanges.size(), 2u);
    form = Form(1);
    EXPECT_EQ(form["nonce"], std::string(nonce.begin(), nonce.end()));
    EXPECT_TRUE(VerifyAccessProof(*params.identity, nonce, invite->key()->GetId(),
                                  ByteVector(form["proof"].begin(), form["proof"].end())));

    // GrantKey reads nothing but the identity, so the decoded form field is enough to stand for
    // the whole request.
    BencodedDict request_seen;
    request_seen.InsertCopy("identity", identity);
    ASSERT_TRUE(client->Answer(1, 200, GrantKey(request_seen, folder_secret).SerializeToString()));
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0]->GetId(), params.share_id);
}

TEST_F(SlaveInvitePushProxyTest, RepliesThatAreNoAnswerChangeNothing) {
    MakeWithProxy();
    int64_t now = kStart;
    for (const auto& [status, body] : std::vector<std::pair<int32_t, std::string>>{
             {500, Message("access", "rejected").SerializeToString()},
             {200, "li1ee"},
             {200, "not bencoded"},
             {200, ""}}) {
        SCOPED_TRACE(body);
        // Eleven seconds take each round past the pause, so every reply is tested with a request
        // of its own.
        now += 11;
        SetCachedSteadySeconds(now);
        const size_t before = client->exchanges.size();
        invite->RequestAccess();
        ASSERT_EQ(client->exchanges.size(), before + 1);
        ASSERT_TRUE(client->AnswerLast(status, body));
        // The link's version is unset here, so a closed tunnel connection would have meant
        // pending. Unusable proxy replies are not treated that way: even a well-formed refusal is
        // ignored when the HTTP status is 500.
        EXPECT_EQ(invite->state(), SlaveInvite::kWaiting);
        EXPECT_EQ(rejected, 0);
    }
}

TEST_F(SlaveInvitePushProxyTest, NoProxyIsAskedWithoutItsAddressOrWithoutLeave) {
    // Leave is given but no address is known. The second half turns this around, with an address
    // set and leave withdrawn, so both are needed.
    Make();
    invite->RequestAccess();
    EXPECT_TRUE(client->exchanges.empty());
    params.use_mobile_proxy = false;
    MakeWithProxy();
    invite->RequestAccess();
    EXPECT_TRUE(client->exchanges.empty());
}

// A managed folder: the answer carries the root certificate, an access
// certificate for the invited identity and the entries that prove it.
class ManagedSlaveInviteTest : public SlaveInviteTest {
protected:
    ManagedSlaveInviteTest() {
        // Identity 0 is used because the access certificate below is the folder's certificate
        // number 0. The base fixture's identity 1 would not match it.
        params.identity = SharedTestIdentity(0);
        acl = folder.NewList();
        params.share_id = folder.Key(0, nullptr)->GetId();
    }
    BencodedDict Answer() const {
        BencodedDict answer = Message("access", "approved");
        answer.SetByteVector("root_cert", folder.Root()->Serialize());
        answer.SetByteVector("access_cert", folder.AccessCertificate(0)->Serialize());
        BencodedDict stored;
        EXPECT_TRUE(acl->Serialize(stored));
        // Only the list of entries is taken from the serialized ACL, because the answer carries
        // the bare list under "acl".
        answer.InsertCopy("acl", *stored.GetList("entries"));
        return answer;
    }

    acltest::Folder folder;
    std::unique_ptr<FolderACL> acl;
};

TEST_F(ManagedSlaveInviteTest, CertificatesAndAVerifiedListMakeTheManagedKey) {
    Make();
    invite->ProcessAccessReply(Answer(), kInvitingAddress);
    ASSERT_EQ(granted.size(), 1u);
    ASSERT_TRUE(granted[0]->IsManaged());
    EXPECT_EQ(granted[0]->GetId(), params.share_id);
    auto* managed = static_cast<ManagedFolderKey*>(granted[0].get());
    ASSERT_NE(managed->GetFolderACL(), nullptr);
    EXPECT_EQ(managed->GetFolderACL()->GetCount(), acl->GetCount());
    EXPECT_TRUE(managed->GetFolderACL()->Verify(nullptr));
}

TEST_F(ManagedSlaveInviteTest, EachBrokenPartOfTheAnswerIsRefused) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the changes capture nothing. Each one works
        // on a freshly built answer, so the cases do not add up.
        void (*change)(BencodedDict& answer);
    };
    const Case cases[] = {
        {"no access cert", [](BencodedDict& a) { a.Erase("access_cert"); }},
        {"broken root cert",
         [](BencodedDict& a) {
             a.Erase("root_cert");
             a.SetText("root_cert", "junk");
         }},
        {"no list", [](BencodedDict& a) { a.Erase("acl"); }},
        {"list of another kind",
         [](BencodedDict& a) {
             a.Erase("acl");
             a.SetText("acl", "x");
         }},
        {"entry that is no entry", [](BencodedDict& a) { a.GetList("acl")->AppendText("junk"); }},
        {"access cert nobody vouches for",
         [](BencodedDict& a) {
             // Copies the list without its access entries. The certificate itself stays in the
             // answer, but no entry backs it any longer.
             BencodedList* list = a.GetList("acl");
             BencodedList kept;
             for (size_t i = 0; i < list->GetCount(); ++i)
                 if (list->GetDictAt(i)->GetDict("main")->GetInt64("type", 0) !=
                     BaseACLEntry::kAccess)
                     kept.Append(*list->GetAt(i));
             a.Erase("acl");
             a.InsertCopy("acl", kept);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        granted.clear();
        rejected = 0;
        Make();
        BencodedDict answer = Answer();
        c.change(answer);
        invite->ProcessAccessReply(answer, kInvitingAddress);
        EXPECT_TRUE(granted.empty());
        EXPECT_EQ(rejected, 1);
        EXPECT_EQ(invite->state(), SlaveInvite::kRefused);
    }
}

TEST_F(ManagedSlaveInviteTest, AManagedKeyOfAnotherFolderIsRefused) {
    // The answer is complete and would be accepted for its own folder. It is refused because the
    // link names a different folder id.
    params.share_id = IdOf(folder_secret);
    Make();
    invite->ProcessAccessReply(Answer(), kInvitingAddress);
    EXPECT_TRUE(granted.empty());
    EXPECT_EQ(invite->state(), SlaveInvite::kRefused);
}

}  // namespace
