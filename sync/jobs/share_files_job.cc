/*
 * Gathers the files and folders a user chose into one staging directory, shares that directory as
 * a sending job, and receives such a share into a directory of its own. AddPath collects the
 * paths; CommitPaths then closes the list, places the entries through StageEntry and hands the
 * staging directory to the base job. The staging path is not stored but built from the storage
 * folder and the key, so commit and removal arrive at the same directory.
 */
#include "sync/jobs/share_files_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

namespace {

// A shared folder tree deeper than this is nobody's; the rest is left out.
constexpr int kMaxStageDepth = 256;

// Trailing slashes go first, so "/a/b/" gives "b". The root "/" gives an empty string, which
// IsPlainName then refuses.
std::string LastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The length 2 is passed because the literal holds a zero byte, which would otherwise end the set
// after the slash. Calls that take c_str() would see just the part of a name before such a byte.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Copies the regular file `from` (opened without following a link) to `to`.
bool CopyFile(int from_dir, const char* from_name, int to_dir, const char* to_name, mode_t mode) {
    const int in = openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL makes an existing target a failure instead of overwriting it, so the unlink at the
    // end can only hit a file made by this call. The mask drops the set-id and sticky bits.
    const int out =
        openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (out < 0) {
        close(in);
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // One write may take less than it is given: of 65536 bytes read, a first write of 40000
        // leaves 25536 for the next turn, from offset 40000.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok) break;
    }
    close(in);
    // Some file systems report a delayed write error when the file is closed, so this result
    // counts too. The unlink below then keeps a cut copy from being shared.
    if (close(out) != 0) ok = false;
    if (!ok) unlinkat(to_dir, to_name, 0);
    return ok;
}

// Places the entry `name` of the directory `from_dir` as `to_name` in
// `to_dir`: a file as a hard link (a copy where linking is refused), a
// directory as a new directory with its entries placed in turn. Links and
// special files are left out: nothing shared leads outside what was chosen.
bool StageEntry(int from_dir, const char* name, int to_dir, const char* to_name, int depth,
                const std::string& log_name) {
    struct stat status;
    if (fstatat(from_dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(status.st_mode)) {
        // A hard link is a second name for the same data, so a later change written into the
        // user's file shows in the staged one. If `to_name` exists already, the link and the copy
        // both fail.
        if (linkat(from_dir, name, to_dir, to_name, 0) == 0) return true;
        return CopyFile(from_dir, name, to_dir, to_name, status.st_mode);
    }
    // Leaving an entry out is no failure, hence true. Depth is 0 at the chosen entry, so folders
    // down to depth 256 are entered and one at 257 is left out.
    if (!S_ISDIR(status.st_mode) || depth > kMaxStageDepth) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: \"%s\" is no file or folder, left out",
                   log_name.c_str(), name);
        return true;
    }
    // The owner bits are forced on so that entries can be created inside: a source folder of mode
    // 0555 is made with 0755, less the umask. If something other than a folder has the name, the
    // second open below fails on it.
    if (mkdirat(to_dir, to_name, (status.st_mode & 0777) | 0700) != 0 && errno != EEXIST)
        return false;
    const int source = openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) return false;
    const int target = openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) {
        close(source);
        return false;
    }
    // On success the stream owns `source` and closedir closes it, so it must not be closed by hand
    // after this point.
    DIR* dir = fdopendir(source);
    if (dir == nullptr) {
        close(source);
        close(target);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* item = readdir(dir)) {
        const std::string child = item->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    bool ok = true;
    // The recursive call stands left of `&& ok`, so the remaining children are still placed after
    // one has failed. Turned round, the first failure would skip the rest.
    for (const std::string& child : names)
        ok =
            StageEntry(dirfd(dir), child.c_str(), target, child.c_str(), depth + 1, log_name) && ok;
    closedir(dir);
    close(target);
    return ok;
}

// Top-level entry names of the job's tree that are shared content.
std::vector<std::string> TopLevelNames(const SyncFolder& folder) {
    std::vector<std::string> names;
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    if (tree == nullptr) return names;
    for (SyncNode* node = tree->begin(); node != SyncFileEntryTree::end();
         node = SyncFileEntryTree::Next(node)) {
        const SyncFileEntry* entry = node->GetEntry();
        // A path of one component marks a top-level entry: "docs" is listed, "docs/a.txt" is not.
        if (entry == nullptr || entry->GetPathVector().size() != 1) continue;
        if (entry->GetState() != SyncFileEntry::kStateCreated || entry->IsRootACLEntry()) continue;
        if (IsJobServiceEntryName(entry->GetName())) continue;
        names.push_back(entry->GetName());
    }
    return names;
}

}  // namespace

