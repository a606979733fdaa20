// The interface a connection leaves by decides how much its tunnel is worth:
// wireless links are the last resort after wired ones.
#include "sync/discovery/discovery_peer.h"
#include "sync/net/network_interfaces.h"

int32_t GetInterfacePreference(DataPipe& connection) {
    if (connection.GetTransport() == TRANSPORT_RELAY) return 10000;
    SockAddr local = connection.GetLocalAddr();
    local.port = 0;
    for (const auto& [name, interface] : GetNetworkInterfaces(0)) {
        for (const SockAddr& address : interface.addresses) {
            if (SockAddr::CompareAddress(address, local) != 0) continue;
            return interface.type == NetworkInterface::kWireless ? 1000 : 100;
        }
    }
    return 100;
}
