/*
 * Converts folder, invitation, request, folder mode and device records to and from bencoded
 * dictionaries, and tracks which of them changed. Loading goes through FromDict, which fills the
 * fields without the setters; saving goes through ToDict, which lays the fields over a dictionary
 * supplied by the caller. Setters mark a record changed, and the sink given by AttachSink is
 * shared by a folder or device and the child records it holds. Children keep changed flags of
 * their own, so callers ask for a deep check or a deep clear to include them. A stored record may
 * load with unusable values, so IsValid has to be asked before it is relied on.
 */
#include "sync/mydevices/md_records.h"

#include <ctype.h>

#include <algorithm>
#include <utility>

#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"

namespace {

// Erase, then set: the dictionary's setters keep a value already there.
void PutText(BencodedDict& out, const char* key, const std::string& text) {
    // Only the pointer is passed on, so a text with a zero byte inside is written up to that byte,
    // which matches how ReadText cuts it.
    out.Erase(key);
    out.SetText(key, text.c_str());
}
void PutInt64(BencodedDict& out, const char* key, int64_t value) {
    out.Erase(key);
    out.SetInt64(key, value);
}
void PutInt(BencodedDict& out, const char* key, int32_t value) {
    out.Erase(key);
    out.SetInt(key, value);
}

// A text value up to its first zero byte; empty when missing or not a text.
std::string ReadText(const BencodedDict& stored, const char* key) {
    // The type is checked before the bytes are read, so a number stored under the key gives an
    // empty text just as a missing key does.
    const BencEntity* value = stored.Find(key);
    if (value == nullptr || !value->IsString()) return std::string();
    size_t length = 0;
    const char* bytes = value->GetStringBytes(&length);
    if (bytes == nullptr) return std::string();
    // The stored bytes need not end in a zero, so the scan is bounded by their length. Five bytes
    // "ab", zero, "cd" give "ab".
    return std::string(bytes, strnlen(bytes, length));
}

}  // namespace

// Drops trailing digits by repeated division and puts zeros back through `power`. 123456 shrinks
// to 12345, then to 1234, whose quotient 123 times 1000 gives 123000. The result is rounded down,
// so it is never above the input.
int64_t MdCutToThreeDigits(int64_t value) {
    // Values up to 1000, zero and negative ones come back unchanged.
    if (value < 1001) return value;
    int64_t power = 1;
    for (;;) {
        const int64_t quotient = value / 10;
        power *= 10;
        // The bound is 10009 because its quotient is still 1000, a round figure: 10009 gives 1000
        // * 10 = 10000. From 10010 on the quotient is at least 1001 and another pass is needed, so
        // 10010 becomes 1001 and then 100 * 100 = 10000.
        if (value <= 10009) return quotient * power;
        value = quotient;
    }
}

// The length picks the encoding, and the text is checked in full before a PeerID is built from it.
PeerID MdPeerIdFromText(const std::string& text) {
    if (text.size() == 2 * PeerID::kSize) {
        // A single character that is not a hexadecimal digit makes the whole text read as the
        // unset id. The cast is needed because isxdigit is undefined for negative char values.
        for (char c : text)
            if (!isxdigit(static_cast<unsigned char>(c))) return PeerID();
        return PeerID(text);
    }
    // 32 digits of 5 bits make 160 bits, the 20 bytes of an id. The decoded bytes serve only to
    // check the size; PeerID is given the text itself.
    if (text.size() == 32 && Base32Decode(text).size() == PeerID::kSize) return PeerID(text);
    return PeerID();
}

// ---- invitations ----

MdInviteInfo::MdInviteInfo() : MdSerializable(nullptr, true) {}

MdInviteInfo::MdInviteInfo(const BencodedDict& stored) {
    FromDict(stored);
}

MdInviteInfo::MdInviteInfo(const MdInviteInfo& other)
    : MdSerializable(other),
      key_(other.key_),
      valid_till_(other.valid_till_),
      has_invite_(other.has_invite_),
      invite_(other.invite_) {
    // Carries the source's changed flag over. As the class declares its own copy constructor, it
    // has no implicit move, so a vector of invitations that grows copies its elements through here
    // as well.
    SetDirty(other.IsDirty());
}

