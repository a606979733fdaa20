/*
 * Adds, looks up and clears the identities in a map that holds one record per id.
 * GetIdentityByText decodes its text and goes through GetIdentity, which goes through GetRecord,
 * so lookups share one search. The core lock is checked here, not taken: the caller must hold it.
 */
#include "sync/mydevices/identity_db.h"

#include "sync/core/core_lock.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"

namespace {

void ExpectCoreLock() {
    if (!IsCoreLockHeld()) SOFT_ASSERT(!"identity database used without the core lock");
}

}  // namespace

int IdentityDB::IdentityDbRecord::FromDict(const BencodedDict& stored) {
    (void)stored;
    SOFT_ASSERT(!"identity records are not loaded from a record");
    return 1;
}

int IdentityDB::IdentityDbRecord::ToDict(BencodedDict& out) const {
    (void)out;
    SOFT_ASSERT(!"identity records are not saved as a record");
    return 1;
}

void IdentityDB::IdentityDbRecord::SetTrusted(bool trusted) {
    // Setting the same value again must not mark the record for another save.
    if (trusted_ == trusted) return;
    trusted_ = trusted;
    MarkDirty();
}

void IdentityDB::AddIdentity(std::shared_ptr<UserIdentity> identity, bool trusted) {
    ExpectCoreLock();
    if (!identity || identity->GetId().empty()) {
        SOFT_ASSERT(!"identity without an id");
        return;
    }
    auto found = records_.find(identity->GetId());
    if (found != records_.end()) {
        // An already trusted identity added again as untrusted stays trusted; only the step from
        // untrusted to trusted is applied.
        if (trusted && !found->second->IsTrusted()) found->second->SetTrusted(true);
        return;
    }
    // The id is copied out first, because the next line moves the identity away and the map key is
    // still needed after that.
    ByteVector id = identity->GetId();
    auto record = std::make_unique<IdentityDbRecord>(std::move(identity), trusted, sink_);
    record->MarkDirty();
    records_.emplace(std::move(id), std::move(record));
}

const IdentityDB::IdentityDbRecord* IdentityDB::GetRecord(const ByteVector& id) const {
    ExpectCoreLock();
    auto found = records_.find(id);
    return found == records_.end() ? nullptr : found->second.get();
}

std::shared_ptr<UserIdentity> IdentityDB::GetIdentity(const ByteVector& id,
                                                      bool trusted_only) const {
    const IdentityDbRecord* record = GetRecord(id);
    // Unknown and not trusted enough look the same to the caller: both give null.
    if (record == nullptr || (trusted_only && !record->IsTrusted())) return nullptr;
    return record->GetIdentity();
}

std::shared_ptr<UserIdentity> IdentityDB::GetIdentityByText(const std::string& text,
                                                            bool trusted_only) const {
    return GetIdentity(Base32Decode(text), trusted_only);
}

void IdentityDB::Clear() {
    ExpectCoreLock();
    records_.clear();
}
