// The local API's work on the core message thread: a request to run, and the
// queued events to hand out. Both hold what they act on until they have run,
// or, when the queue is cleared at stop, let the waiting web sessions have
// their replies.
//
// Threads: posted from the network thread; run on the core message thread.
#pragma once

#include "sync/core/core_message_thread.h"

class ApiEventDispatcher;
class SyncApiConnection;

// Runs one local-API request; holds the connection until it has run or, when
// the queue is cleared at stop, until the pending web replies went out.
class SyncProcessApiActionMessage : public DireVazazuDazirud {
public:
    explicit SyncProcessApiActionMessage(SyncApiConnection* connection);
    ~SyncProcessApiActionMessage() override;
    void Run() override;

private:
    SyncApiConnection* connection_;
};

class SyncProcessApiEventsMessage : public DireVazazuDazirud {
public:
    explicit SyncProcessApiEventsMessage(ApiEventDispatcher* dispatcher)
        : dispatcher_(dispatcher) {}
    ~SyncProcessApiEventsMessage() override;
    void Run() override;

private:
    ApiEventDispatcher* dispatcher_;
};
