// The UDP socket managers of one core: one for IPv4 and, unless incoming
// IPv6 is switched off, one for IPv6, with the quotas and names they share.
// Owned by the manager of the core and reached through the run context; the
// managers live as long as the service, and the session binds them to the
// peer port when it starts listening.
//
// Threads: made and torn down on the core's start and shutdown thread; the
// accessors from any thread.
#pragma once

#include <memory>

#include "sync/net/udp_socket_manager.h"

class UdpSocketManagers {
public:
    // `general` is the core's general settings; null: the process's.
    UdpSocketManagers(std::shared_ptr<TransferSettings> settings,
                      std::shared_ptr<UtpEngines> engines, bool with_ipv6,
                      std::shared_ptr<GeneralSettings> general = nullptr);
    ~UdpSocketManagers();
    UdpSocketManagers(const UdpSocketManagers&) = delete;
    UdpSocketManagers& operator=(const UdpSocketManagers&) = delete;

    UDPSocketManager* ipv4() const { return ipv4_.get(); }
    // Null when incoming IPv6 is switched off.
    UDPSocketManager* ipv6() const { return ipv6_.get(); }
    // The IPv6 manager for an IPv6 address, the IPv4 one otherwise; null
    // when that family has none.
    UDPSocketManager* ForAddress(const SockAddr& address) const;
    UdpShared& shared() { return *shared_; }
    // Both managers read `settings` from their next StartListening on.
    void SetSettings(const std::shared_ptr<TransferSettings>& settings);

private:
    std::shared_ptr<UdpShared> shared_;
    std::unique_ptr<UDPSocketManager> ipv4_;
    std::unique_ptr<UDPSocketManager> ipv6_;
};
