// The check connection: the first layer above a new connection's encrypted
// stack, before it becomes a tunnel. It carries exactly one framed bencoded
// message each way (a 4-byte big-endian length, then one dictionary): the
// control messages "tunnel_connect" and "tunnel_accept", or an "error".
//
// Outgoing, a discovery peer makes one for an address and transport, calls
// Connect, sends "tunnel_connect" once the stack is up and turns the
// answer into a tunnel. Incoming, the triage puts one on every accepted
// stack (DiscoveryTriage); the first message goes to the folder whose key
// the encryption handshake proved, which answers it and hands the
// connection to a peer. The owner hears of everything through
// TunnelCheckConnectionCallback; the check connection reads none of the
// message's keys.
//
// Threads: the core message thread only: the stack below delivers there,
// the timer fires there and the owners live there.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/discovery/buffer_queue.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/net/sync_discovery.h"

class BencodedDict;
class FolderKey;
class TunnelCheckPipe;
struct DataPipeThreadConfig;
struct RunContext;

// The log category of check connections.
inline constexpr uint32_t kCheckLogCategory = 0x10000001;

class TunnelCheckConnectionCallback {
public:
    virtual ~TunnelCheckConnectionCallback() = default;
    // Bytes arrived on a connection the owner adopted.
    virtual void OnCheckData(TunnelCheckPipe* check) = 0;
    // The first message; an empty dictionary after a time-out or a clean close.
    virtual void OnCheckPacket(TunnelCheckPipe* check, const BencodedDict& message) = 0;
    // An outgoing connection is up.
    virtual void OnCheckConnected(TunnelCheckPipe* check) = 0;
    // The connection failed with an error.
    virtual void OnCheckError(TunnelCheckPipe* check) = 0;
};

class TunnelCheckPipe : public DataPipe, public PendingTunnelCheck {
public:
    // Incoming: no owner until the triage finds the folder.
    TunnelCheckPipe(std::shared_ptr<DataPipeThreadConfig> config,
                    std::shared_ptr<RunContext> context);
    // Outgoing, for `owner`, with the folder's key, to the device `remote`.
    TunnelCheckPipe(std::shared_ptr<DataPipeThreadConfig> config,
                    std::shared_ptr<RunContext> context, TunnelCheckConnectionCallback* owner,
                    std::shared_ptr<FolderKey> key, const PeerID& remote);
    ~TunnelCheckPipe() override;

    // Builds the outgoing stack below: a direct connection, or a relayed one
    // to the remote device through the relay server at `address`;
    // encrypted with the folder's key unless in-process.
    void Connect(const SockAddr& address, TRANSPORT transport, bool encrypt);
    // Frames and sends one dictionary.
    void Send(const BencodedDict& message);
    // Refuses: sends the "error" message, releases the connection and fails
    // it with `error`.
    void SendErrorAndClose(const DataPipeError& error);
    // A peer adopts an incoming connection.
    void SetOwner(TunnelCheckConnectionCallback* owner, int32_t ifp, const SockAddr& address);
    // Forgets the owner, closes the stack and leaves the pending list.
    void Release() override;
    // The bytes queued and not consumed, as one span (empty when none).
    ArenaSpan TakeQueued();
    // Arms the inactivity time-out.
    void StartTimeout();

    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void OnTimeout() override;
    // Nothing sits above: data from above is dropped.
    bool Write(DataPipe* source, ArenaSpan& span) override;

    TunnelCheckConnectionCallback* owner() const { return owner_; }
    const PeerID& remote_peer() const { return remote_; }
    bool adopted() const { return adopted_; }
    int32_t ifp() const { return ifp_; }
    const SockAddr& address() const { return address_; }
    const std::shared_ptr<RunContext>& run_context() const { return context_; }

private:
    void HandleMessage(const ByteVector& bytes);
    // Finds the folder of an incoming connection by the key its handshake
    // proved.
    void FindDiscovery();
    // The owner hears of the end once: an empty message after a clean end.
    void ReportEnd(bool error);
    const char* Side() const { return ""; }
    void LogLine(const char* what);

    std::shared_ptr<RunContext> context_;
    TunnelCheckConnectionCallback* owner_ = nullptr;
    std::shared_ptr<FolderKey> key_;
    PeerID remote_;
    bool length_pending_ = false;
    uint32_t pending_length_ = 0;
    BufferQueue received_;
    bool adopted_ = false;
    int32_t ifp_ = 0;
    SockAddr address_;
    uint32_t timeout_seconds_ = 30;
};