MdInviteInfo& MdInviteInfo::operator=(const MdInviteInfo& other) {
    if (this == &other) return *this;
    MdSerializable::operator=(other);
    key_ = other.key_;
    valid_till_ = other.valid_till_;
    has_invite_ = other.has_invite_;
    invite_ = other.invite_;
    return *this;
}

int MdInviteInfo::FromDict(const BencodedDict& stored) {
    key_ = ReadText(stored, "key");
    valid_till_ = stored.GetInt64("validTill", 0);
    if (const BencodedDict* invite = stored.GetDict("invite")) {
        invite_ = *invite;
        has_invite_ = true;
    }
    return 0;
}

int MdInviteInfo::ToDict(BencodedDict& out) const {
    PutText(out, "key", key_);
    PutInt64(out, "validTill", valid_till_);
    // Erased even when no invitation is held, so that one already in `out` does not outlive the
    // record's own state.
    out.Erase("invite");
    if (has_invite_) out.InsertCopy("invite", invite_);
    return 0;
}

// The end time itself is already too late: with a validity of 100, the invitation is valid at 99
// and not at 100.
bool MdInviteInfo::IsValid(int64_t now) const {
    return !key_.empty() && has_invite_ && valid_till_ > now;
}

// Marks the record changed even when the values are the same as before, unlike the setters that
// compare first.
void MdInviteInfo::Set(const std::string& key, int64_t valid_till, const BencodedDict& invite) {
    key_ = key;
    valid_till_ = valid_till;
    invite_ = invite;
    has_invite_ = true;
    MarkDirty();
}

// ---- access requests ----

MdRequestInfo::MdRequestInfo() : MdSerializable(nullptr, true) {}

MdRequestInfo::MdRequestInfo(const BencodedDict& stored) {
    FromDict(stored);
}

MdRequestInfo::MdRequestInfo(const std::string& user_id, const std::string& invite,
                             int32_t permissions)
    : MdSerializable(nullptr, true),
      user_id_(user_id),
      invite_(invite),
      permissions_(permissions) {}

int MdRequestInfo::FromDict(const BencodedDict& stored) {
    user_id_ = ReadText(stored, "userId");
    invite_ = ReadText(stored, "invite");
    permissions_ = stored.GetInt("permissions", 0);
    return 0;
}

// Returns 0 in every case and does not check the fields, so an incomplete request is written as it
// is.
int MdRequestInfo::ToDict(BencodedDict& out) const {
    PutText(out, "userId", user_id_);
    PutText(out, "invite", invite_);
    PutInt(out, "permissions", permissions_);
    return 0;
}

void MdRequestInfo::SetPermissions(int32_t permissions) {
    if (permissions_ == permissions) return;
    permissions_ = permissions;
    MarkDirty();
}

// ---- folders ----

MdFolderInfo::MdFolderInfo() : MdSerializable(nullptr, true) {}

// The identity has to be in place before FromDict runs, since loading the key uses it. The result
// of FromDict is dropped here; after a failed load the record has no key and id 0, and IsValid
// refuses it.
MdFolderInfo::MdFolderInfo(const BencodedDict& stored, std::shared_ptr<UserIdentity> identity)
    : identity_(std::move(identity)) {
    FromDict(stored);
}

int MdFolderInfo::FromDict(const BencodedDict& stored) {
    // Reset before the key is read, so that a load failing below leaves id 0 and not the id of an
    // earlier load.
    id_ = 0;
    create_time_ = 0;
    status_ = 0;
    if (const BencodedDict* key = stored.GetDict("key")) key_ = FolderKey::Load(identity_, *key);
    if (!key_) {
        LogMessage(LOG_MYDEVICES, "MD: Can't create key for %s", "FolderInfo");
        return 1;
    }
    // Read after the key, because the list is loaded against the root certificate of the managed
    // key.
    if (const BencodedDict* acl = stored.GetDict("acl")) {
        auto* managed = dynamic_cast<ManagedFolderKey*>(key_.get());
        // An access list belongs beside a managed key only; another key's
        // is not taken.
        if (managed == nullptr) {
            SOFT_ASSERT(!"an access list beside an unmanaged key");
        } else if (std::unique_ptr<FolderACL> list =
                       FolderACL::Load(managed->GetRootCertificate(), *acl, nullptr)) {
            acl_ = std::shared_ptr<FolderACL>(std::move(list));
        }
    }
    // Ids are unsigned but stored as signed 64-bit numbers. An id with its top bit set is stored
    // as a negative number, and the casts here and in ToDict bring back the same bits.
    id_ = static_cast<uint64_t>(stored.GetInt64("id", 0));
    name_ = ReadText(stored, "name");
    status_ = stored.GetInt("status", 0);
    create_time_ = stored.GetInt64("createTime", 0);
    return 0;
}

