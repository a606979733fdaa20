/*
 * Holds what is known about one item of a synced folder: hashes, size, piece counts, flags, owner,
 * signature and paths. An entry bound to a tree node takes its name and path from the node chain;
 * an unbound one keeps them in its extra record. Less common fields sit in that record or in the
 * cold record, and getters return empty defaults when the extra record is absent. Typical setters
 * compare first, then store, raise kChangedSinceSaved and tell the linked nodes through
 * MarkChanged. Copying goes through Assign, which writes many fields directly and notifies the
 * nodes once at the end.
 */
#include "sync/fs/sync_file_entry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

// Shared by all entries and null until SetEventIdSource installs a function; atomic, so installing
// it does not race with UpdateOTime on another thread.
std::atomic<SyncFileEntry::EventIdSource> g_eventIdSource{nullptr};

// The getters return references, so an entry without an extra record needs an empty object that
// outlives the call. A function-local static gives that and is built on first use.
const std::string& EmptyText() {
    static const std::string kEmpty;
    return kEmpty;
}

// Serves the byte getters in the same way as EmptyText serves the text ones.
const ByteVector& EmptyBytes() {
    static const ByteVector kEmpty;
    return kEmpty;
}

const FSAclMap& EmptyAcls() {
    static const FSAclMap kEmpty;
    return kEmpty;
}

// Flags an assignment takes from its source; downloading stays the target's.
constexpr uint32_t kAssignedFlags =
    SyncFileEntry::kDlFailed | SyncFileEntry::kInvalidated | SyncFileEntry::kChangedSinceSaved |
    SyncFileEntry::kSelectedForDl | SyncFileEntry::kSelectChildrenForDl | SyncFileEntry::kIgnored |
    SyncFileEntry::kPendingDiskOperation | SyncFileEntry::kForceUpdate |
    SyncFileEntry::kStreamAsFile | SyncFileEntry::kPlaceholder | SyncFileEntry::kHasRemoteCopy |
    SyncFileEntry::kWaitingFullIndexFromRemote | SyncFileEntry::kExistsOnDisk |
    SyncFileEntry::kEverHadRemoteCopy;

// Every field but the paths as a new extra record has it (or no record).
bool ExtraFieldsAtDefault(const SyncFileEntry::ExtraInfo* e) {
    // No record and a record full of defaults count as the same, so Assign need not tell them
    // apart.
    if (!e) return true;
    const SyncFileEntry::PVInfo& p = e->pvi;
    // Stricter than HoldsExtraFields, which looks at pvi.type alone: a pvi of type 0 with a size
    // of 5 is not at default here.
    return e->link_content.empty() && e->etag.empty() && e->piece_bitmap.empty() &&
           e->peer_extra_keys.empty() && e->epart.empty() && e->acls.empty() && p.type == 0 &&
           p.mtime == -1 && p.ctime == -1 && p.size == -1 && p.hash.IsEmpty() && p.acls.empty() &&
           p.etag.empty() && !p.etag_local && p.write_times;
}

// The user and signature arrays have no separate "present" flag; HasUser and IsSigned read all
// zero bytes as unset.
bool AllZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (bytes[i]) return false;
    return true;
}

// A path vector of the components with the separator (0 stands for '/').
PathVector MakePath(std::vector<std::string> components, char separator) {
    return PathVector(components, separator ? separator : '/');
}

}  // namespace

// ---- construction --------------------------------------------------------------------

SyncFileEntry::SyncFileEntry() : time_(GetCachedWallSeconds()) {}

// The -1 is only a start value that spares a clock read; Assign overwrites it with the source's
// time.
SyncFileEntry::SyncFileEntry(const SyncFileEntry& other) : time_(-1) {
    Assign(other);
}

// The node is set before Assign runs, so with a non-null node the source's paths are not copied
// and its name on disk goes to the node.
SyncFileEntry::SyncFileEntry(SyncNode* node, const SyncFileEntry& other) : node_(node), time_(-1) {
    Assign(other);
}