// ---- MasterShareFilesJob ----

MasterShareFilesJob::MasterShareFilesJob(std::shared_ptr<RunContext> context)
    : MasterTransferJob(std::move(context)) {
    if (GetSettings()) GetSettings()->Set<bool>(TS_lazy_indexing, false);
    SetExpiration(-1);
}

bool MasterShareFilesJob::Initialize(std::shared_ptr<FolderKey> key, const std::string& path) {
    share_key_ = key;
    return MasterTransferJob::Initialize(std::move(key), path);
}

// Only the last component of a tree path counts: "/tmp/x.txt" with the tree path "docs/y.txt" is
// shared as "y.txt".
std::string MasterShareFilesJob::SharedName(const PathPair& pair) {
    return pair.tree_path.empty() ? LastComponent(pair.path) : LastComponent(pair.tree_path);
}

std::string MasterShareFilesJob::NameForPaths(const std::vector<PathPair>& paths) {
    if (paths.empty()) return "Empty";
    const PathPair& first = paths.front();
    const std::string component =
        LastComponent(first.tree_path.empty() ? first.path : first.tree_path);
    if (paths.size() == 1) return component;
    return component + " and " + std::to_string(paths.size() - 1) + " more";
}

// The id comes back as raw bytes, not hex, and can hold zero bytes, so a caller must go by the
// length.
std::string MasterShareFilesJob::GetKeyId() const {
    const FolderKey* key = GetFolderKey();
    if (key == nullptr) return std::string();
    const ByteVector& id = key->GetId();
    return std::string(id.begin(), id.end());
}

std::string MasterShareFilesJob::GetWorkingDirectory() const {
    if (share_paths_.empty()) return std::string();
    std::string path = share_paths_.front().path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool MasterShareFilesJob::AddPath(const std::string& path, const std::string& tree_path) {
    if (committed_) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: committed, \"%s\" refused", LogName().c_str(),
                   path.c_str());
        return false;
    }
    if (!IsAbsolutePath(path.c_str())) return false;
    // The entry named itself, before its path is resolved: a link is not
    // followed to what it names.
    std::string named = path;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    struct stat status;
    if (lstat(named.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: \"%s\" is missing or a link, refused",
                   LogName().c_str(), named.c_str());
        return false;
    }
    const std::string normal = NormalizePath(path);
    // The type is checked again on the normalised path, since that is the one stored and later
    // opened by CommitPaths.
    if (lstat(normal.c_str(), &status) != 0 ||
        !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: \"%s\" is no file or folder, refused",
                   LogName().c_str(), normal.c_str());
        return false;
    }
    const RunContext* context = GetRunContext();
    // The staging directory lies in the storage folder, so gathering from there could place a
    // directory into itself.
    if (context != nullptr && IsPathAtOrBelow(normal, context->storage_path)) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: \"%s\" lies in the storage folder, refused",
                   LogName().c_str(), normal.c_str());
        return false;
    }
    const PathPair pair{normal, tree_path};
    const std::string name = SharedName(pair);
    if (!IsPlainName(name)) return false;
    // The entries land side by side in one directory, where "/a/x" and "/b/x" would both become
    // "x".
    for (const PathPair& other : share_paths_) {
        if (SharedName(other) == name) {
            LogMessage(LOG_CORE, "TRANSFER[%s]: a path is already shared as \"%s\"",
                       LogName().c_str(), name.c_str());
            return false;
        }
    }
    share_paths_.push_back(pair);
    return true;
}

std::string MasterShareFilesJob::StagingPath() const {
    const RunContext* context = GetRunContext();
    const FolderKey* key = GetFolderKey();
    if (context == nullptr || context->storage_path.empty() || key == nullptr) return std::string();
    return context->storage_path + "/" + kStagingFolderName + "/" + key->GetIdHex();
}

