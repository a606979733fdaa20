// The inviting side over a real pair of in-process tunnels: the asking device
// is written here from the message format (a 4-byte big-endian length and a
// bencoded dictionary per message, one request per stream), and reads back
// the raw answer frames.
#include "sync/transfer/master_invite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/http/http_client.h"
#include "sync/core/run_context.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/http/pipe_http_client.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/access_request_proof.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/platform/platform_texts.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"
#include "tests/discovery/in_proc_tunnels.h"
#include "tests/fs/log_lines.h"
#include "tests/http/http_test_servers.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_access_request_host.h"
#include "tests/mocks/fake_folder.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/raw_stream_reader.h"

namespace {

using tunneltest::InProcTunnels;
using tunneltest::TestCore;

// Old enough that the answers are never compressed.
constexpr uint32_t kAskerVersion = 0x01000000;

// Builds the request an asking device sends, with the public part of its identity stored inside.
// Tests take it as the well-formed base and then erase or add fields to make the variant they
// need.
BencodedDict GetAccess(const UserIdentity& identity, int64_t version = 0x03010002) {
    BencodedDict request;
    request.SetText("m", "get_access");
    request.SetInt64("version", version);
    BencodedDict* stored = request.AddDict("identity")->AsDict();
    EXPECT_TRUE(identity.SavePublic(*stored));
    return request;
}

// The length counts the payload alone, without its own four bytes: a payload of 10 bytes makes a
// frame of 14.
std::string Frame(const BencodedDict& message) {
    const std::string payload = message.SerializeToString();
    std::string out;
    tunneltest::PutBE(out, payload.size(), 4);
    return out + payload;
}

// The answer frames among what the asking device's stream received.
std::vector<BencodedDict> Messages(const std::string& data) {
    std::vector<BencodedDict> out;
    size_t at = 0;
    // Stops at the first frame that is not whole, so it can be called again while data still
    // arrives. With 17 bytes holding a frame of 4 + 10, the three left over are too few for a
    // length and are ignored.
    while (data.size() >= at + 4) {
        const size_t length = tunneltest::GetBE(data, at, 4);
        if (data.size() < at + 4 + length) break;
        const std::string payload = data.substr(at + 4, length);
        out.emplace_back(ByteVector(payload.data(), payload.size()));
        at += 4 + length;
    }
    return out;
}

// Keeps each grant as the user's name and the level in digits, so "user1 3" is a read-write grant
// to user1. An empty list shows that nobody was let in.
class GrantRecorder : public MasterInviteCallback {
public:
    void OnAccessGranted(MasterInvite*, const std::shared_ptr<UserIdentity>& identity,
                         int32_t level) override {
        grants.push_back(identity->GetUserName() + " " + std::to_string(level));
    }
    std::vector<std::string> grants;
};

// Writes the events of the request list into one vector, so that tests check their order as well
// as their content. A change also carries the level now granted, as in "changed user1 3".
class RequestProbe : public SyncCoreListener {
public:
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override {
        events.push_back("new " + request->GetIdentity()->GetUserName());
    }
    void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) override {
        events.push_back("deleted " + request->GetIdentity()->GetUserName());
    }
    void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override {
        events.push_back("changed " + request->GetIdentity()->GetUserName() + " " +
                         std::to_string(request->GetGrantedPermissions()));
    }
    std::vector<std::string> events;
};

// Opens the answer's key with the identity's private access key. A match with the folder's secret
// therefore also shows that the key was encrypted for this very identity.
std::string Decrypt(const UserIdentity& identity, const BencodedDict& answer) {
    ByteVector plain = identity.GetAccessPrivateKey()->Decrypt(answer.GetByteVector("key"));
    return std::string(plain.begin(), plain.end());
}

// Joins an asking device, on tunnel end a, to invitations on end b. Ask() sends one framed request
// on a new stream, hands the stream that arrives to the invitation and collects the answers; tests
// that need no connection call ProcessGetAccess() directly. The request list, the host and the two
// recorders are shared by all invitations of a test, so what one invitation records is seen
// through the others too.
class MasterInviteTest : public ::testing::Test {
protected:
    struct Exchange {
        std::vector<BencodedDict> answers;
        // Whether both ends let go of the connection before the time ran out; false means that
        // Ask() gave up waiting.
        bool closed = false;
    };

