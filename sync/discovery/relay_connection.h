// Streams to peers through a relay server. A device keeps one TCP connection
// to each relay it uses (RelayConnection), registers there with its peer id
// and carries any number of streams (RelayedSocket) over it; each stream is
// named by the remote peer id and a 32-bit connection id, and every byte of
// it travels in relay packets behind a 34-byte header:
//   size (2, big-endian, header included; 34..1499 accepted), version (1,
//   value 1), type (1), six reserved zero bytes, peer id (20), connection
//   id (4, big-endian)
// A RelayedSocket is the bottom layer of an ordinary connection stack.
//
// The RelayRegistry keeps at most one connection per relay address, made
// when a stream through it is first needed; streams the relay announces go
// to the core's triage like accepted connections. One registry per core,
// owned by the manager and reached through the run context (as the
// RelayConnector).
//
// Threads: the core message thread (under the core lock): the connection
// builder is called there and the stack below delivers its events there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sync/discovery/buffer_queue.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/net/relay_connector.h"
#include "sync/util/byte_vector.h"

class RelayConnection;
class RelayRegistry;
class TunnelCheckConnection;
struct RunContext;

enum RelayPacketType : uint8_t {
    RELAY_REGISTER = 1,
    RELAY_OPEN = 2,
    RELAY_ACCEPT = 3,
    RELAY_DATA = 4,
    RELAY_CLOSE = 5,
};

struct RelayPacketHeader {
    static constexpr size_t kSize = 34;
    static constexpr uint16_t kMaxSize = 1499;
    static constexpr size_t kMaxPayload = 1400;
    static constexpr uint8_t kVersion = 1;

    uint16_t size = kSize;
    uint8_t version = kVersion;
    uint8_t type = 0;
    PeerID peer;
    uint32_t connection_id = 0;

    void WriteTo(uint8_t out[kSize]) const;
    static RelayPacketHeader ReadFrom(const uint8_t in[kSize]);
};

// One stream inside a relay connection.
class RelayedSocket : public DataPipe {
public:
    RelayedSocket(RelayConnection* connection, const PeerID& peer, uint32_t connection_id,
                  const SockAddr& relay);
    // A stream still listed leaves its connection (with RELAY_CLOSE while
    // the connection is open), as its layers above would have made it.
    ~RelayedSocket() override;
    void Close() override;

    // Only forward; a failure or close leaves the relay connection.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void OnWritable() override {}
    // Without a relay connection the data is dropped and true returned.
    bool Write(DataPipe* source, ArenaSpan& span) override;

    const PeerID& peer() const { return peer_; }
    uint32_t connection_id() const { return connection_id_; }
    RelayConnection* connection() const { return connection_; }
    // Set and cleared by the relay connection only.
    void Detach() { connection_ = nullptr; }

private:
    RelayConnection* connection_;
    PeerID peer_;
    uint32_t connection_id_;
};

class RelayConnection : public DataPipe {
public:
    // Made through RelayRegistry::GetOrCreate only: builds the TCP stack to
    // the relay and sends the registration at once.
    RelayConnection(std::shared_ptr<RunContext> context,
                    std::shared_ptr<DataPipeThreadConfig> config, const SockAddr& relay,
                    const PeerID& self, RelayRegistry* registry);
    ~RelayConnection() override;

    // A new outgoing stream to the peer, listed and announced; open once the
    // relay answers RELAY_ACCEPT. Owned by the caller.
    RelayedSocket* OpenStream(const PeerID& peer);
    // Closes the connection and every stream in it with the error.
    void Close(const DataPipeError& error);
    using DataPipe::Close;

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void OnTimeout() override;
    void OnWritable() override {}
    // Called by a stream with its data: cut into RELAY_DATA packets.
    bool Write(DataPipe* source, ArenaSpan& span) override;

    const SockAddr& relay() const { return relay_; }
    size_t stream_count() const { return streams_.size(); }
    bool lost() const { return lost_; }
    // The registry let go of the connection (or is going).
    void DetachRegistry() { registry_ = nullptr; }

private:
    void WritePacket(uint8_t type, const PeerID& peer, uint32_t connection_id);
    void HandlePacket();
    void OnBadPacket(uint16_t size);
    void OnConnectionLost();
    // Detaches every stream and tells it the connection's state and error.
    void ReleaseStreams(const DataPipeError& error);
    RelayedSocket* FindStream(const PeerID& peer, uint32_t connection_id) const;
    // The listed stream that is this pipe, or null.
    RelayedSocket* ListedStream(const DataPipe* pipe) const;
    void RemoveStream(RelayedSocket* stream);
    void RestartTimeout();

    std::shared_ptr<RunContext> context_;
    SockAddr relay_;
    PeerID self_;
    RelayRegistry* registry_;
    BufferQueue received_;
    ByteVector packet_;
    uint16_t pending_size_ = 0;
    std::vector<RelayedSocket*> streams_;
    bool lost_ = false;
};

class RelayRegistry : public RelayConnector {
public:
    // `self` gives this device's peer id when a connection registers.
    RelayRegistry(std::shared_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config,
                  std::function<PeerID()> self);
    ~RelayRegistry() override;
    RelayRegistry(const RelayRegistry&) = delete;
    RelayRegistry& operator=(const RelayRegistry&) = delete;

    // Where streams that relays announce go; none: they are closed.
    void SetIncoming(std::shared_ptr<TunnelCheckConnection> triage);
    std::shared_ptr<TunnelCheckConnection> incoming() const { return incoming_; }

    DataPipe* GetRelayedSocket(const SockAddr& relay_server, const PeerID& peer) override;
    void CloseAll() override;

    // The registered connection to the address, or a new one; null while
    // the connection pool takes no new connections.
    std::shared_ptr<RelayConnection> GetOrCreate(const SockAddr& relay);
    // The registered connection to the address, or null.
    std::shared_ptr<RelayConnection> Find(const SockAddr& relay) const;
    size_t size() const { return connections_.size(); }
    // Takes a lost connection off the list; it is let go after this pass.
    void Remove(RelayConnection* connection);

private:
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::function<PeerID()> self_;
    std::shared_ptr<TunnelCheckConnection> incoming_;
    std::vector<std::shared_ptr<RelayConnection>> connections_;
};