// True means that the commit was taken, not that it worked: when gathering fails the job goes to
// kCriticalError and the result is still true. False means a second call or an empty list.
bool MasterShareFilesJob::CommitPaths() {
    if (committed_) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: won't apply commit twice", LogName().c_str());
        return false;
    }
    SetName(NameForPaths(share_paths_));
    if (share_paths_.empty()) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: paths is empty", LogName().c_str());
        return false;
    }
    // Set before anything is gathered: a failed commit cannot be repeated, and RemoveSelf, which
    // tests this flag, also deletes a half-filled staging directory.
    committed_ = true;
    const std::string staging = StagingPath();
    if (staging.empty() || !CreateDirectoryPath(staging)) {
        SetScriptError(SE_FS_NO_PERMISSIONS, "the shared files cannot be gathered");
        SetState(kCriticalError);
        return true;
    }
    const int target = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = target >= 0;
    for (const PathPair& pair : share_paths_) {
        if (!ok) break;
        const std::string name = SharedName(pair);
        const std::string parent = pair.path.substr(0, pair.path.find_last_of('/') + 1);
        const int source =
            open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (source < 0) {
            ok = false;
            break;
        }
        ok = StageEntry(source, LastComponent(pair.path).c_str(), target, name.c_str(), 0,
                        LogName());
        close(source);
    }
    if (target >= 0) close(target);
    if (!ok) {
        LogMessage(LOG_CORE, "TRANSFER[%s]: the shared files could not all be gathered",
                   LogName().c_str());
        SetScriptError(SE_FS_NO_PERMISSIONS, "the shared files cannot be gathered");
        SetState(kCriticalError);
        return true;
    }
    // The base version is called by name, since the one of this class refuses once committed, and
    // refuses paths in the storage folder too.
    if (!MasterTransferJob::AddPath(staging, std::string())) {
        SetState(kCriticalError);
        return true;
    }
    MasterTransferJob::Commit();
    // The time to live runs from now on, as the commit entry will say.
    SetExpiration(-1);
    return true;
}

void MasterShareFilesJob::OnPeerFound(const PeerID& peer, const SockAddr& address,
                                      TRANSPORT transport, uint32_t version,
                                      const ByteVector& user_id, bool encrypted_peer) {
    MasterTransferJob::OnPeerFound(peer, address, transport, version, user_id, encrypted_peer);
    if (const RunContext* context = GetRunContext(); context != nullptr && context->stat)
        context->stat->AddReferredPeer(peer);
}

void MasterShareFilesJob::OnCommandExecuted(int32_t exit_code) {
    // IsInternal answers yes while this flag is set, so it covers just the base call.
    binding_ = true;
    MasterTransferJob::OnCommandExecuted(exit_code);
    binding_ = false;
}

void MasterShareFilesJob::SetExpiration(int64_t seconds) {
    int64_t ttl = seconds;
    // A negative value takes the global setting in days: 3 gives 259200 seconds. The clamp that
    // follows also keeps the sum with the current time from overflowing.
    if (ttl < 0) ttl = static_cast<int64_t>(GetGeneralSettings().share_file_ttl.load()) * 86400;
    ttl = std::min<int64_t>(std::max<int64_t>(ttl, 0), kMaxTtlSeconds);
    if (!HasCommitEntry()) {
        SetExpiryTime(ttl == 0 ? 0 : Now() + ttl);
        if (GetRunContext() && GetRunContext()->request_save) GetRunContext()->request_save();
        return;
    }
    // With a commit entry the time runs from that entry: written at 1000, a lifetime of 600 set at
    // 1300 ends at 1600, not 1900. The current time stands in when the entry cannot be found.
    int64_t since = Now();
    const std::shared_ptr<SyncFilesController>& controller = GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    if (tree != nullptr) {
        if (SyncNode* node = tree->Find("transfer_job_commit"))
            if (node->GetEntry() != nullptr) since = node->GetEntry()->GetTime();
    }
    SetExpiryTime(ttl == 0 ? 0 : since + ttl);
    // The receivers take their end from the commit: it says the new one.
    WriteCommitEntry();
    if (GetRunContext() && GetRunContext()->request_save) GetRunContext()->request_save();
}

std::vector<std::string> MasterShareFilesJob::GetSharedFiles() const {
    // Until the commit entry is written the tree is still being indexed:
    // the chosen names are what the job shares.
    if (GetFilesController() && HasCommitEntry()) return TopLevelNames(*this);
    std::vector<std::string> names;
    for (const PathPair& pair : share_paths_) names.push_back(SharedName(pair));
    return names;
}

void MasterShareFilesJob::SaveKindSettings(BencodedDict& record) const {
    MasterTransferJob::SaveKindSettings(record);
    record.Erase("share_path_list");
    BencodedList list;
    for (const PathPair& pair : share_paths_) {
        BencodedDict item;
        item.SetText("path", pair.path);
        item.SetText("tree_path", pair.tree_path);
        list.Append(item);
    }
    record.Insert("share_path_list", list);
}

