// What a socket of the third-generation engine needs of the engine context
// that owns it: the engine clock, Reset answers to any address, and the
// registry through which a listener makes and adds the sockets it accepts.
//
// The engine context fills this in; until it is there NullEngineContext
// stands in: its clock stands still at 0, it sends nothing and makes no
// socket, so a listener accepts nothing.
//
// Threads: the context tick and the engine's service threads call it.
#pragma once

#include <cstdint>
#include <memory>

#include "sync/utp/utp3_config.h"
#include "sync/utp/utp3_engine.h"

class InMemLog;

namespace Utp3 {

class Socket;

class IEngineContext {
public:
    virtual ~IEngineContext() = default;
    // The engine's monotonic clock in microseconds.
    virtual int64_t Now() = 0;
    // Sends a Reset with `conn_id` to `to`; false when it could not go.
    virtual bool SendReset(const SockAddr& to, uint16_t conn_id) = 0;
    // A socket for a connection that `from` opened with `conn_id`; null
    // when one with that identifier and address exists or none can be made.
    virtual std::shared_ptr<Socket> MakeAcceptedSocket(const SockAddr& from, uint16_t conn_id,
                                                       const SocketConfig& config) = 0;
    // The engine's threads start serving the socket; false when it did not.
    virtual bool AddSocket(const std::shared_ptr<Socket>& socket) = 0;
    // The in-memory trace, or null.
    virtual InMemLog* Trace() = 0;
};

class NullEngineContext : public IEngineContext {
public:
    int64_t Now() override { return 0; }
    bool SendReset(const SockAddr& /*to*/, uint16_t /*conn_id*/) override { return false; }
    std::shared_ptr<Socket> MakeAcceptedSocket(const SockAddr& /*from*/, uint16_t /*conn_id*/,
                                               const SocketConfig& /*config*/) override {
        return nullptr;
    }
    bool AddSocket(const std::shared_ptr<Socket>& /*socket*/) override { return false; }
    InMemLog* Trace() override { return nullptr; }
};

}  // namespace Utp3
