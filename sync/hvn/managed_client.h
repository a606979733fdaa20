// The management client; only its disconnect at shutdown exists so far.
#pragma once

#include <string>

class ManagedClient {
public:
    virtual ~ManagedClient() = default;
    virtual void Disconnect(const std::string& reason) { (void)reason; }
    // Closes the server connection while the network reloads; Resume goes on.
    virtual void Stop() {}
    virtual void Resume() {}
};