SyncFileEntry::SyncFileEntry(const FolderKey& key, SyncNode* node, int32_t type)
    : node_(node), time_(GetCachedWallSeconds()) {
    bits_.state = kStateCreated;
    // Only the low four bits of the type are kept, as in SetType.
    bits_.type = static_cast<uint32_t>(type) & 15;
    SetOwner(key);
}

SyncFileEntry::SyncFileEntry(const FolderKey& key, const PathVector& path,
                             const std::string& root_path, int32_t type)
    : SyncFileEntry(key, path, root_path, ByteVector(), 0, 0, type) {
    // Only a file with content starts its have time.
    haveTime_ = 0;
}

// The paths and type must be in place before the placeholder extension is updated at the end,
// because it is derived from GetPath and GetType.
SyncFileEntry::SyncFileEntry(const FolderKey& key, const PathVector& path,
                             const std::string& root_path, const ByteVector& file_hash,
                             uint32_t total_pieces, int64_t size, int32_t type)
    : time_(GetCachedWallSeconds()) {
    bits_.state = kStateCreated;
    bits_.type = static_cast<uint32_t>(type) & 15;
    ExtraInfo& extra = GetOrCreateExtra();
    extra.root_path = root_path;
    extra.own_path = path;
    // The content takes part in the info hash.
    fileHash_.Assign(file_hash);
    totalPieces_ = total_pieces;
    size_ = size;
    haveTime_ = GetCachedWallSeconds();
    SetOwner(key);
    CalcInfoHash(key);
    UpdatePlaceholderExtension();
}

SyncFileEntry::SyncFileEntry(const FolderKey& key, const std::string& root_path,
                             const BencodedDict& peer_dict, int32_t acl_mode, char separator,
                             const GeneralSettings* general)
    : time_(GetCachedWallSeconds()) {
    GetOrCreateExtra().root_path = root_path;
    // Must run before the extension update, which reads the path and type as they stand at that
    // moment.
    ParsePeerDict(key, peer_dict, acl_mode, separator, general);
    UpdatePlaceholderExtension();
}

const uint8_t SyncFileEntry::kNoBytes[SyncFileEntry::kSigSize] = {};

SyncFileEntry::~SyncFileEntry() {
    // A reference that still points at this storage must no longer match it.
    EndLiveness();
    // The entry owns this record through a raw pointer. It is freed after EndLiveness, because the
    // liveness record is part of it.
    delete cold_;
    cold_ = nullptr;
    serial_ = -1;
    otime_ = 0;
    extra_.reset();
}

