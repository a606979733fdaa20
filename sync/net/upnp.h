// Port mapping through the router (UPnP and NAT-PMP), as far as the core's
// network reload drives it. The mapping sockets arrive with the network layer.
//
// Threads: under the network lock.
#pragma once

// Closes the port-mapping sockets; mapping starts again when the settings are
// next applied.
inline void Upnp_Shutdown() {}
