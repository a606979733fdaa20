/*
 * Carries a network report from the reporting thread to the core message thread. PostNetworkChange
 * wraps the report in a message for the current reloader; the message, when run, goes back to the
 * state for the name, the reloader and the type. One mutex guards the name and the reloader
 * pointer, while the type is an atomic outside it.
 */
#include "sync/net/network_state.h"

#include <utility>

#include "sync/logging/pnlog.h"

bool NullNetworkReloader::Post(std::unique_ptr<DireVazazuDazirud> message) {
    message.reset();
    return false;
}

NetworkState::NetworkState() : reloader_(std::make_shared<NullNetworkReloader>()) {}

void NetworkState::SetReloader(std::shared_ptr<NetworkReloader> reloader) {
    if (!reloader) reloader = std::make_shared<NullNetworkReloader>();
    std::lock_guard<std::mutex> hold(mutex_);
    reloader_ = std::move(reloader);
}

std::shared_ptr<NetworkReloader> NetworkState::GetReloader() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // The caller gets its own reference, so a reloader replaced meanwhile lives until the call on
    // it ends, and that call runs without the mutex.
    return reloader_;
}

// Needs a state already owned by a shared pointer, as shared_from_this requires; the message then
// keeps it alive.
bool NetworkState::PostNetworkChange(ConnectionType suggested) {
    LogMessage(LOG_NET, "Posting message to change network to %s", TypeName(suggested));
    return GetReloader()->Post(
        std::make_unique<NetworkChangedMessage>(shared_from_this(), suggested, std::string()));
}

NetworkState::NetworkChangedMessage::NetworkChangedMessage(std::shared_ptr<NetworkState> state,
                                                           ConnectionType suggested,
                                                           std::string name)
    : state_(std::move(state)), suggested_(suggested), name_(std::move(name)) {}

void NetworkState::NetworkChangedMessage::Process() {
    LogMessage(LOG_NET, "Got network change event (suggested type: %s)", TypeName(suggested_));
    state_->SetWifiName(name_);
    // Fetched now, not at posting: after SetReloader(nullptr) a late message meets the null
    // reloader and reloads nothing.
    std::shared_ptr<NetworkReloader> reloader = state_->GetReloader();
    if (reloader->IsStateLoaded()) reloader->ScheduleNetworkChange(state_->GetType());
}

std::string NetworkState::GetWifiName() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return wifi_name_;
}

void NetworkState::SetWifiName(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    wifi_name_ = name;
}

const char* NetworkState::TypeName(ConnectionType type) {
    switch (type) {
        case NO_NETWORK:
            return "NO_NETWORK";
        case MOBILE_NETWORK:
            return "MOBILE_NETWORK";
        case WIFI_NETWORK:
            return "WIFI_NETWORK";
        case WIRED_NETWORK:
            return "WIRED_NETWORK";
    }
    return "UNKNOWN";
}