// Makes this entry a copy of the source's data while it keeps its own identity: node links,
// liveness record and the flags outside kAssignedFlags stay. Assigning an entry to itself does
// nothing.
void SyncFileEntry::Assign(const SyncFileEntry& source) {
    if (&source == this) return;
    // A bound entry keeps the place its node gives it. For an unbound one the paths must come
    // before SetNameOnDisk, which respells the last component of the path just copied.
    if (!node_) CopyPathsFrom(source);
    SetNameOnDisk(source.GetStoredNameOnDisk());

    // Most entries have none of these: when neither side holds one there is
    // nothing to copy, and a bound entry needs no extra record for them.
    const ExtraInfo* from = source.extra_.get();
    // The target's side counts too: if only the target has an ETag, the branch must run so that
    // the old value is replaced by an empty one.
    if (!ExtraFieldsAtDefault(from) || !ExtraFieldsAtDefault(extra_.get())) {
        ExtraInfo& extra = GetOrCreateExtra();
        extra.link_content = from ? from->link_content : std::string();
        extra.piece_bitmap = from ? from->piece_bitmap : ByteVector();
        extra.pvi = from ? from->pvi : PVInfo::Empty();
        extra.peer_extra_keys = from ? from->peer_extra_keys : ByteVector();
        extra.epart = from ? from->epart : ByteVector();
        extra.etag = from ? from->etag : std::string();
        extra.acls = from ? FSAcl::CloneMap(from->acls) : FSAclMap();
    }

    infoHash_ = source.infoHash_;
    fileHash_ = source.fileHash_;
    size_ = source.size_;
    time_ = source.time_;
    mtime_ = source.mtime_;
    ctime_ = source.ctime_;
    totalPieces_ = source.totalPieces_;
    // Goes through the setter so that the nodes' hashes turn dirty when the count differs. With
    // equal non-zero counts this entry keeps its own have time.
    SetHaveCount(source.havePieces_, source.haveTime_);

    owner_ = source.owner_;
    bits_ = source.bits_;
    perm_ = source.perm_;
    otime_ = source.otime_;
    // If neither side has a cold record, nothing is done. If only the target has one, its old
    // values are overwritten by what the source's getters return.
    if (cold_ || source.cold_) {
        // The liveness record stays this entry's.
        ColdInfo& cold = Cold();
        cold.rmtime = source.GetRMTime();
        cold.rctime = source.GetRCTime();
        memcpy(cold.user, source.GetUser(), kUserSize);
    }
    memcpy(sig_, source.sig_, kSigSize);
    fileId_ = source.fileId_;

    // Replaces the kChangedSinceSaved that SetNameOnDisk raised above with the source's, as that
    // flag is in the mask. SetPlaceholderExtension below can raise it again if the extension
    // differs.
    flags_ = (source.flags_ & kAssignedFlags) | (flags_ & ~kAssignedFlags);
    SetPlaceholderExtension(source.PlaceholderExtension());
    ForceNodeChanged();
    ForceChanged();
    if (node_) ReleaseExtraIfEmpty();
}

// Gives an unbound entry its own paths, whichever way the source keeps them. An absolute disk path
// is tested first, since it locates the file without a root; then a node chain is spelled out;
// otherwise the stored paths are copied.
void SyncFileEntry::CopyPathsFrom(const SyncFileEntry& source) {
    ExtraInfo& extra = GetOrCreateExtra();
    if (source.HasAbsolutePath()) {
        extra.disk_path = PathVector(source.GetFullPath());
        extra.own_path = source.GetPathVector();
        extra.root_path.clear();
        return;
    }
    if (source.node_) {
        extra.root_path = source.GetRootPath();
        const char separator = source.node_->GetTreeSeparator();
        std::vector<std::string> names;
        std::vector<std::string> diskNames;
        // Set once a node on the way up has a disk spelling of its own. For docs/a.txt with the
        // file spelled A.txt on disk, own_path is docs/a.txt and disk_path docs/A.txt. With no
        // such node disk_path stays empty, which means "same as own_path".
        bool spelled = false;
        for (const SyncNode* node = source.node_; node && !node->IsRoot();
             node = node->GetParent()) {
            names.emplace_back(node->GetName());
            const char* onDisk = node->GetNameOnDisk();
            spelled = spelled || onDisk != nullptr;
            diskNames.emplace_back(onDisk ? onDisk : node->GetName());
        }
        // The climb collected the names from the entry up to the root, and a path needs them from
        // the top down.
        std::reverse(names.begin(), names.end());
        std::reverse(diskNames.begin(), diskNames.end());
        extra.own_path = MakePath(std::move(names), separator);
        extra.disk_path = spelled ? MakePath(std::move(diskNames), separator) : PathVector();
        return;
    }
    const ExtraInfo* from = source.extra_.get();
    extra.own_path = from ? from->own_path : PathVector();
    extra.disk_path = from ? from->disk_path : PathVector();
    extra.root_path = from ? from->root_path : std::string();
}

// ---- fields ----------------------------------------------------------------------------

