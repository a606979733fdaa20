/*
 * Records, per address, which sources named it and how the latest attempt over each transport and
 * direction ended, and writes this as a report. An attempt slot holds one outcome, so a new result
 * replaces the old one, and code 0 stands for success throughout. The direction values are the
 * reverse of those in ConnectivityInfo (here kOut is 0 and kIn is 1), so the numbers must not be
 * passed between the two.
 */
#include "sync/discovery/discovery_log.h"

#include "sync/discovery/tunnel_connection.h"
#include "sync/util/benc_entity.h"
#include "sync/util/strfmt.h"
#include "sync/util/util_helpers.h"

void DiscoveryLog::AddSource(const SockAddr& address, uint32_t bits) {
    records_[address].sources |= bits;
}

void DiscoveryLog::SetResult(const SockAddr& address, TRANSPORT transport, int32_t code,
                             const std::string& message) {
    // The record is created if the address is new, with no source bits until AddSource names one.
    records_[address].attempts[{transport, kOut}] = {GetCachedWallSeconds(), code, message};
}

void DiscoveryLog::ClearFailure(const SockAddr& address, TRANSPORT transport) {
    auto record = records_.find(address);
    if (record == records_.end()) return;
    auto attempt = record->second.attempts.find({transport, kOut});
    // A success stays. The address keeps its record and sources even when this was its last
    // attempt.
    if (attempt != record->second.attempts.end() && attempt->second.code != 0)
        record->second.attempts.erase(attempt);
}

void DiscoveryLog::AddIncomingTunnel(TunnelConnection& tunnel) {
    const SockAddr remote = tunnel.GetDstAddr();
    const TRANSPORT transport = tunnel.GetTransport();
    Record& record = records_[remote];
    record.sources |= kIncoming;
    record.attempts[{transport, kIn}] = {GetCachedWallSeconds(), 0, std::string()};
    if (transport != TRANSPORT_TCP) return;
    // A device dials from a new port each time: older incoming TCP records of
    // the same address only repeat the past.
    for (auto it = records_.begin(); it != records_.end();) {
        // The full comparison spares the record just written, while CompareAddress picks out the
        // other records of that address. After a connection from port 40001, one from port 40002
        // takes the incoming TCP attempt off the 40001 record.
        if (it->first != remote && SockAddr::CompareAddress(it->first, remote) == 0 &&
            (it->second.sources & kIncoming) != 0) {
            it->second.attempts.erase({TRANSPORT_TCP, kIn});
            // A record that still holds another attempt, such as an outgoing one, stays with its
            // sources.
            if (it->second.attempts.empty()) {
                it = records_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

const DiscoveryLog::Attempt* DiscoveryLog::Find(const SockAddr& address, TRANSPORT transport,
                                                Direction direction) const {
    auto record = records_.find(address);
    if (record == records_.end()) return nullptr;
    auto attempt = record->second.attempts.find({transport, direction});
    // The pointer leads into the map: it holds until that attempt is erased, and a later result
    // for the same slot changes what it shows.
    return attempt == record->second.attempts.end() ? nullptr : &attempt->second;
}

void DiscoveryLog::Write(BencodedDict& out, TunnelConnection* best) const {
    static const std::pair<uint32_t, const char*> kSources[] = {
        {kIncoming, "incoming"}, {kLan, "lan"}, {kTracker, "tracker"}, {kKnownHost, "known_host"}};
    SockAddr best_address;
    TRANSPORT best_transport = TRANSPORT_UNKNOWN;
    if (best != nullptr) {
        // Read once here, as the loop compares them with each recorded attempt.
        best_address = best->GetDstAddr();
        best_transport = best->GetTransport();
    }
    for (const auto& [address, record] : records_) {
        BencodedDict entry;
        BencodedList sources;
        for (const auto& [bit, name] : kSources)
            if ((record.sources & bit) != 0) sources.AppendText(name);
        entry.Insert("discovery", sources);
        for (const auto& [key, attempt] : record.attempts) {
            BencodedDict* per_transport = entry.GetDict(TransportName(key.first));
            if (per_transport == nullptr) {
                entry.Insert(TransportName(key.first), BencodedDict());
                // Asked for again, because the pointer was null before the insertion; the second
                // direction of the same transport then finds the dictionary in place.
                per_transport = entry.GetDict(TransportName(key.first));
            }
            BencodedDict item;
            item.SetInt64("t", attempt.time);
            item.SetInt("error", attempt.code);
            item.SetText("msg", attempt.message.c_str());
            // Matched by address and transport; without a best tunnel no entry carries speeds.
            if (best != nullptr && address == best_address && key.first == best_transport) {
                item.SetInt("active", 1);
                item.SetInt64("up_speed", best->GetUpSpeed());
                item.SetInt64("down_speed", best->GetDownSpeed());
            }
            per_transport->Insert(key.second == kIn ? "in" : "out", item);
        }
        out.Insert(Strfmt_String("%A", &address).c_str(), entry);
    }
}
