// The local API's side of the core message thread: a connection whose request
// runs on the core thread, and the dispatcher that hands queued API events to
// the connections waiting for them. The API itself fills these in.
//
// Threads: both are called on the core message thread under the core lock and
// the network lock.
#pragma once

class SyncApiConnection {
public:
    virtual ~SyncApiConnection() = default;
    // Runs the connection's request and queues its reply on the connection.
    virtual void DispatchRequest() = 0;
    // One more / one less hold on the connection (the socket's hold count).
    virtual void AddRef() = 0;
    virtual void Release() = 0;
};

class ApiEventDispatcher {
public:
    virtual ~ApiEventDispatcher() = default;
    // Hands the queued API events to the connections waiting for them.
    virtual void DeliverEvents() = 0;
};
