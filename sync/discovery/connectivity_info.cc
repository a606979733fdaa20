/*
 * Keeps, per socket address, how the address became known and how the latest attempt over each
 * transport and direction ended, and writes it out as nested dictionaries. Outcomes pass through
 * SetAttempt, which stamps them with the clock and overwrites the earlier outcome of the same
 * transport and direction. Incoming TCP connections also prune the records that earlier ones from
 * the same host left behind.
 */
#include "sync/discovery/connectivity_info.h"

#include <cstring>

#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

ConnectivityInfo::ConnectivityInfo(Clock clock) : clock_(clock ? clock : &GetCachedWallSeconds) {}

// Knows single bits; a combination such as kLan | kTracker (6) gives "unknown". Serialize
// therefore tests the bits one by one.
const char* ConnectivityInfo::DiscoverySourceName(uint32_t bit) {
    switch (bit) {
        case kIncoming:
            return "incoming";
        case kLan:
            return "lan";
        case kTracker:
            return "tracker";
        case kKnownHost:
            return "known_host";
        default:
            return "unknown";
    }
}

void ConnectivityInfo::AddDiscoverySource(const SockAddr& address, uint32_t bits) {
    // Creates the record on first mention; later sources add their bits to the earlier ones.
    records_[address].discovery |= bits;
}

void ConnectivityInfo::SetAttempt(const SockAddr& address, int32_t transport, int32_t direction,
                                  int32_t error, const std::string& message) {
    records_[address].attempts[{transport, direction}] = Attempt{clock_(), error, message};
}

void ConnectivityInfo::OnConnected(const SockAddr& address, TRANSPORT transport) {
    SetAttempt(address, transport, kOut, 0, std::string());
}

void ConnectivityInfo::SetResult(const SockAddr& address, TRANSPORT transport, int32_t error,
                                 const std::string& message) {
    SetAttempt(address, transport, kOut, error, message);
}

void ConnectivityInfo::ClearFailure(const SockAddr& address, TRANSPORT transport) {
    auto record = records_.find(address);
    if (record == records_.end()) return;
    auto attempt = record->second.attempts.find({transport, kOut});
    // Error 0 marks a success and stays. The record itself remains even when its last attempt
    // goes, so its discovery bits are kept.
    if (attempt != record->second.attempts.end() && attempt->second.error != 0) {
        record->second.attempts.erase(attempt);
    }
}

void ConnectivityInfo::OnIncoming(DataPipe& accepted) {
    const SockAddr address = accepted.GetDstAddr();
    const TRANSPORT transport = accepted.GetTransport();
    SetAttempt(address, transport, kIn, 0, std::string());
    records_[address].discovery |= kIncoming;
    if (transport != TRANSPORT_TCP) return;
    // A host that came from port 50001 and now comes from 50002 loses the incoming TCP attempt of
    // its 50001 record. That record goes entirely when nothing else was tried on it; with an
    // outgoing attempt it stays, discovery bits included.
    for (auto it = records_.begin(); it != records_.end();) {
        const SockAddr& other = it->first;
        const bool same_host =
            std::memcmp(other.address, address.address, sizeof address.address) == 0;
        // The record just written must be passed over, or the new connection would erase itself.
        // Records without the incoming bit are left alone.
        if (!same_host || other == address || (it->second.discovery & kIncoming) == 0) {
            ++it;
            continue;
        }
        it->second.attempts.erase({TRANSPORT_TCP, kIn});
        // Erasing ends the life of the current iterator, so the walk goes on from the one erase
        // returns.
        it = it->second.attempts.empty() ? records_.erase(it) : std::next(it);
    }
}

void ConnectivityInfo::Serialize(BencodedDict& out, DataPipe* active,
                                 ActiveTransfers transfers) const {
    for (const auto& [address, record] : records_) {
        const std::string key = Strfmt_String("%A", &address);
        BencodedDict* dict = out.GetDict(key.c_str());
        // Dictionaries already present are reused, here and below, so that "in" and "out" of one
        // transport end up side by side under its name.
        if (dict == nullptr) dict = out.AddDict(key.c_str())->AsDict();
        BencodedList* discovery = dict->GetList("discovery");
        if (discovery == nullptr) discovery = dict->AddList("discovery")->AsList();
        for (uint32_t bit : {kIncoming, kLan, kTracker, kKnownHost}) {
            if ((record.discovery & bit) != 0) discovery->AppendText(DiscoverySourceName(bit));
        }
        for (const auto& [key_pair, attempt] : record.attempts) {
            const auto [transport, direction] = key_pair;
            const char* name = TransportName(static_cast<TRANSPORT>(transport));
            BencodedDict* per_transport = dict->GetDict(name);
            if (per_transport == nullptr) per_transport = dict->AddDict(name)->AsDict();
            const char* side = direction == kOut ? "out" : "in";
            BencodedDict* entry = per_transport->GetDict(side);
            if (entry == nullptr) entry = per_transport->AddDict(side)->AsDict();
            entry->SetInt("t", static_cast<int32_t>(attempt.time));
            entry->SetText("error",
                           SyncErrorToName(static_cast<SYNC_ERROR>(attempt.error)).c_str());
            if (!attempt.message.empty()) entry->SetText("msg", attempt.message.c_str());
            // Address, transport and direction must all match: an incoming attempt is not marked
            // active for an outgoing connection to the same address.
            if (active == nullptr || active->GetDstAddr() != address ||
                active->GetTransport() != transport ||
                active->IsOutgoing() != (direction == kOut)) {
                continue;
            }
            entry->SetBool("active", true);
            // Speeds are written just for the directions named in `transfers`; the overload
            // without it marks the active entry and gives no speeds.
            if (transfers.uploads) {
                entry->SetInt("up_speed", static_cast<int32_t>(active->GetUpSpeed()));
            }
            if (transfers.downloads) {
                entry->SetInt("down_speed", static_cast<int32_t>(active->GetDownSpeed()));
            }
        }
    }
}
