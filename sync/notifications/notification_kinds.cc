/*
 * Supplies the kinds of notification record behind the user's list: access changes, the
 * new-version notice, tips, problem-report progress, folder errors and the multi-device promotion.
 * A record is filled by its constructor or `Init`, or, for the shared kinds, rebuilt from its
 * stored dictionary by the factory at the end. `WriteData` produces what the list shows, while
 * `LoadOwn` and `SaveOwn` handle the stored form, whose keys differ in places, so the two must not
 * be mixed up. `IsSame` decides whether two records mean the same event, and `IsActive` and
 * `IsExpired` test a record against the clock or the host's present state. Names, errors and time
 * come from the host, so answers can change between calls without the record being touched.
 */
#include "sync/notifications/notification_kinds.h"

#include <string>

#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/notifications/marketing_notifications.h"
#include "sync/notifications/notification_host.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"

namespace {

// Folder and user names are short; a stored record carrying more is damaged
// or hostile and yields no record.
constexpr size_t kMaxStoredText = 4096;

// A missing or non-string value passes, because `LoadOwn` reads such a value as empty anyway. The
// limit is inclusive: 4096 bytes fit, 4097 do not.
bool TextFits(const BencodedDict& stored, const char* key) {
    const BencEntity* value = stored.Find(key);
    if (value == nullptr || !value->IsString()) return true;
    size_t length = 0;
    value->GetStringBytes(&length);
    return length <= kMaxStoredText;
}

// For ids shown in the list: the full unsigned range stays positive as text, which a signed
// integer entry could not give.
std::string DecimalText(uint64_t value) {
    return std::to_string(value);
}

// `start` is an offset, not a point in time, whereas a trigger record's own `start_` is compared
// directly with the clock. `id` is what stored records refer to, so changing one here detaches the
// records already kept under it.
struct Tip {
    uint64_t id;
    int64_t start;
    const char* text;
};

// The help site's pages are named in the texts themselves.
const Tip kTips[] = {
    {1, 604800,
     "Vudi is great for moving your data between your devices or sharing folders with friends. "
     "<a href=\"https://help.vantrel.com/advguide\">Click here</a> for more details"},
    {2, 1209600,
     "Did you know that with Advanced folder, owners can change folder permissions on the fly? "
     "<a href=\"https://help.vantrel.com/umanage\">Learn More</a>"},
    {3, 604800,
     "Select which files you want to receive and save space. "
     "<a href=\"https://help.vantrel.com/selectivesync\">Learn More</a>"},
};

}  // namespace

// Empty for an id outside the table; the factory below relies on this to recognise records whose
// tip does not exist.
std::string GetTipText(uint64_t trigger_id) {
    for (const Tip& tip : kTips)
        if (tip.id == trigger_id) return tip.text;
    return std::string();
}

// An unknown id gives 0. No tip in the table has that offset, so 0 can be told from a real one.
int64_t GetTipStartOffset(uint64_t trigger_id) {
    for (const Tip& tip : kTips)
        if (tip.id == trigger_id) return tip.start;
    return 0;
}

// ---------------------------------------------------------------------------

ACLEventNotification::ACLEventNotification(std::shared_ptr<NotificationHost> host)
    : SharedEventNotification(std::move(host), "acl") {}

// Fills the record from a folder and, if there is one, the access list entry behind the change.
// The entry supplies both the time that tells changes apart and the date, so the record is dated
// by the change and not by when it was noticed. Without an entry `acl_time_` is 0, which `IsSame`
// treats specially, and `date_` is left alone.
bool ACLEventNotification::Init(BaseTransfer* folder, const BaseACLEntry* entry, int32_t access) {
    folder_id_ = folder->GetTransferId();
    access_ = access;
    folder_name_ = folder->GetFolderName();
    if (entry != nullptr) {
        acl_time_ = entry->GetTime();
        date_ = entry->GetTime();
    } else {
        acl_time_ = 0;
    }
    // Access 1 carries no author. Otherwise the author is the entry's issuer, looked up in the
    // folder's own access list, which only a managed key has; the `IsManaged` test is what permits
    // the cast below. If any step finds nothing, `author_id_` stays unset.
    if (access != 1 && entry != nullptr) {
        const std::shared_ptr<FolderKey> key = folder->GetSharedFolderKey();
        if (key && key->IsManaged()) {
            const auto* managed = static_cast<const ManagedFolderKey*>(key.get());
            const std::shared_ptr<FolderACL>& acl = managed->GetFolderACL();
            const BaseACLEntry* issuer = acl ? acl->FindEntry(entry->GetIssuer()) : nullptr;
            if (issuer != nullptr) {
                author_id_ = issuer->GetUserId();
                ResolveAuthorName();
            }
        }
    }
    MarkDirty();
    return true;
}