    MasterInviteTest() {
        core.context->access_requests = list;
        folder.folder_key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        // The host knows the folder by the id of its key. A test that gives the folder another key
        // has to renew this entry as well.
        host.folders[&folder] = folder.folder_key->GetId();
        host.listeners.Add(CoreListenerEntry(&probe, "probe"));
        // The far end of each opened stream is only kept here. Open() passes it on, which lets a
        // test choose the peer id that the invitation is told.
        tunnels.b->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                incoming.push_back(stream);
            });
    }
    ~MasterInviteTest() override {
        // Invitations go first, then the asking streams are closed, and last the tunnels are
        // released. The readers are still alive at this point, as the streams report their end to
        // them.
        invites.clear();
        for (auto& stream : asking)
            if (stream) stream->Close();
        tunnels.Release();
    }

    // `context` null: the test core's.
    std::shared_ptr<MasterInvite> MakeInvite(int32_t level, int32_t approve_count,
                                             int32_t ask_for_approval, int64_t valid_for = 0,
                                             std::shared_ptr<RunContext> context = nullptr) {
        MasterInvite::Params params;
        params.secret = SyncSecret::GenerateC();
        params.valid_for = valid_for;
        params.access_permissions = level;
        params.approve_count = approve_count;
        params.ask_for_approval = ask_for_approval;
        auto invite = std::make_shared<MasterInvite>(context ? context : core.context, &folder,
                                                     params, nullptr, &recorder);
        // The invitation has to know the asker before a stream comes from it: a connection of a
        // peer that was not reported is turned away. The address given here is the one a request
        // is recorded with unless a push proxy names another.
        invite->OnPeerFound(asker, asker_address, static_cast<TRANSPORT>(0), kAskerVersion,
                            ByteVector(), false);
        // Holds the invitation until the fixture ends, so tests may keep plain references and
        // pointers to it.
        invites.push_back(invite);
        return invite;
    }

    // A stream from the asking device that carries `bytes`, handed to the
    // invitation as its discovery would; the stream's reader.
    RawStreamReader* Open(MasterInvite& invite, const std::string& bytes, const PeerID& from) {
        // The reader is held through a unique_ptr, so the pointer returned stays good when later
        // calls make the vector grow.
        readers.push_back(std::make_unique<RawStreamReader>());
        auto stream = std::make_shared<TunnelledSocket>(core.config, core.context);
        stream->SetListener(readers.back().get());
        asking.push_back(stream);
        // The count before opening tells the new stream from earlier ones, since incoming keeps
        // them all.
        const size_t before = incoming.size();
        EXPECT_TRUE(tunnels.a->OpenStream(stream));
        // Bytes are sent only once the stream is open. A time-out is reported here but does not
        // end the helper.
        EXPECT_TRUE(core.RunUntil([&] { return stream->state() == DataPipe::OPEN; }));
        ArenaSpan span = stream->AllocateSpan(bytes.size());
        memcpy(span.data(), bytes.data(), bytes.size());
        stream->Send(std::move(span));
        EXPECT_TRUE(core.RunUntil([&] { return incoming.size() > before; }));
        // The sender's id is the caller's choice rather than the tunnel's, which is how a test
        // plays a device the invitation has not heard of.
        if (incoming.size() > before) invite.OnIncomingConnection(from, incoming.back());
        return readers.back().get();
    }

    // One request on a stream of its own: the answers and whether the
    // inviting side closed the stream.
    Exchange Ask(MasterInvite& invite, const BencodedDict& request) {
        Open(invite, Frame(request), asker);
        std::shared_ptr<TunnelledSocket> stream = asking.back();
        RawStreamReader* reader = readers.back().get();
        Exchange exchange;
        // Waits for both ends: the asker's stream has to leave OPEN and the invitation has to drop
        // its request connection. As an invitation takes one such connection at a time, returning
        // earlier could get the next Ask() refused.
        exchange.closed = core.RunUntil(
            [&] { return stream->state() != DataPipe::OPEN && !invite.HasRequestConnection(); },
            std::chrono::milliseconds(5000));
        // Whatever was sent before the close has arrived by now.
        core.RunUntil([&] { return false; }, std::chrono::milliseconds(20));
        exchange.answers = Messages(reader->data);
        return exchange;
    }

    // A request proving the identity with the nonce of a pending answer.
    static BencodedDict Proven(const UserIdentity& identity, const MasterInvite& invite,
                               const ByteVector& nonce) {
        // The proof covers the nonce and the id of the invitation's key together with the
        // identity, so the result fits one invitation only. Passing a wrong nonce or another
        // invitation gives a well-formed request whose proof fails.
        BencodedDict request = GetAccess(identity);
        AddAccessProof(request, identity, nonce, invite.key()->GetId());
        return request;
    }

    // The nonce of a pending answer, after checking it is one.
    static ByteVector PendingNonce(const Exchange& exchange) {
        EXPECT_TRUE(exchange.closed);
        // A helper that returns a value cannot use ASSERT, so the count is checked by hand and an
        // empty nonce returned. Without this, answers[0] would be read from an empty vector.
        if (exchange.answers.size() != 1) {
            ADD_FAILURE() << "answers: " << exchange.answers.size();
            return ByteVector();
        }
        const BencodedDict& answer = exchange.answers[0];
        EXPECT_EQ(answer.GetText("m"), "pending");
        ByteVector nonce = answer.GetByteVector(kAccessProofNonceKey);
        EXPECT_EQ(nonce.size(), kAccessProofNonceBytes);
        return nonce;
    }

    // Looks in the current list by identity, so it also works after a test has put another list in
    // place. Returns null when nothing was recorded, which tests use to show that a request left
    // no trace.
    std::shared_ptr<AccessRequest> RequestOf(const UserIdentity& identity) {
        for (const auto& request : list->GetRequests())
            if (request->GetIdentityId() == identity.GetId()) return request;
        return nullptr;
    }

    TestCore core;
    FakeAccessRequestHost host;
    // Built from the host, which is therefore declared above it and outlives it.
    std::shared_ptr<AccessRequestList> list = std::make_shared<AccessRequestList>(host);
    RequestProbe probe;
    GrantRecorder recorder;
    FakeFolder folder{"invited"};
    PeerID asker = InProcTunnels::MakePeer(0x20);
    SockAddr asker_address = SockAddr::FromIPv4(0x0A000005, 4100);
    // Readers outlive the tunnels, which tell them of the end.
    std::vector<std::unique_ptr<RawStreamReader>> readers;
    InProcTunnels tunnels{core};
    std::vector<std::shared_ptr<TunnelledSocket>> incoming;
    std::vector<std::shared_ptr<TunnelledSocket>> asking;
    // Declared last so that it is destroyed before the tunnels, the list and the recorders that
    // the invitations use.
    std::vector<std::shared_ptr<MasterInvite>> invites;
};

TEST_F(MasterInviteTest, AnInvitationWithoutApprovalGrantsOnlyOnceTheIdentityIsProven) {
    // A count of 0 approvals means no limit, and asking mode 0 means that the user is not
    // consulted; the proof is then the only thing between a request and a grant.
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 0);
    auto bob = SharedTestIdentity(1);

    // Without proof the request waits, and the answer carries a nonce.
    ByteVector nonce = PendingNonce(Ask(*invite, GetAccess(*bob)));
    ASSERT_NE(RequestOf(*bob), nullptr);
    EXPECT_FALSE(RequestOf(*bob)->IsDecided());
    EXPECT_EQ(RequestOf(*bob)->GetAddress(), asker_address);
    // At this stage the request is only announced. The "changed" event comes with the grant, after
    // the second message.
    EXPECT_EQ(probe.events, (std::vector<std::string>{"new user1"}));
    EXPECT_TRUE(recorder.grants.empty());

    // Proven, the same request is granted as the invitation says.
    Exchange granted = Ask(*invite, Proven(*bob, *invite, nonce));
    EXPECT_TRUE(granted.closed);
    ASSERT_EQ(granted.answers.size(), 1u);
    EXPECT_EQ(granted.answers[0].GetText("m"), "access");
    EXPECT_EQ(granted.answers[0].GetText("status"), "approved");
    EXPECT_EQ(Decrypt(*bob, granted.answers[0]), folder.folder_key->GetSecret()->GetSecretText());
    EXPECT_EQ(probe.events, (std::vector<std::string>{"new user1", "changed user1 3"}));
    EXPECT_EQ(recorder.grants, (std::vector<std::string>{"user1 3"}));
    // The second message updates the request that the first one recorded, so the list does not
    // grow with each time the device asks.
    EXPECT_EQ(list->GetRequests().size(), 1u);
    ASSERT_EQ(host.added.size(), 1u);
    EXPECT_EQ(host.added[0]->GetId(), bob->GetId());
    EXPECT_EQ(host.stats, (std::vector<std::pair<std::string, bool>>{{invite->secret(), true}}));
    // Unlimited approvals are never counted down.
    EXPECT_EQ(invite->approve_count(), -1);
    EXPECT_FALSE(invite->IsExpired());
}

// An invitation's request connection takes the largest message from the
// settings of the invitation's core: a 2 MiB request is answered on the
// test core's default of 32 MiB, and refused unanswered by an invitation of a
// core set to 1 MiB (the tunnels, of the test's core, carry both).
TEST_F(MasterInviteTest, ARequestBeyondTheLimitOfTheInvitationsCoreIsRefused) {
    auto bob = SharedTestIdentity(1);
    BencodedDict request = GetAccess(*bob);
    // 2 << 20 is 2,097,152 bytes of padding: above a limit of 1 MiB and far below one of 32 MiB.
    // The field has no other use, so the same request suits both invitations.
    request.SetText("pad", std::string(2 << 20, 'x'));
    ASSERT_EQ(core.context->general_settings->max_packet_size.load(), 32);
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 2);
    Exchange answered = Ask(*invite, request);
    ASSERT_EQ(answered.answers.size(), 1u);
    EXPECT_EQ(answered.answers[0].GetText("m"), "pending");

    // The copy shares what the test core points to, including the request list. It gets a settings
    // object of its own before the limit is stored; otherwise the store would lower the limit of
    // the test core as well.
    auto small = std::make_shared<RunContext>(*core.context);
    small->general_settings = std::make_shared<GeneralSettings>();
    small->general_settings->max_packet_size.store(1);
    auto limited = MakeInvite(kAccessLevelReadWrite, 0, 2, 0, small);
    RawStreamReader* reader = Open(*limited, Frame(request), asker);
    // Waits on the invitation's side alone: what matters is that it let the connection go, and the
    // empty reader below shows that it did so without an answer.
    EXPECT_TRUE(core.RunUntil([&] { return !limited->HasRequestConnection(); }));
    // Whatever was sent before the drop has arrived by now.
    core.RunUntil([&] { return false; }, std::chrono::milliseconds(20));
    EXPECT_TRUE(reader->data.empty());
    EXPECT_EQ(list->GetRequests().size(), 1u);
}