int MdFolderInfo::ToDict(BencodedDict& out) const {
    // Callers never save a record without a key; one is refused here.
    if (!key_) return 1;
    // The key is saved into a dictionary of its own first, so a failed save returns 1 with `out`
    // untouched.
    BencodedDict key;
    if (!key_->Save(key, true)) return 1;
    out.Erase("key");
    out.InsertCopy("key", key);
    // The old list is removed before the current one is added, so a managed folder that has no
    // list now does not keep the one in `out`. For other keys the entry is left alone.
    if (key_->IsManaged()) {
        out.Erase("acl");
        if (acl_) {
            BencodedDict acl;
            if (acl_->Serialize(acl)) out.InsertCopy("acl", acl);
        }
    }
    PutInt64(out, "id", static_cast<int64_t>(id_));
    PutText(out, "name", name_);
    PutInt(out, "status", status_);
    PutInt64(out, "createTime", create_time_);
    return 0;
}

// A managed key also needs an identity that holds private keys; a key that says it is managed but
// fails the cast counts as having none.
bool MdFolderInfo::IsValid() const {
    if (!key_ || !key_->IsValid()) return false;
    if (key_->IsManaged()) {
        auto* managed = dynamic_cast<ManagedFolderKey*>(key_.get());
        const std::shared_ptr<UserIdentity>& identity = managed ? managed->GetIdentity() : nullptr;
        if (!identity || !identity->HasPrivateKeys()) return false;
    }
    // The unsigned cast turns negative statuses into large numbers, so one comparison admits just
    // 0 and 1. A removed folder (status 1) is therefore still a valid record.
    return id_ != 0 && !name_.empty() && static_cast<uint32_t>(status_) <= 1;
}

bool MdFolderInfo::operator==(const MdFolderInfo& other) const {
    // A record without a key equals nothing, not even itself.
    if (!key_ || !other.key_) return false;
    if (key_->GetKeyType() != other.key_->GetKeyType()) return false;
    // Managed keys are compared by folder id and the others by secret, so two separate key objects
    // can still make equal records.
    const bool same_key = key_->IsManaged() ? key_->GetIdHex() == other.key_->GetIdHex()
                                            : key_->GetSecret() == other.key_->GetSecret();
    return same_key && id_ == other.id_ && name_ == other.name_ && status_ == other.status_ &&
           create_time_ == other.create_time_;
}

void MdFolderInfo::SetId(uint64_t id) {
    if (id_ == id) return;
    id_ = id;
    MarkDirty();
}

// Compares pointers, not contents: another object holding the same key still replaces the old one
// and marks the record changed. SetAcl works the same way.
void MdFolderInfo::SetKey(std::shared_ptr<FolderKey> key) {
    if (key_ == key) return;
    key_ = std::move(key);
    MarkDirty();
}

void MdFolderInfo::SetName(const std::string& name) {
    if (name_ == name) return;
    name_ = name;
    MarkDirty();
}

void MdFolderInfo::SetStatus(int32_t status) {
    if (status_ == status) return;
    status_ = status;
    MarkDirty();
}

void MdFolderInfo::SetCreateTime(int64_t create_time) {
    if (create_time_ == create_time) return;
    create_time_ = create_time;
    MarkDirty();
}

void MdFolderInfo::SetAcl(std::shared_ptr<FolderACL> acl) {
    if (acl_ == acl) return;
    acl_ = std::move(acl);
    MarkDirty();
}

// The pointer leads into the vector, so adding, removing or replacing invitations can leave it
// dangling. Use it before any such call. FindRequest has the same limit.
MdInviteInfo* MdFolderInfo::FindInvite(const std::string& key) {
    for (MdInviteInfo& invite : invites_)
        if (invite.GetKey() == key) return &invite;
    return nullptr;
}