// Returns true when no name is needed or one is known. A name found once is cached in the record,
// even though the method is const, and is not looked up again; a name loaded from the stored form
// counts as known too. After a failure the next call simply tries again, so an identity that
// arrives later is picked up.
bool ACLEventNotification::ResolveAuthorName() const {
    if (access_ == 1 || !author_name_.empty()) return true;
    std::string name;
    if (!host_->FindIdentityName(author_id_, &name)) return false;
    author_name_ = name;
    return true;
}

bool ACLEventNotification::IsSame(const SharedEventNotification& other) const {
    const auto* acl = dynamic_cast<const ACLEventNotification*>(&other);
    if (acl == nullptr || acl->GetType() != GetType()) return false;
    if (acl->folder_id_ != folder_id_ || acl->access_ != access_) return false;
    // A zero time in `other` matches any change of the same folder and access, but the rule works
    // one way. With 500 here and 0 in `other` the records are the same; with 0 here and 500 in
    // `other` they are not. Keep the order of the operands in mind when calling this.
    return acl->acl_time_ == 0 || acl->acl_time_ == acl_time_;
}

void ACLEventNotification::WriteData(BencodedDict& out) const {
    // The result is ignored on purpose: the list still gets the record when the name is unknown,
    // with an empty "authorname".
    ResolveAuthorName();
    out.SetText("folderid", DecimalText(folder_id_));
    out.SetText("foldername", folder_name_);
    if (!author_id_.empty()) {
        out.SetText("authorid", Base32Encode(author_id_));
        out.SetText("authorname", author_name_);
    }
    out.SetInt("newaccess", access_);
}

int ACLEventNotification::LoadOwn(const BencodedDict& stored) {
    // All sizes are checked before the first field is set, so a refused record leaves this object
    // unchanged.
    if (!TextFits(stored, "foldername") || !TextFits(stored, "authorname") ||
        !TextFits(stored, "authorid"))
        return 1;
    acl_time_ = stored.GetInt64("acltime", 0);
    folder_id_ = static_cast<uint64_t>(stored.GetInt64("folderid", 0));
    access_ = static_cast<int32_t>(stored.GetInt64("access", 0));
    const BencEntity* name = stored.Find("foldername");
    folder_name_ = name != nullptr && name->IsString() ? name->GetText() : std::string();
    const BencEntity* author = stored.Find("authorid");
    author_id_ =
        author != nullptr && author->IsString() ? stored.GetByteVector("authorid") : ByteVector();
    const BencEntity* author_name = stored.Find("authorname");
    author_name_ =
        author_name != nullptr && author_name->IsString() ? author_name->GetText() : std::string();
    return 0;
}

int ACLEventNotification::SaveOwn(BencodedDict& out) const {
    // A record whose author is not known yet is kept for the list but not
    // written: the device folder tries again at its next save.
    if (!ResolveAuthorName()) return kNotificationNotReady;
    out.SetInt64("acltime", acl_time_);
    // The unsigned id is stored through a signed integer and cast back in `LoadOwn`, which keeps
    // every bit: 18446744073709551615 is written as -1 and read back as the same id.
    out.SetInt64("folderid", static_cast<int64_t>(folder_id_));
    out.SetInt64("access", access_);
    out.SetText("foldername", folder_name_);
    if (!author_id_.empty()) {
        out.SetByteVector("authorid", author_id_);
        out.SetText("authorname", author_name_);
    }
    return 0;
}

// ---------------------------------------------------------------------------

NewSyncEventNotification::NewSyncEventNotification(std::shared_ptr<NotificationHost> host,
                                                   int32_t event_type, bool delayed)
    : SharedEventNotification(std::move(host), "promo_md_local"), event_type_(event_type) {
    // A record rebuilt by the factory is marked here as well, which is why the factory clears the
    // mark before returning it.
    MarkDirty();
    // A delayed notice is dated 604800 seconds, seven days, ahead; `Fire` holds it back until
    // then. Created at 1000, it gets the date 605800.
    if (delayed) date_ = AddSeconds(host_->Now(), 604800);
}