TEST_F(MasterInviteTest, AProofThatDoesNotHoldCountsAsNone) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 0);
    auto other_invite = MakeInvite(kAccessLevelReadWrite, 0, 0);
    auto bob = SharedTestIdentity(1);
    auto carol = SharedTestIdentity(2);
    ByteVector nonce = PendingNonce(Ask(*invite, GetAccess(*bob)));
    ByteVector carols = PendingNonce(Ask(*invite, GetAccess(*carol)));
    // Each request without proof draws a nonce of its own, so the cases below can mix up the
    // nonces of two identities.
    EXPECT_NE(nonce, carols);

    struct Case {
        const char* label;
        BencodedDict request;
    };
    // The order of the cases matters. The forged signature is tried with the real nonce and spends
    // it, and only then does the correct proof for that nonce come, which must now fail too.
    std::vector<Case> cases;
    cases.push_back({"signed for another invitation", Proven(*bob, *other_invite, nonce)});
    cases.push_back({"a nonce never given", Proven(*bob, *invite, ByteVector(32, 0x42))});
    cases.push_back({"another identity's nonce", Proven(*bob, *invite, carols)});
    BencodedDict forged = GetAccess(*bob);
    // Built by hand, since AddAccessProof() would sign correctly: a nonce that was really given,
    // next to 64 bytes that are no signature of it.
    forged.SetByteVector(kAccessProofNonceKey, nonce);
    forged.SetByteVector(kAccessProofKey, ByteVector(64, 0x11));
    cases.push_back({"a forged signature (uses the nonce up)", forged});
    cases.push_back({"the used nonce again", Proven(*bob, *invite, nonce)});
    for (const Case& c : cases) {
        // A failed proof is treated like a request without one: the answer is pending again and
        // brings a new nonce, so an honest device can still try once more.
        ByteVector fresh = PendingNonce(Ask(*invite, c.request));
        EXPECT_NE(fresh, nonce) << c.label;
        EXPECT_FALSE(RequestOf(*bob)->IsDecided()) << c.label;
    }
    EXPECT_TRUE(recorder.grants.empty());
    EXPECT_TRUE(host.added.empty());
}

// Requesters cannot make the invitation hold nonces without bound: the
// oldest go first.
TEST_F(MasterInviteTest, OnlyTheLatestNoncesAreKept) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 0);
    auto bob = SharedTestIdentity(1);
    std::vector<ByteVector> nonces;
    // Six rounds more than the invitation keeps push out the nonces at indexes 0 to 5, so front()
    // is surely gone while back() is the newest.
    for (size_t i = 0; i < MasterInvite::kMaxNonces + 6; ++i) {
        BencodedDict answer;
        // Called without a connection, as only the bookkeeping of nonces matters here and a stream
        // for each round would add nothing.
        invite->ProcessGetAccess(GetAccess(*bob), answer, asker_address);
        nonces.push_back(answer.GetByteVector(kAccessProofNonceKey));
    }
    BencodedDict answer;
    // This refused attempt gets a pending answer of its own. Even if another old nonce is dropped
    // for it, the last one from the loop is still among the latest.
    invite->ProcessGetAccess(Proven(*bob, *invite, nonces.front()), answer, asker_address);
    EXPECT_EQ(answer.GetText("m"), "pending");
    // The same dictionary is used for the next answer, so it is emptied first; a field left from
    // this answer could otherwise pass for one of the next.
    answer.ResetToEmpty();
    invite->ProcessGetAccess(Proven(*bob, *invite, nonces.back()), answer, asker_address);
    EXPECT_EQ(answer.GetText("status"), "approved");
    EXPECT_EQ(Decrypt(*bob, answer), folder.folder_key->GetSecret()->GetSecretText());
}

// A requester past the invitation's bound of waiting requests is neither
// recorded nor answered, until the user decides one of them.
TEST_F(MasterInviteTest, RequestsBeyondTheWaitingBoundAreNotRecorded) {
    // A list that holds a single waiting request, put into the context before the invitation is
    // made from it.
    list = std::make_shared<AccessRequestList>(host, 1);
    core.context->access_requests = list;
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 2);
    auto bob = SharedTestIdentity(1);
    auto carol = SharedTestIdentity(2);
    BencodedDict answer;
    invite->ProcessGetAccess(GetAccess(*bob), answer, asker_address);
    EXPECT_EQ(answer.GetText("m"), "pending");

    answer.ResetToEmpty();
    invite->ProcessGetAccess(GetAccess(*carol), answer, asker_address);
    // An answer without "m" is no answer at all, so the requester is not told that the list is
    // full. The missing "m" and the missing record are checked separately.
    EXPECT_EQ(answer.Find("m"), nullptr);
    EXPECT_EQ(RequestOf(*carol), nullptr);
    EXPECT_EQ(list->GetRequests().size(), 1u);

    // A refusal frees the place as well as a grant would, since only undecided requests count
    // against the bound. The same request that was turned away above is then recorded.
    host.listeners.NotifyAccessRequest(RequestOf(*bob), kAccessLevelRefused);
    answer.ResetToEmpty();
    invite->ProcessGetAccess(GetAccess(*carol), answer, asker_address);
    EXPECT_EQ(answer.GetText("m"), "pending");
    EXPECT_NE(RequestOf(*carol), nullptr);
}

TEST_F(MasterInviteTest, TheUsersDecisionHoldsWhenTheRequesterAsksAgain) {
    auto invite = MakeInvite(kAccessLevelReadOnly, 0, 2);
    auto bob = SharedTestIdentity(1);
    auto carol = SharedTestIdentity(2);
    // Always asking: a proof changes nothing.
    ByteVector nonce = PendingNonce(Ask(*invite, GetAccess(*bob)));
    // Mode 2 leaves the decision to the user whatever is proven, so this correct proof is answered
    // with pending, where mode 0 would have granted.
    PendingNonce(Ask(*invite, Proven(*bob, *invite, nonce)));
    PendingNonce(Ask(*invite, GetAccess(*carol)));
    // Three requests came in, but two of them from the same identity, which waits only once.
    EXPECT_EQ(list->CountPending(), 2u);

    list->UpdateRequest(&folder, bob->GetId(), kAccessLevelReadOnly);
    list->UpdateRequest(&folder, carol->GetId(), kAccessLevelRefused);

    // No proof is attached: once the user has decided, asking again is enough to collect the
    // answer. The key is encrypted for the identity, so it is of use only to the holder of its
    // private key.
    Exchange granted = Ask(*invite, GetAccess(*bob));
    ASSERT_EQ(granted.answers.size(), 1u);
    EXPECT_EQ(granted.answers[0].GetText("status"), "approved");
    // The folder could give read-write, but the level granted picks the read-only form of its
    // secret.
    EXPECT_EQ(Decrypt(*bob, granted.answers[0]),
              folder.folder_key->GetSecret()->GetReadOnlySecretText());
    Exchange refused = Ask(*invite, GetAccess(*carol));
    ASSERT_EQ(refused.answers.size(), 1u);
    EXPECT_EQ(refused.answers[0].GetText("m"), "access");
    EXPECT_EQ(refused.answers[0].GetText("status"), "rejected");
    EXPECT_EQ(refused.answers[0].Find("key"), nullptr);
    EXPECT_TRUE(refused.closed);
    // The refusal leaves no entry here, so the callback reports grants only; 2 is the read-only
    // level.
    EXPECT_EQ(recorder.grants, (std::vector<std::string>{"user1 2"}));
}

