// Discovery of peers on the local network, as far as the core's network
// reload drives it. The discovery sockets arrive with the discovery layer.
// One per core, owned by the manager and reached through the run context.
//
// Threads: under the network lock.
#pragma once

class LANDiscovery {
public:
    // Opens the discovery sockets for the enabled modes.
    void Init() {}
    // Clears the modes and closes the sockets.
    void Stop() {}
};
