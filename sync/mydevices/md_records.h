// The device folder's records of the user's folders, their invitations and
// access requests, the user's devices and the mode of each folder on each
// device, with the dictionaries they are stored as.
//
// Every setter stores a changed value and marks the record changed (telling
// the device folder, when the record belongs to one); writing a record sets
// each of its keys over the dictionary it is given, so that keys written by
// other program versions survive. Readers take what a stored dictionary holds
// with the typed getters: a key of another type reads as missing. Whether a
// record read from another device's file may be taken is for IsValid to say.
//
// Threads: under the core lock, like the device folder that owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/mydevices/md_serializable.h"
#include "sync/util/benc_entity.h"

class FolderACL;
class FolderKey;
class UserIdentity;

// The lowest "min_version" a device of this build cannot work with.
constexpr uint32_t kMdIncompatibleMinVersion = 0x03010003;

// A size of 1001 or more cut to its three leading digits (1234 -> 1230), so
// that small changes of a disk's figures do not rewrite the device record.
int64_t MdCutToThreeDigits(int64_t value);

// One invitation of a shared folder.
class MdInviteInfo : public MdSerializable {
public:
    MdInviteInfo();
    explicit MdInviteInfo(const BencodedDict& stored);
    MdInviteInfo(const MdInviteInfo& other);
    MdInviteInfo& operator=(const MdInviteInfo& other);

    int FromDict(const BencodedDict& stored) override;
    int ToDict(BencodedDict& out) const override;
    MdRecordKind GetKind() const override { return MdRecordKind::Folders; }

    // A key, an invitation dictionary and a validity after `now`.
    bool IsValid(int64_t now) const;

    // The folder secret of the invitation's folder.
    const std::string& GetKey() const { return key_; }
    int64_t GetValidTill() const { return valid_till_; }
    // Null while the record holds no invitation.
    const BencodedDict* GetInvite() const { return has_invite_ ? &invite_ : nullptr; }
    void Set(const std::string& key, int64_t valid_till, const BencodedDict& invite);

private:
    std::string key_;
    int64_t valid_till_ = 0;
    bool has_invite_ = false;
    BencodedDict invite_;
};

// One access request to a shared folder.
class MdRequestInfo : public MdSerializable {
public:
    MdRequestInfo();
    explicit MdRequestInfo(const BencodedDict& stored);
    MdRequestInfo(const std::string& user_id, const std::string& invite, int32_t permissions);
    MdRequestInfo(const MdRequestInfo& other) = default;
    MdRequestInfo& operator=(const MdRequestInfo& other) = default;

    int FromDict(const BencodedDict& stored) override;
    int ToDict(BencodedDict& out) const override;
    MdRecordKind GetKind() const override { return MdRecordKind::Folders; }

    bool IsValid() const { return !user_id_.empty() && !invite_.empty() && permissions_ != 0; }
    const std::string& GetUserId() const { return user_id_; }
    const std::string& GetInvite() const { return invite_; }
    int32_t GetPermissions() const { return permissions_; }
    void SetPermissions(int32_t permissions);

private:
    std::string user_id_;
    std::string invite_;
    int32_t permissions_ = 0;
};

// One folder the user shares through the device folder. Its invitations and
// requests are stored as files of their own, not in its dictionary.
class MdFolderInfo : public MdSerializable {
public:
    MdFolderInfo();
    // `identity`: the user's identity, for which a managed key is read back.
    MdFolderInfo(const BencodedDict& stored, std::shared_ptr<UserIdentity> identity);
    MdFolderInfo(const MdFolderInfo& other) = default;
    MdFolderInfo& operator=(const MdFolderInfo& other) = default;

    int FromDict(const BencodedDict& stored) override;
    int ToDict(BencodedDict& out) const override;
    MdRecordKind GetKind() const override { return MdRecordKind::Folders; }

    bool IsDeleted() const { return status_ == 1; }
    bool IsValid() const;
    // Same key object (or managed folder id) and the same id, name, status
    // and creation time; lists and access lists are not compared.
    bool operator==(const MdFolderInfo& other) const;

    uint64_t GetId() const { return id_; }
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
    const std::string& GetName() const { return name_; }
    int32_t GetStatus() const { return status_; }
    int64_t GetCreateTime() const { return create_time_; }
    const std::shared_ptr<FolderACL>& GetAcl() const { return acl_; }
    void SetId(uint64_t id);
    void SetKey(std::shared_ptr<FolderKey> key);
    void SetName(const std::string& name);
    void SetStatus(int32_t status);
    void SetCreateTime(int64_t create_time);
    void SetAcl(std::shared_ptr<FolderACL> acl);

    const std::vector<MdInviteInfo>& GetInvites() const { return invites_; }
    const std::vector<MdRequestInfo>& GetRequests() const { return requests_; }
    MdInviteInfo* FindInvite(const std::string& key);
    // Takes a valid invitation whose key is not held yet.
    bool AddInvite(const MdInviteInfo& invite, int64_t now);
    void RemoveInvite(const std::string& key);
    void SetInvites(const std::vector<MdInviteInfo>& invites);
    MdRequestInfo* FindRequest(const std::string& user_id, const std::string& invite);
    bool AddRequest(const MdRequestInfo& request);
    void RemoveRequest(const std::string& user_id, const std::string& invite);
    void SetRequests(const std::vector<MdRequestInfo>& requests);
    // Drops the invitations that are no longer valid; their files stay.
    void DropInvalidInvites(int64_t now);
    bool IsDirtyWithChildren(bool deep) const;
    void ClearDirtyWithChildren(bool deep);
    // The sink of the record and of its invitations and requests.
    void AttachSink(MdDirtySink* sink);

private:
    uint64_t id_ = 0;
    std::shared_ptr<FolderKey> key_;
    std::string name_;
    int32_t status_ = 0;
    int64_t create_time_ = 0;
    std::shared_ptr<FolderACL> acl_;
    std::vector<MdInviteInfo> invites_;
    std::vector<MdRequestInfo> requests_;
    std::shared_ptr<UserIdentity> identity_;
};

