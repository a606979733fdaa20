/*
 * Removes files a sync folder no longer needs: partial downloads, local copies that can be fetched
 * again, the placeholders and settings of a folder being cleaned up, and items a transfer's tree
 * does not know. The first two jobs take what they need from the tree, do their disk work on those
 * records, and the second then looks its entries up again to bring the tree in line. The folder
 * cleanups walk the disk instead, through Run, CleanDirectory and CleanPrefsFolder, and the
 * transfer's variant asks the controller about each item under the core lock. Every deletion goes
 * through DeleteBeneath, with a path relative to the folder root and the information the item was
 * judged by.
 */
#include "sync/fs/jobs/cleanup_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/core/core_lock.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/directory_iterator.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/scoped_descriptor.h"
#include "sync/util/string_serializable.h"
#include "sync/util/url_util.h"

namespace {

const char kTempSuffix[] = ".!sync";

// The log object of a folder job whose controller gave no key.
class NoKey : public StringSerializable {
public:
    std::string ToTString() const override { return "?"; }
};

// `path` below `root` as a relative path ("" for the root itself); false when
// it lies elsewhere.
bool RelativeTo(const std::string& root, const std::string& path, std::string* relative) {
    // An empty root has no last character for the next test to look at.
    if (root.empty()) return false;
    std::string prefix = root;
    // The slash keeps neighbours apart: for the root /data/a the prefix is /data/a/, which
    // /data/ab/x does not begin with, while /data/a/x gives x.
    if (prefix.back() != '/') prefix.push_back('/');
    if (path + '/' == prefix) {
        relative->clear();
        return true;
    }
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    *relative = path.substr(prefix.size());
    // A path that is the root with a slash at its end leaves nothing after the prefix and is
    // turned down.
    return !relative->empty();
}

std::string Join(const std::string& folder, const std::string& name) {
    // The empty folder stands for the root; a slash put before the name would make the path
    // absolute.
    if (folder.empty()) return name;
    return folder + '/' + name;
}

// Files count as one kind whether empty or not.
int32_t KindOf(const SyncFileInfo& info) {
    // DeleteBeneath compares kinds, and a file that was empty when examined and has content now
    // must not pass for another kind of item.
    const int32_t type = info.GetEntryType();
    return type == kEntryEmptyFile ? kEntryFile : type;
}

// The folder at `relative` below the root ("" for the root itself) opened
// for listing, never through a link; -1 with errno.
int OpenFolderBeneath(const FolderRoot& root, const std::string& relative) {
    if (relative.empty()) {
        // Opening "." gives a listing its own read position, which a duplicate of the root's
        // descriptor would share with it.
        return openat(root.GetDescriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return root.OpenFile(relative, O_RDONLY | O_DIRECTORY, 0);
}

// Visits the tree's entries depth first, siblings in name order; a visit
// that answers false passes over the entry's subtree.
template <typename Visit>
void WalkTree(const SyncFileEntryTree& tree, Visit&& visit) {
    std::vector<SyncNode*> stack;
    // Children go on the stack last to first, so that the first comes off first: a, b, c are
    // pushed as c, b, a. A parent is visited before its children, and CleanDownloadedFilesJob
    // relies on that to find the file of a stream.
    for (uint32_t i = tree.GetRoot()->GetChildCount(); i > 0; --i) {
        stack.push_back(tree.GetRoot()->GetChild(i - 1));
    }
    while (!stack.empty()) {
        SyncNode* node = stack.back();
        stack.pop_back();
        SyncFileEntry* entry = node->GetEntry();
        // A node without an entry ends the descent as well; its children are not visited.
        if (!entry || !visit(entry)) continue;
        for (uint32_t i = node->GetChildCount(); i > 0; --i) stack.push_back(node->GetChild(i - 1));
    }
}

}  // namespace

bool IsFileWithExtension(const SyncFileInfo& info, const std::string& dotted_extension) {
    // A folder whose name ends like a placeholder is turned down here, so the cleanup goes into it
    // instead of deleting it.
    if (!info.IsFile()) return false;
    const std::string& path = info.GetPath();
    const char* name = PathGetFileName(path.c_str());
    const char* extension = name ? PathGetExtension(name) : nullptr;
    if (extension == nullptr) return false;
    // The dot is put in front because the callers' extensions carry one. The comparison is exact,
    // so a different case does not match.
    return std::string(".").append(extension) == dotted_extension;
}

// Answers 0 or an errno value. With an expected item the path is examined again first, and ESTALE
// means that something else stands there now: another kind, or the same kind with another file
// identifier. Callers treat that answer apart from a failure. Without recursive, a folder goes
// only if it is empty.
int DeleteBeneath(const std::shared_ptr<FolderRoot>& root, const std::string& relative,
                  const SyncFileInfo* expected, bool recursive) {
    // The root itself is never an item to delete.
    if (!root || relative.empty()) return EINVAL;
    if (expected) {
        const SyncFileInfo now = SyncFileInfo::CreateBeneath(root, relative, expected->GetPath());
        if (now.GetError() != 0) return now.GetError();
        if (KindOf(now) != KindOf(*expected) || now.GetFileID() != expected->GetFileID()) {
            return ESTALE;
        }
    }
    std::string name;
    // Cleared so that a failed open which sets no errno is reported as EIO, not as a value left by
    // an earlier call.
    errno = 0;
    const ScopedDescriptor parent(root->OpenParent(relative, &name));
    if (parent.Get() < 0) return errno != 0 ? errno : EIO;
    struct stat status {};
    // A link is examined as a link: one that points to a folder is no directory here, so unlinkat
    // takes the link and leaves its target.
    if (fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) {
        return unlinkat(parent.Get(), name.c_str(), 0) == 0 ? 0 : errno;
    }
    // unlinkat refuses a folder that still holds something, and that error goes back to the
    // caller.
    if (!recursive) return unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    errno = 0;
    if (DeleteDirectoryTreeAt(parent.Get(), name)) return 0;
    return errno != 0 ? errno : EIO;
}

// ---------------------------------------------------------------------------
// CleanTempFilesJob

CleanTempFilesJob::CleanTempFilesJob(EntryJobController& controller) : TridentJob(controller) {
    DebugLog(LOG_FS, "FC[%O]: Clean temp files job started", &controller.GetLogKey());
}

const std::string& CleanTempFilesJob::GetName() const {
    static const std::string name = "CleanTempFilesJob";
    return name;
}

// Collects a candidate for each entry in the tree, so that the later steps can work without it.
// The job ends at once if the settings folder lies outside the root or is the root itself, since
// there is then no folder of partial downloads to list.
int32_t CleanTempFilesJob::SetupStep(EntryJobController& controller) {
    root_ = controller.Disk().GetFolderRoot();
    root_path_ = controller.Disk().GetRootPath();
    SyncFileEntryTree* tree = controller.GetTree();
    if (!root_ || !tree || !tree->GetRoot() ||
        !RelativeTo(root_path_, controller.Disk().GetPrefsFolderPath(), &prefs_relative_) ||
        prefs_relative_.empty()) {
        return kJobComplete;
    }
    const bool placeholders = controller.Store().UsesPlaceholders();
    WalkTree(*tree, [&](const SyncFileEntry* entry) {
        // Such an entry is left out, but the walk still goes on to its children.
        if (entry->HasAbsolutePath()) return true;
        const int32_t type = entry->GetType();
        Candidate candidate;
        // The name of a partial download comes from the entry's path hash, so files on the disk
        // are matched to entries by name alone, without opening them.
        candidate.temp_name = entry->GetPathHashString().append(kTempSuffix);
        // Busy means that the download is still wanted: a selected file or stream with content
        // that is neither complete, invalidated nor ignored. PerformStep spares its partial file.
        candidate.busy = (type == kEntryFile || type == kEntryStream) && entry->GetSize() > 0 &&
                         !entry->HasFlag(SyncFileEntry::kInvalidated) &&
                         !entry->HasFlag(SyncFileEntry::kIgnored) && !entry->IsDownloaded(true) &&
                         entry->IsCreated(true) && entry->IsSelectedForDownload();
        // Only a placeholder folder owns ".vtls" names; a placeholder the
        // entry still stands for stays.
        if (placeholders && type == kEntryFile && !entry->IsPlaceholder(false)) {
            candidate.placeholder =
                entry->GetPathVector().ToString().append(entry->GetPlaceholderExtension());
        }
        candidates_.push_back(std::move(candidate));
        return true;
    });
    return kJobPerformDisk;
}

int32_t CleanTempFilesJob::PerformDiskStep(EntryJobController&) {
    // The step runs twice. The first run lists the settings folder and passes the names to
    // PerformStep; the second deletes what PerformStep chose.
    if (!listed_) {
        listed_ = true;
        errno = 0;
        const int fd = OpenFolderBeneath(*root_, prefs_relative_);
        for (DirectoryIterator it(std::make_shared<DirectoryEnumImpl>(fd)); !it.IsEnd();
             it.Next()) {
            // A listing that breaks off is still of use: names not seen are just not cleaned this
            // time.
            if (it->GetError() != 0) break;
            if (it->GetEntryType() == kEntryFolder) continue;
            const std::string name = it->GetName();
            // The suffix has 6 characters, so a name needs at least 7. That leaves out a file
            // called just ".!sync" and keeps the start position of the comparison from wrapping
            // below zero.
            if (name.size() > strlen(kTempSuffix) &&
                name.compare(name.size() - strlen(kTempSuffix), std::string::npos, kTempSuffix) ==
                    0) {
                names_.push_back(name);
            }
        }
        return names_.empty() ? kJobComplete : kJobPerform;
    }
    for (const Doomed& doomed : doomed_) {
        const std::string relative = Join(prefs_relative_, doomed.temp_name);
        // Time has passed since the listing, so the item is examined anew, and that information is
        // what DeleteBeneath holds the file against.
        const SyncFileInfo info =
            SyncFileInfo::CreateBeneath(root_, relative, Join(root_path_, relative));
        // Only a plain file of that name is a partial download.
        if (info.IsFile() && DeleteBeneath(root_, relative, &info, false) == 0) ++deleted_;
        if (doomed.placeholder.empty()) continue;
        const SyncFileInfo placeholder =
            SyncFileInfo::CreateBeneath(root_, doomed.placeholder, doomed.placeholder);
        // Tried whether or not the partial file could be deleted. Its result is not counted in
        // deleted_.
        if (placeholder.IsFile()) DeleteBeneath(root_, doomed.placeholder, &placeholder, false);
    }
    return kJobComplete;
}

// Pairs the listed names with the candidates by binary search. With three names, of which one
// matches a busy entry, one an idle entry and one no entry, the idle one is doomed, the busy one
// stays and unmatched_ becomes 1.
int32_t CleanTempFilesJob::PerformStep(EntryJobController& controller) {
    // The searches below use the same strcmp order; with two different orders lower_bound could
    // miss names that are there.
    std::sort(names_.begin(), names_.end(), [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    std::vector<bool> matched(names_.size(), false);
    size_t left = names_.size();
    for (const Candidate& candidate : candidates_) {
        if (left == 0) break;
        auto found = std::lower_bound(names_.begin(), names_.end(), candidate.temp_name,
                                      [](const std::string& a, const std::string& b) {
                                          return strcmp(a.c_str(), b.c_str()) < 0;
                                      });
        // lower_bound answers the first name not less than the one sought, which may be a
        // different name.
        if (found == names_.end() || *found != candidate.temp_name) continue;
        const size_t index = static_cast<size_t>(found - names_.begin());
        // A second candidate of the same name must not lower left again, or the loop would end
        // before all names were matched.
        if (matched[index]) continue;
        matched[index] = true;
        --left;
        if (!candidate.busy) doomed_.push_back(Doomed{candidate.temp_name, candidate.placeholder});
    }
    // Names without an entry are only counted; nothing in the tree tells what they belong to, so
    // they stay on the disk.
    unmatched_ = left;
    if (left != 0) {
        DebugLog(LOG_FS, "FC[%O]: Cleanup of temp files skips %z files", &controller.GetLogKey(),
                 left);
    }
    candidates_.clear();
    return doomed_.empty() ? kJobComplete : kJobPerformDisk;
}

void CleanTempFilesJob::Complete(EntryJobController& controller) {
    DebugLog(LOG_FS, "FC[%O]: Clean temp files job completed", &controller.GetLogKey());
}

// ---------------------------------------------------------------------------
// CleanDownloadedFilesJob

CleanDownloadedFilesJob::CleanDownloadedFilesJob() = default;

const std::string& CleanDownloadedFilesJob::GetName() const {
    static const std::string name = "CleanDownloadedFilesJob";
    return name;
}

int32_t CleanDownloadedFilesJob::Setup(EntryJobController& controller) {
    // Outside a selective folder local copies are not cleaned at all.
    if (!controller.Policy().IsSelective()) return kJobSkip;
    SyncFileEntryTree* tree = controller.GetTree();
    root_ = controller.Disk().GetFolderRoot();
    std::string prefs;
    if (!tree || !tree->GetRoot() || !root_ ||
        !RelativeTo(controller.Disk().GetRootPath(), controller.Disk().GetPrefsFolderPath(),
                    &prefs)) {
        return kJobSkip;
    }
    prefs_relative_ = prefs;
    placeholders_ = controller.Store().UsesPlaceholders();
    const FolderKey* key = controller.GetFolderKey();
    WalkTree(*tree, [&](SyncFileEntry* entry) {
        // A node outside the selection is passed over with its whole subtree.
        if (!entry->IsSelectedForSync()) return false;
        const int32_t type = entry->GetType();
        // Folders, empty files and items with an absolute path are not recorded, but the walk goes
        // on below them.
        if ((type != kEntryFile && type != kEntryStream) || entry->GetSize() <= 0 ||
            entry->HasAbsolutePath()) {
            return true;
        }
        const std::string full = entry->GetFullPath();
        // Cleaning only frees room: a copy goes only where it can be fetched
        // again. A version made here, or one no peer holds whole, may be the
        // only copy there is; it stays with its streams.
        if (type == kEntryFile &&
            (!key || entry->IsOwnedBy(*key) || !entry->HasFlag(SyncFileEntry::kHasRemoteCopy))) {
            DebugLog(
                LOG_FS,
                "FC[%O]: Clean downloaded files job: keeping file %s, made here or held by no peer",
                &controller.GetLogKey(), full.c_str());
            return false;
        }
        DebugLog(LOG_FS, "FC[%O]: Clean downloaded files job: add file %s", &controller.GetLogKey(),
                 full.c_str());
        Record record;
        // Perform compares the disk with the entry as it is now; the entry in the tree may change
        // while the disk work waits.
        record.copy = std::make_unique<SyncFileEntry>(*entry);
        record.path = entry->GetPathVector();
        record.stream = type == kEntryStream;
        records_.push_back(std::move(record));
        // Comes after the copy is taken, so the record holds the entry as it stood before this
        // call.
        entry->RemoveTorrentFile(*controller.Reports().GetEntryTorrents(),
                                 "CleanDownloadedFilesJob");
        return true;
    });
    return kJobPerformDisk;
}

// Settles an outcome for every record. A file goes only if the disk still matches the copy made in
// Setup. A failure ends the work on that record alone, and the loop goes on with the next one.
bool CleanDownloadedFilesJob::Perform(EntryJobController& controller) {
    for (size_t i = 0; i < records_.size(); ++i) {
        Record& record = records_[i];
        if (record.stream) {
            // A named stream goes with its file: it shares the file's fate.
            record.outcome = Outcome::kDeleted;
            PathVector owner = record.path;
            if (!owner.empty()) owner.pop_back();
            // Searches backwards, since a file is recorded ahead of its streams. For a file at
            // index 0 with streams at 1 and 2, the stream at 2 passes over record 1, a stream
            // itself, and takes the outcome of record 0.
            for (size_t j = i; j > 0; --j) {
                if (!records_[j - 1].stream && records_[j - 1].path.Equals(owner)) {
                    record.outcome = records_[j - 1].outcome;
                    break;
                }
            }
            continue;
        }
        const std::string relative = record.path.ToString();
        const std::string full = record.copy->GetFullPath();
        const SyncFileInfo info = SyncFileInfo::CreateBeneath(root_, relative, full);
        int error = 0;
        // ENOTDIR means that a parent of the path is no folder any more, so the file cannot be
        // there either.
        if (info.GetError() == ENOENT || info.GetError() == ENOTDIR) {
            // Already gone: only the side files are left to go.
        } else if (info.GetError() != 0) {
            // Any other error, such as a denied access, says nothing about whether the file is
            // gone, so the record fails.
            error = info.GetError();
        } else if (!info.IsFile() || controller.Disk().CompareWithDisk(record.copy.get(), info)) {
            // Something else is there, or the file was edited here: not ours
            // to delete.
            record.outcome = Outcome::kKept;
        } else {
            error = DeleteBeneath(root_, relative, &info, false);
            // The file was replaced between the look above and the deletion, so what stands there
            // now is kept.
            if (error == ESTALE) record.outcome = Outcome::kKept;
            // Someone else removed it first, which comes to the same as a deletion.
            if (error == ENOENT) error = 0;
        }
        // Must come before the test of error: a replaced file still carries ESTALE there and would
        // otherwise count as failed.
        if (record.outcome == Outcome::kKept) {
            DebugLog(LOG_FS, "FC[%O]: Clean downloaded files job: keeping changed file %s",
                     &controller.GetLogKey(), full.c_str());
            continue;
        }
        if (error != 0) {
            record.outcome = Outcome::kFailed;
            DebugLog(LOG_FS, "FC[%O]: Clean downloaded files job: unable to delete file %s - %d",
                     &controller.GetLogKey(), full.c_str(), error);
            continue;
        }
        record.outcome = Outcome::kDeleted;
        const std::string temp =
            Join(prefs_relative_, record.copy->GetPathHashString().append(kTempSuffix));
        const SyncFileInfo partial = SyncFileInfo::CreateBeneath(root_, temp, temp);
        // The side files are removed as far as possible; a failure here does not change the
        // outcome of the file.
        if (partial.IsFile()) DeleteBeneath(root_, temp, &partial, false);
        if (placeholders_) {
            const std::string placeholder = relative + record.copy->GetPlaceholderExtension();
            const SyncFileInfo stale = SyncFileInfo::CreateBeneath(root_, placeholder, placeholder);
            if (stale.IsFile()) DeleteBeneath(root_, placeholder, &stale, false);
        }
    }
    return true;
}

void CleanDownloadedFilesJob::Complete(EntryJobController& controller) {
    for (const Record& record : records_) {
        // The tree may have changed while the disk work ran: the entry is
        // looked up again rather than trusted.
        SyncFileEntry* entry = controller.FindEntryByPathVector(record.path);
        if (!entry) continue;
        if (record.outcome == Outcome::kKept) {
            // The file on the disk differs from what the tree recorded, and the rescan lets the
            // tree take it in.
            controller.Scans().RescanEntry(*entry);
            continue;
        }
        if (record.outcome == Outcome::kDeleted && entry->GetHaveCount() != 0) {
            // The content is gone: an entry still counting its pieces would
            // pass for downloaded, so selecting it again would fetch nothing,
            // and its new placeholder would be taken for a stale one, whose
            // removal then reads as the user deleting the file everywhere.
            entry->SetExistsOnDisk(false);
            controller.Reports().NotifyEntryChanged(entry);
        }
        if (record.outcome != Outcome::kPending) controller.Changes().OnLocalCopyCleaned(entry);
    }
    DebugLog(LOG_FS, "FC[%O]: Clean downloaded files job completed", &controller.GetLogKey());
}

// ---------------------------------------------------------------------------
// CleanupSyncFolderJob

CleanupSyncFolderJob::CleanupSyncFolderJob(EntryJobController& controller)
    : root_path_(controller.Disk().GetRootPath()),
      key_(controller.GetSharedFolderKey()),
      root_(controller.Disk().GetFolderRoot()) {
    std::string prefs;
    // The name is kept only for a direct child of the root: prefs is taken, sub/prefs is not. With
    // an empty name CleanPrefsFolder does nothing and the walk leaves out no folder.
    if (RelativeTo(root_path_, controller.Disk().GetPrefsFolderPath(), &prefs) &&
        prefs.find('/') == std::string::npos) {
        prefs_name_ = prefs;
    }
}

CleanupSyncFolderJob::~CleanupSyncFolderJob() = default;

const StringSerializable& CleanupSyncFolderJob::LogKey() const {
    static const NoKey none;
    // The log calls take the address of the key, so a folder without one still needs an object to
    // point to.
    return key_ ? *key_ : none;
}

std::string CleanupSyncFolderJob::FullPath(const std::string& relative) const {
    if (relative.empty()) return root_path_;
    std::string path = root_path_;
    // A root that already ends in a slash, such as "/", gets no second one.
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path.append(relative);
}

bool CleanupSyncFolderJob::Run() {
    DebugLog(LOG_FS, "CLEANUP_JOB[%O]: Cleanup for folder \"%s\"", &LogKey(), root_path_.c_str());
    // The controller's root goes with it; the job holds one of its own.
    if (!root_ && !root_path_.empty()) root_ = FolderRoot::Open(root_path_);
    // A folder that cannot be opened leaves nothing to clean, and the job still counts as run.
    if (!root_) return true;
    CleanDirectory(std::string(), true);
    CleanPrefsFolder();
    return true;
}

// Fills items and names in step: the same index means the same child in both. An item that could
// not be examined is included with its error, so callers must test each one before they use it.
bool CleanupSyncFolderJob::ListBeneath(const std::string& relative,
                                       std::vector<SyncFileInfo>* items,
                                       std::vector<std::string>* names, int* error) const {
    errno = 0;
    const int fd = OpenFolderBeneath(*root_, relative);
    std::vector<std::string> listed;
    for (DirectoryIterator it(std::make_shared<DirectoryEnumImpl>(fd)); !it.IsEnd(); it.Next()) {
        if (it->GetError() != 0) {
            *error = it->GetError();
            // Nothing has been put into items or names yet, so a broken listing gives the caller
            // an error and no partial result.
            return false;
        }
        listed.push_back(it->GetName());
    }
    for (const std::string& name : listed) {
        const std::string child = Join(relative, name);
        items->push_back(SyncFileInfo::CreateBeneath(root_, child, FullPath(child)));
        names->push_back(name);
    }
    return true;
}

// Deletes placeholders at any depth and leaves every other file alone. A folder that cannot be
// listed is passed over without stopping the rest of the walk.
void CleanupSyncFolderJob::CleanDirectory(const std::string& relative, bool top) {
    std::vector<SyncFileInfo> items;
    std::vector<std::string> names;
    int error = 0;
    if (!ListBeneath(relative, &items, &names, &error)) return;
    const std::vector<std::string>& extensions = GetPlaceholderExtensions();
    for (size_t i = 0; i < items.size(); ++i) {
        const SyncFileInfo& info = items[i];
        if (info.GetError() != 0) continue;
        // The settings folder has rules of its own in CleanPrefsFolder. Only the one directly
        // below the root is meant; a folder of that name further down is cleaned like the others.
        if (top && names[i] == prefs_name_) continue;
        const std::string child = Join(relative, names[i]);
        bool placeholder = false;
        for (const std::string& extension : extensions) {
            if (IsFileWithExtension(info, extension)) {
                placeholder = true;
                break;
            }
        }
        if (placeholder) {
            DeleteBeneath(root_, child, &info, false);
        } else if (info.IsDirectory()) {
            CleanDirectory(child, false);
        }
    }
}

void CleanupSyncFolderJob::CleanPrefsFolder() {
    if (prefs_name_.empty()) return;
    std::vector<SyncFileInfo> items;
    std::vector<std::string> names;
    int error = 0;
    if (!ListBeneath(prefs_name_, &items, &names, &error)) return;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].GetError() != 0) continue;
        // These two stay with all they hold. The rest goes, folders with their contents, while the
        // settings folder itself remains.
        if (names[i] == "Archive" || names[i] == "IgnoreList") continue;
        DeleteBeneath(root_, Join(prefs_name_, names[i]), &items[i], true);
    }
}

// ---------------------------------------------------------------------------
// CleanupSlaveTransferJob

CleanupSlaveTransferJob::CleanupSlaveTransferJob(EntryJobController& controller,
                                                 std::weak_ptr<TransferCleanupCallback> callback)
    : CleanupSyncFolderJob(controller),
      weak_controller_(controller.shared_from_this()),
      callback_(std::move(callback)) {}

// Answers the controller only while it is there and not shutting down. The first refusal sets
// aborted_ for good, which ends the walk at every depth and keeps the message from being logged
// again.
std::shared_ptr<EntryJobController> CleanupSlaveTransferJob::LiveController() {
    std::shared_ptr<EntryJobController> controller = weak_controller_.lock();
    if (controller && !controller->IsShuttingDown()) return controller;
    if (!aborted_) DebugLog(LOG_FS, "CLEANUP_JOB[%O]: aborting due to shutdown", &LogKey());
    aborted_ = true;
    return nullptr;
}

// Tells whether an item must stay; the caller holds the core lock. An ignored item counts as
// known, and the separate flag lets CleanDirectory leave an ignored folder without looking inside.
bool CleanupSlaveTransferJob::IsKnown(EntryJobController& controller, const std::string& relative,
                                      bool* ignored) const {
    *ignored = controller.Policy().IsPathIgnored(FullPath(relative));
    if (*ignored) return true;
    const PathVector path = controller.ParseLocalPath(relative);
    // An entry may be found by its tree path or by the path it has on the disk, and either is
    // enough to keep the item.
    return controller.FindEntryByPathVector(path) != nullptr ||
           controller.FindEntryByDiskPath(path) != nullptr;
}

void CleanupSlaveTransferJob::NoteFailure(int error) {
    ++failed_;
    // Every failure is counted, but only the first error is kept for the callback.
    if (first_error_ == 0) first_error_ = error;
}

// Works in rounds for each folder: the listing runs without the core lock, the items are sorted
// into unknown and known under it, and then the unknown ones are deleted one by one. Known folders
// are entered last. An unknown folder goes as a whole and is never entered.
void CleanupSlaveTransferJob::CleanDirectory(const std::string& relative, bool top) {
    if (aborted_) return;
    {
        // The controller's state is read under the core lock only.
        CoreLock lock;
        if (!LiveController()) return;
    }
    std::vector<SyncFileInfo> items;
    std::vector<std::string> names;
    int error = 0;
    if (!ListBeneath(relative, &items, &names, &error)) {
        // A folder that cannot be listed is a failure, never an empty one.
        NoteFailure(error);
        return;
    }
    std::vector<size_t> unknown;
    std::vector<std::string> descend;
    {
        CoreLock lock;
        std::shared_ptr<EntryJobController> controller = LiveController();
        if (!controller) return;
        for (size_t i = 0; i < items.size(); ++i) {
            const int stat_error = items[i].GetError();
            if (stat_error != 0) {
                // An item that vanished after the listing is no failure. One that could not be
                // examined is, and it is neither deleted nor entered.
                if (stat_error != ENOENT) NoteFailure(stat_error);
                continue;
            }
            if (top && names[i] == prefs_name_) continue;
            const std::string child = Join(relative, names[i]);
            bool ignored = false;
            if (!IsKnown(*controller, child, &ignored)) {
                unknown.push_back(i);
            } else if (!ignored && items[i].IsDirectory()) {
                descend.push_back(child);
            }
        }
    }
    for (size_t i : unknown) {
        const std::string child = Join(relative, names[i]);
        {
            // Looked up again right before it goes: a download may have made
            // the item known since the listing.
            CoreLock lock;
            std::shared_ptr<EntryJobController> controller = LiveController();
            if (!controller) return;
            bool ignored = false;
            if (IsKnown(*controller, child, &ignored)) continue;
        }
        const std::string full = FullPath(child);
        DebugLog(LOG_FS, "CLEANUP_JOB[%O]: Will remove unknown entry \"%s\"", &LogKey(),
                 full.c_str());
        // The lock has been let go by now, so removing a large folder does not hold up the
        // controller.
        const int result = DeleteBeneath(root_, child, &items[i], true);
        // Of four unknown items, one deleted, one replaced, one already gone and one refused, the
        // counts are 1 deleted, 1 replaced and 1 failed; the one already gone appears nowhere.
        if (result == 0) {
            ++deleted_;
        } else if (result == ESTALE) {
            replaced_.push_back(full);
        } else if (result != ENOENT) {
            LogMessage(LOG_FS, "CLEANUP_JOB[%O]: unable to remove \"%s\" - %d", &LogKey(),
                       full.c_str(), result);
            NoteFailure(result);
        }
    }
    for (const std::string& child : descend) {
        // A shutdown noticed inside one child ends the loop here, so its siblings are not visited.
        if (aborted_) return;
        CleanDirectory(child, false);
    }
}

void CleanupSlaveTransferJob::Complete() {
    // After an abort the counts cover only part of the folder, so neither the scans nor the
    // callback follow.
    if (aborted_) return;
    std::shared_ptr<EntryJobController> controller = weak_controller_.lock();
    if (!controller || controller->IsShuttingDown()) return;
    // At these paths something new took the place of the item that was to go, so they are scanned
    // instead of deleted.
    for (const std::string& path : replaced_) controller->Scans().ScanPath(path, 0);
    // The job does not keep the callback's owner alive; if it is gone, the result is dropped.
    if (std::shared_ptr<TransferCleanupCallback> callback = callback_.lock()) {
        callback->OnCleanupFinished(deleted_, failed_, static_cast<uint32_t>(replaced_.size()),
                                    first_error_);
    }
}