// The notice has served its purpose once it was used or a second device has joined.
bool NewSyncEventNotification::IsExpired() const {
    return used_ || host_->HasSeveralDevices();
}

// Compares the record's id too, so two separately created notices are different, unlike the local
// promotion below, where any two are the same.
bool NewSyncEventNotification::IsSame(const SharedEventNotification& other) const {
    return other.GetType() == GetType() && other.GetId() == GetId() &&
           dynamic_cast<const NewSyncEventNotification*>(&other) != nullptr;
}

void NewSyncEventNotification::Fire(bool force) {
    // `force` does not override the date. With a date of 605800 a call at 605799 does nothing and
    // one at 605800 goes through. A call made too early is not remembered here; the caller has to
    // repeat it.
    if (host_->Now() < date_) return;
    SharedEventNotification::Fire(force);
}

void NewSyncEventNotification::WriteData(BencodedDict& out) const {
    out.SetInt("event_type", event_type_);
}

// ---------------------------------------------------------------------------

TriggerEventNotification::TriggerEventNotification(std::shared_ptr<NotificationHost> host)
    : SharedEventNotification(std::move(host), "trigger") {}

bool TriggerEventNotification::Init(uint64_t trigger_id, int64_t start, int64_t exp) {
    trigger_id_ = trigger_id;
    start_ = start;
    exp_ = exp;
    MarkDirty();
    return true;
}

bool TriggerEventNotification::IsActive() const {
    const int64_t now = host_->Now();
    // Both ends of the window are included. A stored record lacking "start" and "exp" loads them
    // as 0 and is therefore inactive at any later clock value.
    return start_ <= now && now <= exp_ && !used_;
}

// The window is left out of the comparison, so the same tip with other dates is still the same
// record.
bool TriggerEventNotification::IsSame(const SharedEventNotification& other) const {
    const auto* tip = dynamic_cast<const TriggerEventNotification*>(&other);
    return tip != nullptr && tip->GetType() == GetType() && tip->trigger_id_ == trigger_id_;
}

void TriggerEventNotification::WriteData(BencodedDict& out) const {
    out.SetInt64("id", static_cast<int64_t>(trigger_id_));
    // The text is looked up by id and is not part of the stored form, so a kept record shows the
    // table's current wording.
    out.SetText("text", GetTipText(trigger_id_));
    out.SetInt64("start", start_);
    out.SetInt64("exp", exp_);
}

int TriggerEventNotification::LoadOwn(const BencodedDict& stored) {
    trigger_id_ = static_cast<uint64_t>(stored.GetInt64("triggerId", 0));
    start_ = stored.GetInt64("start", 0);
    exp_ = stored.GetInt64("exp", 0);
    return 0;
}

int TriggerEventNotification::SaveOwn(BencodedDict& out) const {
    out.SetInt64("triggerId", static_cast<int64_t>(trigger_id_));
    out.SetInt64("start", start_);
    out.SetInt64("exp", exp_);
    return 0;
}

// ---------------------------------------------------------------------------

FeedbackNotification::FeedbackNotification(std::shared_ptr<NotificationHost> host,
                                           uint64_t feedback_id, int32_t state)
    : LocalEventNotification(std::move(host), "feedback"),
      feedback_id_(feedback_id),
      state_(state) {
    SOFT_ASSERT(state == 3 || state == 4);
}

// The state is ignored: a record with state 3 and one with state 4 for the same report are the
// same notification.
bool FeedbackNotification::IsSame(const LocalEventNotification& other) const {
    const auto* feedback = dynamic_cast<const FeedbackNotification*>(&other);
    return feedback != nullptr && feedback->feedback_id_ == feedback_id_;
}

void FeedbackNotification::WriteData(BencodedDict& out) const {
    out.SetInt64("feedbackID", static_cast<int64_t>(feedback_id_));
    out.SetInt("state", state_);
}

// ---------------------------------------------------------------------------

FolderErrorNotification::FolderErrorNotification(std::shared_ptr<NotificationHost> host)
    : LocalEventNotification(std::move(host), "foldererror") {}