TEST_F(MasterInviteTest, AskingOnlyForUnknownIdentitiesGrantsAProvenKnownOne) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 1);
    auto known = SharedTestIdentity(1);
    auto stranger = SharedTestIdentity(2);
    // Mode 1 depends on whether the host knows the identity. Knowing it is not enough by itself:
    // the first request below is still answered with a nonce.
    host.known.insert(known->GetId());
    ByteVector known_nonce = PendingNonce(Ask(*invite, GetAccess(*known)));
    ByteVector stranger_nonce = PendingNonce(Ask(*invite, GetAccess(*stranger)));

    Exchange granted = Ask(*invite, Proven(*known, *invite, known_nonce));
    ASSERT_EQ(granted.answers.size(), 1u);
    EXPECT_EQ(granted.answers[0].GetText("status"), "approved");
    // The proof is just as good as that of the known identity, but it shows only who asks. An
    // unknown one goes on waiting for the user.
    PendingNonce(Ask(*invite, Proven(*stranger, *invite, stranger_nonce)));
    EXPECT_FALSE(RequestOf(*stranger)->IsDecided());
}

TEST_F(MasterInviteTest, OneApprovalExpiresTheInvitationAndDropsItsWaitingRequests) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 1, 1);
    auto known = SharedTestIdentity(1);
    auto stranger = SharedTestIdentity(2);
    host.known.insert(known->GetId());
    // This request is left undecided on purpose, to see what becomes of it when the invitation
    // runs out.
    PendingNonce(Ask(*invite, GetAccess(*stranger)));
    ByteVector nonce = PendingNonce(Ask(*invite, GetAccess(*known)));
    // Drops the two "new" events, so that the comparison below covers just what the grant sets
    // off.
    probe.events.clear();

    Exchange granted = Ask(*invite, Proven(*known, *invite, nonce));
    ASSERT_EQ(granted.answers.size(), 1u);
    EXPECT_EQ(granted.answers[0].GetText("status"), "approved");
    // Counted down from 1 to 0, which ends the invitation. 0 differs from the -1 that stands for
    // no limit.
    EXPECT_EQ(invite->approve_count(), 0);
    EXPECT_TRUE(invite->IsExpired());
    // The grant is reported before the waiting request is removed, and the granted request itself
    // stays in the list.
    EXPECT_EQ(probe.events, (std::vector<std::string>{"changed user1 3", "deleted user2"}));
    ASSERT_EQ(list->GetRequests().size(), 1u);
    EXPECT_TRUE(list->GetRequests()[0]->IsGranted());

    // Expired: no answer, the connection closes.
    Exchange late = Ask(*invite, GetAccess(*known));
    EXPECT_TRUE(late.closed);
    EXPECT_TRUE(late.answers.empty());
}

TEST_F(MasterInviteTest, ASecondRequestConnectionIsClosedAtOnce) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 2);
    auto bob = SharedTestIdentity(1);
    // The first request is on its way: only half of its frame has come.
    const std::string frame = Frame(GetAccess(*bob));
    // Ten bytes are the four of the length and six of the payload, so the invitation has to keep
    // the connection open and wait for the rest.
    Open(*invite, frame.substr(0, 10), asker);
    std::shared_ptr<TunnelledSocket> first = asking.back();
    EXPECT_TRUE(invite->HasRequestConnection());

    // This frame is whole and would be answered on a free invitation, so an empty reader shows
    // that the connection was refused and not merely slow.
    RawStreamReader* second_reader = Open(*invite, Frame(GetAccess(*bob)), asker);
    std::shared_ptr<TunnelledSocket> second = asking.back();
    EXPECT_TRUE(core.RunUntil([&] { return second->state() != DataPipe::OPEN; },
                              std::chrono::milliseconds(5000)));
    EXPECT_TRUE(second_reader->data.empty());
    // Turning the second connection away must not disturb the first, which would otherwise never
    // be able to finish its request.
    EXPECT_EQ(first->state(), DataPipe::OPEN);
    EXPECT_TRUE(list->GetRequests().empty());

    // The first one is still answered.
    ArenaSpan span = first->AllocateSpan(frame.size() - 10);
    // Goes on at byte 10, where the first part ended, so the two sends together give exactly one
    // frame.
    memcpy(span.data(), frame.data() + 10, frame.size() - 10);
    first->Send(std::move(span));
    EXPECT_TRUE(core.RunUntil([&] { return !Messages(readers[0]->data).empty(); }));
    EXPECT_EQ(Messages(readers[0]->data)[0].GetText("m"), "pending");
}

TEST_F(MasterInviteTest, RequestsThatDoNotFitGetNoAnswerAndTheirConnectionCloses) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 0);
    // An invitation whose time ran out an hour ago.
    BencodedDict record;
    // Takes the stored form of a fresh invitation and changes only its end time. The secret stays
    // good, which is why the invitation loaded from it is valid and expired at once.
    MakeInvite(kAccessLevelReadWrite, 0, 0)->Serialize(record);
    record.Erase("valid_till");
    record.SetInt64("valid_till", GetCachedWallSeconds() - 3600);
    auto expired =
        std::make_shared<MasterInvite>(core.context, &folder, record, nullptr, &recorder);
    // This invitation was not made by MakeInvite(), so the asker is reported here. Without it the
    // request would be turned away for its sender, and the case would say nothing about expiry.
    expired->OnPeerFound(asker, asker_address, static_cast<TRANSPORT>(0), kAskerVersion,
                         ByteVector(), false);
    invites.push_back(expired);
    EXPECT_TRUE(expired->IsValid());
    EXPECT_TRUE(expired->IsExpired());
    auto bob = SharedTestIdentity(1);
    BencodedDict no_m = GetAccess(*bob);
    no_m.Erase("m");
    BencodedDict wrong_m = GetAccess(*bob);
    wrong_m.Erase("m");
    wrong_m.SetText("m", "get_key");
    BencodedDict no_identity = GetAccess(*bob);
    no_identity.Erase("identity");
    BencodedDict bad_identity = GetAccess(*bob);
    // Takes out one key of several, so the identity is still a dictionary of the right shape but
    // cannot be used.
    bad_identity.GetDict("identity")->GetDict("public_keys")->Erase("access");
    BencodedDict identity_text = GetAccess(*bob);
    identity_text.Erase("identity");
    identity_text.SetText("identity", "user1");
    struct Case {
        const char* label;
        MasterInvite* invite;
        BencodedDict request;
    } cases[] = {
        {"no m", invite.get(), no_m},
        {"another m", invite.get(), wrong_m},
        {"no identity", invite.get(), no_identity},
        {"an identity that is not whole", invite.get(), bad_identity},
        {"an identity that is no dictionary", invite.get(), identity_text},
        {"an expired invitation", expired.get(), GetAccess(*bob)},
    };
    // In each case the connection is closed without a word, so a requester cannot tell a bad
    // message from an expired invitation.
    for (const Case& c : cases) {
        Exchange exchange = Ask(*c.invite, c.request);
        EXPECT_TRUE(exchange.closed) << c.label;
        EXPECT_TRUE(exchange.answers.empty()) << c.label;
    }
    EXPECT_TRUE(list->GetRequests().empty());

    // A device the invitation's discovery never reported.
    RawStreamReader* reader = Open(*invite, Frame(GetAccess(*bob)), InProcTunnels::MakePeer(0x77));
    // Open() has already handed the stream over, so the check that follows sees that it was not
    // even taken as the request connection; the asker notices the close a little later.
    std::shared_ptr<TunnelledSocket> stream = asking.back();
    EXPECT_FALSE(invite->HasRequestConnection());
    EXPECT_TRUE(core.RunUntil([&] { return stream->state() != DataPipe::OPEN; },
                              std::chrono::milliseconds(5000)));
    EXPECT_TRUE(reader->data.empty());
    EXPECT_TRUE(list->GetRequests().empty());
}

