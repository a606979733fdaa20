/*
 * Resolves references to file entries through a counted liveness record that an entry shares with
 * its references. Reset takes a share and notes the entry's time, otime, owner word and serial;
 * Get hands the pointer out only while the record says alive and those four values still match.
 * EndLiveness marks the record dead and drops the entry's share, so the last holder deletes it.
 */
#include "sync/fs/tree/sync_file_entry_ref.h"

#include <cstring>

#include "sync/fs/sync_file_entry.h"

namespace {

uint64_t OwnerWordOf(const SyncFileEntry& entry) {
    uint64_t word;
    memcpy(&word, entry.GetOwner().bytes + PeerID::kSize - sizeof(word), sizeof(word));
    return word;
}

}  // namespace

// ---- the entry's side --------------------------------------------------------------------

SyncFileEntryLiveness* SyncFileEntry::AcquireLiveness() const {
    SyncFileEntryLiveness*& liveness = Cold().liveness;
    // A new record starts at one, the entry's own share; the caller's is added, so the first
    // reference leaves the count at 2.
    if (!liveness) liveness = new SyncFileEntryLiveness();
    liveness->AddRef();
    return liveness;
}

void SyncFileEntry::EndLiveness() {
    if (!cold_ || !cold_->liveness) return;
    cold_->liveness->alive.store(false, std::memory_order_release);
    cold_->liveness->Release();
    cold_->liveness = nullptr;
}

// ---- references --------------------------------------------------------------------------

SyncFileEntryRef::SyncFileEntryRef(const SyncFileEntryRef& other)
    : entry_(other.entry_),
      time_(other.time_),
      otime_(other.otime_),
      ownerWord_(other.ownerWord_),
      serial_(other.serial_),
      liveness_(other.liveness_) {
    if (liveness_) liveness_->AddRef();
}

SyncFileEntryRef& SyncFileEntryRef::operator=(const SyncFileEntryRef& other) {
    if (this == &other) return *this;
    if (other.liveness_) other.liveness_->AddRef();
    if (liveness_) liveness_->Release();
    entry_ = other.entry_;
    time_ = other.time_;
    otime_ = other.otime_;
    ownerWord_ = other.ownerWord_;
    serial_ = other.serial_;
    liveness_ = other.liveness_;
    return *this;
}

SyncFileEntryRef::~SyncFileEntryRef() {
    if (liveness_) liveness_->Release();
}

void SyncFileEntryRef::Reset(SyncFileEntry* entry) {
    SyncFileEntryLiveness* liveness = entry ? entry->AcquireLiveness() : nullptr;
    if (liveness_) liveness_->Release();
    liveness_ = liveness;
    entry_ = entry;
    if (!entry) {
        time_ = -1;
        otime_ = 0;
        ownerWord_ = 0;
        serial_ = -1;
        return;
    }
    time_ = entry->GetTime();
    otime_ = entry->GetOTime();
    ownerWord_ = OwnerWordOf(*entry);
    serial_ = entry->GetSerial();
}

SyncFileEntry* SyncFileEntryRef::Get() const {
    // Liveness is tested first, because the getters below would read a destroyed entry's storage;
    // the acquire pairs with the release store in EndLiveness.
    if (!entry_ || !liveness_ || !liveness_->alive.load(std::memory_order_acquire)) return nullptr;
    // One difference is enough: recorded with serial 7, an entry now at 8 gives null though it is
    // alive.
    if (entry_->GetTime() != time_ || entry_->GetOTime() != otime_ ||
        OwnerWordOf(*entry_) != ownerWord_ || entry_->GetSerial() != serial_)
        return nullptr;
    return entry_;
}
