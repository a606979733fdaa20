// Access-control records of a file: the POSIX owner, group and permission
// bits (FSAclPosix, record type 0) and records of any other type kept as they
// came (FSAclUnknown), so that they pass through a device that cannot apply
// them. An entry holds one record per type in an FSAclMap; the records travel
// in the entry's peer and database forms and are read from and applied to the
// file on disk.
//
// A POSIX record's kind is the folder's ACL mode when it was made: 0 reads no
// records from disk, 1 applies the stored numeric ids, 2 applies the ids the
// stored user and group names have on this device. The kind is never sent.
//
// Ownership changes only when the process runs as root, only to accounts
// that exist here and never to the superuser (uid or gid 0); permission bits
// are applied without setuid, setgid and sticky bits; neither change follows
// a link.
//
// Threads: plain values owned by their entry's map; name look-ups use the
// re-entrant library calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

class SyncFileInfo;

class FSAclBase {
public:
    virtual ~FSAclBase() = default;
    virtual int32_t GetType() const = 0;
    // The record can be applied to a file.
    virtual bool IsValid() const = 0;
    // The record carries what its kind needs; incomplete records are dropped.
    virtual bool IsComplete() const = 0;
    // errno is left to the caller when the answer is false.
    virtual bool ApplyToPath(const std::string& path, int32_t entry_type) const = 0;
    virtual bool ApplyToHandle(int fd) const = 0;
    // Writes the record's dictionary form into `out`.
    virtual void Serialize(BencodedDict& out) const = 0;
    // The bencoding of that dictionary.
    ByteVector Encode() const;
    virtual bool Equals(const FSAclBase& other) const = 0;
    virtual std::unique_ptr<FSAclBase> Clone() const = 0;
};

template <typename Derived>
class FSAclBaseCRTP : public FSAclBase {
public:
    std::unique_ptr<FSAclBase> Clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

// Record type -> record, in ascending type.
using FSAclMap = std::map<int32_t, std::unique_ptr<FSAclBase>>;

class FSAclPosix final : public FSAclBaseCRTP<FSAclPosix> {
public:
    static constexpr int32_t kType = 0;

    FSAclPosix(uint32_t uid, uint32_t gid, uint32_t perm, std::string user_name,
               std::string group_name, int32_t kind);
    // A dictionary whose "type" is 0 (anything else is a programming error).
    FSAclPosix(const BencodedDict& dict, int32_t kind);

    int32_t GetType() const override { return kType; }
    bool IsValid() const override { return kind_ > 0; }
    bool IsComplete() const override;
    bool ApplyToPath(const std::string& path, int32_t entry_type) const override;
    bool ApplyToHandle(int fd) const override;
    // {"gid", "gn", "perm", "type": 0, "uid", "un"}.
    void Serialize(BencodedDict& out) const override;
    bool Equals(const FSAclBase& other) const override;

    uint32_t GetUid() const { return uid_; }
    uint32_t GetGid() const { return gid_; }
    uint32_t GetPerm() const { return perm_; }
    const std::string& GetUserName() const { return userName_; }
    const std::string& GetGroupName() const { return groupName_; }
    int32_t GetKind() const { return kind_; }

private:
    // The ids to apply here; false when the accounts are unknown.
    bool ResolveIds(uint32_t* uid, uint32_t* gid) const;

    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    uint32_t perm_ = 0;
    std::string userName_;
    std::string groupName_;
    int32_t kind_ = 0;
};

class FSAclUnknown final : public FSAclBaseCRTP<FSAclUnknown> {
public:
    explicit FSAclUnknown(const BencodedDict& dict);

    // -1 when the dictionary had no integer "type".
    int32_t GetType() const override { return type_; }
    bool IsValid() const override { return false; }
    bool IsComplete() const override { return type_ != -1; }
    bool ApplyToPath(const std::string&, int32_t) const override { return false; }
    bool ApplyToHandle(int) const override { return false; }
    void Serialize(BencodedDict& out) const override;
    bool Equals(const FSAclBase& other) const override;

private:
    BencodedDict dict_;
    int32_t type_ = -1;
};

namespace FSAcl {
// A POSIX record for "type" 0; any other "type", or none, keeps the
// dictionary in an FSAclUnknown.
std::unique_ptr<FSAclBase> Create(const BencodedDict& dict, int32_t kind);
// The record of bencoded bytes; null when they are not a dictionary.
std::unique_ptr<FSAclBase> Decode(const ByteVector& bytes, int32_t kind);
// The JSON text of the record's dictionary.
std::string ToText(const FSAclBase& acl);
// Empty for kind 0; else the path's POSIX record, unless it is incomplete.
FSAclMap ReadFromPath(const SyncFileInfo& info, int32_t kind);
// "{ \"0\" : {...}  }" for logs.
std::string MapToJson(const FSAclMap& acls);
// Deep copies of every record.
FSAclMap CloneMap(const FSAclMap& acls);
}  // namespace FSAcl
