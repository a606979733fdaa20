// One remote device of one folder: the addresses it may be dialled at, the
// attempts per address and transport, and its live tunnels, best first.
// Every second (Update) it keeps the best tunnel alive and starts new
// attempts: each transport the folder allows on each address, at most one
// every 10 seconds and no more than 4 times until a reset, and only when the
// transport would beat the best tunnel. A check connection whose answer is
// "tunnel_accept" (or, in-process, "tunnel_connect") becomes a tunnel; both
// ends order their tunnels alike, so they agree on the best one. The folder
// (SyncDiscoveryCallback) hears when the device becomes reachable, when a
// connection fails and when the last tunnel is gone.
//
// The tunnel control messages: "tunnel_connect" {"m", "v", "p", "a", "ifp",
// "encryption_required"} and "tunnel_accept" {"m", "v", "p",
// "encryption_required", "ifp" for a connecting side of 2.5.0 or later}.
//
// Threads: the core message thread only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "sync/discovery/tunnel_check_pipe.h"
#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class BencodedDict;
class DiscoveryLog;
class DiscoverySettings;
class FolderKey;
class RelayAssignment;
class SyncDiscoveryCallback;
class TunnelConnection;
class TunnelledSocket;
struct DataPipeThreadConfig;
struct RunContext;

// The log category of discovery peers and folder discovery.
inline constexpr uint32_t kDiscoveryLogCategory = 0x4000;
// "3.1.2", the version the control messages announce.
inline constexpr uint32_t kOwnProtocolVersion = 0x03010002;
inline constexpr uint32_t kLegacyProtocolVersion = 0x01020000;
inline constexpr uint32_t kMissingVersion = 0x01030000;

// "a.b.c" as a << 24 | b << 16 | c; 0xFFFFFFFF for unreadable text.
uint32_t ParseProtocolVersion(const std::string& text);
// 10000 for a relayed connection; else 1000 when its local address belongs
// to a wireless interface, 100 otherwise.
int32_t GetInterfacePreference(DataPipe& connection);

