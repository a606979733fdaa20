// Feeds arbitrary bytes to both ends of a folder invitation as the network
// and the push proxy feed them. The first byte's two low bits choose (modulo
// 3, see invitation_fixture.h):
//  - the asking device's tunnel to the inviting device, open: the streams it
//    opens are taken by the invitation, each read as a message connection
//    whose request ("get_access" with the asker's identity and proof) is
//    answered and the stream closed; the second byte sets the size of the
//    pieces the bytes arrive in (times 13, plus 1);
//  - the push proxy's replies of the requests it relayed to the inviting
//    device, one a value, each read by the invitation's own reply step,
//    whose answers go back to the proxy. The proof a request carries is the
//    input's, but for the bytes kProofPlaceholder (invitation_fixture.h):
//    the target puts there the nonce of the invitation's latest answer and
//    the fixture identity's signature of it, which the input cannot know,
//    so that proofs pass as well as fail;
//  - the replies of the push proxy to the invited device's requests, one a
//    value (see fuzz_input.h), each read by the invitation's own reply step
//    and applied while it still asks: a pending answer's nonce, a folder key
//    encrypted for the device's identity, or a managed folder's certificates
//    and access list.
// The next bits set the inviting device's invitation: the level it offers
// (bits 2-3: read-only, read-write, owner, or the level older devices
// cannot take), whether its user already granted the fixture identity
// (bit 4), so that a request of that identity is answered with the folder's
// key encrypted for it, and whether it grants an identity that proved itself
// without asking the user (bits 5-6: 0 yes, 1 only one it knows, else no).
//
// Both ends are made afresh for each input: an invitation's requests and
// nonces would otherwise carry over and the same input meet another state.
// The fixture identity (fuzz/seeds/invitation_fixture.inc, written with the
// seeds) holds the private keys that the inviting device's seed answers were
// encrypted for, so that they decrypt and a granted answer is taken.
//
// Nothing may crash; the inviting device never writes the folder's secret
// or the invitation's in the clear, and grants without its user only an
// identity that proved itself to an invitation that allows it; the invited
// device adopts no key but the link's folder's, and a granted invitation
// asks no more.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/invitation_fixture.h"
#include "fuzz/support/reached.h"
#include "sync/core/run_context.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/access_request_proof.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/transfer/master_invite.h"
#include "sync/transfer/slave_invite.h"
#include "sync/util/util_helpers.h"
#include "tests/mocks/fake_access_request_host.h"
#include "tests/mocks/fake_folder.h"
#include "tests/mocks/fake_http_client.h"
#include "tests/net/pipe_test_support.h"

namespace {

#include "fuzz/seeds/invitation_fixture.inc"

fuzz_reach::Path g_request("inviting device: a new request left to the user");
fuzz_reach::Path g_answered("inviting device: the user's grant answered with the key");
// Also counts the same identity asking again: the grant holds.
fuzz_reach::Path g_proven("inviting device: a proven identity granted without the user");
fuzz_reach::Path g_granted("invited device: the folder's key adopted");
fuzz_reach::Path g_refused("invited device: a refusal taken");

using fuzz_invitation::kInvited;
using fuzz_invitation::kInviting;

const SockAddr kAskerAddress = SockAddr::FromIPv4(0x0A000005, 4100);
constexpr uint32_t kTunnelVersion = 0x02070000;
constexpr int32_t kLevels[] = {kAccessLevelReadOnly, kAccessLevelReadWrite, kAccessLevelOwner,
                               kAccessLevelV26};

// Loaded once: parsing RSA keys is not what an input is for.
const std::shared_ptr<UserIdentity>& Identity() {
    static const std::shared_ptr<UserIdentity> identity = [] {
        auto loaded = std::make_shared<UserIdentity>(
            BencodedDict(ByteVector(kInvitationIdentity, sizeof kInvitationIdentity)));
        if (!loaded->IsValid() || !loaded->GetAccessPrivateKey()) __builtin_trap();
        return loaded;
    }();
    return identity;
}

const std::shared_ptr<FolderKey>& LinkFolderKey() {
    static const std::shared_ptr<FolderKey> key =
        FolderKey::CreateFromSecret(fuzz_invitation::FolderSecret());
    return key;
}

// The inviting device: its folder, the core's list of requests and the
// invitation, with the user's decision for the fixture identity made when
// the input asks for it.
class Inviting : public MasterInviteCallback {
public:
    explicit Inviting(uint8_t choice) {
        context->access_requests = list;
        folder.folder_key = LinkFolderKey();
        host.folders[&folder] = folder.folder_key->GetId();
        MasterInvite::Params params;
        params.secret = fuzz_invitation::InviteSecret();
        params.access_permissions = kLevels[(choice >> 2) & 3];
        params.ask_for_approval = (choice >> 5) & 3;
        ask_ = params.ask_for_approval;
        invite = std::make_shared<MasterInvite>(context, &folder, params, nullptr, this);
        if (!invite->IsValid()) __builtin_trap();
        invite->OnPeerFound(kInvited, kAskerAddress, TRANSPORT_TCP, kTunnelVersion, ByteVector(),
                            false);
        if (choice & fuzz_invitation::kGrantedAlready) {
            decided_ = true;
            auto decided = std::make_shared<AccessRequest>(
                host, &folder, Identity(), params.access_permissions, params.ask_for_approval,
                kAskerAddress, params.secret);
            list->Add(decided);
            decided->SetGrantedPermissions(kAccessLevelReadWrite);
        }
    }
    ~Inviting() override { invite.reset(); }