// The user granted each level; what the ordinary folder's secret gives.
TEST_F(MasterInviteTest, ALevelTheSecretCannotGiveIsRejected) {
    const std::string read_write = SyncSecret::GenerateA();
    auto rw_secret = SyncSecret::Create(read_write);
    // The read-only secret is derived from the read-write one, as a real folder's would be. There
    // is no way back, which is why read-write from a read-only folder must fail.
    const std::string read_only = rw_secret->GetReadOnlySecretText();
    struct Case {
        const char* label;
        std::string folder_secret;
        int32_t level;
        std::string expected;  // empty: rejected
    } cases[] = {
        {"read-write from a read-write secret", read_write, kAccessLevelReadWrite, read_write},
        {"read-only from a read-write secret", read_write, kAccessLevelReadOnly, read_only},
        {"read-only from a read-only secret", read_only, kAccessLevelReadOnly, read_only},
        {"read-write from a read-only secret", read_only, kAccessLevelReadWrite, ""},
        {"owner of an ordinary folder", read_write, kAccessLevelOwner, ""},
        {"encrypted from a folder that is not", read_write, kAccessLevelEncrypted, ""},
    };
    auto bob = SharedTestIdentity(1);
    for (const Case& c : cases) {
        folder.folder_key = FolderKey::CreateFromSecret(c.folder_secret);
        // The key changes with each case, so the host's entry is renewed to match the folder
        // again.
        host.folders[&folder] = folder.folder_key->GetId();
        auto invite = MakeInvite(c.level, 0, 2);
        BencodedDict answer;
        invite->ProcessGetAccess(GetAccess(*bob), answer, asker_address);
        EXPECT_EQ(answer.GetText("m"), "pending") << c.label;
        // The user grants the level in every case, also where the folder cannot give it. What is
        // under test is that the secret has the last word.
        list->UpdateRequest(&folder, bob->GetId(), c.level);
        recorder.grants.clear();
        answer.ResetToEmpty();
        invite->ProcessGetAccess(GetAccess(*bob), answer, asker_address);
        EXPECT_EQ(answer.GetText("m"), "access") << c.label;
        // A level that cannot be given is answered as a refusal, and neither a key nor a report to
        // the callback may slip out with it.
        if (c.expected.empty()) {
            EXPECT_EQ(answer.GetText("status"), "rejected") << c.label;
            EXPECT_EQ(answer.Find("key"), nullptr) << c.label;
            EXPECT_TRUE(recorder.grants.empty()) << c.label;
        } else {
            EXPECT_EQ(answer.GetText("status"), "approved") << c.label;
            EXPECT_EQ(Decrypt(*bob, answer), c.expected) << c.label;
            EXPECT_EQ(recorder.grants.size(), 1u) << c.label;
        }
    }
}

TEST_F(MasterInviteTest, TheFurtherLevelIsRefusedToRequestersOfVersion25) {
    auto bob = SharedTestIdentity(1);
    auto carol = SharedTestIdentity(2);
    auto invite = MakeInvite(kAccessLevelV26, 0, 0);
    // The identity is known and the mode is 0, so neither the user nor an unknown sender can be
    // the reason for the refusal; the version is what is left.
    host.known.insert(bob->GetId());
    BencodedDict answer;
    invite->ProcessGetAccess(GetAccess(*bob, 0x02050000), answer, asker_address);
    // Rejected on the first request, before any nonce is given, and recorded as refused rather
    // than left waiting.
    EXPECT_EQ(answer.GetText("status"), "rejected");
    EXPECT_EQ(RequestOf(*bob)->GetGrantedPermissions(), kAccessLevelRefused);

    answer.ResetToEmpty();
    // From 2.6 on, written 0x02060000, the request takes the usual path: it gets a pending answer
    // and stays undecided until it is proven.
    invite->ProcessGetAccess(GetAccess(*carol, 0x02060000), answer, asker_address);
    EXPECT_EQ(answer.GetText("m"), "pending");
    EXPECT_EQ(RequestOf(*carol)->GetGrantedPermissions(), kAccessLevelUndecided);
}

TEST_F(MasterInviteTest, ARequestRelayedByAPushProxyRecordsTheAddressItNames) {
    auto invite = MakeInvite(kAccessLevelReadWrite, 0, 2);
    auto bob = SharedTestIdentity(1);
    auto carol = SharedTestIdentity(2);
    std::vector<SockAddr> checked;
    // The check stands in for the folder's configuration and records what it is asked about, so
    // the test can see which address is being judged.
    invite->SetPushProxyCheck([&](const SockAddr& address) {
        checked.push_back(address);
        return address == asker_address;
    });
    BencodedDict relayed = GetAccess(*bob);
    const char compact[] = {'\xC0', '\xA8', '\x01', '\x09', '\x1F', '\x90'};
    relayed.SetString("remote_addr", compact, 6);
    PendingNonce(Ask(*invite, relayed));
    EXPECT_EQ(RequestOf(*bob)->GetAddress(), SockAddr::FromIPv4(0xC0A80109, 8080));
    ASSERT_EQ(checked.size(), 1u);
    // The device asked about is the one the stream came from, not the address in the message.
    // Otherwise a sender could vouch for itself.
    EXPECT_EQ(checked[0], asker_address);

    // From a device that is no push proxy the field is not believed.
    invite->SetPushProxyCheck([](const SockAddr&) { return false; });
    BencodedDict claimed = GetAccess(*carol);
    claimed.SetString("remote_addr", compact, 6);
    PendingNonce(Ask(*invite, claimed));
    EXPECT_EQ(RequestOf(*carol)->GetAddress(), asker_address);

    // Without a check of its own the folder's configuration says.
    auto dave = SharedTestIdentity(3);
    // A null check removes the override, and the decision falls back to the proxies of the folder
    // configuration.
    invite->SetPushProxyCheck(nullptr);
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    ServerAddressList proxies;
    proxies.SetFromAddresses({{asker_address, SockAddr(true)}});
    config->SetLists(ServerAddressList(), ServerAddressList(), proxies);
    // The default configuration is shared by the whole process, so it is reset right after the
    // request, ahead of the expectation.
    ASSERT_TRUE(FolderConfig::SetDefaultConfig(config));
    BencodedDict configured = GetAccess(*dave);
    configured.SetString("remote_addr", compact, 6);
    PendingNonce(Ask(*invite, configured));
    FolderConfig::ResetAll();
    EXPECT_EQ(RequestOf(*dave)->GetAddress(), SockAddr::FromIPv4(0xC0A80109, 8080));
}

