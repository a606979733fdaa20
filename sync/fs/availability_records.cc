/*
 * Turns the folder tree into availability records and applies a peer's record to the folder's
 * FilesAvailability. Both directions walk the tree with the same iterator and handle one item per
 * node, so position alone ties an item to its node. Reading takes two passes, one to validate and
 * one to store, and after each stored have count the entry's remote-copy flags are worked out
 * again.
 */
#include "sync/fs/availability_records.h"

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/sync_file_info.h"

namespace {

// The entry flag that versions 4 and later copy for the receiver.
constexpr uint32_t kModifiedIgnoredFlag = 1u << 15;

bool HasContent(const SyncFileEntry& entry) {
    const int32_t type = entry.GetType();
    return (type == kEntryFile || type == kEntryStream) && entry.GetSize() > 0;
}

// The pointer leads into the entry's own extra info, so it must not be used after that info
// changes or goes. An empty bitmap is reported as null, like a missing one.
const ByteVector* BitmapOf(const SyncFileEntry& entry) {
    const SyncFileEntry::ExtraInfo* extra = entry.GetExtra();
    return extra && !extra->piece_bitmap.empty() ? &extra->piece_bitmap : nullptr;
}

AvailabilityNode NodeOf(const SyncFileEntry* entry, const TransferSettings& settings) {
    AvailabilityNode node;
    // A node without an entry holds nothing and wants nothing.
    if (!entry) return node;
    node.wanted = entry->IsSelectedForDownload() &&
                  !entry->HasFlag(SyncFileEntry::kInvalidated | SyncFileEntry::kIgnored);
    node.have = HasContent(*entry) ? entry->GetHaveCount() : 0;
    node.total = entry->GetTotalPieces();
    node.bitmap = BitmapOf(*entry);
    node.hash_pending = entry->IsFileHashPending(settings);
    node.modified_ignored = entry->HasFlag(kModifiedIgnoredFlag);
    return node;
}

std::shared_ptr<TransferSettings> DefaultSettings() {
    auto root = std::make_shared<TransferSettings>();
    TransferSettings::InitDefinitions(root);
    return root;
}

}  // namespace

FilesAvailability::OwnCopy AvailabilityOwnCopy(const SyncFileEntry& entry) {
    FilesAvailability::OwnCopy own;
    own.serial = entry.GetSerial();
    own.total = entry.GetTotalPieces();
    own.have = HasContent(entry) ? entry.GetHaveCount() : 0;
    own.bitmap = BitmapOf(entry);
    return own;
}

std::unique_ptr<AvailabilityInfo> BuildAvailabilityInfo(
    int version, SyncFileEntryTree& tree, const std::shared_ptr<TransferSettings>& settings) {
    if (version < 1 || version > 4) return nullptr;
    const std::shared_ptr<TransferSettings> used = settings ? settings : DefaultSettings();
    const bool seed_partial = used->Get<bool>(TS_seed_partially_completed_files);
    std::unique_ptr<AvailabilityInfo> record = AvailabilityInfo::CreateWriter(
        version, tree.GetTreeHash(), tree.GetHashProvider(), seed_partial);
    // A node without an entry still gets an item. Leaving it out would shift each later item onto
    // the wrong node when the peer reads the record.
    for (SyncNode::_d_iterator it(tree.GetRoot()); !it.AtEnd(); ++it) {
        it->SetHashDirty(false);
        record->WriteItem(NodeOf(it->GetEntry(), *used));
    }
    return record;
}

bool ReadPeerAvailability(AvailabilityInfo& record, SyncFileEntryTree& tree, int32_t peer,
                          FilesAvailability& availability, SyncNode** bad_node,
                          std::vector<SyncFileEntry*>* hash_awaited, bool* wanted) {
    if (peer < 0) return false;
    // A damaged record is refused whole: what its first items say may be
    // as wrong as the item that shows the damage.
    record.RestartReading();
    for (SyncNode::_d_iterator it(tree.GetRoot()); !it.AtEnd(); ++it) {
        if (record.ReadItem().valid) continue;
        if (bad_node) *bad_node = *it;
        return false;
    }
    // The checking pass has used up the items, so the record is rewound before they are read
    // again.
    record.RestartReading();
    for (SyncNode::_d_iterator it(tree.GetRoot()); !it.AtEnd(); ++it) {
        // The item is read before any test that may skip the node, otherwise the following nodes
        // would get their neighbours' items.
        const AvailabilityItem item = record.ReadItem();
        SyncFileEntry* entry = it->GetEntry();
        if (!entry || entry->GetSerial() < 0) continue;
        const int32_t serial = entry->GetSerial();
        FilesAvailability::FileAvailability* stored = availability.GetRecord(peer, serial);
        // Stored before the content test below, so entries without content also get the peer's
        // seeds value.
        stored->seeds = item.seeds;
        // This also comes before the content test, so an empty file can be reported as awaiting
        // its hash.
        if (hash_awaited && item.hash_pending && entry->GetType() == kEntryFile &&
            entry->GetFileHash().IsEmpty())
            hash_awaited->push_back(entry);
        if (!HasContent(*entry) || entry->GetState(true) != SyncFileEntry::kStateCreated) continue;
        if (wanted && entry->IsSelectedForSync() && !entry->IsDownloaded(true)) *wanted = true;
        const uint32_t total = entry->GetTotalPieces();
        if (item.not_wanted) {
            // A have count of -1 keeps "not wanted" apart from 0, a peer that has no pieces yet.
            stored->have = -1;
        } else {
            // A complete item counts as all pieces of the own entry: with a total of 8 it is
            // stored as 8, whatever its have field says.
            const uint32_t have = item.complete ? total : item.have;
            availability.UpdatePeerFile(peer, serial, static_cast<int32_t>(have), nullptr,
                                        item.bitfield_hash, total, record.GetHashProvider());
        }
        UpdateRemoteCopyFlags(*entry, availability);
    }
    return true;
}

// The first flag follows the records both ways and is cleared once no peer has the file. The
// second is only raised here.
void UpdateRemoteCopyFlags(SyncFileEntry& entry, const FilesAvailability& availability) {
    const bool has = availability.AnyPeerHasFile(entry.GetSerial(), entry.GetTotalPieces());
    entry.SetFlag(SyncFileEntry::kHasRemoteCopy, has);
    if (has) entry.SetFlag(SyncFileEntry::kEverHadRemoteCopy, true);
}
