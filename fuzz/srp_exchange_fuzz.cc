// Feeds arbitrary identities, passwords, salts and peer messages to the
// SRP-6a exchange. The input is a user, a password, a salt, a role byte, a
// peer public value and a proof, each framed as fuzz/support/fuzz_input.h
// says.
//
// Honest sessions with the input's identity, password and salt agree on the
// key and accept each other's proofs; a session of the input's role takes the
// input's peer value only when the safety checks allow it, and never takes
// the input's proof, which nobody without the secrets can make.
#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/net/srp_session.h"

namespace {

fuzz_reach::Path g_srp_agreed("honest sessions agree on the key and the proofs");
fuzz_reach::Path g_srp_peer_taken("peer value passed the checks, stray proof refused");

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::unique_ptr<SrpSession> Prepared(SrpRole role, const Bytes& user, const Bytes& password,
                                     const Bytes& salt) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    auto session = SrpSession::Create(role);
    if (!session || session->SetUser(user.data(), user.size()) != 0 ||
        session->SetParams(group->modulus, group->modulus_length, group->generator,
                           group->generator_length, salt.data(), salt.size()) != 0 ||
        session->SetPassword(password.data(), password.size()) != 0) {
        return nullptr;
    }
    return session;
}

void CheckHonestExchange(const Bytes& user, const Bytes& password, const Bytes& salt) {
    auto server = Prepared(SrpRole::kServer, user, password, salt);
    auto client = Prepared(SrpRole::kClient, user, password, salt);
    if (!server || !client) __builtin_trap();
    Bytes b_value, a_value, client_key, server_key, m1, m2;
    if (server->GeneratePublic(&b_value) != 0 || client->GeneratePublic(&a_value) != 0 ||
        client->ComputeKey(&client_key, b_value.data(), b_value.size()) != 0 ||
        client->Respond(&m1) != 0 ||
        server->ComputeKey(&server_key, a_value.data(), a_value.size()) != 0 ||
        server->Verify(m1.data(), m1.size()) != 0 || server->Respond(&m2) != 0 ||
        client->Verify(m2.data(), m2.size()) != 0 || client_key != server_key ||
        client_key.size() != kSrpKeyLength) {
        __builtin_trap();
    }
    g_srp_agreed.Hit();
}

// Whether the safety checks allow `peer` as the other side's public value.
bool Allowed(SrpRole role, const Bytes& peer) {
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    if (peer.size() > group->modulus_length) return false;
    BIGNUM* modulus = BN_bin2bn(group->modulus, static_cast<int>(group->modulus_length), nullptr);
    BIGNUM* value = BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* reduced = BN_new();
    BN_mod(reduced, value, modulus, ctx);
    bool allowed = !BN_is_zero(reduced);
    if (role == SrpRole::kClient) allowed = allowed && BN_cmp(value, modulus) < 0;
    BN_free(reduced);
    BN_CTX_free(ctx);
    BN_free(value);
    BN_free(modulus);
    return allowed;
}

void CheckPeerValue(SrpRole role, const Bytes& user, const Bytes& password, const Bytes& salt,
                    const Bytes& peer, const Bytes& proof) {
    auto session = Prepared(role, user, password, salt);
    Bytes own, key, answer;
    if (!session || session->GeneratePublic(&own) != 0) __builtin_trap();
    const bool taken = session->ComputeKey(&key, peer.data(), peer.size()) == 0;
    // The server's d = A·v^u of 0, 1 or N - 1 is refused too; the fuzzer
    // cannot aim at those without v, so taken and allowed agree here.
    if (taken != Allowed(role, peer)) __builtin_trap();
    if (!taken) {
        if (session->Respond(&answer) == 0) __builtin_trap();
        return;
    }
    if (session->Verify(proof.data(), proof.size()) == 0) __builtin_trap();
    g_srp_peer_taken.Hit();
}

}  // namespace

int SrpExchangeFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const Bytes user = Of(input.Value());
    const Bytes password = Of(input.Value());
    const Bytes salt = Of(input.Value());
    const SrpRole role = (input.Byte() & 1) != 0 ? SrpRole::kServer : SrpRole::kClient;
    const Bytes peer = Of(input.Value());
    const Bytes proof = Of(input.Value());
    if (salt.empty()) {
        auto session = SrpSession::Create(SrpRole::kServer);
        const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
        if (session->SetParams(group->modulus, group->modulus_length, group->generator,
                               group->generator_length, salt.data(), 0) == 0) {
            __builtin_trap();
        }
        return 0;
    }
    CheckHonestExchange(user, password, salt);
    CheckPeerValue(role, user, password, salt, peer, proof);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return SrpExchangeFuzzOne(data, size);
}
#endif