TEST_F(MasterInviteTest, TheStoredRecordComesBackAndABadSecretLoadsExpired) {
    // Fixes the wall clock so that the end time can be written down: 1800000000 + 600 gives the
    // 1800000600 expected below.
    SetCachedWallSeconds(int64_t{1800000000});
    auto invite = MakeInvite(kAccessLevelReadOnly, 3, 1, 600);
    BencodedDict record;
    invite->Serialize(record);
    // The real time is put back as soon as the record is written. The end time is now a stored
    // number, so loading it does not depend on the clock.
    RefreshCachedClocks();
    EXPECT_EQ(record.GetText("invite"), invite->secret());
    EXPECT_EQ(record.GetInt64("valid_till"), 1800000600);
    EXPECT_EQ(record.GetInt("approve_count"), 3);
    EXPECT_EQ(record.GetInt("access_permissions"), kAccessLevelReadOnly);
    EXPECT_EQ(record.GetInt("ask_for_approval"), 1);
    EXPECT_EQ(record.GetInt("use_mobile_proxy"), 0);

    MasterInvite loaded(core.context, &folder, record, nullptr, &recorder);
    EXPECT_TRUE(loaded.IsValid());
    EXPECT_EQ(loaded.valid_till(), 1800000600);
    EXPECT_EQ(loaded.approve_count(), 3);
    EXPECT_EQ(loaded.ask_for_approval(), 1);
    BencodedDict again;
    loaded.Serialize(again);
    // Loading and storing again has to give the same bytes, which also covers fields that are not
    // compared one by one above.
    EXPECT_EQ(again.SerializeToString(), record.SerializeToString());

    BencodedDict broken = record;
    broken.Erase("invite");
    broken.SetText("invite", "not a secret");
    MasterInvite bad(core.context, &folder, broken, nullptr, &recorder);
    // A secret that cannot be read makes the invitation unusable but does not stop the loading: it
    // counts as expired, and its other fields can still be read.
    EXPECT_FALSE(bad.IsValid());
    EXPECT_TRUE(bad.IsExpired());
    EXPECT_EQ(bad.access_permissions(), kAccessLevelReadOnly);

    // Valid for 0 seconds and 0 approvals: never expires, never counted.
    auto forever = MakeInvite(kAccessLevelReadOnly, 0, 0, 0);
    EXPECT_EQ(forever->valid_till(), MasterInvite::kNeverExpires);
    EXPECT_EQ(forever->approve_count(), -1);
}

// A managed folder's grant: certificates and the entries that prove them,
// all leading to the folder's root.
TEST_F(MasterInviteTest, AManagedFolderSendsCertificatesAndEntriesThatVerify) {
    acltest::Folder managed;
    std::shared_ptr<FolderACL> acl(managed.NewList());
    // The folder's key belongs to test identity 0, who is the inviting user here; the last check
    // of each case looks for that user's access entry.
    std::shared_ptr<ManagedFolderKey> key = managed.Key(0, acl);
    ASSERT_TRUE(key->IsValid());
    // New certificates are issued with this authority, so without it the folder could not let
    // anybody in.
    ASSERT_NE(key->GetOwnAuthorityCertificate(), nullptr);
    folder.folder_key = key;
    host.folders[&folder] = key->GetId();
    auto bob = SharedTestIdentity(1);
    auto carol = SharedTestIdentity(2);
    // The owner adds three entries (access, write and authority) and the reader one, so the list
    // has to end up four entries longer.
    const size_t entries_before = acl->GetCount();

    struct Case {
        int32_t level;
        // Refers to the locals bob and carol above, which outlive the array.
        const std::shared_ptr<UserIdentity>& identity;
        std::vector<int> kinds;  // the requester's entries sent
    } cases[] = {
        {kAccessLevelOwner,
         bob,
         {BaseACLEntry::kAccess, BaseACLEntry::kWrite, BaseACLEntry::kAuthority}},
        {kAccessLevelReadOnly, carol, {BaseACLEntry::kAccess}},
    };
    for (const Case& c : cases) {
        // Mode 2 makes the user's decision the only way to a grant, so no proof is needed in the
        // second request.
        auto invite = MakeInvite(c.level, 0, 2);
        BencodedDict answer;
        invite->ProcessGetAccess(GetAccess(*c.identity), answer, asker_address);
        list->UpdateRequest(&folder, c.identity->GetId(), c.level);
        answer.ResetToEmpty();
        invite->ProcessGetAccess(GetAccess(*c.identity), answer, asker_address);
        ASSERT_EQ(answer.GetText("status"), "approved") << c.level;
        // Once the grant has been collected the request no longer counts as new.
        EXPECT_FALSE(RequestOf(*c.identity)->IsNewRequest());

        auto root = std::make_shared<X509SyncCertificate>(answer.GetByteVector("root_cert"));
        auto access = std::make_shared<X509SyncCertificate>(answer.GetByteVector("access_cert"));
        ASSERT_TRUE(root->IsValid() && access->IsValid());
        EXPECT_EQ(root->Serialize(), managed.Root()->Serialize());
        EXPECT_EQ(access->GetSubjectId(), c.identity->GetId());
        // The requester's certificate comes from the inviting user's authority rather than
        // straight from the root, so the entries sent along have to link the two.
        EXPECT_TRUE(access->IsIssuedBy(*key->GetOwnAuthorityCertificate()));

        // The entries, rebuilt as a peer would, all verify against the root.
        ACLEntrySet set(root);
        // Gathers the kinds in the order in which they are sent, and the comparison below is of
        // that order too: access first, then write, then authority.
        std::vector<int> kinds;
        const BencodedList* sent = answer.GetList("acl");
        ASSERT_NE(sent, nullptr);
        for (size_t i = 0; i < sent->GetCount(); ++i) {
            std::string why;
            std::shared_ptr<BaseACLEntry> entry =
                BaseACLEntry::Build(*sent->GetDictAt(i), &why, true);
            ASSERT_NE(entry, nullptr) << why;
            EXPECT_EQ(set.entries().count(entry->GetId()), 0u) << "sent twice";
            // Entries of other users are sent as well, since the requester needs them to follow
            // the chain up to the root. Only the requester's own are compared by kind.
            if (entry->GetUserId() == c.identity->GetId()) kinds.push_back(entry->GetType());
            set.entries()[entry->GetId()] = entry;
        }
        std::vector<std::shared_ptr<BaseACLEntry>> removed;
        // Starts from the root certificate alone, so it succeeds only if the answer holds every
        // link that its entries rest on.
        EXPECT_TRUE(set.Verify(&removed)) << removed.size();
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_NE(set.FindAccessEntry(SharedTestIdentity(0)->GetId()), nullptr);
    }
    // The folder's own list holds the new entries too.
    EXPECT_EQ(acl->GetCount(), entries_before + 4);
    EXPECT_EQ(recorder.grants, (std::vector<std::string>{"user1 4", "user2 2"}));
}

// ---- the push proxy ----

