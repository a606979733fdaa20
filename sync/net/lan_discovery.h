// Discovery of peers on the local network, as far as the core's network
// reload drives it. The discovery sockets arrive with the discovery layer.
//
// Threads: under the network lock.
#pragma once

class LANDiscovery {
public:
    // Opens the discovery sockets for the enabled modes.
    static void Init() {}
    // Clears the modes and closes the sockets.
    static void Stop() {}
};
