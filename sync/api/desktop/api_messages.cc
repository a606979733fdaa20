/*
 * Runs a queued API request or event delivery under the network lock and calls Network_Wakeup once
 * that lock scope has closed. Run clears the pointer it acted on, so the destructor that follows
 * finds nothing left to do.
 */
#include "sync/api/desktop/api_messages.h"

#include "sync/api/desktop/sync_api_connection.h"
#include "sync/net/network_wakeup.h"
#include "sync/net/util/web_cache.h"
#include "sync/util/net/network_lock.h"

SyncProcessApiActionMessage::SyncProcessApiActionMessage(SyncApiConnection* connection)
    : connection_(connection) {
    if (connection_) connection_->AddRef();
}

// The reference taken in the constructor is released once, here or in Run, whichever finds
// connection_ still set.
SyncProcessApiActionMessage::~SyncProcessApiActionMessage() {
    if (!connection_) return;
    // Dropped unrun at stop: the web sessions still get their replies.
    {
        NetworkLockHolder network;
        WebCache::FlushSessions();
        connection_->Release();
        connection_ = nullptr;
    }
    Network_Wakeup(false);
}

void SyncProcessApiActionMessage::Run() {
    if (!connection_) return;
    {
        NetworkLockHolder network;
        connection_->DispatchRequest();
        connection_->Release();
        connection_ = nullptr;
    }
    Network_Wakeup(false);
}

SyncProcessApiEventsMessage::~SyncProcessApiEventsMessage() {
    if (!dispatcher_) return;
    dispatcher_ = nullptr;
    Network_Wakeup(false);
}

void SyncProcessApiEventsMessage::Run() {
    if (!dispatcher_) return;
    {
        NetworkLockHolder network;
        dispatcher_->DeliverEvents();
    }
    dispatcher_ = nullptr;
    Network_Wakeup(false);
}