// Expired or incomplete invitations and a key already held are refused with false, and the held
// invitation stays as it was.
bool MdFolderInfo::AddInvite(const MdInviteInfo& invite, int64_t now) {
    if (!invite.IsValid(now) || FindInvite(invite.GetKey()) != nullptr) return false;
    invites_.push_back(invite);
    // The sink is set on the stored copy, since `invite` belongs to the caller and may have
    // another sink or none.
    invites_.back().SetSink(GetSink());
    MarkDirty();
    return true;
}

// Erases the first match and returns at once, as the iterator is no longer usable after the erase.
// The folder is not marked changed; a caller that needs this must do it itself.
void MdFolderInfo::RemoveInvite(const std::string& key) {
    for (auto it = invites_.begin(); it != invites_.end(); ++it) {
        if (it->GetKey() != key) continue;
        invites_.erase(it);
        return;
    }
}

// Replaces the whole list without the validity and duplicate checks of AddInvite. The sink is set
// before each mark so that the mark reaches this folder's sink. The folder's own flag is not set
// here.
void MdFolderInfo::SetInvites(const std::vector<MdInviteInfo>& invites) {
    invites_ = invites;
    for (MdInviteInfo& invite : invites_) {
        invite.SetSink(GetSink());
        invite.MarkDirty();
    }
}

MdRequestInfo* MdFolderInfo::FindRequest(const std::string& user_id, const std::string& invite) {
    for (MdRequestInfo& request : requests_)
        if (request.GetUserId() == user_id && request.GetInvite() == invite) return &request;
    return nullptr;
}

// User id and invitation together identify a request. A second one that differs only in its
// permissions is refused; change the held one through FindRequest and SetPermissions. Unlike
// AddInvite, this does not check validity.
bool MdFolderInfo::AddRequest(const MdRequestInfo& request) {
    if (FindRequest(request.GetUserId(), request.GetInvite()) != nullptr) return false;
    requests_.push_back(request);
    requests_.back().SetSink(GetSink());
    MarkDirty();
    return true;
}

void MdFolderInfo::RemoveRequest(const std::string& user_id, const std::string& invite) {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->GetUserId() != user_id || it->GetInvite() != invite) continue;
        requests_.erase(it);
        return;
    }
}

// Marks each request changed after giving it the folder's sink, as SetInvites does, and takes the
// list without looking for duplicates.
void MdFolderInfo::SetRequests(const std::vector<MdRequestInfo>& requests) {
    requests_ = requests;
    for (MdRequestInfo& request : requests_) {
        request.SetSink(GetSink());
        request.MarkDirty();
    }
}

// remove_if moves the valid invitations to the front in their order, and erase cuts off the rest.
// The folder is not marked changed.
void MdFolderInfo::DropInvalidInvites(int64_t now) {
    invites_.erase(
        std::remove_if(invites_.begin(), invites_.end(),
                       [now](const MdInviteInfo& invite) { return !invite.IsValid(now); }),
        invites_.end());
}

// Without `deep` only the folder's own flag counts, so a changed invitation or request goes
// unnoticed.
bool MdFolderInfo::IsDirtyWithChildren(bool deep) const {
    if (IsDirty()) return true;
    if (!deep) return false;
    for (const MdInviteInfo& invite : invites_)
        if (invite.IsDirty()) return true;
    for (const MdRequestInfo& request : requests_)
        if (request.IsDirty()) return true;
    return false;
}

void MdFolderInfo::ClearDirtyWithChildren(bool deep) {
    ClearDirty();
    if (!deep) return;
    for (MdInviteInfo& invite : invites_) invite.ClearDirty();
    for (MdRequestInfo& request : requests_) request.ClearDirty();
}

// Children present now get the sink here; those added later take it from the folder, so the order
// of attaching and adding does not matter.
void MdFolderInfo::AttachSink(MdDirtySink* sink) {
    SetSink(sink);
    for (MdInviteInfo& invite : invites_) invite.SetSink(sink);
    for (MdRequestInfo& request : requests_) request.SetSink(sink);
}

// ---- folder modes ----

MdFolderMode::MdFolderMode() : MdSerializable(nullptr, true) {}

MdFolderMode::MdFolderMode(const BencodedDict& stored) {
    FromDict(stored);
}

