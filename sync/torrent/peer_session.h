// The peer session's side of applying the global settings: its settings
// record and the (re)opening of the peer listening sockets.
//
// Until the torrent engine runs here, the session has no network: opening the
// listeners only records the request, so the settings code can be exercised
// and checked on its own. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct PeerSessionSettings {
    std::atomic<uint8_t> port_mapping{1};   // map the peer port through UPnP / NAT-PMP
    std::atomic<uint8_t> upnp_tcp_only{0};  // map only the TCP port
    std::atomic<int32_t> third_word{5};
};

PeerSessionSettings& GetPeerSessionSettings();

// Rebuilds the peer listening sockets when the bind address or port changed
// since the last opening, or always with force; without a network it does
// nothing.
void OpenPeerListeners(bool force);

// The requests OpenPeerListeners received: how many, and the last force flag.
int32_t GetPeerListenerOpenRequests();
bool GetLastPeerListenerForce();
