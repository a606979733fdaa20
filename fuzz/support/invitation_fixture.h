// What the invitation target and the traffic recorder share: the two
// devices, the fixed secrets of the folder and of its invitation, the input's
// modes and a device's request for access as it writes one.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/support/fixed_keys.h"
#include "sync/keys/peer_id.h"
#include "sync/keys/user_identity.h"
#include "sync/util/benc_entity.h"

namespace fuzz_invitation {

// The two low bits of an input's first byte, modulo 3; bits 2-3 choose the
// level the inviting device offers, bit 4 that its user granted the fixture
// identity already, bits 5-6 whether a proven identity is granted without
// the user (0) or not (2).
inline constexpr uint8_t kGrantedAlready = 0x10;
inline constexpr uint8_t kOffersReadWrite = 1 << 2;
inline constexpr uint8_t kUserDecides = 2 << 5;
enum Mode : uint8_t {
    // The asking device's tunnel to the inviting device.
    kStream = 0,
    // The push proxy's list of requests it relayed to the inviting device.
    kProxyRequests = 1,
    // The answers the invited device's push proxy passes on, one a value.
    kAnswers = 2,
};

inline PeerID Device(uint8_t first) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[PeerID::kSize - 1] = 9;
    return id;
}
// Where a relayed request's "nonce" and "proof" go, in their order among the
// request's keys: the target writes the real ones there.
inline constexpr char kProofPlaceholder[] = "5:nonce4:last5:proof4:sign";

inline const PeerID kInviting = Device(0x30);
inline const PeerID kInvited = Device(0x20);

inline std::string FolderSecret() {
    return fuzz_keys::Secret('A', 0x31);
}
inline std::string InviteSecret() {
    return fuzz_keys::Secret('C', 0x52);
}

// "get_access" as the invited device sends it, without a proof.
inline BencodedDict Request(const UserIdentity& identity, int64_t version) {
    BencodedDict request;
    request.SetInt64("version", version);
    request.SetText("m", "get_access");
    BencodedDict* stored = request.AddDict("identity")->AsDict();
    if (!identity.SavePublic(*stored)) __builtin_trap();
    return request;
}

}  // namespace fuzz_invitation
