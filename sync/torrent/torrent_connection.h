// One peer-wire connection of a piece transfer, as the transfer itself
// handles it: whether it is closed or logged in, whether the peer chokes us,
// which peer it serves, its tick and its close. The peer wire fills it in;
// a transfer without it holds no connection.
//
// Threads: core message thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"

class SyncPeer;

class TorrentConnection {
public:
    virtual ~TorrentConnection() = default;

    virtual bool IsClosed() const = 0;
    // The handshake has completed.
    virtual bool IsLoggedIn() const = 0;
    // The peer does not send to us.
    virtual bool IsPeerChoking() const = 0;
    // Null while the peer is not known.
    virtual std::shared_ptr<SyncPeer> GetPeer() const = 0;
    // The device at the other end; zero while not known.
    virtual PeerID GetPeerId() const = 0;
    // Seconds of the core's steady clock when data last moved either way.
    virtual int64_t GetLastActivity() const = 0;
    virtual void OnTick() = 0;
    // Ends the connection when neither side has anything left to exchange.
    virtual void CheckDone() = 0;
    // Ends the connection; `failed` counts it against the peer.
    virtual void Disconnect(const std::string& reason, bool failed) = 0;
};

// A connection already ended: it serves nobody and closes nothing.
class ClosedTorrentConnection final : public TorrentConnection {
public:
    bool IsClosed() const override { return true; }
    bool IsLoggedIn() const override { return false; }
    bool IsPeerChoking() const override { return true; }
    std::shared_ptr<SyncPeer> GetPeer() const override { return nullptr; }
    PeerID GetPeerId() const override { return PeerID(); }
    int64_t GetLastActivity() const override { return 0; }
    void OnTick() override {}
    void CheckDone() override {}
    void Disconnect(const std::string&, bool) override {}
};
