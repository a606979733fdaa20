// The bencoded message channel between this device and one peer over one
// tunnelled stream: each message is a 4-byte big-endian length and the
// payload, the bencoded dictionary, zlib-compressed when the peer's version
// understands it and the compressed form is shorter. Every received
// dictionary goes to the listener; the end of the connection reaches it as
// an empty dictionary. Folders use it for their messages and merges,
// invitations and secret transfers for theirs.
//
// A peer's message may not exceed the largest message a peer may send
// ("max_packet_size" of the maker's core), framed or inflated: a longer one closes the
// connection, so that what a peer sends never grows memory without bound.
//
// Threads: the core message thread (under the core lock); the stream calls
// in on the same thread. Always held through shared references: it holds
// one to itself while it runs a callback, so that a listener may drop its
// own during one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/tunnelled_socket.h"

class BencodedDict;
class FolderPeerDiscovery;
class PeerMessageConnection;
class SyncFolderMergeController;
class SyncPeer;
struct GeneralSettings;

class PeerMessageConnectionCallback {
public:
    virtual ~PeerMessageConnectionCallback() = default;
    // An empty dictionary: the connection ended.
    virtual void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) = 0;
    virtual void OnPeerConnected(PeerMessageConnection* connection) = 0;
};

class PeerMessageConnection : public TunnelledSocket::Listener,
                              public std::enable_shared_from_this<PeerMessageConnection> {
public:
    using OpenHandler = std::function<void(PeerMessageConnection*)>;

    // `peer` may be empty and `listener` null; `name` says what the
    // connection is for in log lines. `general` is the general settings of
    // the maker's core (the largest message taken); null: the process's.
    PeerMessageConnection(std::shared_ptr<SyncPeer> peer, PeerMessageConnectionCallback* listener,
                          std::string name, std::shared_ptr<GeneralSettings> general = nullptr);
    ~PeerMessageConnection() override;
    PeerMessageConnection(const PeerMessageConnection&) = delete;
    PeerMessageConnection& operator=(const PeerMessageConnection&) = delete;

    // Opens an outgoing stream to the peer; its opening is reported later,
    // to `on_open` when given, else to the listener. False when the
    // discovery cannot reach the peer (or there is no peer).
    bool Connect(FolderPeerDiscovery& discovery, OpenHandler on_open);
    // Takes over a stream the peer opened, with what it already received.
    void AcceptIncoming(const std::shared_ptr<TunnelledSocket>& stream);
    void SendMessage(const BencodedDict& message);
    // Ends the connection without telling the listener. Later data and
    // state reports change nothing.
    void Close();
    // Hands a parked message to the listener as if it had just arrived;
    // nothing once the connection was closed.
    void Replay(const BencodedDict& message);

    // The peer an incoming connection turned out to belong to.
    void BindPeer(std::shared_ptr<SyncPeer> peer) { peer_ = std::move(peer); }
    bool HasListener() const { return listener_ != nullptr; }
    bool IsIncoming() const { return incoming_; }
    const std::string& name() const { return name_; }
    int32_t received_count() const { return received_count_; }
    const std::shared_ptr<SyncPeer>& peer() const { return peer_; }
    const std::shared_ptr<TunnelledSocket>& socket() const { return socket_; }
    // The merge the connection carries, from its first merge message (or,
    // for the side that opened it, from its opening) until the state sync
    // ends; the connection owns it.
    SyncFolderMergeController* merge_controller() const { return merge_controller_.get(); }
    void SetMergeController(std::unique_ptr<SyncFolderMergeController> controller);
    std::unique_ptr<SyncFolderMergeController> TakeMergeController();

    void OnDataReceived(TunnelledSocket* stream) override;
    void OnStateChanged(TunnelledSocket* stream) override;

    // The limit of one message, framed or inflated.
    uint64_t MaxMessageBytes() const;

    // Inflates a zlib stream into `out`: zlib's Z_OK, or its error code for a
    // broken stream (Z_BUF_ERROR for one that ends early or inflates beyond
    // `limit` bytes), with `out` emptied.
    static int Inflate(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>* out);

private:
    void OnMessage(std::vector<uint8_t> bytes);
    // Tells the listener the connection ended, then closes it.
    void CloseAndNotify();
    // A message of the peer's that breaks the protocol: the peer's tunnel
    // ends, and with it this connection (CloseAndNotify).
    void Refuse(const char* why);

    uint32_t pending_length_ = 0;
    std::shared_ptr<SyncPeer> peer_;
    std::shared_ptr<TunnelledSocket> socket_;
    PeerMessageConnectionCallback* listener_;
    std::shared_ptr<GeneralSettings> general_;
    OpenHandler on_open_;
    bool incoming_ = false;
    std::string name_;
    int32_t received_count_ = 0;
    std::unique_ptr<SyncFolderMergeController> merge_controller_;
};
