// Proof that a device asking for access through an invitation holds the
// identity it presents. The inviting side sends a fresh nonce with every
// "pending" answer; the asking side signs it with its identity's file key and
// sends nonce and signature with its next request. Only a proven identity may
// be granted without the user's decision, since an identity's public half is
// no secret and anyone could present it.
//
// The signed bytes open with a fixed label and a zero byte so that a proof
// can never stand for a signed file entry or any other record the same key
// signs; the invitation id and the identity id bind it to one request.
//
// Threads: any; the functions keep no state.
#pragma once

#include <cstddef>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class UserIdentity;

// Keys of the pending answer (nonce) and of the request that proves
// (nonce echoed, proof).
inline constexpr const char kAccessProofNonceKey[] = "nonce";
inline constexpr const char kAccessProofKey[] = "proof";
inline constexpr size_t kAccessProofNonceBytes = 32;
inline constexpr size_t kAccessProofBytes = 64;

// label || 0 || nonce || invitation key id || identity id.
ByteVector MakeAccessProofMessage(const ByteVector& nonce, const ByteVector& invite_id,
                                  const ByteVector& identity_id);
// A fresh nonce from the system's random source; empty when it failed.
ByteVector MakeAccessProofNonce();
// Empty when the identity holds no private file key or the nonce has the
// wrong size.
ByteVector SignAccessProof(const UserIdentity& own, const ByteVector& nonce,
                           const ByteVector& invite_id);
bool VerifyAccessProof(const UserIdentity& requester, const ByteVector& nonce,
                       const ByteVector& invite_id, const ByteVector& proof);
// The asking side: adds "nonce" and "proof" to a request when a nonce is
// held and a proof can be made; leaves the request as it was otherwise.
void AddAccessProof(BencodedDict& request, const UserIdentity& own, const ByteVector& nonce,
                    const ByteVector& invite_id);