int MdFolderMode::FromDict(const BencodedDict& stored) {
    id_ = static_cast<uint64_t>(stored.GetInt64("id", 0));
    // A missing mode reads as -1, which IsValid refuses.
    mode_ = stored.GetInt("mode", -1);
    const BencEntity* added = stored.Find("added");
    // Only a nonzero integer counts as added; a text such as "1" reads as false.
    added_ = added != nullptr && added->IsInt() && added->GetInt64(0) != 0;
    LogMessage(LOG_MYDEVICES,
               "MD[synclevel]: Initializing folder mode from md: id: %Lu, mode: %d, added: %d", id_,
               mode_, added_ ? 1 : 0);
    return 0;
}

int MdFolderMode::ToDict(BencodedDict& out) const {
    PutInt64(out, "id", static_cast<int64_t>(id_));
    PutInt(out, "mode", mode_);
    PutInt(out, "added", added_ ? 1 : 0);
    return 0;
}

void MdFolderMode::SetId(uint64_t id) {
    if (id_ == id) return;
    id_ = id;
    MarkDirty();
}

void MdFolderMode::SetMode(int32_t mode) {
    if (mode_ == mode) return;
    LogMessage(LOG_MYDEVICES, "MD[synclevel]: Setting folder (%Lu) mode to %d", id_, mode);
    mode_ = mode;
    MarkDirty();
}

void MdFolderMode::SetAdded(bool added) {
    if (added_ == added) return;
    added_ = added;
    MarkDirty();
}

// ---- devices ----

MdDeviceInfo::MdDeviceInfo() : MdSerializable(nullptr, true) {}

MdDeviceInfo::MdDeviceInfo(const BencodedDict& stored) {
    // Goes through the diff path with an empty diff, so the name comes from `stored` alone.
    FromDictWithDiff(stored, BencodedDict());
}

MdDeviceInfo::MdDeviceInfo(const BencodedDict& info, const BencodedDict& diff) {
    FromDictWithDiff(info, diff);
}

// Reads the peer id and the disconnected flag first, because a disconnected device stores nothing
// else that counts. The other fields then keep the values they had, which on a fresh record are
// the initial ones.
int MdDeviceInfo::FromDict(const BencodedDict& stored) {
    peer_id_ = MdPeerIdFromText(ReadText(stored, "peerid"));
    disconnected_ = stored.GetInt64("disconnected", 0) != 0;
    if (disconnected_) return 0;
    name_ = ReadText(stored, "name");
    cur_version_ = static_cast<uint32_t>(stored.GetInt64("cur_version", 0));
    min_version_ = static_cast<uint32_t>(stored.GetInt64("min_version", 0));
    def_mode_ = stored.GetInt("def_mode", -1);
    DebugLog(LOG_MYDEVICES, "MD[synclevel]: device %s, initializing from md, sett default mode: %d",
             name_.c_str(), def_mode_);
    const BencEntity* aod = stored.Find("aod");
    // A record without a default mode may still carry "aod"; a nonzero value there stands for mode
    // 2. An explicit mode of 0, 1 or 2 wins over it.
    if (def_mode_ == -1 && aod != nullptr && aod->IsInt() && aod->GetInt64(0) != 0) {
        def_mode_ = 2;
        DebugLog(LOG_MYDEVICES,
                 "MD[synclevel]: device %s, initializing from md, aod is not 0, set default mode: "
                 "%d",
                 name_.c_str(), def_mode_);
    }
    ip_ = ReadText(stored, "ip");
    mac_ = ReadText(stored, "mac");
    total_space_ = stored.GetInt64("total_space", 0);
    free_space_ = stored.GetInt64("free_space", 0);
    used_by_sync_ = stored.GetInt64("used_by_sync", 0);
    type_ = stored.GetInt("type", 0);
    // Written as its low 32 bits; widened with its sign.
    last_seen_ = static_cast<int64_t>(stored.GetInt("last_seen", -1));
    return 0;
}

int MdDeviceInfo::FromDictWithDiff(const BencodedDict& info, const BencodedDict& diff) {
    if (FromDict(info) != 0) return 0;
    const BencEntity* name = diff.Find("name");
    // The name in the diff replaces the one from `info` only if it is a text. Without this check a
    // missing entry would blank the name, since ReadText returns an empty text for it.
    if (name != nullptr && name->IsString()) name_ = ReadText(diff, "name");
    return 0;
}

