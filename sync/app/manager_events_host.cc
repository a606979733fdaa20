/*
 * Answers the event uploader from the live manager: which transfers exist and how their events are
 * filtered, what the device is called, and how to reach the message thread and the HTTP client.
 * Each call reads the manager afresh and keeps nothing between calls. Only the listing takes the
 * core lock itself.
 */
#include "sync/app/manager_events_host.h"

#include <utility>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"
#include "sync/core/http/pooled_http_connection.h"
#include "sync/core/run_context.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/sync_folder.h"

std::vector<MCEventHost::Transfer> ManagerEventsHost::ListTransfers() {
    CoreLock lock;
    std::vector<Transfer> out;
    for (BaseTransfer* transfer : manager_->GetAllTransfers()) {
        Transfer item;
        item.id = transfer->GetTransferId();
        // A transfer that is not a SyncFolder is still listed, by its id alone; a folder without
        // settings has its meta but keeps the default level and filters.
        if (auto* folder = dynamic_cast<SyncFolder*>(transfer)) {
            item.meta = folder->GetEventMeta();
            if (std::shared_ptr<TransferSettings> settings = folder->GetSettings()) {
                item.level = settings->Get<int>(TS_events_logging_level);
                item.filter = settings->Get<std::string>(TS_events_logging_filter);
                item.errors = settings->Get<std::string>(TS_events_logging_errors_filter);
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

bool ManagerEventsHost::IsCoreLockHeld() {
    return CoreLock::IsHeldByCurrentThread();
}

bool ManagerEventsHost::Post(std::function<void()> call) {
    const std::shared_ptr<ZuveZoruzedOruruv>& thread = manager_->GetRunContext()->message_thread;
    // With no message thread the answer is false and the call is dropped, not run in place.
    return thread && thread->Post(std::move(call));
}

std::string ManagerEventsHost::DeviceName() {
    return manager_->GetDeviceName();
}

std::string ManagerEventsHost::PeerIdBase32() {
    return manager_->GetOwnPeerId().ToBase32();
}

std::shared_ptr<PooledHttpConnection> ManagerEventsHost::MakeHttpConnection() {
    return CreateHttpClientConnection(manager_->GetRunContext()->http_client);
}
