/*
 * Builds, signs and checks the message that ties an identity to one nonce and one invitation.
 * Signer and verifier assemble it through the same function, so a signature holds only when both
 * use identical bytes. No nonce is remembered here, so matching the echoed nonce to the one sent
 * is up to the caller.
 */
#include "sync/keys/access_request_proof.h"

#include <cstring>

#include "sync/crypto/ed25519_private_key.h"
#include "sync/crypto/ed25519_public_key.h"
#include "sync/keys/user_identity.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kProofLabel[] = "invite access proof";

}  // namespace

ByteVector MakeAccessProofMessage(const ByteVector& nonce, const ByteVector& invite_id,
                                  const ByteVector& identity_id) {
    // sizeof counts the terminator: 19 characters plus the zero byte make 20, so with a 32-byte
    // nonce the invitation id starts at offset 52.
    ByteVector message(kProofLabel, sizeof(kProofLabel));  // with its zero byte
    message.insert(message.end(), nonce.begin(), nonce.end());
    message.insert(message.end(), invite_id.begin(), invite_id.end());
    message.insert(message.end(), identity_id.begin(), identity_id.end());
    return message;
}

ByteVector MakeAccessProofNonce() {
    ByteVector nonce;
    nonce.resize(kAccessProofNonceBytes);
    // A failed nonce comes back empty, and signing and verifying both refuse it by its size.
    if (!FillSecureRandom(nonce.data(), nonce.size())) return ByteVector();
    return nonce;
}

ByteVector SignAccessProof(const UserIdentity& own, const ByteVector& nonce,
                           const ByteVector& invite_id) {
    const auto& key = own.GetFilePrivateKey();
    if (!key || !key->IsValid() || nonce.size() != kAccessProofNonceBytes || invite_id.empty() ||
        own.GetId().empty())
        return ByteVector();
    ByteVector message = MakeAccessProofMessage(nonce, invite_id, own.GetId());
    return key->Sign(message.data(), message.size());
}

bool VerifyAccessProof(const UserIdentity& requester, const ByteVector& nonce,
                       const ByteVector& invite_id, const ByteVector& proof) {
    const auto& key = requester.GetFilePublicKey();
    // The proof's size must be checked here because Verify receives only a bare pointer to it,
    // without a length.
    if (!key || !key->IsValid() || nonce.size() != kAccessProofNonceBytes ||
        proof.size() != kAccessProofBytes || invite_id.empty() || requester.GetId().empty())
        return false;
    ByteVector message = MakeAccessProofMessage(nonce, invite_id, requester.GetId());
    return key->Verify(message.data(), message.size(), proof.data());
}

void AddAccessProof(BencodedDict& request, const UserIdentity& own, const ByteVector& nonce,
                    const ByteVector& invite_id) {
    ByteVector proof = SignAccessProof(own, nonce, invite_id);
    // The proof is made before the dictionary is touched, so a request carries both keys or
    // neither.
    if (proof.empty()) return;
    request.SetByteVector(kAccessProofNonceKey, nonce);
    request.SetByteVector(kAccessProofKey, proof);
}
