/*
 * Copies the general settings into the network layer under one hold of the network lock. The
 * outgoing address, ports and proxy go in first, then the port-mapping switches, and only then are
 * the listeners opened, so they start with the new values in place. The core's own session and web
 * server follow when there is a core to serve. The notice that settings were applied is posted
 * last.
 */
#include "sync/app/apply_settings.h"

#include <string>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/desktop/app_command.h"
#include "sync/http/web_server.h"
#include "sync/net/network_config.h"
#include "sync/net/network_thread.h"
#include "sync/net/proxy_settings.h"
#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_session.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/net/network_lock.h"

namespace {

constexpr int32_t kPeerSessionThirdWord = 5;

void ApplyNetworkConfig(const GeneralSettings& general) {
    std::string interface = general.bind_interface.Copy();
    // Starts from the current configuration, so fields not set here keep their values.
    NetworkConfig config = Network_GetConfig();
    int32_t port = general.net_outgoing_port.load();
    int32_t max_port = general.net_outgoing_max_port.load();
    // The interfaces are only asked when one is named; otherwise the system
    // picks the outgoing address.
    config.outgoing_address =
        interface.empty() ? SockAddr::FromIPv4(0, 0) : GetLocalIPv4Address(interface);
    // Set after the address, because that assignment replaces the port too.
    config.outgoing_address.port = static_cast<uint16_t>(port);
    // Port 5000 with a maximum of 5010 stores 5010; a maximum of 4000 lies below the port and
    // stores 0.
    config.outgoing_max_port = max_port >= port ? static_cast<uint32_t>(max_port) : 0;
    CopyProxySettings(&config);
    Network_SetConfig(config);
}

}  // namespace

void ApplySettings(SyncManager* core, bool reopen_listeners, bool notify) {
    // Treating another core as none lets the null tests below cover both cases.
    if (core != nullptr && !core->IsProgramCore()) core = nullptr;
    {
        NetworkLockHolder lock;
        const GeneralSettings& general =
            core != nullptr ? core->GetGeneralSettings() : *ProcessGeneralSettings();
        ApplyNetworkConfig(general);
        PeerSessionSettings& session = GetPeerSessionSettings();
        session.port_mapping.store(general.upnp.load() ? 1 : 0);
        session.upnp_tcp_only.store(general.net_upnp_tcp_only.load() ? 1 : 0);
        session.third_word.store(kPeerSessionThirdWord);
        OpenPeerListeners(reopen_listeners);
        if (core != nullptr && core->GetRunContext()->session)
            core->GetRunContext()->session->StartListening(reopen_listeners);
        // The web server opens its listener with the peer listeners, once
        // there is a thread to run it and a network.
        if (core != nullptr && reopen_listeners) {
            const std::shared_ptr<RunContext>& context = core->GetRunContext();
            if (context->web_server && context->network_thread &&
                !context->network_thread->HasNoNetwork())
                context->web_server->StartListening(*context->network_thread);
        }
    }
    // Outside the block above, so the network lock is already released when the command is posted.
    if (notify) PostAppCommand(kSettingsAppliedCommand, nullptr);
}