// The sync level of one folder on one device: -1 unset, 0 not held, 1 held
// with selective sync, 2 held with all files.
class MdFolderMode : public MdSerializable {
public:
    MdFolderMode();
    explicit MdFolderMode(const BencodedDict& stored);
    MdFolderMode(const MdFolderMode& other) = default;
    MdFolderMode& operator=(const MdFolderMode& other) = default;

    int FromDict(const BencodedDict& stored) override;
    int ToDict(BencodedDict& out) const override;
    MdRecordKind GetKind() const override { return MdRecordKind::Devices; }

    bool IsValid() const { return id_ != 0 && static_cast<uint32_t>(mode_) <= 2; }
    bool operator==(const MdFolderMode& other) const {
        return id_ == other.id_ && mode_ == other.mode_ && added_ == other.added_;
    }

    uint64_t GetId() const { return id_; }
    int32_t GetMode() const { return mode_; }
    bool IsAdded() const { return added_; }
    void SetId(uint64_t id);
    void SetMode(int32_t mode);
    void SetAdded(bool added);

private:
    uint64_t id_ = 0;
    int32_t mode_ = -1;
    bool added_ = false;
};

class MdFolderInfo;

// One device of the user. Its own "info.dat" is written by the device alone;
// a rename made by another device travels as a diff dictionary.
class MdDeviceInfo : public MdSerializable {
public:
    MdDeviceInfo();
    explicit MdDeviceInfo(const BencodedDict& stored);
    MdDeviceInfo(const BencodedDict& info, const BencodedDict& diff);
    MdDeviceInfo(const MdDeviceInfo& other) = default;
    MdDeviceInfo& operator=(const MdDeviceInfo& other) = default;

    int FromDict(const BencodedDict& stored) override;
    int FromDictWithDiff(const BencodedDict& info, const BencodedDict& diff) override;
    int ToDict(BencodedDict& out) const override;
    int ToDiffDict(const BencodedDict& info, BencodedDict& diff) const override;
    MdRecordKind GetKind() const override { return MdRecordKind::Devices; }

    bool IsValid() const { return peer_id_.IsSet() && (disconnected_ || !name_.empty()); }
    bool IsIncompatible() const { return min_version_ >= kMdIncompatibleMinVersion; }
    // Differs in the figures a load compares: versions, default mode,
    // addresses, sizes, type and the time last seen.
    bool DiffersFrom(const MdDeviceInfo& other) const;

    bool IsDisconnected() const { return disconnected_; }
    const std::string& GetName() const { return name_; }
    const PeerID& GetPeerId() const { return peer_id_; }
    uint32_t GetCurVersion() const { return cur_version_; }
    uint32_t GetMinVersion() const { return min_version_; }
    int32_t GetDefaultMode() const { return def_mode_; }
    const std::string& GetIp() const { return ip_; }
    const std::string& GetMac() const { return mac_; }
    int64_t GetTotalSpace() const { return total_space_; }
    int64_t GetFreeSpace() const { return free_space_; }
    int64_t GetUsedBySync() const { return used_by_sync_; }
    int32_t GetType() const { return type_; }
    int64_t GetLastSeen() const { return last_seen_; }
    void SetDisconnected(bool disconnected);
    void SetName(const std::string& name);
    void SetPeerId(const PeerID& peer_id);
    void SetCurVersion(uint32_t version);
    void SetMinVersion(uint32_t version);
    void SetIp(const std::string& ip);
    void SetMac(const std::string& mac);
    void SetTotalSpace(int64_t bytes);
    // Both cut to three leading digits first.
    void SetFreeSpace(int64_t bytes);
    void SetUsedBySync(int64_t bytes);
    void SetType(int32_t type);
    void UpdateLastSeen(int64_t now);
    // Marks the device and every one of its modes changed.
    void SetDefaultMode(int32_t mode);

    const std::vector<MdFolderMode>& GetFolderModes() const { return modes_; }
    MdFolderMode* FindFolderMode(uint64_t folder_id);
    // Updates the mode of that folder, or appends a copy keeping its flag.
    void SetFolderMode(const MdFolderMode& mode);
    void RemoveFolderMode(uint64_t folder_id);
    void SetFolderModes(const std::vector<MdFolderMode>& modes);
    bool IsDirtyWithChildren(bool deep) const;
    void ClearDirtyWithChildren(bool deep);
    // Gives every folder of the list that is not removed and has no mode here
    // the device's default mode.
    void FillDefaultModeForFolders(const std::vector<MdFolderInfo>& folders);
    void AttachSink(MdDirtySink* sink);

private:
    bool disconnected_ = false;
    std::string name_;
    PeerID peer_id_;
    uint32_t cur_version_ = 0;
    uint32_t min_version_ = 0;
    int32_t def_mode_ = 0;
    std::string ip_;
    std::string mac_;
    int64_t total_space_ = 0;
    int64_t free_space_ = 0;
    int64_t used_by_sync_ = 0;
    int32_t type_ = 2;
    int64_t last_seen_ = -1;
    std::vector<MdFolderMode> modes_;
};

// A peer id stored as text: 32 Base32 or 40 hexadecimal digits of exactly 20
// bytes; anything else reads as the unset id.
PeerID MdPeerIdFromText(const std::string& text);