int MdDeviceInfo::ToDict(BencodedDict& out) const {
    PutText(out, "peerid", peer_id_.ToBase32());
    PutInt(out, "disconnected", disconnected_ ? 1 : 0);
    // Other keys already in `out` stay there for a disconnected device; FromDict stops at the same
    // point and does not read them.
    if (disconnected_) return 0;
    PutText(out, "name", name_);
    // Written beside "def_mode" so that the two agree: 1 for mode 2, otherwise 0.
    PutInt(out, "aod", def_mode_ == 2 ? 1 : 0);
    PutInt64(out, "cur_version", cur_version_);
    PutInt64(out, "min_version", min_version_);
    PutInt(out, "def_mode", def_mode_);
    PutText(out, "ip", ip_);
    PutText(out, "mac", mac_);
    PutInt64(out, "total_space", total_space_);
    PutInt64(out, "free_space", free_space_);
    PutInt64(out, "used_by_sync", used_by_sync_);
    PutInt(out, "type", type_);
    PutInt(out, "last_seen", static_cast<int32_t>(last_seen_));
    return 0;
}

// Records a rename without touching `info`. With "A" in `info` and no diff, renaming to "B" writes
// "B" to the diff.
int MdDeviceInfo::ToDiffDict(const BencodedDict& info, BencodedDict& diff) const {
    if (disconnected_) return 0;
    const BencEntity* diff_name = diff.Find("name");
    // Needed for renaming back: with "A" in `info` and "B" in the diff, a name of "A" matches
    // `info`, yet the diff must be overwritten or it would still win on load. When neither
    // differs, the diff is left as it is.
    const bool diff_differs = diff_name != nullptr && ReadText(diff, "name") != name_;
    if (diff_differs || ReadText(info, "name") != name_) PutText(diff, "name", name_);
    return 0;
}

// Name, peer id, disconnected flag and folder modes are not compared, so a caller interested in
// those has to check them separately.
bool MdDeviceInfo::DiffersFrom(const MdDeviceInfo& other) const {
    return cur_version_ != other.cur_version_ || min_version_ != other.min_version_ ||
           def_mode_ != other.def_mode_ || ip_ != other.ip_ || mac_ != other.mac_ ||
           total_space_ != other.total_space_ || free_space_ != other.free_space_ ||
           used_by_sync_ != other.used_by_sync_ || type_ != other.type_ ||
           last_seen_ != other.last_seen_;
}

void MdDeviceInfo::SetDisconnected(bool disconnected) {
    if (disconnected_ == disconnected) return;
    disconnected_ = disconnected;
    MarkDirty();
}

void MdDeviceInfo::SetName(const std::string& name) {
    if (name_ == name) return;
    name_ = name;
    MarkDirty();
}

void MdDeviceInfo::SetPeerId(const PeerID& peer_id) {
    if (peer_id_ == peer_id) return;
    peer_id_ = peer_id;
    MarkDirty();
}

void MdDeviceInfo::SetCurVersion(uint32_t version) {
    if (cur_version_ == version) return;
    cur_version_ = version;
    MarkDirty();
}

void MdDeviceInfo::SetMinVersion(uint32_t version) {
    if (min_version_ == version) return;
    min_version_ = version;
    MarkDirty();
}

void MdDeviceInfo::SetIp(const std::string& ip) {
    if (ip_ == ip) return;
    ip_ = ip;
    MarkDirty();
}

void MdDeviceInfo::SetMac(const std::string& mac) {
    if (mac_ == mac) return;
    mac_ = mac;
    MarkDirty();
}

// Stored exactly, without the cut used for the free and used sizes.
void MdDeviceInfo::SetTotalSpace(int64_t bytes) {
    if (total_space_ == bytes) return;
    total_space_ = bytes;
    MarkDirty();
}

void MdDeviceInfo::SetFreeSpace(int64_t bytes) {
    // Cut before comparing, so small movements do not mark the record: 1234 and 1239 both become
    // 1230, and going from one to the other changes nothing.
    bytes = MdCutToThreeDigits(bytes);
    if (free_space_ == bytes) return;
    free_space_ = bytes;
    MarkDirty();
}

void MdDeviceInfo::SetUsedBySync(int64_t bytes) {
    bytes = MdCutToThreeDigits(bytes);
    if (used_by_sync_ == bytes) return;
    used_by_sync_ = bytes;
    MarkDirty();
}

