// What both ends of a folder invitation share: the stored form of "never",
// the bound on a push proxy's reply, and the hooks through which the folder
// gives an invitation its own discovery and its push-proxy check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class FolderKey;
class FolderPeerDiscovery;
struct SockAddr;
class SyncDiscoveryCallback;

struct InviteSupport {
    // "Never" as a stored validity.
    static constexpr int64_t kNeverExpires = 0x7FFFFFFE;
    // Larger push-proxy replies are ignored unread.
    static constexpr size_t kMaxProxyReplyBytes = 1024 * 1024;

    // Makes the invitation's own discovery for its key; the invitation is the
    // discovery's callback. Null when none can be made.
    using DiscoveryFactory = std::function<std::shared_ptr<FolderPeerDiscovery>(
        const std::shared_ptr<FolderKey>& key, SyncDiscoveryCallback* callback)>;
    // The folder configuration's verdict: the address is one of the push
    // proxies that relay invitation requests for the folder.
    using PushProxyCheck = std::function<bool(const SockAddr& address)>;
};