class MasterInviteHttpClient : public HttpClient {
public:
    class Exchange : public HttpClientConnection {
    public:
        // Only notes the call, so a test can tell whether the invitation closed an exchange once
        // it had its reply.
        void Close() override { closed = true; }
        bool closed = false;
    };
    // Nothing is answered here: the handler is stored and runs when the test calls Reply(), so a
    // request can stay open for as long as the test likes. Request, handler and exchange of one
    // call share the same index.
    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override {
        requests.push_back(request);
        handlers.push_back(std::move(on_reply));
        exchanges.push_back(std::make_shared<Exchange>());
        return exchanges.back();
    }
    // Answers the exchange at `index`.
    void Reply(size_t index, int32_t status, const std::string& body) {
        // The response is filled in before the handler runs, since the handler reads it from the
        // connection it is given.
        exchanges[index]->response.status = status;
        exchanges[index]->response.body = ByteVector(body.data(), body.size());
        handlers[index](exchanges[index].get());
    }
    // The form of request `index`, its names and values decoded.
    // The decoded fields. The "reply" field is bencoded bytes, and its nonce
    // holds a zero byte now and then: decode without cutting there.
    std::map<std::string, std::string> Form(size_t index) const {
        // The decoder works within the string and returns the new length, and the resize cuts off
        // what is left behind it. Going by this length and not by a zero byte keeps the nonce
        // whole.
        const auto decoded = [](std::string text) {
            text.resize(UrlDecodeInPlace(text.data()));
            return text;
        };
        std::map<std::string, std::string> fields;
        for (const auto& [name, value] : requests.at(index).form_fields)
            fields[decoded(name)] = decoded(value);
        return fields;
    }
    std::vector<HttpRequest> requests;
    std::vector<HttpReplyHandler> handlers;
    std::vector<std::shared_ptr<Exchange>> exchanges;
};

// Puts a fake HTTP client in place of the real one and stops the steady clock, so that polls fall
// due only when Advance() moves the time. The invitations are driven through SecondsTick(), and
// the test plays the proxy with Reply().
class MasterInvitePushProxyTest : public MasterInviteTest {
protected:
    MasterInvitePushProxyTest() {
        core.context->http_client = client;
        // A fixed start well above zero, so the first steps of the clock do not depend on how long
        // the machine has been running.
        SetCachedSteadySeconds(100000);
    }
    ~MasterInvitePushProxyTest() override { RefreshCachedClocks(); }

    // Unlike MakeInvite(), this reports no asking device; a test that also wants a request over
    // the tunnel has to call OnPeerFound() itself. It leaves the other parameters at their
    // defaults and sets no proxy URL.
    std::shared_ptr<MasterInvite> MakeProxiedInvite() {
        MasterInvite::Params params;
        params.secret = SyncSecret::GenerateC();
        params.access_permissions = kAccessLevelReadWrite;
        params.ask_for_approval = 2;
        params.use_mobile_proxy = true;
        auto invite =
            std::make_shared<MasterInvite>(core.context, &folder, params, nullptr, &recorder);
        invites.push_back(invite);
        return invite;
    }
    void Advance(int64_t seconds) { SetCachedSteadySeconds(GetCachedSteadySeconds() + seconds); }

    std::shared_ptr<MasterInviteHttpClient> client = std::make_shared<MasterInviteHttpClient>();
};

TEST_F(MasterInvitePushProxyTest, WithoutABaseUrlOrTheProxyFlagNothingIsAsked) {
    auto invite = MakeProxiedInvite();
    // Moves past the interval between polls, so it is the missing URL and not the time that holds
    // the poll back.
    Advance(60);
    invite->SecondsTick();
    EXPECT_TRUE(client->requests.empty());

    auto direct = MakeInvite(kAccessLevelReadWrite, 0, 2);
    direct->SetPushProxyUrl("https://push.example/invite");
    Advance(60);
    direct->SecondsTick();
    EXPECT_TRUE(client->requests.empty());

    // The form would carry the invitation secret in the clear.
    invite->SetPushProxyUrl("http://push.example/invite");
    // Time passes again, which leaves the plain http scheme as the only reason for the silence.
    Advance(60);
    invite->SecondsTick();
    EXPECT_TRUE(client->requests.empty());
    invite->SetPushProxyUrl("https://push.example/invite");
    // The clock has not moved since the refused attempt, and yet the poll goes out: an unsuitable
    // URL starts no poll and does not use up the interval.
    invite->SecondsTick();
    EXPECT_EQ(client->requests.size(), 1u);
}

TEST_F(MasterInvitePushProxyTest, PendingRequestsArePolledAndEachAnswerIsPosted) {
    auto invite = MakeProxiedInvite();
    invite->SetPushProxyUrl("https://push.example/invite");
    auto bob = SharedTestIdentity(1);
    Advance(11);
    invite->SecondsTick();
    ASSERT_EQ(client->requests.size(), 1u);
    const HttpRequest& poll = client->requests[0];
    EXPECT_EQ(poll.method, HTTP_POST);
    EXPECT_EQ(poll.url.ToString(), "https://push.example/invite/get_pending_requests.php");
    // The whole map is compared, so a field added to the form fails the test as much as a missing
    // one.
    EXPECT_EQ(client->Form(0), (std::map<std::string, std::string>{
                                   {"invite", invite->secret()},
                                   {"valid_till", std::to_string(MasterInvite::kNeverExpires)},
                                   {"push_token", ""},
                                   {"platform", "linux"},
                                   {"lang", GetSystemLanguage()},
                                   {"version", GetVersionString()}}));
    EXPECT_EQ(invite->proxy_connection_count(), 1u);
    // One poll at a time, however long it takes.
    Advance(30);
    // Thirty seconds are enough for another poll by the interval alone; the unanswered one is what
    // keeps it back.
    invite->SecondsTick();
    EXPECT_EQ(client->requests.size(), 1u);

    BencodedList pending;
    // Three elements: a good request, a text, and a request whose identity has lost its keys. The
    // bad ones must be skipped without spoiling the good one, so one request is recorded and one
    // answer posted.
    pending.Append(GetAccess(*bob));
    pending.AppendText("not a request");
    BencodedDict broken = GetAccess(*SharedTestIdentity(2));
    broken.GetDict("identity")->Erase("public_keys");
    pending.Append(broken);
    client->Reply(0, 200, pending.SerializeToString());
    EXPECT_TRUE(client->exchanges[0]->closed);
    ASSERT_NE(RequestOf(*bob), nullptr);
    // The request came through the proxy and named no remote address, so an empty address is
    // recorded rather than that of the proxy.
    EXPECT_EQ(RequestOf(*bob)->GetAddress(), SockAddr());
    EXPECT_EQ(list->GetRequests().size(), 1u);

    // The answer goes out as a request of its own while the poll's reply is being handled, so it
    // is already there when Reply() returns.
    ASSERT_EQ(client->requests.size(), 2u);
    const HttpRequest& post = client->requests[1];
    EXPECT_EQ(post.url.ToString(), "https://push.example/invite/approve_request.php");
    EXPECT_EQ(client->Form(1).at("invite"), invite->secret());
    EXPECT_EQ(client->Form(1).at("m"), "pending");
    EXPECT_EQ(client->Form(1).at("status"), "");
    EXPECT_EQ(client->Form(1).at("platform"), "linux");
    EXPECT_EQ(client->Form(1).at("identity_id"), bob->GetUserId());
    EXPECT_EQ(client->Form(1).at("lang"), GetSystemLanguage());
    EXPECT_EQ(client->Form(1).at("version"), GetVersionString());
    // The full bencoded answer travels inside this form field, so the device gets the same pending
    // message with a nonce as it would over a tunnel.
    const std::string reply = client->Form(1).at("reply");
    BencodedDict answer(ByteVector(reply.data(), reply.size()));
    EXPECT_EQ(answer.GetText("m"), "pending");
    EXPECT_EQ(answer.GetByteVector(kAccessProofNonceKey).size(), kAccessProofNonceBytes);
    EXPECT_NE(std::string(post.body.begin(), post.body.end()).find("invite="), std::string::npos);
    client->Reply(1, 200, "");
    // Both exchanges are finished: the poll with its reply and the post with this one. Posted
    // answers count as proxy connections just like polls.
    EXPECT_EQ(invite->proxy_connection_count(), 0u);

    // The previous poll began 30 seconds ago: the next one is due.
    invite->SecondsTick();
    ASSERT_EQ(client->requests.size(), 3u);
    // "le" is an empty bencoded list: nobody is waiting, so nothing is posted.
    client->Reply(2, 200, "le");
    // Then ten seconds pass before another.
    Advance(10);
    // The interval has to be exceeded, not just reached: at 10 seconds nothing happens, at 11 the
    // next poll goes out.
    invite->SecondsTick();
    EXPECT_EQ(client->requests.size(), 3u);
    Advance(1);
    invite->SecondsTick();
    EXPECT_EQ(client->requests.size(), 4u);
}

