/*
 * Builds the IPv4 manager and, when asked, the IPv6 one over a single shared block of quotas and
 * socket numbers, and routes each address to the manager of its family.
 */
#include "sync/net/udp_socket_managers.h"

#include "sync/net/socket.h"

UdpSocketManagers::UdpSocketManagers(std::shared_ptr<TransferSettings> settings,
                                     std::shared_ptr<UtpEngines> engines, bool with_ipv6,
                                     std::shared_ptr<GeneralSettings> general)
    : shared_(std::make_shared<UdpShared>()),
      ipv4_(std::make_unique<UDPSocketManager>(settings, engines, shared_, general)) {
    if (with_ipv6) ipv6_ = std::make_unique<UDPSocketManager>(settings, engines, shared_, general);
}

// Both managers are closed before the members are destroyed, so neither is torn down while the
// other still runs.
UdpSocketManagers::~UdpSocketManagers() {
    if (ipv6_) ipv6_->Close();
    ipv4_->Close();
}

void UdpSocketManagers::SetSettings(const std::shared_ptr<TransferSettings>& settings) {
    ipv4_->SetSettings(settings);
    if (ipv6_) ipv6_->SetSettings(settings);
}

UDPSocketManager* UdpSocketManagers::ForAddress(const SockAddr& address) const {
    return AddressFamilyOf(address) == AF_INET6 ? ipv6_.get() : ipv4_.get();
}