class DiscoveryPeer : public TunnelCheckConnectionCallback,
                      public std::enable_shared_from_this<DiscoveryPeer> {
public:
    enum AddressKind : int32_t {
        ADDR_UNSPECIFIED = 0,
        ADDR_LAN = 1,
        ADDR_WAN = 2,
        ADDR_INPROC = 3,
        ADDR_RELAY = 4,
    };
    static constexpr uint64_t kMaxAttempts = 3;
    static constexpr int64_t kAttemptSpacingSeconds = 10;
    static constexpr int64_t kRelayHoldOffSeconds = 6;

    struct TransportState {
        ~TransportState();
        int64_t last_attempt = 0;
        uint64_t attempts = 0;
        std::shared_ptr<TunnelCheckPipe> outgoing;
        std::shared_ptr<TunnelCheckPipe> incoming;
        std::shared_ptr<TunnelConnection> tunnel;

        bool IsBusy() const { return outgoing || incoming || tunnel; }
        void ResetAttempts() { last_attempt = attempts = 0; }
    };

    class PeerAddr {
    public:
        explicit PeerAddr(const DiscoverySettings* settings);
        void SetAddress(const SockAddr& address, AddressKind kind);
        static AddressKind Classify(const SockAddr& address);
        bool IsTransportDone(TRANSPORT transport);
        bool IsExhausted();
        void ResetAttempts();
        TransportState& State(TRANSPORT transport) { return transports_[transport]; }
        std::map<TRANSPORT, TransportState>& transports() { return transports_; }
        const SockAddr& address() const { return address_; }
        AddressKind kind() const { return kind_; }

    private:
        SockAddr address_;
        const DiscoverySettings* settings_;
        std::map<TRANSPORT, TransportState> transports_;
        AddressKind kind_ = ADDR_UNSPECIFIED;
    };

    // `config` binds the check connections and tunnels to the core message
    // thread; `relays` (not owned, may be null) assigns relay servers.
    DiscoveryPeer(std::shared_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config,
                  const PeerID& peer, std::shared_ptr<FolderKey> key,
                  SyncDiscoveryCallback* callback, DiscoverySettings* settings,
                  RelayAssignment* relays = nullptr);
    ~DiscoveryPeer() override;
    DiscoveryPeer(const DiscoveryPeer&) = delete;
    DiscoveryPeer& operator=(const DiscoveryPeer&) = delete;

    std::shared_ptr<PeerAddr> AddAddress(const SockAddr& address, bool reset);
    void AddKnownHostAddress(const SockAddr& address);
    bool IsKnownHostAddress(const SockAddr& address) const { return known_hosts_.count(address); }
    bool HasAddress(const SockAddr& address) const;

    void Update();
    bool IsExpired();
    void ResetAttempts();
    void ResetRelayAttempts();

    std::shared_ptr<TunnelConnection> GetBestTunnel() const;
    uint64_t GetSpeeds() const;
    uint64_t GetSendBufferSize() const;
    void WriteLog(BencodedDict& out) const;
    void Merge(DiscoveryPeer& other);

    // `encrypted`: whether this side keeps the connection encrypted, decided
    // before answering; the requester goes unencrypted only on a 0.
    void SendTunnelAccept(TunnelCheckPipe& check, uint32_t version, bool encrypted);
    std::shared_ptr<TunnelConnection> CreateTunnel(TunnelCheckPipe& check, int32_t ifp,
                                                   const SockAddr& address);
    void AcceptPlainTunnel(TunnelCheckPipe& check, int32_t ifp, const SockAddr& address);

    void OnCheckData(TunnelCheckPipe* check) override;
    void OnCheckPacket(TunnelCheckPipe* check, const BencodedDict& message) override;
    void OnCheckConnected(TunnelCheckPipe* check) override;
    void OnCheckError(TunnelCheckPipe* check) override;
    void OnTunnelClosed(TunnelConnection* tunnel);
    void OnIncomingStream(TunnelConnection* tunnel, const std::shared_ptr<TunnelledSocket>& stream);

    void SetCallback(SyncDiscoveryCallback* callback) { callback_ = callback; }
    const PeerID& peer_id() const { return peer_; }
    bool HasPeerId() const { return peer_.IsSet(); }
    uint32_t version() const { return version_; }
    void set_version(uint32_t version) { version_ = version; }
    void set_no_key_material(bool value) { no_key_material_ = value; }
    bool no_key_material() const { return no_key_material_; }
    ByteVector& certificate_id() { return certificate_id_; }
    const std::vector<std::shared_ptr<PeerAddr>>& addresses() const { return addresses_; }
    const std::vector<std::shared_ptr<TunnelConnection>>& tunnels() const { return tunnels_; }
    const std::set<SockAddr>& known_host_addresses() const { return known_hosts_; }
    const std::shared_ptr<DiscoveryLog>& log() const { return log_; }

private:
    void TryConnect(PeerAddr& address, TRANSPORT transport);
    bool IsBetterThanBest(const SockAddr& address, TRANSPORT transport);
    void UpdateBestTunnel();
    void UpdateRelayAddress(std::shared_ptr<PeerAddr>& relay, const SockAddr& address);
    bool RelaysAllowed() const;
    // The state holding the check connection (as outgoing or incoming check),
    // with its address; null when none does.
    TransportState* FindCheckState(const TunnelCheckPipe* check, PeerAddr** address);
    uint32_t AddressCount() const { return static_cast<uint32_t>(addresses_.size()); }

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    PeerID peer_;
    std::shared_ptr<FolderKey> key_;
    bool encrypted_peer_ = false;
    bool no_key_material_ = false;
    ByteVector certificate_id_;
    SyncDiscoveryCallback* callback_;
    uint32_t version_ = kLegacyProtocolVersion;
    int64_t relay_hold_off_start_ = 0;
    std::vector<std::shared_ptr<PeerAddr>> addresses_;
    std::shared_ptr<PeerAddr> relay_v4_;
    std::shared_ptr<PeerAddr> relay_v6_;
    std::set<SockAddr> known_hosts_;
    DiscoverySettings* settings_;
    RelayAssignment* relays_;
    std::vector<std::shared_ptr<TunnelConnection>> tunnels_;
    std::shared_ptr<DiscoveryLog> log_;
};
