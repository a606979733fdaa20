// A batch of global setting changes (key and new text each) that is checked as
// a whole before anything is stored. The transactional kind stores nothing
// unless every change passes and no key repeats; the legacy kind stores the
// changes that pass. A restricted batch may change only Restrictable settings.
//
// Order of use: Create, AddSetting..., Finish, Apply when Finish returned
// Ready, then the caller's ApplySettings, then delete. Neither saves the
// settings file. A transaction belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/net/sock_addr.h"

enum SettingRecordState : int32_t {
    kRecordPending = -1,
    kRecordAcceptable = 0,
    kRecordUnrecognized = 1,
    kRecordReadOnly = 2,
    kRecordDuplicate = 3,
    kRecordDomainError = 4,
    kRecordRangeError = 5,
    kRecordUnsupported = 6,
    // The new "webui.restrict" list would shut out the address making the change.
    kRecordWebuiLockout = 64,
};

// The word the API reports for a state ("other error" for the rest).
const char* SettingRecordStateWord(int32_t state);

class SettingRecord {
public:
    SettingRecord(const char* key, const char* text, bool restricted);
    virtual ~SettingRecord() = default;
    SettingRecord(const SettingRecord&) = delete;
    SettingRecord& operator=(const SettingRecord&) = delete;

    // The record of the class AddSetting would choose for the key.
    static std::unique_ptr<SettingRecord> Create(const char* key, const char* text,
                                                 bool restricted);

    // Checks the text and returns the new state. context: the address that
    // must stay admitted to the web UI (may be null).
    virtual int32_t Validate(const SockAddr* context);

    const std::string& key() const { return key_; }
    const std::string& text() const { return text_; }
    uint32_t id() const { return id_; }
    int32_t state() const { return state_; }
    bool restricted() const { return restricted_; }
    void SetState(int32_t state);

private:
    std::string key_;
    std::string text_;
    uint32_t id_;
    int32_t state_ = kRecordPending;
    bool restricted_;
};

namespace SettingsTransaction_Private {

class WebuiRestrictSettingRecord : public SettingRecord {
public:
    using SettingRecord::SettingRecord;
    int32_t Validate(const SockAddr* context) override;
};

}  // namespace SettingsTransaction_Private

class SettingsTransaction {
public:
    enum State : int32_t { kRejected = 0, kReady = 1, kCollecting = 2 };
    enum Kind : int32_t { kLegacy = 0, kTransactional = 1 };

    // kind 1 transactional, 0 legacy; any other kind is a soft assertion and
    // gives a legacy transaction. restricted: 1 for a restricted transaction.
    static std::unique_ptr<SettingsTransaction> Create(uint32_t kind, int restricted);
    virtual ~SettingsTransaction() = default;
    SettingsTransaction(const SettingsTransaction&) = delete;
    SettingsTransaction& operator=(const SettingsTransaction&) = delete;

    // Null key or text counts as the empty text.
    void AddSetting(const char* key, const char* text);
    // Ends the collection and decides; the transaction's state.
    int32_t Finish(const SockAddr* context);
    // Stores the Acceptable records in order.
    void Apply();

    int32_t state() const { return state_; }
    int32_t kind() const { return kind_; }
    const std::vector<std::unique_ptr<SettingRecord>>& records() const { return records_; }

protected:
    SettingsTransaction(uint32_t kind, int restricted);
    virtual bool NeedsDuplicateCheck() const { return true; }
    virtual void Decide(const SockAddr* context) = 0;

    std::vector<std::unique_ptr<SettingRecord>> records_;
    int32_t state_ = kCollecting;
    int32_t kind_;
    int32_t restricted_;

private:
    void CheckDuplicates();
};

namespace SettingsTransaction_Private {

class LegacySettingsTransaction : public SettingsTransaction {
public:
    explicit LegacySettingsTransaction(int restricted) : SettingsTransaction(kLegacy, restricted) {}

protected:
    bool NeedsDuplicateCheck() const override { return false; }
    void Decide(const SockAddr* context) override;
};

class TransactionalSettingsTransaction : public SettingsTransaction {
public:
    explicit TransactionalSettingsTransaction(int restricted)
        : SettingsTransaction(kTransactional, restricted) {}

protected:
    void Decide(const SockAddr* context) override;
};

}  // namespace SettingsTransaction_Private