    // Only the fixture identity can be granted: the user granted it, or it
    // proved itself (the input can make no other identity's proof) to an
    // invitation that grants without the user. The host knows no identity.
    void OnAccessGranted(MasterInvite*, const std::shared_ptr<UserIdentity>& identity,
                         int32_t) override {
        if (identity->GetId() != Identity()->GetId()) __builtin_trap();
        if (decided_) {
            g_answered.Hit();
            return;
        }
        if (ask_ != 0) __builtin_trap();
        g_proven.Hit();
    }

    size_t Requests() const { return list->GetRequests().size(); }

    FakeAccessRequestHost host;
    std::shared_ptr<AccessRequestList> list = std::make_shared<AccessRequestList>(host);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    FakeFolder folder{"invited"};
    std::shared_ptr<MasterInvite> invite;

private:
    bool decided_ = false;
    int32_t ask_ = 0;
};

// The push proxy's polls: each reply is read, and the answers the
// invitation posts back give the nonce the next reply's proofs sign.
void ProxyPolls(Inviting& inviting, fuzz_input::Reader& input) {
    auto client = std::make_shared<FakeHttpClient>();
    inviting.context->http_client = client;
    inviting.invite->SetPushProxyUrl("https://proxy.example");
    const std::string placeholder = fuzz_invitation::kProofPlaceholder;
    ByteVector nonce;
    for (int count = 0; count < 8 && !input.Empty(); ++count) {
        std::string body = input.Value();
        const ByteVector proof =
            nonce.empty() ? ByteVector()
                          : SignAccessProof(*Identity(), nonce, inviting.invite->key()->GetId());
        for (size_t at = body.find(placeholder); at != std::string::npos && !proof.empty();
             at = body.find(placeholder, at)) {
            const std::string real = "5:nonce" + std::to_string(nonce.size()) + ":" +
                                     std::string(nonce.begin(), nonce.end()) + "5:proof" +
                                     std::to_string(proof.size()) + ":" +
                                     std::string(proof.begin(), proof.end());
            body.replace(at, placeholder.size(), real);
            at += real.size();
        }
        const size_t posted = client->exchanges.size();
        inviting.invite->ProcessHttpResponse(200, body);
        for (size_t i = posted; i < client->exchanges.size(); ++i) {
            const auto& fields = client->exchanges[i]->request.form_fields;
            auto reply = fields.find("reply");
            if (reply == fields.end()) continue;
            const std::string text = UrlPercentDecode(reply->second);
            const BencodedDict answer(ByteVector(text.data(), text.size()));
            const ByteVector given = answer.GetByteVector(kAccessProofNonceKey);
            if (!given.empty()) nonce = given;
        }
    }
}

void AskersTunnel(Inviting& inviting, const uint8_t* data, size_t size, size_t piece) {
    pipetest::TaskQueue thread;
    auto config = thread.MakeConfig();
    // The time-outs are not the input's to reach.
    config->AddTimer = [](std::shared_ptr<ThreadTimer>) {};
    auto* bottom = new pipetest::RecordingBottom();
    bottom->Report(DataPipe::OPEN);
    auto* tunnel = new TunnelConnection(config, inviting.context, kInvited, kInviting,
                                        kTunnelVersion, 0, kAskerAddress);
    tunnel->SetLower(bottom);
    MasterInvite* invite = inviting.invite.get();
    tunnel->SetIncomingStreamCallback(
        [invite](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
            invite->OnIncomingConnection(kInvited, stream);
        });
    bool failed = false;
    tunnel->SetClosedCallback([&](TunnelConnection*) { failed = true; });
    for (size_t at = 0; at < size && !failed; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        bottom->Send(std::string(reinterpret_cast<const char*>(data + at), take));
        thread.RunAll();
    }
    const std::string written = bottom->Written();
    if (written.find(fuzz_invitation::FolderSecret()) != std::string::npos ||
        written.find(fuzz_invitation::InviteSecret()) != std::string::npos)
        __builtin_trap();
    // The request still being read goes with the tunnel.
    inviting.invite->Stop();
    tunnel->Close();
    thread.RunAll();
    inviting.invite.reset();
    thread.RunAll();
    pipetest::StopAndDelete(tunnel, [&thread] { thread.RunAll(); });
    thread.RunAll();
}

class Invited : public SlaveInviteCallback {
public:
    Invited() {
        context->http_client = client;
        SlaveInvite::Params params;
        params.secret = fuzz_invitation::InviteSecret();
        params.identity = Identity();
        params.share_id = LinkFolderKey()->GetId();
        params.master_peer = kInviting;
        params.use_mobile_proxy = true;
        invite = std::make_shared<SlaveInvite>(context, params, nullptr, this);
        if (!invite->IsValid()) __builtin_trap();
        invite->SetPushProxyUrl("https://proxy.example");
    }

