/*
 * Checks a batch of setting changes given as key and text, then stores those its kind allows. Each
 * added change becomes a record that looks up its setting id at once; Finish marks repeated keys
 * where the kind asks for it, then lets Decide validate the records still pending. Storing happens
 * in Apply alone, and the outcome of each change stays in its record's state for the caller to
 * read.
 */
#include "sync/settings/settings_transaction.h"

#include <cstring>
#include <set>

#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_texts.h"
#include "sync/util/net/address_list.h"

namespace {

constexpr char kWebuiRestrictKey[] = "webui.restrict";

// A result outside the listed ones ends as unsupported, so an unknown check can never pass as
// acceptable.
int32_t StateOfCheck(int check) {
    switch (check) {
        case kSettingCheckOk:
            return kRecordAcceptable;
        case kSettingCheckMalformed:
            return kRecordDomainError;
        case kSettingCheckOutOfRange:
            return kRecordRangeError;
        case kSettingCheckRestricted:
            return kRecordReadOnly;
        case kSettingCheckNotAllowed:
            return kRecordUnsupported;
        default:
            SOFT_ASSERT(!"unknown text check result");
            return kRecordUnsupported;
    }
}

}  // namespace

const char* SettingRecordStateWord(int32_t state) {
    switch (state) {
        case kRecordAcceptable:
            return "acceptable";
        case kRecordUnrecognized:
            return "unrecognized";
        case kRecordReadOnly:
            return "read-only";
        case kRecordDuplicate:
            return "duplicate";
        case kRecordDomainError:
            return "domain error";
        case kRecordRangeError:
            return "range error";
        default:
            return "other error";
    }
}

// ---- records ----

SettingRecord::SettingRecord(const char* key, const char* text, bool restricted)
    : key_(key ? key : ""),
      text_(text ? text : ""),
      id_(FindSettingId(key_)),
      restricted_(restricted) {
    // An unknown key is settled here: Decide finds the record no longer pending and never
    // validates it with an id that names no setting.
    if (id_ == kSettingIdNotFound) state_ = kRecordUnrecognized;
}

std::unique_ptr<SettingRecord> SettingRecord::Create(const char* key, const char* text,
                                                     bool restricted) {
    if (key != nullptr && strcmp(key, kWebuiRestrictKey) == 0)
        return std::make_unique<SettingsTransaction_Private::WebuiRestrictSettingRecord>(
            key, text, restricted);
    return std::make_unique<SettingRecord>(key, text, restricted);
}

void SettingRecord::SetState(int32_t state) {
    SOFT_ASSERT((state >= kRecordAcceptable && state <= kRecordUnsupported) ||
                state == kRecordWebuiLockout);
    state_ = state;
}

int32_t SettingRecord::Validate(const SockAddr*) {
    SetState(StateOfCheck(ValidateSettingText(id_, text_, restricted_)));
    return state();
}

// The base check runs first, so a malformed list keeps its own error and only an acceptable one is
// tested against the address. With a null context an empty list passes and any other ends as a
// lockout.
int32_t SettingsTransaction_Private::WebuiRestrictSettingRecord::Validate(const SockAddr* context) {
    if (SettingRecord::Validate(context) != kRecordAcceptable) return state();
    // Without an address to keep admitted, only the list that admits everyone is safe.
    SOFT_ASSERT(context != nullptr);
    bool admitted = context != nullptr ? IsAddressInList(*context, text().c_str()) : text().empty();
    if (!admitted) SetState(kRecordWebuiLockout);
    return state();
}

// ---- transactions ----

std::unique_ptr<SettingsTransaction> SettingsTransaction::Create(uint32_t kind, int restricted) {
    if (kind == kTransactional)
        return std::make_unique<SettingsTransaction_Private::TransactionalSettingsTransaction>(
            restricted);
    SOFT_ASSERT(kind == kLegacy);
    return std::make_unique<SettingsTransaction_Private::LegacySettingsTransaction>(restricted);
}

// kind is unsigned, so one upper bound covers every bad value: 2 becomes kLegacy.
SettingsTransaction::SettingsTransaction(uint32_t kind, int restricted)
    : kind_(kind <= kTransactional ? static_cast<int32_t>(kind) : kLegacy),
      restricted_(restricted) {
    SOFT_ASSERT(kind <= kTransactional);
}

void SettingsTransaction::AddSetting(const char* key, const char* text) {
    SOFT_ASSERT(state_ == kCollecting);
    // Exactly 1 restricts the records; 0 or 2 gives unrestricted ones.
    records_.push_back(SettingRecord::Create(key, text, restricted_ == 1));
}

// For the keys a, b, a the third record becomes Duplicate and the first keeps its state. The
// rejection set here lasts, since the transactional Decide turns only a state that is still
// collecting into ready.
void SettingsTransaction::CheckDuplicates() {
    std::set<std::string> seen;
    for (auto& record : records_) {
        if (seen.insert(record->key()).second) continue;
        record->SetState(kRecordDuplicate);
        state_ = kRejected;
    }
}

int32_t SettingsTransaction::Finish(const SockAddr* context) {
    SOFT_ASSERT(state_ == kCollecting);
    if (NeedsDuplicateCheck()) CheckDuplicates();
    Decide(context);
    return state_;
}

void SettingsTransaction::Apply() {
    if (state_ != kReady) {
        // Storing part of a rejected batch is exactly what a transaction rules out.
        SOFT_ASSERT(!"apply of a transaction that is not ready");
        return;
    }
    for (auto& record : records_) {
        // A ready legacy batch may still hold failed records, hence the test on each one.
        if (record->state() == kRecordAcceptable) SetSettingFromText(record->id(), record->text());
    }
}

// One acceptable record is enough for Ready, and an empty batch ends rejected. Repeated keys are
// not marked, so each acceptable one is stored in turn.
void SettingsTransaction_Private::LegacySettingsTransaction::Decide(const SockAddr* context) {
    for (auto& record : records_) {
        if (record->state() != kRecordPending) continue;
        if (record->Validate(context) == kRecordAcceptable) state_ = kReady;
    }
    if (state_ == kCollecting) state_ = kRejected;
}

void SettingsTransaction_Private::TransactionalSettingsTransaction::Decide(
    const SockAddr* context) {
    // The loop goes on after a failure so that every record has a state to report. An empty batch
    // ends ready.
    for (auto& record : records_) {
        if (record->state() != kRecordPending) {
            state_ = kRejected;
            continue;
        }
        if (record->Validate(context) != kRecordAcceptable) state_ = kRejected;
    }
    if (state_ == kCollecting) state_ = kReady;
}
