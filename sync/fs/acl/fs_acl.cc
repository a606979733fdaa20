/*
 * Turns ownership and permission records into dictionaries and back, compares them, and applies
 * the POSIX ones to files. Create picks the class from the dictionary's "type"; ReadFromPath
 * builds a POSIX record from file information instead. Applying runs in a fixed order: find the
 * local ids, replace id 0 with "keep", change the owner if the process may, then set the mode. A
 * failure at one step returns before the next, so an unknown account leaves the mode untouched
 * too. Records of other types keep their dictionary and refuse to be applied.
 */
#include "sync/fs/acl/fs_acl.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/strfmt.h"

namespace {

const char kGid[] = "gid";
const char kGroupName[] = "gn";
const char kPerm[] = "perm";
const char kTypeKey[] = "type";
const char kUid[] = "uid";
const char kUserName[] = "un";

// Peers never set the setuid, setgid or sticky bits here.
constexpr uint32_t kPermissionBits = 0777;
// The id chown leaves unchanged.
constexpr uint32_t kKeepId = static_cast<uint32_t>(-1);

// Runs a getpw*_r / getgr*_r style look-up with a buffer that starts at 4096
// bytes and doubles while the call answers ERANGE. True when an entry was
// found.
template <typename Lookup>
bool LookUpWithGrowingBuffer(Lookup lookup) {
    std::vector<char> buffer(4096, 0);
    for (;;) {
        bool found = false;
        int error = lookup(buffer.data(), buffer.size(), &found);
        // The buffer doubles from 4096 bytes up to 16 MiB, which takes 12 steps; ERANGE at that
        // size, like any other error, counts as not found.
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.assign(buffer.size() * 2, 0);
            continue;
        }
        return error == 0 && found;
    }
}

bool UserIdByName(const std::string& name, uint32_t* uid) {
    return LookUpWithGrowingBuffer([&](char* buf, size_t size, bool* found) {
        struct passwd entry {};
        struct passwd* result = nullptr;
        int error = getpwnam_r(name.c_str(), &entry, buf, size, &result);
        // A missing name is not an error for getpwnam_r: it returns 0 with a null result, so both
        // are tested. The id is written only when an entry was found.
        if (error == 0 && result) {
            *uid = result->pw_uid;
            *found = true;
        }
        return error;
    });
}

bool GroupIdByName(const std::string& name, uint32_t* gid) {
    return LookUpWithGrowingBuffer([&](char* buf, size_t size, bool* found) {
        struct group entry {};
        struct group* result = nullptr;
        int error = getgrnam_r(name.c_str(), &entry, buf, size, &result);
        if (error == 0 && result) {
            *gid = result->gr_gid;
            *found = true;
        }
        return error;
    });
}

bool UserIdExists(uint32_t uid) {
    return LookUpWithGrowingBuffer([&](char* buf, size_t size, bool* found) {
        struct passwd entry {};
        struct passwd* result = nullptr;
        int error = getpwuid_r(uid, &entry, buf, size, &result);
        *found = error == 0 && result != nullptr;
        return error;
    });
}

bool GroupIdExists(uint32_t gid) {
    return LookUpWithGrowingBuffer([&](char* buf, size_t size, bool* found) {
        struct group entry {};
        struct group* result = nullptr;
        int error = getgrgid_r(gid, &entry, buf, size, &result);
        *found = error == 0 && result != nullptr;
        return error;
    });
}

