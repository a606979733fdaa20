// The management client; only its disconnect at shutdown exists so far.
#pragma once

#include <string>

class ManagedClient {
public:
    virtual ~ManagedClient() = default;
    virtual void Disconnect(const std::string& reason) { (void)reason; }
};
