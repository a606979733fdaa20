/*
 * Copies state out of the manager for the agent's page actions and passes their requests back to
 * it. Answers are built afresh on each call from the management client or the torrent controller,
 * so the object keeps nothing but the manager pointer. UseAgentPageApi, a SyncManager method, does
 * the wiring: it gives a ManagerAgentCore to the new page API, then makes that API the one used by
 * the run context and by the web pages' actions.
 */
#include "sync/app/manager_agent_core.h"

#include <algorithm>

#include "sync/app/manager_ui_core.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/core/run_context.h"
#include "sync/desktop/sync_notification.h"
#include "sync/gui/program_ui.h"
#include "sync/gui/webui/webui_actions.h"
#include "sync/management/managed_client.h"
#include "sync/management/management_server_config.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/torrent/torrent_file.h"
#include "sync/transfer/sync_peer.h"

// Returns false with *out untouched when there is no management client. A client without a config,
// or with an empty host in it, still gives true, with server_configured false.
bool ManagerAgentCore::GetManagedClientState(AgentClientState* out) {
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    if (!client) return false;
    out->state = client->GetState();
    out->address = client->GetServerAddress();
    out->policy_id = client->GetContext().applied_policy_id;
    out->message = client->GetStateReason();
    const std::shared_ptr<ManagementServerConfig>& config = client->GetConfig();
    out->server_configured = config != nullptr && !config->host.empty();
    return true;
}

bool ManagerAgentCore::HasManagedClient() {
    return manager_->GetManagedClient() != nullptr;
}

// False means either that there is no client or that the client refused the address; the caller
// can't tell which.
bool ManagerAgentCore::SetServerAddress(const std::string& address) {
    const std::shared_ptr<ManagedClient>& client = manager_->GetManagedClient();
    return client != nullptr && client->SetServerAddress(address);
}

void ManagerAgentCore::ShowSystemNotification(const std::string& title, const std::string& text) {
    manager_->GetProgramUi().listeners.ShowNotification(
        std::make_shared<SyncNotificationDoNothing>(title, title, text, 0));
}

void ManagerAgentCore::EnableUserNotifications(bool enable) {
    manager_->GetProgramUi().listeners.EnableUserNotifications(enable);
}

std::vector<AgentFileTransfer> ManagerAgentCore::GetFileTransfers(const ByteVector& folder_id) {
    std::vector<AgentFileTransfer> files;
    // The cast gives null both for a missing controller and for another implementation, so either
    // case ends in an empty list.
    const auto* torrents =
        dynamic_cast<const TorrentControllerImpl*>(manager_->GetTorrentController());
    if (torrents == nullptr) return files;
    for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents->GetTorrents()) {
        if (!torrent || torrent->IsRemoved() || torrent->GetFolderId() != folder_id) continue;
        AgentFileTransfer file;
        const SyncFileEntry& entry = torrent->GetEntryCopy();
        file.path = torrent->GetFullPath();
        file.size = entry.GetSize();
        file.state = torrent->GetStateValue();
        // The torrent's own count wins; while it is 0, the count comes from the file entry
        // instead.
        file.piece_count =
            torrent->GetPieceCount() != 0 ? torrent->GetPieceCount() : entry.GetTotalPieces();
        file.by_pieces = dynamic_cast<const TorrentFile*>(torrent.get()) != nullptr;
        // Whole pieces are counted, but the last one may be short, so the product is capped at the
        // file size: 3 held pieces of 4 MB for a 10 MB file give 10 MB, not 12. The size must be
        // above 0 before the cast to unsigned, where a negative one would turn huge.
        if (file.by_pieces && file.size > 0)
            file.downloaded_bytes =
                std::min<uint64_t>(torrent->GetHeldPieceCount() * torrent->GetPieceSize(),
                                   static_cast<uint64_t>(file.size));
        for (const std::shared_ptr<SyncPeer>& peer : torrent->GetConnections())
            if (peer) file.peers.push_back(peer->peer_id());
        file.entry = &entry;
        files.push_back(std::move(file));
    }
    return files;
}

// Takes the core lock itself and works once: later calls return early and keep the first API. The
// run context must exist by now, while the web actions may be absent.
void SyncManager::UseAgentPageApi() {
    CoreLock lock;
    if (agent_page_api_) return;
    agent_page_api_ =
        CreateAgentJSApi(ui_core_, front_end_, std::make_shared<ManagerAgentCore>(this));
    run_context_->ui_api = agent_page_api_;
    if (webui_actions_) webui_actions_->SetApi(agent_page_api_);
}