    void OnAccessGranted(SlaveInvite*, std::shared_ptr<FolderKey> key) override {
        if (!key || key->GetId() != LinkFolderKey()->GetId()) __builtin_trap();
        ++granted;
    }
    void OnAccessRejected(SlaveInvite*) override { ++refused; }
    void OnInviteExpired(SlaveInvite*) override {}

    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
    std::shared_ptr<SlaveInvite> invite;
    int granted = 0;
    int refused = 0;
};

void ProxyAnswers(fuzz_input::Reader& input) {
    Invited invited;
    int64_t now = 1000000;
    for (int count = 0; count < 16 && !input.Empty(); ++count) {
        SetCachedSteadySeconds(now);
        const size_t asked = invited.client->exchanges.size();
        invited.invite->RequestAccess();
        // A final state asks no more.
        if (invited.client->exchanges.size() == asked) {
            if (invited.invite->state() == SlaveInvite::kPending ||
                invited.invite->state() == SlaveInvite::kWaiting)
                __builtin_trap();
            break;
        }
        invited.client->AnswerLast(200, input.Value());
        now += SlaveInvite::kRequestSpacing + 1;
    }
    // One final answer is taken, once.
    if (invited.granted + invited.refused > 1) __builtin_trap();
    if (invited.refused == 1) g_refused.Hit();
    if (invited.granted == 1) {
        if (invited.invite->state() != SlaveInvite::kGranted) __builtin_trap();
        g_granted.Hit();
    }
}

}  // namespace

int InvitationFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Identity();
    const uint8_t choice = data[0];
    fuzz_input::Reader input(data + 1, size - 1);
    switch ((choice & 3) % 3) {
        case fuzz_invitation::kStream: {
            Inviting inviting(choice);
            const size_t before = inviting.Requests();
            const size_t piece = size_t{input.Byte()} * 13 + 1;
            const std::string rest = input.Rest();
            AskersTunnel(inviting, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(),
                         piece);
            if (inviting.Requests() > before) g_request.Hit();
            break;
        }
        case fuzz_invitation::kProxyRequests: {
            Inviting inviting(choice);
            const size_t before = inviting.Requests();
            ProxyPolls(inviting, input);
            if (inviting.Requests() > before) g_request.Hit();
            break;
        }
        default:
            ProxyAnswers(input);
            break;
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return InvitationFuzzOne(data, size);
}
#endif
