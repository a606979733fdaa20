// SyncFileEntry::PVInfo: what the disk showed or should show for an entry,
// and the comparison that decides whether a local file is still the one its
// entry describes.
#include <cstring>

#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/strfmt.h"

namespace {

// Links have no file hash, so both the disk and the entry constructor store the digest of the
// target text, and Matches can compare links by hash alone.
FileHash Sha1Of(const std::string& text) {
    FileHash hash;
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    sha1->Update(text.data(), text.size());
    hash.Assign(sha1->Final());
    return hash;
}

// Whether the storage at the path keeps the times written to it: local disks
// and Azure file shares do, the object stores do not.
bool StorageKeepsWriteTimes(const std::string& path) {
    if (!IsCloudPath(path.c_str())) return true;
    return CloudPath(path).type == "af";
}

// |a - b| without overflow.
uint64_t Distance(int64_t a, int64_t b) {
    // Both values are cast before the subtraction because a signed difference could overflow: for
    // a = INT64_MAX and b = -1 the result is 2^63, which fits only the unsigned type.
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Expected time a against observed time b; w: the storage keeps written times.
bool TimeMatches(int64_t a, int64_t b, uint32_t tolerance, int mode, bool w) {
    // With a = 100, tolerance 2 and w true, mode 1 accepts b = 98 and b = 5000 but not b = 97.
    // With w false, mode 2 accepts b = 50 and b = 102 but not b = 103. Mode 3 ignores the time,
    // and other values demand closeness in both directions, whatever w says.
    switch (mode) {
        case 3:
            return true;
        case 1:
            if (b >= a || !w) return true;
            return Distance(a, b) <= tolerance;
        case 2:
            if (w) return Distance(a, b) <= tolerance;
            if (b <= a) return true;
            return Distance(a, b) <= tolerance;
        default:
            return Distance(a, b) <= tolerance;
    }
}

}  // namespace

using PVInfo = SyncFileEntry::PVInfo;

PVInfo::PVInfo(const SyncFileInfo& info, int32_t acl_mode)
    : type(info.GetEntryType()),
      mtime(info.GetModificationTime()),
      ctime(info.GetCreationTime()),
      size(static_cast<int64_t>(info.GetSize())),
      acls(FSAcl::ReadFromPath(info, acl_mode)),
      etag_local(true),
      write_times(StorageKeepsWriteTimes(info.GetPath())) {
    if (type == kEntrySymlink) hash = Sha1Of(info.GetLinkTarget());
}

// Yields a stored PVInfo unchanged if there is one, and otherwise builds the expectation from the
// entry's own fields. With fields_only the stored one is passed over and the download check at the
// end is skipped too.
PVInfo::PVInfo(const SyncFileEntry& entry, const FolderKey& key, bool fields_only) {
    const PVInfo& stored = entry.GetPVInfo();
    if (stored.type != 0 && !fields_only) {
        *this = stored;
        return;
    }
    type = entry.GetType();
    size = entry.GetSize();
    mtime = entry.GetRealMTime();
    ctime = entry.GetRealCTime();
    hash = type == kEntrySymlink ? Sha1Of(entry.GetLinkContent()) : entry.GetFileHash();
    // ETag and ACLs are read only when the entry has its extra part; otherwise both keep their
    // defaults.
    if (entry.GetExtra()) {
        etag = entry.GetETag();
        acls = FSAcl::CloneMap(entry.GetAcls());
    }
    etag_local = entry.IsOwnedBy(key);
    write_times = entry.GetWriteTimes();
    // Type 0 makes Matches accept only an observed type of 0, so an entry that is not downloaded
    // never matches a file found on disk.
    if (!fields_only && !entry.IsDownloaded(true)) type = 0;
}

PVInfo::PVInfo(int32_t type, int64_t size, int64_t mtime)
    : type(type), mtime(mtime), size(size), etag_local(true), write_times(true) {}

// The ACL map owns its objects, so it is cloned and the copy is written out by hand. A new field
// has to be added here and in operator= as well, or copies silently lose it.
PVInfo::PVInfo(const PVInfo& other)
    : StringSerializable(other),
      type(other.type),
      mtime(other.mtime),
      ctime(other.ctime),
      size(other.size),
      hash(other.hash),
      acls(FSAcl::CloneMap(other.acls)),
      etag(other.etag),
      etag_local(other.etag_local),
      write_times(other.write_times) {}

PVInfo& PVInfo::operator=(const PVInfo& other) {
    if (&other == this) return *this;
    type = other.type;
    mtime = other.mtime;
    ctime = other.ctime;
    size = other.size;
    hash = other.hash;
    acls = FSAcl::CloneMap(other.acls);
    etag = other.etag;
    etag_local = other.etag_local;
    write_times = other.write_times;
    return *this;
}

const PVInfo& PVInfo::Empty() {
    static const PVInfo kEmpty;
    return kEmpty;
}

// Invalid ACLs are skipped on the side being walked. Both directions are needed: if this side has
// kinds 1 and 2 and the other only kind 1, the first call finds nothing missing and the second one
// fails on kind 2.
bool PVInfo::AclsEqual(const FSAclMap& other) const {
    auto covered = [](const FSAclMap& from, const FSAclMap& in) {
        for (const auto& [kind, acl] : from) {
            if (!acl->IsValid()) continue;
            auto it = in.find(kind);
            if (it == in.end() || !it->second->Equals(*acl)) return false;
        }
        return true;
    };
    return covered(other, acls) && covered(acls, other);
}

// Not symmetric: this object is the expectation and other the observation, and the write_times
// used is the one of this object.
bool PVInfo::Matches(const PVInfo& other, uint32_t tolerance, int mtime_mode,
                     int ctime_mode) const {
    if (type != other.type) return false;
    auto mtimeRule = [&] {
        return TimeMatches(mtime, other.mtime, tolerance, mtime_mode, write_times);
    };
    auto ctimeRule = [&] {
        // A creation time of -1 is unknown and passes on either side. The modification time has no
        // such exception.
        if (ctime_mode == 3 || ctime == -1 || other.ctime == -1) return true;
        return TimeMatches(ctime, other.ctime, tolerance, ctime_mode, write_times);
    };
    switch (type) {
        case 0:
            return true;
        case kEntryFile:
            if (!AclsEqual(other.acls) || size != other.size) return false;
            // ETags can only reject, and only when both are present and both local; in other cases
            // size, ACLs and times decide.
            if (!etag.empty() && !other.etag.empty() && etag_local && other.etag_local &&
                etag != other.etag)
                return false;
            return mtimeRule() && ctimeRule();
        case kEntryEmptyFile:
            return AclsEqual(other.acls) && mtimeRule() && ctimeRule();
        // The folder's modification time is left out, since file systems change it whenever a
        // child is added or removed.
        case kEntryFolder:
            return AclsEqual(other.acls) && ctimeRule();
        case kEntryStream:
            return size == other.size && hash == other.hash;
        case kEntrySymlink:
            return hash == other.hash;
        default:
            // Only a peer can have sent such a type: it matches nothing.
            return false;
    }
}

// Exact equality, with no tolerance and no skipping of invalid ACLs. As the maps have equal size
// and unique kinds, one pass over them is enough. etag_local and write_times do not take part.
bool PVInfo::operator==(const PVInfo& other) const {
    if (type != other.type || mtime != other.mtime || ctime != other.ctime || size != other.size ||
        !(hash == other.hash) || etag != other.etag || acls.size() != other.acls.size())
        return false;
    for (const auto& [kind, acl] : acls) {
        auto it = other.acls.find(kind);
        if (it == other.acls.end() || !acl->Equals(*it->second)) return false;
    }
    return true;
}

// With allow_stream, a file that has a hash but no modification time is turned into a stream.
// Without it, the same values fail the file check because mtime is -1, and everything is reset.
// False means the contents were dropped, so a caller holding a saved copy has to save again.
bool PVInfo::Validate(bool allow_stream) {
    if (allow_stream && !hash.IsEmpty() && mtime == -1 && type == kEntryFile) {
        type = kEntryStream;
        if (size == -1) {
            Reset();
            return false;
        }
    }
    bool valid = true;
    if (type == kEntryStream)
        valid = size != -1;
    else if (type == kEntryFile)
        valid = mtime != -1 && size != -1;
    if (!valid) Reset();
    return valid;
}

void PVInfo::Reset() {
    type = 0;
    mtime = ctime = size = -1;
    hash.Clear();
    acls.clear();
    etag.clear();
    etag_local = false;
}

std::string PVInfo::ToTString() const {
    if (type == 0) return "pvi[NULL]";
    std::string suffix;
    if (ctime != -1) suffix += Strfmt_String(" ct:%t", ctime);
    if (!hash.IsEmpty()) {
        const ByteVector bytes = hash.ToByteVector();
        suffix += Strfmt_String(" h:%O", &bytes);
    }
    if (!acls.empty()) suffix.append(" acls:").append(FSAcl::MapToJson(acls));
    if (!etag.empty() && etag_local) suffix.append(" etag:").append(etag);
    return Strfmt_String("pvi[type:%d s:%Lu mt:%t%s]", type, size, mtime, suffix.c_str());
}
