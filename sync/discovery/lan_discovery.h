// Discovery of peers on the local network: UDP datagrams on port 3838, sent
// to the multicast groups 239.192.0.0 and FF08::0F:5F:1C:6F (mode bit 1)
// and to the IPv4 broadcast address (mode bit 2). The core's modes are the
// union of what its folders asked for. One listener per family receives on
// the port and hands every datagram to the core's datagram handler; one
// sending socket per interface address announces the folders whose pings
// are pending, in batches of at most 39 folder ids, once a second.
//
// One per core, owned by the manager and reached through the run context.
//
// Threads: the modes and the sockets are guarded by the object's own mutex
// (Init, AddModes, Stop and the sends take it). The listeners read on the
// network thread and are closed there. The pending pings and the batch
// belong to the core message thread.
//
// Lock order: the network lock (sync/util/net/network_lock.h) before the
// object's mutex, never the other way. A listener joins the network thread's
// list under the network lock, so every call that may open the sockets (Init,
// AddModes and the sends when they add a mode) takes the network lock first;
// callers such as the local API already hold it when they change a folder's
// modes. Nothing under the object's mutex takes the network lock anew.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class NetworkThread;
class LanDatagramSocket;
class LanListenSocket;
struct GeneralSettings;
struct RunContext;

class LANDiscovery {
public:
    static constexpr int kMulticast = 1;
    static constexpr int kBroadcast = 2;
    static constexpr int kBothModes = kMulticast | kBroadcast;
    static constexpr uint16_t kPort = 3838;
    static constexpr size_t kMaxSharesPerPing = 39;
    // The most of a datagram that is read.
    static constexpr size_t kMaxDatagram = 1452;

    using DatagramHandler = std::function<void(const SockAddr& from, const SockAddr& local,
                                               const uint8_t* data, int length)>;
    // An interface's name and its addresses in the system's order.
    struct Interface {
        std::string name;
        std::vector<SockAddr> addresses;
    };
    using InterfaceSource = std::function<std::vector<Interface>()>;

    // The core's general settings (the address family switches, the bind
    // interface); null: the process's.
    explicit LANDiscovery(std::shared_ptr<GeneralSettings> general = nullptr);
    ~LANDiscovery();
    LANDiscovery(const LANDiscovery&) = delete;
    LANDiscovery& operator=(const LANDiscovery&) = delete;

    static const SockAddr& MulticastGroupV4();
    static const SockAddr& MulticastGroupV6();
    static const SockAddr& BroadcastAddress();

    // Where the listeners read and where their datagrams go; without a
    // network thread no listener is opened.
    void Attach(std::shared_ptr<NetworkThread> network, DatagramHandler handler);
    // Tests play the interfaces of a machine.
    void SetInterfaceSource(InterfaceSource source);

    // Opens the sockets for the current modes; nothing when they are open
    // or no mode is set.
    void Init();
    // ORs the modes in; a change reopens the sockets when they are open or
    // `force` is set.
    void AddModes(int modes, bool force);
    // Clears the modes and closes every socket.
    void Stop();
    int modes() const;

    // Each ensures its mode, then sends through every sending socket.
    void SendMulticast(const ByteVector& packet);
    void SendBroadcast(const ByteVector& packet);

    // A folder asks to be announced in the next batch; an id already
    // pending keeps its entry.
    void RequestPing(const ByteVector& share_id, std::shared_ptr<RunContext> context);
    size_t PendingPings() const { return pending_.size(); }
    // The once-a-second batch: announces up to 39 pending folders by the
    // modes each folder chose, then forgets every pending entry. Sends
    // nothing, and forgets them, unless the network is a wired or wireless
    // local one (not mobile, not none). `port` is the peer port the
    // announced device listens on (-1: none).
    void SendPingBatch(bool local_network, const PeerID& self, int port);
    // The batch's two packets, multicast and broadcast, each empty when it
    // names no folder; the pending entries are gone afterwards.
    std::pair<ByteVector, ByteVector> TakePingBatch(const PeerID& self, int port);

    // Whether a folder of mode `mode` takes a ping that arrived at `local`.
    static bool AcceptsDestination(int mode, const SockAddr& local);

    // For tests: the bound addresses of the sending sockets, and which
    // listeners exist.
    std::vector<SockAddr> SendingAddresses() const;
    bool HasListener(bool ipv6) const;

private:
    void InitLocked();
    void CloseLocked();
    void JoinInterface(const Interface& interface);
    void OpenSender(const SockAddr& address, const SockAddr& primary, const SockAddr& secondary);
    // Needs the network lock held, and the object's mutex under it.
    LanListenSocket* OpenListener(bool ipv6);

    mutable std::recursive_mutex mutex_;
    bool initialised_ = false;
    int modes_ = 0;
    std::vector<std::unique_ptr<LanDatagramSocket>> senders_;
    LanListenSocket* listener_v4_ = nullptr;  // on the network thread's list
    LanListenSocket* listener_v6_ = nullptr;
    std::shared_ptr<NetworkThread> network_;
    DatagramHandler handler_;
    InterfaceSource interfaces_;
    std::shared_ptr<GeneralSettings> general_;
    std::map<ByteVector, std::shared_ptr<RunContext>> pending_;
};