TEST_F(MasterInvitePushProxyTest, RepliesThatAreNotAListOfRequestsAreIgnored) {
    auto invite = MakeProxiedInvite();
    invite->SetPushProxyUrl("https://push.example/invite");
    auto bob = SharedTestIdentity(1);
    // A good list with one request. It is used with a failed status and cut short, so those two
    // cases fail for that reason and not for what the list holds.
    BencodedList one;
    one.Append(GetAccess(*bob));
    struct Case {
        const char* label;
        int32_t status;
        std::string body;
    } cases[] = {
        {"a dictionary", 200, GetAccess(*bob).SerializeToString()},
        {"not bencoded", 200, "<html>"},
        {"a failed status", 500, one.SerializeToString()},
        {"a cut list", 200, one.SerializeToString().substr(0, 40)},
    };
    for (const Case& c : cases) {
        // One second past the interval in each round, so a poll is due again and every case gets
        // its own.
        Advance(11);
        const size_t before = client->requests.size();
        invite->SecondsTick();
        ASSERT_EQ(client->requests.size(), before + 1) << c.label;
        client->Reply(before, c.status, c.body);
        // The count has not risen beyond the poll, so no answer was posted for a body that could
        // not be used; the poll is still ended, which leaves the way free for the next round.
        EXPECT_EQ(client->requests.size(), before + 1) << c.label;
        EXPECT_TRUE(list->GetRequests().empty()) << c.label;
        EXPECT_EQ(invite->proxy_connection_count(), 0u) << c.label;
    }
}

// The poll goes out for real: through the process's HTTP client, over TLS
// verified against a test authority, to a server written from the wire
// format that records what reached it.
TEST_F(MasterInvitePushProxyTest, ThePollReachesARealServerOverVerifiedTls) {
    TempFolder dir("vudi_push_proxy");
    ASSERT_TRUE(httptest::MakeTestCertificates(dir.path()));
    httptest::RecordingServer server(dir.path(), "server", "le");
    ASSERT_NE(server.port(), 0);
    // Makes the client accept the authority that signed the test server's certificate. Without it
    // the handshake would fail and the server would record no request.
    core.context->settings->Set<std::string>(TS_net_http_ca_file, dir.Path("ca.pem"));
    core.context->connection_pool->Enable(true);
    auto network = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
    network->Start();
    core.context->network_thread = network;
    // Takes the place of the fixture's fake, which this test leaves unused. The pool and the
    // network thread are set up before it.
    core.context->http_client = std::make_shared<PipeHttpClient>(core.context, core.config);

    auto invite = MakeProxiedInvite();
    const std::string port = std::to_string(server.port());
    invite->SetPushProxyUrl("https://127.0.0.1:" + port + "/invite");
    // The fixture's own tunnels stay registered with the pool throughout.
    const size_t live_before = core.context->connection_pool->GetLiveCount();
    Advance(11);
    invite->SecondsTick();
    ASSERT_EQ(invite->proxy_connection_count(), 1u);
    // The server's answer, an empty list of requests, ends the exchange.
    EXPECT_TRUE(core.RunUntil([&] { return invite->proxy_connection_count() == 0; }));
    const std::string received = server.Received();
    // rfind() with position 0 can match only at the very start, so this checks how the request
    // begins without searching the rest.
    EXPECT_EQ(received.rfind("POST /invite/get_pending_requests.php HTTP/1.1\r\n", 0), 0u)
        << received;
    EXPECT_NE(received.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\nContent-Type: application/x-www-form-urlencoded"),
              std::string::npos);
    EXPECT_NE(received.find("invite=" + invite->secret()), std::string::npos) << received;
    EXPECT_TRUE(list->GetRequests().empty());

    // The exchange's connection is let go and its stack ended before the
    // network thread goes: the cleanup thread may still be stopping it when
    // the connection has left the live set (the last pass's backlog is no
    // sign of that), so what is queued is waited for until it has finished.
    EXPECT_TRUE(core.RunUntil([&] {
        return core.context->connection_pool->GetLiveCount() == live_before &&
               core.context->connection_pool->GetUnfinishedCount() == 0;
    }));
    network->Stop();
    core.context->network_thread.reset();
}

TEST_F(MasterInvitePushProxyTest, NoSecretReachesTheLog) {
    // All categories are turned on, so detail lines are searched as well as the ordinary ones.
    LogCategoryLines lines(0xFFFFFFFF);
    // Throws away what has been logged so far, so that the lines read later come from this
    // scenario.
    NewLogLines();
    auto invite = MakeProxiedInvite();
    invite->SetPushProxyUrl("https://push.example/invite");
    // Needed for the requests over the tunnel below, as a proxied invitation starts without a
    // known device.
    invite->OnPeerFound(asker, asker_address, static_cast<TRANSPORT>(0), kAskerVersion,
                        ByteVector(), false);
    auto bob = SharedTestIdentity(1);
    ByteVector nonce = PendingNonce(Ask(*invite, GetAccess(*bob)));
    // The grant makes the next answer carry the folder's secret, so the sending of the key is part
    // of what is searched.
    list->UpdateRequest(&folder, bob->GetId(), kAccessLevelReadWrite);
    Ask(*invite, Proven(*bob, *invite, nonce));
    Advance(11);
    invite->SecondsTick();
    BencodedList pending;
    pending.Append(GetAccess(*bob));
    // Sends the same identity through the proxy too, so the forms holding the invitation's secret
    // have been built and an answer with the key posted before the log is read.
    client->Reply(0, 200, pending.SerializeToString());
    BencodedDict record;
    invite->Serialize(record);
    // Loading a record reads the secret from its stored form, one more place where it could be
    // written to the log.
    MasterInvite loaded(core.context, &folder, record, nullptr, &recorder);
    std::string log;
    for (const std::string& line : NewLogLines()) log += line + "\n";
    // Makes sure that the invitation logged something. With an empty log the two searches below
    // would succeed without showing anything.
    EXPECT_NE(log.find("MasterInvite"), std::string::npos) << log;
    // Looks for 12 characters from index 1 on rather than for the whole secret, so a line with a
    // shortened secret, or one without its first character, is found too.
    EXPECT_EQ(log.find(invite->secret().substr(1, 12)), std::string::npos) << log;
    const std::string folder_secret = folder.folder_key->GetSecret()->GetSecretText();
    EXPECT_EQ(log.find(folder_secret.substr(1, 12)), std::string::npos) << log;
}

}  // namespace
