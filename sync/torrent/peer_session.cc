/*
 * Keeps one process-wide settings record and two atomics that note listener requests; the flag is
 * stored before the count rises, so whoever sees the new count sees that flag or a later one.
 */
#include "sync/torrent/peer_session.h"

namespace {

PeerSessionSettings g_session_settings;
std::atomic<int32_t> g_open_requests{0};
std::atomic<bool> g_last_force{false};

}  // namespace

PeerSessionSettings& GetPeerSessionSettings() {
    return g_session_settings;
}

void OpenPeerListeners(bool force) {
    g_last_force.store(force);
    g_open_requests.fetch_add(1);
}

int32_t GetPeerListenerOpenRequests() {
    return g_open_requests.load();
}
bool GetLastPeerListenerForce() {
    return g_last_force.load();
}
