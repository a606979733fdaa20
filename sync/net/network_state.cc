#include "sync/net/network_state.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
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
    return reloader_;
}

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

namespace {

NetworkInterface& InterfaceNamed(std::vector<NetworkInterface>& list, const char* name) {
    for (auto& entry : list) {
        if (entry.name == name) return entry;
    }
    list.push_back(NetworkInterface{name, "", {}});
    return list.back();
}

}  // namespace

std::vector<NetworkInterface> GetNetworkInterfaces() {
    std::vector<NetworkInterface> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* it = all; it; it = it->ifa_next) {
        if (!it->ifa_name || !it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
        int family = it->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
            if (link->sll_halen != 6) continue;
            char mac[18];
            snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0],
                     link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                     link->sll_addr[5]);
            InterfaceNamed(list, it->ifa_name).mac = mac;
        } else if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            InterfaceNamed(list, it->ifa_name)
                .addresses.push_back(SockAddr::FromIPv4(ntohl(in->sin_addr.s_addr), 0));
        } else if (family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            InterfaceNamed(list, it->ifa_name)
                .addresses.push_back(
                    SockAddr::FromIPv6(in6->sin6_addr.s6_addr, 0, in6->sin6_scope_id));
        }
    }
    freeifaddrs(all);
    return list;
}