void MasterShareFilesJob::LoadKindSettings(const BencodedDict& record) {
    MasterTransferJob::LoadKindSettings(record);
    if (const BencodedList* list = record.GetList("share_path_list")) {
        // The paths go straight into the list: AddPath would look at the disk again and drop one
        // whose file has gone since.
        for (size_t i = 0; i < list->GetCount(); ++i) {
            const BencodedDict* item = list->GetDictAt(i);
            if (item != nullptr)
                share_paths_.push_back({item->GetText("path"), item->GetText("tree_path")});
        }
    }
    // A restored job counts as committed whatever the record holds, so AddPath and CommitPaths
    // refuse from here on.
    committed_ = true;
}

bool MasterShareFilesJob::RemoveSelf(bool keep_files, bool keep_copies) {
    // Worked out before the base removal, while the key and the context it is built from are still
    // at hand.
    const std::string staging = StagingPath();
    const bool removed = MasterTransferJob::RemoveSelf(keep_files, keep_copies);
    // Only the job's own gathered copies: the user's chosen files stay.
    if (committed_ && !staging.empty()) DeleteDirectoryTree(staging);
    return removed;
}

// ---- SlaveShareFilesJob ----

SlaveShareFilesJob::SlaveShareFilesJob(std::shared_ptr<RunContext> context)
    : SlaveTransferJob(std::move(context)) {
    if (GetSettings()) {
        GetSettings()->Set<bool>(TS_overwrite_changes, true);
        GetSettings()->Set<bool>(TS_lazy_indexing, false);
        GetSettings()->Set<bool>(TS_fix_conflicting_paths, true);
    }
}

bool SlaveShareFilesJob::Initialize(std::shared_ptr<FolderKey> key, const std::string& path) {
    // A refusal is seen through the error in the folder state, since TransferJob::Create returns
    // the job whatever Initialize answered.
    const SYNC_ERROR result = CheckStoragePath(path, GetRunContext());
    if (result != SE_NO_ERROR) {
        GetFolderState().AddError(
            std::make_shared<TransferCriticalError>(kLocationErrorScope, result, ""));
        return false;
    }
    return SlaveTransferJob::Initialize(std::move(key), NormalizePath(path));
}

std::vector<std::string> SlaveShareFilesJob::GetSharedFiles() const {
    return TopLevelNames(*this);
}

int32_t SlaveShareFilesJob::GetTransferStatus() const {
    // 8 (no usable peer) comes only after a first connection.
    constexpr int32_t kShareNoUsablePeer = 8;
    const int32_t status = SlaveTransferJob::GetTransferStatus();
    return status == kShareNoUsablePeer ? ComputeStatus() : status;
}

bool IsPathAtOrBelow(const std::string& path, const std::string& root) {
    // An empty root matches nothing. Without this test the comparison below would accept any
    // absolute path.
    if (root.empty()) return false;
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The byte after the root must be a slash, so for the root "/data/st" the path "/data/st/x"
    // matches and "/data/store" does not.
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

// The name is cleaned in steps: "../a/b" becomes ".._a_b" and then, without its leading dots,
// "_a_b". A name of dots alone ends up empty and is replaced by the default.
std::string MakeShareDestination(const std::string& parent, const std::string& display_name) {
    std::string name;
    for (char c : display_name) {
        // One plain component: separators and control characters go.
        const auto byte = static_cast<unsigned char>(c);
        name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) ? '_' : c;
    }
    while (!name.empty() && (name.front() == ' ' || name.front() == '.')) name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Leaves room for the longest suffix, " (999)", within the 255 bytes a Linux file name may
    // have.
    if (name.size() > 200) name.resize(200);
    if (!IsPlainName(name)) name = "Shared files";
    std::string base = parent;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty() || !IsAbsolutePath(base.c_str())) return std::string();
    // The mkdir itself is the test whether a name is free, so no other process can take it between
    // a check and the creation. The names tried run from "x" and "x (2)" to "x (999)".
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate =
            base + "/" + (n == 1 ? name : Strfmt_String("%s (%d)", name.c_str(), n));
        if (mkdir(candidate.c_str(), 0755) == 0) return candidate;
        // Any other error would come back for the next number too, so the search ends.
        if (errno != EEXIST) return std::string();
    }
    return std::string();
}
