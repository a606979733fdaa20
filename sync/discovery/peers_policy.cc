/*
 * Keeps the priorities that decide whether a folder may connect to a device and exchange data with
 * it. Load, SetPeers and Deserialize fill the map through Insert, which keeps the first priority
 * given to an id, so the order of insertion settles conflicts. An empty map admits everyone, while
 * a policy that admits nobody still holds an entry; loading and storing keep the two apart.
 */
#include "sync/discovery/peers_policy.h"

#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

namespace {

const char kStoredKey[] = "peers_policy";

// The id of a non-empty string element; false (a soft assertion: the
// policy is malformed) for anything else.
bool IdAt(const BencodedList& list, size_t index, PeerID* id) {
    const BencEntity* element = list.GetAt(index);
    size_t length = 0;
    const char* text =
        element != nullptr && element->IsString() ? element->GetStringBytes(&length) : nullptr;
    if (text == nullptr || length == 0) {
        SOFT_ASSERT(false);
        return false;
    }
    *id = PeerID(std::string(text, length));
    return true;
}

}  // namespace

std::pair<PeersPolicy::Map::iterator, bool> PeersPolicy::Insert(const PeerID& id,
                                                                int32_t priority) {
    return peers_.emplace(id, priority);
}

bool PeersPolicy::Load(const BencodedDict* policy) {
    if (policy == nullptr) {
        const bool had_entries = !peers_.empty();
        peers_.clear();
        return had_entries;
    }
    // Built aside so that it can be compared with the current map, and an unchanged policy returns
    // false. Connections go in first, so a device that is also in a priority group stays at -1.
    PeersPolicy loaded;
    PeerID id;
    if (const BencodedList* connections = policy->GetList("connections")) {
        for (size_t i = 0; i < connections->GetCount(); ++i) {
            if (IdAt(*connections, i, &id)) loaded.Insert(id, kConnectOnly);
        }
    }
    if (const BencodedList* groups = policy->GetList("priority")) {
        // Counts the lists, not the positions: with [A], a non-list, [B], device B gets 1. An
        // empty group still takes a number, and a device in several groups keeps the lowest.
        int32_t group = 0;
        for (size_t i = 0; i < groups->GetCount(); ++i) {
            const BencodedList* members = groups->GetListAt(i);
            if (members == nullptr) {
                // Not a group: it does not count.
                SOFT_ASSERT(members != nullptr);
                continue;
            }
            for (size_t j = 0; j < members->GetCount(); ++j) {
                if (IdAt(*members, j, &id)) loaded.Insert(id, group);
            }
            ++group;
        }
    }
    // A policy that names no device admits none: the unset id stands for it.
    if (loaded.peers_.empty()) loaded.Insert(PeerID(), kConnectOnly);
    if (loaded.peers_ == peers_) return false;
    peers_ = std::move(loaded.peers_);
    return true;
}

void PeersPolicy::SetPeers(const std::vector<std::string>& peers) {
    // An empty vector therefore leaves a policy that admits every device.
    peers_.clear();
    for (const std::string& text : peers) Insert(PeerID(text), 0);
}

bool PeersPolicy::IsListed(const PeerID& id) const {
    return peers_.empty() || peers_.count(id) != 0;
}

bool PeersPolicy::IsAllowed(const PeerID& id) const {
    if (peers_.empty()) return true;
    auto found = peers_.find(id);
    // A device at -1 passes IsListed but fails here.
    return found != peers_.end() && found->second >= 0;
}

void PeersPolicy::Serialize(SyncSerializer& out) const {
    // The missing key stands for the empty policy: Deserialize then inserts nothing.
    if (peers_.empty()) return;
    out.AppendString(kStoredKey);
    out.AppendToken(SyncSerializer::ListBegin);
    for (const auto& [id, priority] : peers_) {
        out.AppendToken(SyncSerializer::DictBegin);
        // "peer" comes before "prio" because bencoded dictionaries keep their keys sorted.
        out.AppendString("peer");
        out.AppendBytes({id.bytes, PeerID::kSize});
        out.AppendString("prio");
        out.AppendInt(priority);
        out.AppendToken(SyncSerializer::DictEnd);
    }
    out.AppendToken(SyncSerializer::ListEnd);
}

// Adds to the entries already held, which win over stored ones with the same id.
void PeersPolicy::Deserialize(const BencodedDict& stored) {
    const BencodedList* entries = stored.GetList(kStoredKey);
    if (entries == nullptr) return;
    for (size_t i = 0; i < entries->GetCount(); ++i) {
        const BencodedDict* entry = entries->GetDictAt(i);
        if (entry == nullptr) continue;
        const ByteVector bytes = entry->GetByteVector("peer");
        PeerID id;
        if (!PeerID::FromBytes(bytes.data(), bytes.size(), &id)) {
            DebugLog(LOG_DISCOVERY, "peers policy: entry %d skipped: its peer id has %d bytes",
                     static_cast<int>(i), static_cast<int>(bytes.size()));
            continue;
        }
        Insert(id, entry->GetInt("prio", 0));
    }
}