void MdDeviceInfo::SetType(int32_t type) {
    if (type_ == type) return;
    type_ = type;
    MarkDirty();
}

// Marks the device changed on every call, even when the time is the same.
void MdDeviceInfo::UpdateLastSeen(int64_t now) {
    last_seen_ = now;
    MarkDirty();
}

void MdDeviceInfo::SetDefaultMode(int32_t mode) {
    if (def_mode_ == mode) return;
    LogMessage(LOG_MYDEVICES, "MD[synclevel]: device: %s set default folder mode: %d",
               name_.c_str(), mode);
    def_mode_ = mode;
    MarkDirty();
    // The modes keep their values; only their flags are set, and the loop is skipped when the
    // default did not change.
    for (MdFolderMode& folder_mode : modes_) folder_mode.MarkDirty();
}

MdFolderMode* MdDeviceInfo::FindFolderMode(uint64_t folder_id) {
    for (MdFolderMode& mode : modes_)
        if (mode.GetId() == folder_id) return &mode;
    return nullptr;
}

void MdDeviceInfo::SetFolderMode(const MdFolderMode& mode) {
    // For a folder already listed, the setters mark the mode only where a value differs. The
    // device's own flag is left alone in both branches.
    if (MdFolderMode* existing = FindFolderMode(mode.GetId())) {
        existing->SetAdded(mode.IsAdded());
        existing->SetMode(mode.GetMode());
        return;
    }
    modes_.push_back(mode);
    modes_.back().SetSink(GetSink());
}

void MdDeviceInfo::RemoveFolderMode(uint64_t folder_id) {
    for (auto it = modes_.begin(); it != modes_.end(); ++it) {
        if (it->GetId() != folder_id) continue;
        // Marked only when a mode was found, so removing an unknown folder changes nothing.
        MarkDirty();
        modes_.erase(it);
        return;
    }
}

// The copies keep the flags they came with; neither they nor the device are marked here, unlike
// the lists of a folder.
void MdDeviceInfo::SetFolderModes(const std::vector<MdFolderMode>& modes) {
    modes_ = modes;
    for (MdFolderMode& mode : modes_) mode.SetSink(GetSink());
}

bool MdDeviceInfo::IsDirtyWithChildren(bool deep) const {
    if (IsDirty()) return true;
    if (!deep) return false;
    for (const MdFolderMode& mode : modes_)
        if (mode.IsDirty()) return true;
    return false;
}

void MdDeviceInfo::ClearDirtyWithChildren(bool deep) {
    ClearDirty();
    if (!deep) return;
    for (MdFolderMode& mode : modes_) mode.ClearDirty();
}

// Default 2 gives mode 2 and added, 0 gives mode 0 and not added, and -1 leaves a mode of -1 that
// is not valid. A folder listed twice gets one mode, because the second pass finds the first.
void MdDeviceInfo::FillDefaultModeForFolders(const std::vector<MdFolderInfo>& folders) {
    for (const MdFolderInfo& folder : folders) {
        if (folder.IsDeleted() || FindFolderMode(folder.GetId()) != nullptr) continue;
        MdFolderMode mode;
        mode.SetSink(GetSink());
        if (folder.GetId() != 0) mode.SetId(folder.GetId());
        if (def_mode_ != -1) mode.SetMode(def_mode_);
        if (def_mode_ != 0 && def_mode_ != -1) mode.SetAdded(true);
        // The setters above mark the mode as changed. Clearing the flag before SetFolderMode
        // matters because the stored copy keeps it, and a mode merely filled in should not count
        // as a change.
        mode.ClearDirty();
        SetFolderMode(mode);
        DebugLog(LOG_MYDEVICES,
                 "MD[synclevel]: device: %s, FillDefaultModeForFolders: id: %Lu, mode: %d, added: "
                 "%d",
                 name_.c_str(), mode.GetId(), mode.GetMode(), mode.IsAdded() ? 1 : 0);
    }
}

// Modes added later by SetFolderMode or SetFolderModes take the sink from the device.
void MdDeviceInfo::AttachSink(MdDirtySink* sink) {
    SetSink(sink);
    for (MdFolderMode& mode : modes_) mode.SetSink(sink);
}
