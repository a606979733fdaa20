/*
 * Remembers the written chunks of a file entry in a map keyed by the entry's identity, beside a
 * reference that shows whether the entry still resolves. Store overwrites a record, Find reads one
 * without checking its validity or age, and the two unload calls do the erasing.
 */
#include "sync/fs/partial_pieces_storage.h"

#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/util_helpers.h"

PartialPiecesStorage::PartialPiecesStorage(std::shared_ptr<GeneralSettings> general)
    : general_(GeneralSettingsOrProcess(std::move(general))) {}

void PartialPiecesStorage::Store(const Owner& owner, std::vector<PartialPiece> pieces) {
    // An unload that wrote nothing leaves the older record of the entry.
    if (pieces.empty() || !owner.entry) return;
    Record& record = records_[owner.entry->GetIdentity()];
    // Storing again restarts the age that the sweep measures.
    record.stored_at = GetCachedSteadySeconds();
    record.entry_ref = *owner.entry;
    record.pieces = std::move(pieces);
}

const std::vector<PartialPiece>* PartialPiecesStorage::Find(const SyncFileEntryRef& entry) const {
    auto it = records_.find(entry.GetIdentity());
    // The pointer leads into the map, so it must not be used once the record is erased.
    return it == records_.end() ? nullptr : &it->second.pieces;
}

void PartialPiecesStorage::UnloadOutdated(const Owner& owner) {
    if (!owner.entry) return;
    auto it = records_.find(owner.entry->GetIdentity());
    if (it == records_.end() || it->second.entry_ref.IsValid()) return;
    LogMessage(LOG_FS, "TF[%O] [%p]: [%p] unload outdated partial pieces info - entry lock failed",
               owner.folder_key, owner.transfer, it->first);
    records_.erase(it);
}

void PartialPiecesStorage::UnloadOutdated() {
    const int64_t now = GetCachedSteadySeconds();
    const int64_t ttl = general_->partial_piece_ttl.load();
    for (auto it = records_.begin(); it != records_.end();) {
        if (!it->second.entry_ref.IsValid()) {
            LogMessage(LOG_FS, "[%p] unload outdated partial pieces info - entry lock failed",
                       it->first);
            // The erased iterator cannot be advanced; erase hands back the next record.
            it = records_.erase(it);
        } else if (now - it->second.stored_at > ttl) {
            // With a ttl of 60, a record aged 60 stays and one aged 61 goes.
            LogMessage(LOG_FS, "[%p] unload outdated partial pieces info - timed out", it->first);
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}
