/*
 * Decides which transports a device may be dialled over, and keeps the folder's labels and the LAN
 * discovery switch. A transport must pass the debug switches, the address family check and the
 * configured protocol list, in that order; the settings are read afresh on each call, so a change
 * takes effect at the next query. The speed test variant replaces this decision with a fixed one.
 * Labels are read from and written to the same "labels" list.
 */
#include "sync/discovery/discovery_settings.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/lan_discovery.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/logging/debug_features.h"
#include "sync/logging/pnlog.h"
#include "sync/net/network_thread.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/sync_serializer.h"

namespace {

// Two transports need a setting as well as their debug switch: UTP2 a general setting, UTP3 a
// transfer setting. A transport without its own case is stopped only by kDirectOff.
bool DebugAllows(TRANSPORT transport, const TransferSettings& settings,
                 const GeneralSettings& general) {
    if (HasDebugFeature(debug_feature::kDirectOff)) return false;
    switch (transport) {
        case TRANSPORT_TCP:
            return !HasDebugFeature(debug_feature::kTcpOff);
        case TRANSPORT_UTP:
            return !HasDebugFeature(debug_feature::kUtpOff);
        case TRANSPORT_UTP2:
            return !HasDebugFeature(debug_feature::kUtp2Off) && general.net_enable_utp2.load();
        case TRANSPORT_UTP3:
            return !HasDebugFeature(debug_feature::kUtp3Off) &&
                   settings.Get<bool>(TS_net_enable_utp3);
        default:
            return true;
    }
}

std::string LowerName(TRANSPORT transport) {
    std::string name = TransportName(transport);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

}  // namespace

DiscoverySettings::DiscoverySettings(std::shared_ptr<RunContext> context,
                                     std::shared_ptr<PeersPolicy> policy)
    : context_(std::move(context)), policy_(std::move(policy)) {}

DiscoverySettings::~DiscoverySettings() = default;

bool DiscoverySettings::IsProtocolEnabled(TRANSPORT transport, const SockAddr& remote) const {
    const TransferSettings& settings = *context_->settings;
    const GeneralSettings& general = GeneralSettingsOf(context_.get());
    // Relay skips the debug switches, so with kDirectOff set it is the one transport that can
    // still pass.
    if (transport != TRANSPORT_RELAY && !DebugAllows(transport, settings, general)) return false;
    if (!IsAddressFamilyAllowed(remote, general)) return false;
    TokenVector allowed(settings.Get<std::string>(TS_tunnel_protocols), ';');
    // An empty list means no restriction, not that everything is refused.
    if (allowed.empty()) return true;
    const std::string name = LowerName(transport);
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

void DiscoverySettings::OnTunnelCreated(const std::shared_ptr<TunnelConnection>& /*tunnel*/) {}

bool DiscoverySettings::IsLanEncryptionRequired() const {
    return context_->settings->Get<bool>(TS_lan_encrypt_data);
}

void DiscoverySettings::LoadLabels(const BencodedDict& stored) {
    const BencodedList* list = stored.GetList("labels");
    if (list == nullptr) return;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencEntity* item = list->GetAt(i);
        // An entry that is not a string becomes an empty label instead of being skipped. Labels
        // already held stay, since nothing is cleared first.
        labels_.insert(item != nullptr && item->IsString() ? list->GetTextAt(i) : std::string());
    }
}

void DiscoverySettings::SaveLabels(SyncSerializer& out) const {
    out.AppendString("labels");
    out.AppendToken(SyncSerializer::ListBegin);
    for (const std::string& label : labels_) out.AppendText(label);
    out.AppendToken(SyncSerializer::ListEnd);
}

NetSpeedTestDiscoverySettings::NetSpeedTestDiscoverySettings(std::shared_ptr<RunContext> context)
    : DiscoverySettings(std::move(context), std::make_shared<PeersPolicy>()) {}

// Ignores the address, the debug switches and the protocol list, so user settings cannot change
// which transport is measured.
bool NetSpeedTestDiscoverySettings::IsProtocolEnabled(TRANSPORT transport,
                                                      const SockAddr& /*remote*/) const {
    return transport == TRANSPORT_UTP3;
}

void NetSpeedTestDiscoverySettings::OnTunnelCreated(
    const std::shared_ptr<TunnelConnection>& tunnel) {
    if (tunnel) tunnel->SetOpt(0, 1);
}

bool IsLanDiscoveryEnabled(const DiscoverySettings& settings) {
    if (HasDebugFeature(debug_feature::kDirectOff)) return false;
    // Any non-zero mode counts as on.
    return settings.run_context()->settings->Get<int>(TS_folder_defaults_lan_discovery_mode) != 0;
}

void SetLanDiscoveryEnabled(DiscoverySettings& settings, bool enabled) {
    const int mode = enabled ? LANDiscovery::kBothModes : 0;
    settings.run_context()->settings->Set<int>(TS_folder_defaults_lan_discovery_mode, mode);
    // The setting is stored even when no LAN discovery object exists; an existing one is told
    // directly.
    if (settings.run_context()->lan_discovery)
        settings.run_context()->lan_discovery->AddModes(mode, false);
}