// chmod that refuses a link (ELOOP) instead of following it.
bool ChangeModeNoFollow(const std::string& path, mode_t mode) {
    if (fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // Only "not supported" answers lead to the fallback; other errors are final. If the item is
    // itself a link, the open below fails with ELOOP. O_NONBLOCK keeps that open from waiting on a
    // FIFO that has no writer.
    if (errno != ENOTSUP && errno != ENOSYS) return false;
    // The library could not do it without /proc: through a descriptor of the
    // item itself, opened without following a link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool changed = fchmod(fd, mode) == 0;
    // close may overwrite errno, and the caller needs the one fchmod left.
    const int saved = errno;
    close(fd);
    errno = saved;
    return changed;
}

// A peer never hands an item to the superuser or its group: such an id is
// turned into "keep" (logged, `what` naming the item), while the mode bits
// of the record still apply.
void KeepSuperuserOut(uint32_t* uid, uint32_t* gid, const std::string& what) {
    if (*uid != 0 && *gid != 0) return;
    LogMessage(LOG_FS, "FSAcl: owner %u:%u of %s left as it is, only its mode is applied", *uid,
               *gid, what.c_str());
    // Each id is judged alone: 0:1000 becomes keep:1000, so the group can still change, while 0:0
    // leaves nothing for chown to do.
    if (*uid == 0) *uid = kKeepId;
    if (*gid == 0) *gid = kKeepId;
}

// The effective user id counts here. For other users the callers skip chown without failing and
// still set the mode.
bool MayChangeOwnership() {
    return geteuid() == 0;
}

// "type" as a 32-bit integer; -1 when missing, not an integer or out of range.
int32_t ReadType(const BencodedDict& dict) {
    const BencEntity* type = dict.Find(kTypeKey);
    if (!type || !type->IsInt()) return -1;
    const int64_t value = type->GetInt64();
    // The range is checked before narrowing: 4294967296 cut to 32 bits would be 0 and pass for a
    // POSIX record.
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

}  // namespace

ByteVector FSAclBase::Encode() const {
    BencodedDict dict;
    Serialize(dict);
    return BencEntity::SerializeToByteVector(dict);
}

// ---- FSAclPosix ----------------------------------------------------------------------

FSAclPosix::FSAclPosix(uint32_t uid, uint32_t gid, uint32_t perm, std::string user_name,
                       std::string group_name, int32_t kind)
    : uid_(uid),
      gid_(gid),
      perm_(perm),
      userName_(std::move(user_name)),
      groupName_(std::move(group_name)),
      kind_(kind) {}

FSAclPosix::FSAclPosix(const BencodedDict& dict, int32_t kind) : kind_(kind) {
    HARD_ASSERT(ReadType(dict) == kType);
    // A missing uid or gid reads as 0, which KeepSuperuserOut later turns into "keep" when the
    // numeric ids are applied.
    uid_ = static_cast<uint32_t>(dict.GetInt64(kUid, 0));
    gid_ = static_cast<uint32_t>(dict.GetInt64(kGid, 0));
    perm_ = static_cast<uint32_t>(dict.GetInt64(kPerm, 0));
    uint64_t length = 0;
    if (const char* bytes = dict.GetString(kUserName, &length)) userName_.assign(bytes, length);
    if (const char* bytes = dict.GetString(kGroupName, &length)) groupName_.assign(bytes, length);
}

// Kind 1 needs no names because it works from the numeric ids; kind 2 needs both names, and one
// empty name makes the record incomplete.
bool FSAclPosix::IsComplete() const {
    if (kind_ <= 0) return true;
    if (!userName_.empty() && !groupName_.empty()) return true;
    return kind_ == 1;
}

// Both accounts must exist or neither id is written. Under kind 2 the stored numbers are ignored:
// a record with uid 501 whose user name has uid 1000 on this device yields 1000.
bool FSAclPosix::ResolveIds(uint32_t* uid, uint32_t* gid) const {
    uint32_t user = 0;
    uint32_t group = 0;
    if (kind_ == 1) {
        if (!UserIdExists(uid_) || !GroupIdExists(gid_)) return false;
        user = uid_;
        group = gid_;
    } else {
        SOFT_ASSERT(kind_ == 2);
        if (!UserIdByName(userName_, &user) || !GroupIdByName(groupName_, &group)) return false;
    }
    *uid = user;
    *gid = group;
    return true;
}

bool FSAclPosix::ApplyToPath(const std::string& path, int32_t entry_type) const {
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (!ResolveIds(&uid, &gid)) return false;
    KeepSuperuserOut(&uid, &gid, "\"" + path + "\"");
    // When both ids are "keep" the chown is left out, since it would change nothing.
    const bool chownAllowed = MayChangeOwnership() && (uid != kKeepId || gid != kKeepId);
    // Neither call follows a link: a link put in the file's place meanwhile
    // changes itself, never what it points to.
    if (chownAllowed && fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A link's own permission bits mean nothing here: only its owner moves.
    if (entry_type == kEntrySymlink) return true;
    // The mask is applied only here and in ApplyToHandle, so a stored 04755 reaches the file as
    // 0755 while the record keeps its full value.
    return ChangeModeNoFollow(path, perm_ & kPermissionBits);
}

// The same steps as ApplyToPath, but on an open descriptor, so no path is looked up again and no
// link case is needed.
bool FSAclPosix::ApplyToHandle(int fd) const {
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (!ResolveIds(&uid, &gid)) return false;
    KeepSuperuserOut(&uid, &gid, "descriptor " + std::to_string(fd));
    const bool chownAllowed = MayChangeOwnership() && (uid != kKeepId || gid != kKeepId);
    if (chownAllowed && fchown(fd, uid, gid) != 0) return false;
    return fchmod(fd, perm_ & kPermissionBits) == 0;
}

void FSAclPosix::Serialize(BencodedDict& out) const {
    // Only these six keys are replaced; other keys already in `out` are left alone.
    for (const char* key : {kGid, kGroupName, kPerm, kTypeKey, kUid, kUserName}) out.Erase(key);
    out.SetInt64(kGid, gid_);
    out.SetString(kGroupName, groupName_.data(), groupName_.size());
    out.SetInt64(kPerm, perm_);
    out.SetInt(kTypeKey, kType);
    out.SetInt64(kUid, uid_);
    out.SetString(kUserName, userName_.data(), userName_.size());
}

// Compares what the kind would apply, plus the mode. Two records with the same names but uids 501
// and 1000 are equal under kind 2 and differ under kind 1; kind 0 needs both ids and names to
// match. This record's kind decides, so both sides are expected to share it.
bool FSAclPosix::Equals(const FSAclBase& other) const {
    const auto* posix = dynamic_cast<const FSAclPosix*>(&other);
    if (!posix) return false;
    const FSAclPosix& that = *posix;
    SOFT_ASSERT(kind_ == that.kind_);
    const bool names = userName_ == that.userName_ && groupName_ == that.groupName_;
    const bool ids = uid_ == that.uid_ && gid_ == that.gid_;
    if (kind_ == 2) return perm_ == that.perm_ && names;
    if (kind_ == 1) return perm_ == that.perm_ && ids;
    return perm_ == that.perm_ && ids && names;
}

// ---- FSAclUnknown --------------------------------------------------------------------

FSAclUnknown::FSAclUnknown(const BencodedDict& dict) : dict_(dict), type_(ReadType(dict)) {}

void FSAclUnknown::Serialize(BencodedDict& out) const {
    out.CopyFrom(dict_);
}

bool FSAclUnknown::Equals(const FSAclBase& other) const {
    if (other.GetType() != type_) return false;
    // The same type number does not prove the same class, so the cast decides before the
    // dictionaries are compared.
    const auto* that = dynamic_cast<const FSAclUnknown*>(&other);
    return that && dict_.Equals(that->dict_);
}

// ---- FSAcl ---------------------------------------------------------------------------

std::unique_ptr<FSAclBase> FSAcl::Create(const BencodedDict& dict, int32_t kind) {
    // A missing or unusable "type" reads as -1 and also ends up in FSAclUnknown, whose IsComplete
    // then answers false.
    if (ReadType(dict) == FSAclPosix::kType) return std::make_unique<FSAclPosix>(dict, kind);
    return std::make_unique<FSAclUnknown>(dict);
}

// Unlike ReadFromPath, this does not test IsComplete, so a caller can receive an incomplete record
// and must check it.
std::unique_ptr<FSAclBase> FSAcl::Decode(const ByteVector& bytes, int32_t kind) {
    if (bytes.empty()) return nullptr;
    BencEntity parsed;
    if (!BencEntity::ParseBytes(bytes, &parsed) || !parsed.IsDict()) return nullptr;
    return Create(*parsed.AsDict(), kind);
}

std::string FSAcl::ToText(const FSAclBase& acl) {
    BencodedDict dict;
    acl.Serialize(dict);
    return BencEntity::ToJsonString(dict);
}

FSAclMap FSAcl::ReadFromPath(const SyncFileInfo& info, int32_t kind) {
    FSAclMap acls;
    if (kind == 0) return acls;
    auto posix =
        std::make_unique<FSAclPosix>(info.GetOwnerId(), info.GetGroupId(), info.GetPermissions(),
                                     info.GetOwnerName(), info.GetGroupName(), kind);
    // Under kind 2 an empty owner or group name leaves the map empty, so no half-filled record is
    // returned.
    if (posix->IsComplete()) acls.emplace(FSAclPosix::kType, std::move(posix));
    return acls;
}

std::string FSAcl::MapToJson(const FSAclMap& acls) {
    std::string text("{ ");
    for (const auto& [type, acl] : acls)
        text += Strfmt_String("\"%d\" : %s ", type, ToText(*acl).c_str());
    text += " }";
    return text;
}

FSAclMap FSAcl::CloneMap(const FSAclMap& acls) {
    FSAclMap copy;
    // The map owns its records through unique_ptr and cannot be copied directly, so each one is
    // cloned. The source runs in ascending type, which makes the end the right hint for every
    // insertion.
    for (const auto& [type, acl] : acls) copy.emplace_hint(copy.end(), type, acl->Clone());
    return copy;
}