bool SyncFileEntry::SetHaveCount(uint32_t count, int64_t time) {
    // A time of -1 means now.
    const int64_t when = time == -1 ? GetCachedWallSeconds() : time;
    // The piece count affects the hash of both nodes the entry may hang on, so both are marked
    // dirty, but only on a real change. The result tells the caller whether there was one.
    if (count != havePieces_) {
        if (node_) node_->SetHashDirty(true);
        if (encNode_) encNode_->SetHashDirty(true);
        havePieces_ = count;
        haveTime_ = when;
        return true;
    }
    // While nothing is held the time moves with every call; a repeated non-zero count keeps the
    // time it was reached. Setting 0 again at time 50 stores 50, setting 3 again at 50 does not.
    if (count == 0) haveTime_ = when;
    return false;
}

void SyncFileEntry::SetEventIdSource(EventIdSource source) {
    g_eventIdSource.store(source);
}

void SyncFileEntry::UpdateOTime() {
    // Loaded once, so that the null check and the call use the same function. Without a source the
    // entry stays unchanged.
    EventIdSource source = g_eventIdSource.load();
    SOFT_ASSERT(source != nullptr);
    if (!source) return;
    otime_ = source();
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

void SyncFileEntry::SetTime(int64_t time) {
    Store(time_, time);
}

void SyncFileEntry::SetState(uint32_t state) {
    // Compared after masking to four bits, so in state 2 a call with 18 is no change (18 & 15 is
    // 2) and the nodes are not disturbed.
    if (bits_.state == (state & 15)) return;
    bits_.state = state & 15;
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

void SyncFileEntry::SetType(int32_t type) {
    if (bits_.type == (static_cast<uint32_t>(type) & 15)) return;
    bits_.type = static_cast<uint32_t>(type) & 15;
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

void SyncFileEntry::SetOwnerWriteTimes(uint32_t value) {
    if (bits_.ownerWriteTimes == (value & 3)) return;
    bits_.ownerWriteTimes = value & 3;
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

// An explicit setting wins: 2 means yes, 1 means no. With 0 or 3 the ETag decides, and an entry
// without one writes times.
bool SyncFileEntry::GetWriteTimes() const {
    if (bits_.ownerWriteTimes == 2) return true;
    if (bits_.ownerWriteTimes == 1) return false;
    return GetETag().empty();
}

bool SyncFileEntry::HasUser() const {
    return cold_ && !AllZero(cold_->user, kUserSize);
}

void SyncFileEntry::SetOwner(const FolderKey& key) {
    SetOwnerId(key.GetPeerId(), key);
}

bool SyncFileEntry::IsOwnedBy(const FolderKey& key) const {
    return owner_ == key.GetPeerId();
}

bool SyncFileEntry::IsSigned() const {
    return !AllZero(sig_, kSigSize);
}

void SyncFileEntry::SetSig(const ByteVector& sig) {
    // A signature of any other length, an empty one included, clears the stored bytes, after which
    // IsSigned returns false.
    if (sig.size() == kSigSize)
        memcpy(sig_, sig.data(), kSigSize);
    else
        memset(sig_, 0, kSigSize);
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::SetFileHash(const FileHash& hash) {
    Store(fileHash_, hash);
}

// ---- placeholder extension -------------------------------------------------------------

bool SyncFileEntry::HasDefaultPlaceholderExtension() const {
    return strcmp(PlaceholderExtension(), kDefaultPlaceholderExtension) == 0;
}

void SyncFileEntry::SetPlaceholderExtension(const std::string& extension) {
    if (extension == PlaceholderExtension()) return;
    // The copy below goes into a fixed array and relies on this limit.
    HARD_ASSERT(extension.size() <= kMaxPlaceholderExtension);
    char* stored = Cold().phExt;
    // Clears the whole array first, so that a shorter extension is not followed by the tail of a
    // longer one.
    memset(stored, 0, sizeof(ColdInfo::phExt));
    memcpy(stored, extension.data(), extension.size());
    flags_ |= kChangedSinceSaved;
}

void SyncFileEntry::UpdatePlaceholderExtension() {
    const std::string path = GetPath();
    SetPlaceholderExtension(::GetPlaceholderExtension(path.c_str(), GetType() == kEntryFolder));
}

bool SyncFileEntry::IsPlaceholderExtension(const std::string& text) {
    // A prefix test: text that goes on after the default extension also matches, while text
    // shorter than it does not.
    return text.compare(0, strlen(kDefaultPlaceholderExtension), kDefaultPlaceholderExtension) == 0;
}

// ---- extra record ----------------------------------------------------------------------

SyncFileEntry::ExtraInfo& SyncFileEntry::GetOrCreateExtra() {
    // Do not keep the returned reference, or one from the getters below, across
    // ReleaseExtraIfEmpty, which may free the record.
    if (!extra_) extra_ = std::make_unique<ExtraInfo>();
    return *extra_;
}

// Tells whether the record holds anything besides paths. The paths are left out because a bound
// entry reads them from the tree.
bool SyncFileEntry::HoldsExtraFields(const ExtraInfo* e) {
    return e && (!e->link_content.empty() || !e->etag.empty() || !e->piece_bitmap.empty() ||
                 !e->peer_extra_keys.empty() || !e->epart.empty() || !e->acls.empty() ||
                 e->pvi.type != 0);
}

void SyncFileEntry::ReleaseExtraIfEmpty() {
    // An unbound entry must keep its record even if no other field is set, since its paths exist
    // nowhere else. For a bound one a leftover own_path or root_path does not prevent the release,
    // but a disk_path does.
    if (!node_ || !extra_) return;
    if (!HoldsExtraFields(extra_.get()) && extra_->disk_path.empty()) extra_.reset();
}

const SyncFileEntry::PVInfo& SyncFileEntry::GetPVInfo() const {
    return extra_ ? extra_->pvi : PVInfo::Empty();
}

const std::string& SyncFileEntry::GetLinkContent() const {
    return extra_ ? extra_->link_content : EmptyText();
}

void SyncFileEntry::SetLinkContent(const std::string& target) {
    // Comparing with the getter first also means that clearing a link target that was never set
    // creates no record.
    if (target == GetLinkContent()) return;
    GetOrCreateExtra().link_content = target;
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

const std::string& SyncFileEntry::GetETag() const {
    return extra_ ? extra_->etag : EmptyText();
}

void SyncFileEntry::SetETag(const std::string& etag) {
    if (etag == GetETag()) return;
    GetOrCreateExtra().etag = etag;
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

const ByteVector& SyncFileEntry::GetPeerExtraKeys() const {
    return extra_ ? extra_->peer_extra_keys : EmptyBytes();
}

const ByteVector& SyncFileEntry::GetStoredEPart() const {
    return extra_ ? extra_->epart : EmptyBytes();
}

const FSAclMap& SyncFileEntry::GetAcls() const {
    return extra_ ? extra_->acls : EmptyAcls();
}

// Adds only the types this entry lacks and keeps the ones it has: given types A and B, an entry
// that holds A gains B alone. Assign, in contrast, replaces the whole map.
void SyncFileEntry::SetAcls(const FSAclMap& acls) {
    if (acls.empty()) return;
    FSAclMap& mine = GetOrCreateExtra().acls;
    for (const auto& [type, acl] : acls)
        if (mine.find(type) == mine.end()) mine.emplace(type, acl->Clone());
}

// Returns 0 when every valid ACL was applied or there was none, and 4 at the first failure; ACLs
// applied before that stay applied. A negative fd means the file is reached by its path.
int SyncFileEntry::ApplyAcls(int fd, const std::string& path) const {
    if (!extra_) return 0;
    for (const auto& [type, acl] : extra_->acls) {
        if (!acl->IsValid()) continue;
        const bool applied = fd >= 0 ? acl->ApplyToHandle(fd) : acl->ApplyToPath(path, GetType());
        if (applied) continue;
        // Read before the log call, which could overwrite errno.
        const int error = errno;
        LogMessage(LOG_FS, "SyncFileEntry: Failed to apply acl (%s) to file \"%s\" - %d",
                   FSAcl::ToText(*acl).c_str(), path.c_str(), error);
        return 4;
    }
    return 0;
}

// ---- tree links ------------------------------------------------------------------------

SyncFileEntry* SyncFileEntry::GetParent() const {
    // Null for an unbound entry and at the top of the tree, and also when the parent node carries
    // no entry, so null does not prove there is no parent node.
    if (!node_ || !node_->GetParent()) return nullptr;
    return node_->GetParent()->GetEntry();
}

// An entry can be linked to two nodes, and either link may be null.
void SyncFileEntry::MarkChanged() {
    if (node_) node_->SetChanged();
    if (encNode_) encNode_->SetChanged();
}

// This one serves node_, ForceChanged serves encNode_. Assign calls both because it writes fields
// without their setters.
void SyncFileEntry::ForceNodeChanged() {
    if (!node_) return;
    node_->ClearFlags(SyncNode::kEntryHashStale);
    node_->SetChanged();
}

void SyncFileEntry::ForceChanged() {
    if (!encNode_) return;
    encNode_->ClearFlags(SyncNode::kEntryHashStale);
    encNode_->SetChanged();
}

// ---- names and paths -------------------------------------------------------------------

std::string SyncFileEntry::GetName() const {
    if (node_) return node_->GetName();
    if (!extra_ || extra_->own_path.empty()) return std::string();
    return extra_->own_path.back();
}

// The pointer belongs to the node or the extra record, so use it before either is renamed or
// released. An absolute disk name comes back whole from a node, but as its last component from an
// unbound entry.
const char* SyncFileEntry::GetNameOnDiskPtr() const {
    if (node_) {
        const char* onDisk = node_->GetNameOnDisk();
        return onDisk ? onDisk : node_->GetName();
    }
    if (!extra_ || extra_->own_path.empty()) return "";
    if (!extra_->disk_path.empty()) return extra_->disk_path.back().c_str();
    return extra_->own_path.back().c_str();
}

std::string SyncFileEntry::GetNameOnDisk() const {
    return GetNameOnDiskPtr();
}

// Empty means that the disk spells the name as the entry does. An absolute disk path is returned
// in full, so that Assign can hand the result to SetNameOnDisk unchanged.
std::string SyncFileEntry::GetStoredNameOnDisk() const {
    if (node_) {
        const char* onDisk = node_->GetNameOnDisk();
        return onDisk ? onDisk : std::string();
    }
    if (!extra_ || extra_->disk_path.empty()) return std::string();
    if (extra_->disk_path.IsAbsolute()) return extra_->disk_path.ToString();
    const std::string& last = extra_->disk_path.back();
    if (!extra_->own_path.empty() && last == extra_->own_path.back()) return std::string();
    return last;
}

void SyncFileEntry::SetNameOnDisk(const std::string& name) {
    // An empty name removes the special spelling instead of storing an empty one.
    if (name.empty()) {
        CompactNameOnDisk();
    } else if (node_) {
        node_->SetNameOnDisk(name);
    } else {
        ExtraInfo& extra = GetOrCreateExtra();
        if (IsAbsolutePath(name.c_str())) {
            extra.disk_path = PathVector(name);
        } else {
            // Starts from own_path so that the parents are kept when only the last component is
            // respelled: docs/a.txt with the name A.txt gives docs/A.txt.
            if (extra.disk_path.empty()) extra.disk_path = extra.own_path;
            if (extra.disk_path.empty())
                extra.disk_path.push_back(name);
            else
                extra.disk_path.back() = name;
        }
    }
    flags_ |= kChangedSinceSaved;
}

bool SyncFileEntry::HasNameOnDisk() const {
    if (node_) return node_->GetNameOnDisk() != nullptr;
    if (!extra_ || extra_->disk_path.empty()) return false;
    if (extra_->disk_path.IsAbsolute()) return true;
    // Only the last component counts. With own_path docs/a.txt and disk_path DOCS/a.txt the entry
    // itself has no special name.
    return extra_->own_path.empty() || extra_->disk_path.back() != extra_->own_path.back();
}

void SyncFileEntry::CompactNameOnDisk() {
    if (node_) {
        if (node_->GetNameOnDisk()) {
            node_->SetNameOnDisk(std::string());
            flags_ |= kChangedSinceSaved;
        }
        return;
    }
    if (!extra_ || extra_->disk_path.empty()) return;
    ExtraInfo& extra = *extra_;
    const std::string name = GetName();
    // Nothing to undo in the last component, so disk_path is left as it is and a differently
    // spelled parent, as in DOCS/a.txt, survives.
    if (extra.disk_path.back() == name) return;
    if (extra.disk_path.IsAbsolute()) {
        extra.disk_path = PathVector();
    } else {
        extra.disk_path.back() = name;
        // Once the last component is back to the plain name, a disk_path equal to own_path says
        // nothing more, and empty stands for that case.
        if (extra.disk_path.Equals(extra.own_path)) extra.disk_path = PathVector();
    }
    flags_ |= kChangedSinceSaved;
}

// The views point into the node names or own_path, so they are valid only while those stay
// unchanged. The root's name is not included.
void SyncFileEntry::GetPathNames(std::vector<std::string_view>* names) const {
    names->clear();
    if (node_) {
        for (const SyncNode* node = node_; node && !node->IsRoot(); node = node->GetParent())
            names->emplace_back(node->GetName());
        std::reverse(names->begin(), names->end());
        return;
    }
    if (!extra_) return;
    for (const std::string& name : extra_->own_path) names->emplace_back(name);
}

// Fills the caller's fixed array from the entry upward, leaf first, without allocating. A result
// of 0 means no usable chain: unbound, the root itself, or too deep.
size_t SyncFileEntry::GetNodeChain(const SyncNode* (&chain)[kShallowDepth]) const {
    size_t depth = 0;
    for (const SyncNode* node = node_; node && !node->IsRoot(); node = node->GetParent()) {
        // Checked only when a further node turns up, so a chain of exactly kShallowDepth nodes
        // still fits.
        if (depth == kShallowDepth) return 0;
        chain[depth++] = node;
    }
    return depth;
}

std::string SyncFileEntry::GetPath() const {
    if (node_) return node_->GetPath(node_->GetTreeSeparator());
    return extra_ ? extra_->own_path.ToString() : std::string();
}

PathVector SyncFileEntry::GetPathVector() const {
    if (!node_) return extra_ ? extra_->own_path : PathVector();
    std::vector<std::string> names;
    for (const SyncNode* node = node_; node && !node->IsRoot(); node = node->GetParent())
        names.emplace_back(node->GetName());
    std::reverse(names.begin(), names.end());
    return MakePath(std::move(names), node_->GetTreeSeparator());
}

const PathVector* SyncFileEntry::GetOwnPathVector() const {
    return extra_ ? &extra_->own_path : nullptr;
}

// Null without an extra record. An empty disk_path falls back to own_path, so callers get the path
// as spelled on disk either way.
const PathVector* SyncFileEntry::GetDiskPathVector() const {
    if (!extra_) return nullptr;
    if (!extra_->disk_path.empty() && !extra_->own_path.empty()) return &extra_->disk_path;
    return &extra_->own_path;
}

void SyncFileEntry::SetOwnPath(const FolderKey& key, const PathVector& path) {
    ExtraInfo& extra = GetOrCreateExtra();
    if (HasNameOnDisk()) {
        // Must be read before disk_path is overwritten. Moving docs/a.txt, spelled A.txt on disk,
        // to new/a.txt gives the disk path new/A.txt.
        const std::string spelled = GetNameOnDisk();
        extra.disk_path = path;
        if (!extra.disk_path.empty()) extra.disk_path.back() = spelled;
    } else {
        extra.disk_path = PathVector();
    }
    extra.own_path = path;
    // Runs after the new path is stored, so that the hash is not computed from the old one.
    CalcInfoHash(key);
    flags_ |= kChangedSinceSaved;
    MarkChanged();
}

std::string SyncFileEntry::GetRootPath() const {
    // The root node's name is the folder's path on disk, which is why path walks stop before it.
    if (node_) return node_->GetRoot()->GetName();
    return extra_ ? extra_->root_path : std::string();
}

bool SyncFileEntry::HasAbsolutePath() const {
    if (node_) {
        const char* onDisk = node_->GetNameOnDisk();
        return onDisk && IsAbsolutePath(onDisk);
    }
    return extra_ && extra_->disk_path.IsAbsolute();
}

std::string SyncFileEntry::GetFullPath() const {
    if (node_) {
        const char* onDisk = node_->GetNameOnDisk();
        if (onDisk && IsAbsolutePath(onDisk)) return onDisk;
        return node_->GetDiskPath();
    }
    if (!extra_) return std::string();
    // An absolute disk path stands for itself, wherever the root is.
    if (extra_->disk_path.IsAbsolute()) return extra_->disk_path.ToString();
    // Not null here, as the extra record was checked above. With root /data and disk path
    // docs/A.txt the result is /data/docs/A.txt.
    const std::string relative = GetDiskPathVector()->ToString();
    if (extra_->root_path.empty()) return relative;
    return JoinPath(extra_->root_path, relative);
}

std::string SyncFileEntry::GetRelativeDiskPath() const {
    const std::string full = GetFullPath();
    if (HasAbsolutePath()) return full;
    const std::string root = GetRootPath();
    // Without a root, or if the path does not start with it, there is nothing to cut and the full
    // path is returned.
    if (root.empty() || full.compare(0, root.size(), root) != 0) return full;
    size_t cut = root.size();
    // Skips the separator too: root /data has 5 characters, so /data/docs/a.txt is cut at 6 and
    // gives docs/a.txt. The root itself gives an empty string.
    if (cut < full.size()) ++cut;
    return full.substr(cut);
}

// ---- state -----------------------------------------------------------------------------

bool SyncFileEntry::IsDownloaded(bool check_ancestors) const {
    // The state that decides: the entry's own, or with check_ancestors that of the highest
    // ancestor reached through created parents. If a.txt and docs are created but the folder above
    // is not, that folder's state counts and the answer is no.
    uint32_t counting = bits_.state;
    if (check_ancestors && bits_.state == kStateCreated) {
        if (const SyncFileEntry* parent = GetParent()) {
            // A stream may hang on a file, but anything else needs a folder as parent; the loop
            // applies the same rule at every level.
            if (GetType() != kEntryStream && parent->GetType() != kEntryFolder) return false;
            const SyncFileEntry* at = parent;
            while (at->GetState() == kStateCreated) {
                const SyncFileEntry* up = at->GetParent();
                if (!up) break;
                if (at->GetType() != kEntryStream && up->GetType() != kEntryFolder) return false;
                at = up;
            }
            counting = at->GetState();
        }
    }
    if (counting != kStateCreated) return false;
    if (flags_ & (kIgnored | kPendingDiskOperation)) return false;
    // Only files and streams with content are judged by pieces; folders, links and empty files are
    // judged by their presence on disk.
    const bool sized = (GetType() == kEntryFile || GetType() == kEntryStream) && size_ != 0;
    if (!(flags_ & kPlaceholder)) {
        const SyncFileEntry* selection = this;
        // A stream has no selection of its own here, so the climb goes to the first ancestor that
        // is not a stream. A missing selection rules out only entries without content; the others
        // go on to the piece count.
        while (selection->GetType() == kEntryStream && selection->GetParent())
            selection = selection->GetParent();
        if (!selection->HasFlag(kSelectedForDl) && !sized) return false;
    }
    // Zero total pieces means the count is not known to be complete, so 0 of 0 does not pass for a
    // file with a size.
    if (sized) return totalPieces_ != 0 && havePieces_ == totalPieces_;
    // A placeholder without content skipped the selection test above but is turned down here, even
    // when it exists on disk.
    return (flags_ & kExistsOnDisk) && !(flags_ & kPlaceholder);
}