// False for a null folder or error 0; the fields are set even then, so the caller must discard the
// record. The id is kept as text because the folder may be gone by the time the record is compared
// or written, and `folder_` must then not be dereferenced.
bool FolderErrorNotification::Init(BaseTransfer* folder, int32_t error) {
    error_ = error;
    folder_ = folder;
    SOFT_ASSERT(folder != nullptr);
    if (folder != nullptr) folder_id_text_ = DecimalText(folder->GetTransferId());
    return error != 0 && folder != nullptr && !folder_id_text_.empty();
}

bool FolderErrorNotification::IsExpired() const {
    if (used_) return true;
    int32_t code = 0;
    // The pointer serves only as an identity for the host to look up. The record ends when the
    // folder has left the list or reports anything other than the recorded code, including 0 once
    // the error has cleared.
    if (!host_->FindFolderError(folder_, &code)) return true;
    return code != error_;
}

bool FolderErrorNotification::IsSame(const LocalEventNotification& other) const {
    const auto* folder = dynamic_cast<const FolderErrorNotification*>(&other);
    return folder != nullptr && folder->folder_id_text_ == folder_id_text_ &&
           folder->error_ == error_;
}

void FolderErrorNotification::WriteData(BencodedDict& out) const {
    // Only the disk space error has a text for the list; for other codes nothing is added to
    // `out`.
    if (error_ != kNotEnoughSpaceError) return;
    out.SetText("folder", folder_id_text_);
    out.SetInt("error", error_);
    out.SetText("text", host_->Localize("You are running low on disk space. Please free up the "
                                        "space to make sure all your data is synced."));
}

// ---------------------------------------------------------------------------

PromoMDLocalEventNotification::PromoMDLocalEventNotification(std::shared_ptr<NotificationHost> host,
                                                             int32_t event_type)
    : LocalEventNotification(std::move(host), "promo_md_local"), event_type_(event_type) {}

bool PromoMDLocalEventNotification::IsExpired() const {
    return used_ || host_->HasSeveralDevices();
}

bool PromoMDLocalEventNotification::IsSame(const LocalEventNotification& other) const {
    // Neither the event type nor the id matters, so any two promotions count as one.
    return dynamic_cast<const PromoMDLocalEventNotification*>(&other) != nullptr;
}

void PromoMDLocalEventNotification::WriteData(BencodedDict& out) const {
    out.SetInt("event_type", event_type_);
}

// ---------------------------------------------------------------------------

std::shared_ptr<SharedEventNotification> CreateEventNotificationFromRecord(
    const std::shared_ptr<NotificationHost>& host, const BencodedDict& stored) {
    // Rebuilds a shared record from its stored dictionary, or returns null if the kind is unknown,
    // the data does not load, or a tip has no text. A missing or non-string "md_type" matches no
    // branch and ends as an unknown kind. The local kinds are not created here.
    const BencEntity* kind = stored.Find("md_type");
    const std::string type = kind != nullptr && kind->IsString() ? kind->GetText() : std::string();
    std::shared_ptr<SharedEventNotification> record;
    if (type == "trigger") {
        record = std::make_shared<TriggerEventNotification>(host);
    } else if (type == "acl") {
        record = std::make_shared<ACLEventNotification>(host);
    } else if (type == "promo_md_local") {
        // Passing false matters: with true the constructor would move the date a week ahead each
        // time the record is read.
        record = std::make_shared<NewSyncEventNotification>(host, kNewVersionEvent, false);
    } else if (type == "marketing") {
        record = std::make_shared<MarketingEventNotification>(host);
    } else {
        LogMessage(LOG_NOTIFICATIONS, "Notifications: a stored record of an unknown kind");
        return nullptr;
    }
    if (record->FromDict(stored) != 0) {
        LogMessage(LOG_NOTIFICATIONS, "Notifications: a damaged stored %s record", type.c_str());
        return nullptr;
    }
    if (const auto* tip = dynamic_cast<const TriggerEventNotification*>(record.get())) {
        // This can be checked only after `FromDict`, when the id is known. A record with
        // "triggerId" 9, or with none and so 0, has no entry in the table and would appear in the
        // list without text.
        if (GetTipText(tip->GetTriggerId()).empty()) {
            LogMessage(LOG_NOTIFICATIONS,
                       "Trigger notifications: Can't find notification text for notification id "
                       "= %Lu",
                       static_cast<unsigned long long>(tip->GetTriggerId()));
            return nullptr;
        }
    }
    // As read: nothing to write back.
    record->ClearDirty();
    return record;
}
