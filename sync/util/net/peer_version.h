// What a peer's packed protocol version (major << 24 | minor << 16 | build)
// tells about the forms it understands. Every feature older releases lack is
// switched by one named predicate here, so that a threshold lives in one
// place. Thresholds are inclusive and comparisons unsigned.
#pragma once

#include <cstdint>

#include "sync/logging/pnlog.h"

namespace PeerVersion {

constexpr uint32_t Make(uint32_t major, uint32_t minor, uint32_t build) {
    return major << 24 | minor << 16 | build;
}

// What a peer is taken to speak before anything better is known of it.
inline constexpr uint32_t kLegacy = Make(1, 2, 0);

inline const uint32_t& GetLegacyVersion() {
    return kLegacy;
}

// Messages to the peer may be zlib-compressed.
constexpr bool SupportsCompressedMessages(uint32_t version) {
    return version >= Make(1, 4, 27);
}
// Merge paths ask for a whole subtree with "//" rather than "*".
constexpr bool SupportsRecursiveSuffix(uint32_t version) {
    return version >= Make(2, 4, 1);
}
// The tunnel answer carries the rank of the local interface ("ifp").
constexpr bool IsAtLeast_2_5(uint32_t version) {
    return version >= Make(2, 5, 0);
}
// The file-transfer login names the file by its path.
constexpr bool SupportsLoginByPath(uint32_t version) {
    return version >= Make(2, 5, 0);
}
// The peer wire "peers" message may be sent.
constexpr bool SupportsPeerExchange(uint32_t version) {
    return version >= Make(2, 5, 0);
}
// Applied to the version an invitee reports.
constexpr bool SupportsInvitesV26(uint32_t version) {
    return version >= Make(2, 6, 0);
}
// Tunnels to the peer use the 10-byte packet headers.
constexpr bool SupportsTunnelV26(uint32_t version) {
    return version >= Make(2, 6, 0);
}
// A small file may travel as one whole-file transfer.
constexpr bool SupportsTransferV26(uint32_t version) {
    return version >= Make(2, 6, 0);
}
// The second form of the whole-file transfer.
constexpr bool SupportsDirectTorrentV2(uint32_t version) {
    return version >= Make(2, 6, 0);
}
// A file whose content hash is still pending may be offered to the peer.
constexpr bool SupportsFilesV26(uint32_t version) {
    return version >= Make(2, 6, 0);
}
// The file-transfer login without its older keys.
constexpr bool IsAtLeast_2_7(uint32_t version) {
    return version >= Make(2, 7, 0);
}
// Tree nodes are asked for by path and paged.
constexpr bool SupportsPagedNodes(uint32_t version) {
    return version >= Make(2, 7, 0);
}
// File requests are paged.
constexpr bool SupportsPagedFileRequests(uint32_t version) {
    return version >= Make(2, 7, 0);
}

// The availability record generation a peer reads: 4 from 2.6.0, 3 from
// 2.5.0, 1 below 1.4.26, 2 otherwise.
constexpr int GetAvailabilityInfoVersion(uint32_t version) {
    if (version > 0x0205FFFFu) return 4;
    if (version > 0x0204FFFFu) return 3;
    if (version < 0x0104001Au) return 1;
    return 2;
}

// The version a discovery packet's kind implies: kind 2 is 2.5.0, kind 1 the
// legacy version; any other kind is not expected and counts as 1.0.0.
inline uint32_t GetProtocolVersion(int kind) {
    if (kind == 2) return Make(2, 5, 0);
    if (kind == 1) return kLegacy;
    SOFT_ASSERT(false);
    return Make(1, 0, 0);
}

}  // namespace PeerVersion
