/*
 * Compares folders on disk with the tree, and records a folder's items for the synced-files
 * database. ScanFolderJob lists one folder in limited passes: Setup collects the tree's child
 * names, Perform reads the disk, and Complete posts the finds and queues a successor that takes
 * over the open listing and its state. Once the listing ends, it queues the subfolders one by one
 * and then reports the names found. ScanSyncedFilesJob walks depth first into a Cache shared by
 * its jobs; ProcessSyncedFilesJob stores the batches, and the Cache's destruction marks the end of
 * the walk.
 */
#include "sync/fs/jobs/scan_folder_job.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "sync/fs/folder_scan_result.h"
#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/storage/synced_files_db.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/fs/upgrade_placeholder.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/folder_root.h"

namespace {

// The time one pass may spend listing before the job queues its continuation: the setting in
// seconds, 3 without settings, and 0 for a negative value.
std::chrono::milliseconds PassTime(const FolderPolicy& policy) {
    const std::shared_ptr<TransferSettings> settings = policy.GetSettings();
    const int seconds = settings ? settings->Get<int>(TS_fs_indexing_flag_delay) : 3;
    return std::chrono::seconds(std::max(0, seconds));
}

// The folder-relative text of an absolute path below the root: empty for the
// root itself; false for a path outside it. A store's listing spells its
// items' locations in another form than the folder's root was given in.
bool RelativeTo(const std::string& root, const std::string& path, std::string* relative) {
    if (IsCloudPath(root.c_str())) return CloudPathBelow(root, path, relative);
    if (path == root) {
        relative->clear();
        return true;
    }
    // The character after the root must be a separator unless the root ends in one: below
    // "/data/f", "/data/f/a" gives "a", while "/data/fx" is refused.
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        (path[root.size()] != '/' && root.back() != '/')) {
        return false;
    }
    *relative = path.substr(root.back() == '/' ? root.size() : root.size() + 1);
    return true;
}

std::string JoinRelative(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// The folder opened for listing through the held root (the root itself for
// an empty path): no link is followed on the way or at the folder. -1 with
// errno.
int OpenListing(const std::shared_ptr<const FolderRoot>& root, const std::string& relative) {
    if (!root) {
        errno = ENODEV;
        return -1;
    }
    if (relative.empty()) {
        // Opening "." creates a separate open directory with its own read position. A duplicate of
        // the held descriptor would share the position, so two listings of the root would disturb
        // each other.
        return openat(root->GetDescriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return root->OpenFile(relative, O_RDONLY | O_DIRECTORY, 0);
}

void LogListingError(const EntryJobController& controller, const std::string& path, int error) {
    LogMessage(LOG_FS, "FC[%O]: scan folder job for path \"%s\" failed, error = %u",
               &controller.GetLogKey(), path.c_str(), static_cast<uint32_t>(error));
}

// Opens the listing when there is none yet. A folder that cannot be opened
// says nothing about its children: a listing error that ends the job, never
// an empty folder. False with the error then.
bool OpenListingOnce(const EntryJobController& controller,
                     const std::shared_ptr<const FolderRoot>& root, const std::string& relative,
                     const std::string& path, std::shared_ptr<DirectoryIterator>* listing,
                     int* error) {
    // A continuation arrives with the listing of the earlier pass and must go on from its
    // position; opening again would start over from the first name.
    if (*listing) return true;
    if (!root && IsCloudPath(path.c_str())) {
        // A store's folder is listed by its store; a listing that failed
        // keeps its error for the first step, never reads as an empty folder.
        *listing = std::make_shared<DirectoryIterator>(path);
        return true;
    }
    const int fd = OpenListing(root, relative);
    // A failure that left errno at 0 is reported as EIO, because the jobs take an error of 0 for
    // success.
    if (fd < 0) {
        *error = errno != 0 ? errno : EIO;
        LogListingError(controller, path, *error);
        return false;
    }
    *listing = std::make_shared<DirectoryIterator>(std::make_shared<DirectoryEnumImpl>(fd));
    return true;
}

// The listed item: read beneath the held root, or for a store's folder from
// the listing's own record (no request per item).
SyncFileInfo ListedItem(const std::shared_ptr<const FolderRoot>& root,
                        const DirectoryIterator& listing, const std::string& relative,
                        const std::string& path, const std::string& name, uint32_t flags) {
    if (!root && IsCloudPath(path.c_str())) return SyncFileInfo::CreateForEntry(path, *listing);
    return SyncFileInfo::CreateBeneath(root, JoinRelative(relative, name), path + "/" + name,
                                       flags);
}

// The error the listing reports at its current step (logged); 0 when none.
int ListingErrorNow(const EntryJobController& controller, const DirectoryIterator& listing,
                    const std::string& path) {
    const int error = listing->GetError();
    if (error != 0) LogListingError(controller, path, error);
    return error;
}

// Does nothing unless the request carries a record. Whatever is not a readable folder counts as a
// file, including an item whose read failed.
void CountItem(const ScanRequest& request, const SyncFileInfo& info) {
    if (!request.record) return;
    if (info.GetError() == 0 && info.IsDirectory()) {
        ++request.record->folders;
    } else {
        ++request.record->files;
        request.record->size += static_cast<int64_t>(info.GetSize());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// ScanFolderJob

ScanFolderJob::ScanFolderJob(EntryJobController& controller, SyncFileEntry* folder,
                             const std::string& path, bool event_flag, ScanRequest request,
                             SyncFileEntryTree& tree)
    : IndexingJob(controller),
      path_(path),
      event_flag_(event_flag),
      request_(std::move(request)),
      created_(std::chrono::steady_clock::now()),
      pass_time_(PassTime(controller.Policy())),
      tree_(&tree) {
    const bool inside = RelativeTo(controller.Disk().GetRootPath(), path_, &relative_);
    if (!inside) {
        // Nothing outside the folder is ever listed.
        entry_missing_ = true;
    } else if (!relative_.empty() && !folder) {
        // A caller may pass no entry for a path below the root; it is then looked up by its disk
        // path. If there is none, Setup skips the job.
        folder = controller.FindEntryByDiskPath(controller.ParseLocalPath(relative_));
        if (!folder) entry_missing_ = true;
    }
    if (folder && inside && !relative_.empty()) {
        SetEntry(*folder);
        // The job's place in the queue is the folder as it is on disk.
        BaseEntryJob::SetPath(controller.ParseLocalPath(relative_));
        mark_path_ = folder->GetPathVector().ToString();
        mark_on_root_ = false;
    }
    // A waiting scan marks its folder's node, and a new scan that finds the same mark on its node
    // or an ancestor is invalid, since the waiting one will get there. Each of the two priorities
    // has its own bit: a waiting priority 1 scan of "a" makes a priority 1 scan of "a/b"
    // redundant, but not a priority 0 one. Forced scans neither check nor set marks.
    if (!request_.forced) {
        const int32_t priority = request_.priority.value_or(request_.prioritized ? 1 : 0);
        // Only the scans of the two lowest priorities are ever redundant.
        if (priority == 0 || priority == 1) {
            mark_bit_ = priority == 1 ? SyncNode::kScanMark2 : SyncNode::kScanMark;
            SyncNode* node = MarkNode();
            bool redundant = false;
            for (SyncNode* at = node; at && !redundant; at = at->GetParent())
                redundant = (at->GetFlags() & mark_bit_) != 0;
            if (redundant) {
                SetValid(false);
            } else if (node) {
                node->SetFlags(mark_bit_);
                mark_pending_ = true;
            }
        }
    }
    SetActivity(kActivityKind, controller.GetActivityMonitor());
}

// Makes the successor that continues a job after its Complete. The open listing, root and progress
// flags are carried over, while the names and the remaining subfolders are moved, so the old job
// must not use them afterwards. No mark is taken, as the old job's Setup already cleared it.
ScanFolderJob::ScanFolderJob(EntryJobController& controller, ScanFolderJob& job)
    : IndexingJob(controller, job),
      path_(job.path_),
      relative_(job.relative_),
      subfolders_prepared_(job.subfolders_prepared_),
      event_flag_(job.event_flag_),
      request_(job.request_),
      done_(job.done_),
      created_(job.created_),
      pass_time_(job.pass_time_),
      tree_(job.tree_),
      root_(job.root_),
      listing_(job.listing_),
      names_(std::move(job.names_)),
      subfolders_(std::move(job.subfolders_)),
      entry_missing_(job.entry_missing_) {
    // These iterators point into the names that were just moved to the new job.
    job.found_.clear();
    job.mark_pending_ = false;
    SetActivity(kActivityKind, controller.GetActivityMonitor());
}

ScanFolderJob::~ScanFolderJob() {
    // A job dropped before its Setup must not leave its folder marked, or
    // every later scan of the folder would count as redundant.
    if (mark_pending_) ClearMark();
}

const std::string& ScanFolderJob::GetName() const {
    static const std::string name = "ScanFolderJob";
    return name;
}

FCPriority ScanFolderJob::GetPriority() const {
    return request_.priority.value_or(request_.prioritized ? 1 : 0);
}

// Looks the node up by path on each call instead of keeping a pointer, because the tree can change
// while the job waits. Null means the node is gone, and there is then no mark to clear.
SyncNode* ScanFolderJob::MarkNode() const {
    if (!tree_) return nullptr;
    if (mark_on_root_) return tree_->GetRoot();
    return tree_->Find(mark_path_);
}

// Setup, OnOutdated and the destructor can each get here; the pending flag makes sure that one job
// clears its mark once and does not remove a mark set later by another scan.
void ScanFolderJob::ClearMark() {
    if (!mark_pending_) return;
    mark_pending_ = false;
    if (SyncNode* node = MarkNode()) node->ClearFlags(mark_bit_);
}

int32_t ScanFolderJob::Setup(EntryJobController& controller) {
    // The mark goes before the disk is read, so a change made during the listing can still get its
    // own scan. The subfolder jobs depend on this too: they carry the same request, and would find
    // themselves redundant under a marked parent.
    ClearMark();
    if (request_.IsCancelled() || entry_missing_) return kJobSkip;
    // The listing has ended and only subfolders or the final report remain, so the disk step is
    // left out.
    if (done_) return kJobComplete;
    const size_t waiting = controller.GetJobQueue().GetQueuedCount(request_.priority.value_or(1));
    read_streams_ = controller.Store().SyncsStreams();
    // The more jobs are waiting, the fewer items a pass may find, down to kPassMinimum. The
    // comparison comes before the subtraction because the counts are unsigned and would wrap
    // around when more jobs wait than kPassLimit.
    pass_cap_ = std::max(kPassMinimum, waiting < kPassLimit ? kPassLimit - waiting : 0);
    // Only the first pass fills the names from the tree. Later passes hold a map that already
    // contains what was listed, and clearing it would make those items look missing at the end.
    if (!listing_) {
        root_ = controller.Disk().GetFolderRoot();
        names_.clear();
        SyncFileEntry* folder = GetEntryRef().Get();
        SyncNode* node =
            folder ? folder->GetNode() : (relative_.empty() ? tree_->GetRoot() : nullptr);
        // The folder's entry left the tree while the job waited.
        if (!node) return kJobSkip;
        for (uint32_t i = 0; i < node->GetChildCount(); ++i) {
            SyncFileEntry* child = node->GetChild(i)->GetEntry();
            if (!child) continue;
            const std::string name = child->GetNameOnDisk();
            // A placeholder lies on disk under its placeholder name, so it is keyed by that name
            // to match what the listing returns.
            const std::string key =
                child->IsPlaceholder(false) ? child->MakePlaceholderName(name) : name;
            names_[key].entry.Reset(child);
        }
    }
    return kJobPerformDisk;
}

bool ScanFolderJob::Perform(EntryJobController& controller) {
    // With the folder itself in error nothing is listed; Complete makes the same check and returns
    // without reporting, so no child is taken as removed.
    if (controller.Disk().GetFolderError(false) != 0) return true;
    if (!OpenListingOnce(controller, root_, relative_, path_, &listing_, &error_)) {
        done_ = true;
        return true;
    }
    ListPass(controller);
    return true;
}

void ScanFolderJob::ListPass(EntryJobController& controller) {
    const auto begun = std::chrono::steady_clock::now();
    const uint32_t stat_flags = controller.Store().GetPathFixFlags(4) & ~1u;
    // Both limits are checked between items, so one slow item can overrun the time. Items the
    // policy rejects use up time but do not count towards the cap.
    while (std::chrono::steady_clock::now() - begun < pass_time_ && found_.size() < pass_cap_) {
        if (listing_->IsEnd()) {
            done_ = true;
            return;
        }
        // The pass stops with done_ still false; Complete looks at error_ first and reports the
        // failure instead of the names.
        if ((error_ = ListingErrorNow(controller, *listing_, path_)) != 0) return;
        std::string name = (*listing_)->GetName();
        auto info = std::make_shared<SyncFileInfo>(
            ListedItem(root_, *listing_, relative_, path_, name, stat_flags));
        if (controller.Policy().AcceptScannedPath(*info)) {
            if (info->GetError() == 0 && info->IsFile()) {
                const std::string before = info->GetPath();
                if (!Upgrade::ChangePlaceholderExtension(info)) {
                    error_ = errno != 0 ? errno : EIO;
                    LogMessage(
                        LOG_FS, "FC[%O]: placeholder upgrade failed for file \"%s\", error = %u",
                        &controller.GetLogKey(), before.c_str(), static_cast<uint32_t>(error_));
                    return;
                }
                // The upgrade may have given the file another name. The item must be filed under
                // the new one, or the map would hold a name the disk no longer has.
                if (info->GetPath() != before) {
                    const size_t slash = info->GetPath().rfind('/');
                    name = info->GetPath().substr(slash + 1);
                }
            }
            if (read_streams_ && info->GetError() == 0 && (info->IsFile() || info->IsDirectory()) &&
                !info->ReadStreamNames()) {
                // The item itself was read: a listing of its attributes that
                // failed is left to the stream job, which reads them again.
                info->SetError(0);
            }
            // A name known from the tree keeps the entry Setup stored and only gains its disk
            // information; a new name gets an item without an entry.
            auto item = names_.try_emplace(name).first;
            item->second.info = info;
            found_.push_back(item);
            if (info->GetError() == 0 && info->IsDirectory()) {
                subfolders_.push_back(
                    Subfolder{info->GetPath(), JoinRelative(relative_, name), {}});
            }
        }
        listing_->Next();
        // Checking again right after the step lets a pass that stops at its cap on the very last
        // item finish here, rather than needing another pass to notice the end.
        if (listing_->IsEnd()) {
            done_ = true;
            return;
        }
    }
}

void ScanFolderJob::Complete(EntryJobController& controller) {
    if (controller.Disk().GetFolderError(false) != 0) return;
    if (request_.IsCancelled()) return;
    SyncFileEntry* folder = GetEntryRef().Get();
    // The entry was removed since Setup, so there is nothing left to report on and the scan ends
    // without a successor.
    if (!relative_.empty() && !folder) return;
    if (folder) controller.Disk().SetFSErrorFromCode(folder, error_, true);
    if (error_ != 0) {
        // The names listed so far stand for nothing: the controller keeps
        // every child and the folder is scanned again later.
        FolderScanResult result;
        result.error = error_;
        controller.Scans().ProcessScannedEntry(folder, result);
        return;
    }
    // Finds are posted before the subfolders are looked at, because FinishListing only descends
    // into folders that have an entry in the tree.
    PostFound(controller, folder);
    if (done_ && !FinishListing(controller, folder)) return;
    // The successor either lists on or hands out the next subfolder. With the listing done and
    // subfolders x and y, this Complete queues x and a successor, that one queues y and another,
    // and the last finds none, reports the names and ends.
    auto next = std::make_unique<ScanFolderJob>(controller, *this);
    EntryJobOptions options;
    options.at_front = !request_.priority && !request_.prioritized;
    controller.GetJobQueue().QueueEntryJob(std::move(next), options);
}

void ScanFolderJob::PostFound(EntryJobController& controller, SyncFileEntry* folder) {
    FSEventOptions event;
    event.check_on_disk = event_flag_;
    event.report_back = false;
    event.self_repost = true;
    event.verify_drive = true;
    event.scan = request_;
    for (const NameMap::iterator& found : found_) {
        const Item& item = found->second;
        CountItem(request_, *item.info);
        const std::string tree_path = JoinRelative(relative_, found->first);
        // The listing ran while the tree could change. If the entry no longer matches what Setup
        // saw, the disk information is withheld.
        const bool outdated =
            IsEntryOutdated(controller, item.entry, controller.ParseLocalPath(tree_path), true);
        controller.Scans().ProcessScannedPath(tree_path, folder, item.entry.Get(),
                                              outdated ? nullptr : item.info, event);
    }
    found_.clear();
}

// Runs when the listing is complete, once per successor. True means a subfolder was queued and
// another successor is needed; false means the names were reported and the scan of this folder is
// over.
bool ScanFolderJob::FinishListing(EntryJobController& controller, SyncFileEntry* folder) {
    // The filtering is done once; the flag travels with the successors, which receive the lists
    // already reduced.
    if (!subfolders_prepared_) {
        subfolders_prepared_ = true;
        for (auto it = subfolders_.begin(); it != subfolders_.end();) {
            SyncFileEntry* entry =
                controller.FindEntryByDiskPath(controller.ParseLocalPath(it->relative));
            // A folder new on disk is scanned once its own event made its
            // entry; a remote-only one is not descended into.
            if (entry && entry->GetType() == kEntryFolder && entry->IsDownloaded(true)) {
                it->entry.Reset(entry);
                ++it;
            } else {
                it = subfolders_.erase(it);
            }
        }
        // Names without disk information came from the tree and were not listed. They must go
        // before the report: with a and b in the tree and b and c on disk, b and c remain, which
        // shows a as missing.
        for (auto it = names_.begin(); it != names_.end();) {
            it = it->second.info ? std::next(it) : names_.erase(it);
        }
    }
    if (subfolders_.empty()) {
        FolderScanResult result;
        for (const auto& [name, item] : names_) result.names.insert(name);
        controller.Scans().ProcessScannedEntry(folder, result);
        return false;
    }
    // The subfolder shares this request, and with it the priority, the cancellation and the
    // counters. Its entry may be gone by now; the constructor then looks the path up again.
    Subfolder next = std::move(subfolders_.front());
    subfolders_.pop_front();
    controller.GetJobQueue().QueueEntryJob(std::make_unique<ScanFolderJob>(
        controller, next.entry.Get(), next.path, false, request_, *tree_));
    return true;
}

void ScanFolderJob::OnOutdated(EntryJobController& controller) {
    // Must come before the new scan is queued, which would otherwise meet this job's own mark and
    // count as redundant.
    ClearMark();
    if (request_.IsCancelled() || relative_.empty()) return;
    SyncFileEntry* entry = controller.FindEntryByDiskPath(controller.ParseLocalPath(relative_));
    if (!entry || entry->GetType() != kEntryFolder || !entry->IsDownloaded(true)) return;
    LogMessage(LOG_FS, "FC[%O]: Restarting outdated scan job as entry \"%s\" is an existing folder",
               &controller.GetLogKey(), path_.c_str());
    controller.Scans().QueueFolderScan(path_, request_);
}

// ---------------------------------------------------------------------------
// ScanSyncedFilesJob

ScanSyncedFilesJob::Cache::Cache(EntryJobController& controller)
    : controller_(controller.shared_from_this()) {}

// Runs when the last job sharing the cache is gone, which is how the end of the walk is noticed,
// also after a cancellation or a listing error. Items still held go out as the final batch, whose
// Complete reports the end; with none left, the end is reported directly.
ScanSyncedFilesJob::Cache::~Cache() {
    EntryJobController& controller = *controller_;
    if (!items.empty()) {
        controller.GetJobQueue().QueueEntryJob(
            std::make_unique<ProcessSyncedFilesJob>(controller, std::move(items), true));
        return;
    }
    // The posted call can run after this cache is destroyed, so it holds the controller itself.
    std::shared_ptr<EntryJobController> held = controller_;
    controller.PostToControllerThread([held] { held->Scans().OnSyncedFilesScanned(); });
}

ScanSyncedFilesJob::ScanSyncedFilesJob(EntryJobController& controller, const std::string& path,
                                       ScanRequest request, std::shared_ptr<Cache> cache)
    : IndexingJob(controller),
      path_(path),
      request_(std::move(request)),
      pass_time_(PassTime(controller.Policy())),
      cache_(std::move(cache)) {
    // The first job of a walk creates the cache; continuations and subfolder jobs get the same
    // one.
    if (!cache_) cache_ = std::make_shared<Cache>(controller);
    if (!RelativeTo(controller.Disk().GetRootPath(), path_, &relative_)) outside_ = true;
    if (!relative_.empty()) BaseEntryJob::SetPath(controller.ParseLocalPath(relative_));
    SetActivity(ScanFolderJob::kActivityKind, controller.GetActivityMonitor());
}

ScanSyncedFilesJob::ScanSyncedFilesJob(EntryJobController& controller, ScanSyncedFilesJob& job)
    : IndexingJob(controller, job),
      path_(job.path_),
      relative_(job.relative_),
      request_(job.request_),
      done_(job.done_),
      pass_time_(job.pass_time_),
      outside_(job.outside_),
      root_(job.root_),
      listing_(job.listing_),
      listed_(std::move(job.listed_)),
      subfolders_(std::move(job.subfolders_)),
      cache_(job.cache_) {
    SetActivity(ScanFolderJob::kActivityKind, controller.GetActivityMonitor());
}

const std::string& ScanSyncedFilesJob::GetName() const {
    static const std::string name = "ScanSyncedFilesJob";
    return name;
}

int32_t ScanSyncedFilesJob::Setup(EntryJobController& controller) {
    if (request_.IsCancelled() || outside_) return kJobSkip;
    if (done_) return kJobComplete;
    if (!root_) root_ = controller.Disk().GetFolderRoot();
    return kJobPerformDisk;
}

bool ScanSyncedFilesJob::Perform(EntryJobController& controller) {
    if (controller.Disk().GetFolderError(false) != 0) return true;
    if (!OpenListingOnce(controller, root_, relative_, path_, &listing_, &error_)) {
        done_ = true;
        return true;
    }
    const auto begun = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begun < pass_time_) {
        if (listing_->IsEnd()) {
            done_ = true;
            return true;
        }
        // An error drops what this job still holds, and Complete queues no continuation. Jobs of
        // the walk that are already queued go on.
        if ((error_ = ListingErrorNow(controller, *listing_, path_)) != 0) return true;
        const std::string name = (*listing_)->GetName();
        const std::string full = path_ + "/" + name;
        SyncFileInfo info = ListedItem(root_, *listing_, relative_, path_, name, 0);
        const bool folder = info.GetError() == 0 && info.IsDirectory();
        // Only ignored folders are left out, with all they hold; ignored
        // files are recorded like others.
        if (!folder || !controller.Policy().IsPathIgnored(full)) {
            if (folder) subfolders_.push_back(full);
            listed_.push_back(std::move(info));
        }
        listing_->Next();
    }
    // Catches a listing that ended just as the time ran out, so that no further pass is needed.
    if (listing_->IsEnd()) done_ = true;
    return true;
}

void ScanSyncedFilesJob::Complete(EntryJobController& controller) {
    if (controller.Disk().GetFolderError(false) != 0 || request_.IsCancelled() || error_ != 0)
        return;
    // Subfolders go before the folder's own items, which stay in listed_ and move on with the
    // continuation. They reach the code below only once no subfolder is left, so each is counted
    // and cached once.
    if (!subfolders_.empty()) {
        const std::string next = std::move(subfolders_.front());
        subfolders_.pop_front();
        EntryJobOptions front;
        front.at_front = true;
        // Queued at the front in this order, the subfolder runs first: the
        // walk goes depth first.
        controller.GetJobQueue().QueueEntryJob(
            std::make_unique<ScanSyncedFilesJob>(controller, *this), front);
        controller.GetJobQueue().QueueEntryJob(
            std::make_unique<ScanSyncedFilesJob>(controller, next, request_, cache_), front);
        return;
    }
    for (const SyncFileInfo& info : listed_) CountItem(request_, info);
    std::move(listed_.begin(), listed_.end(), std::back_inserter(cache_->items));
    // The moved-from elements are still in the vector, and a continuation would carry them into
    // the cache as empty records.
    listed_.clear();
    const std::shared_ptr<TransferSettings> settings = controller.Policy().GetSettings();
    const size_t batch = static_cast<size_t>(
        std::max(1, settings ? settings->Get<int>(TS_db_save_files_count_limit) : 1000));
    // The check comes after a whole pass was added, so a batch can exceed the setting: with 500
    // set, 480 cached and 30 new items, 510 go out together.
    if (cache_->items.size() >= batch) {
        controller.GetJobQueue().QueueEntryJob(
            std::make_unique<ProcessSyncedFilesJob>(controller, std::move(cache_->items), false));
        cache_->items.clear();
    }
    // When the listing is done no successor is queued, and this job's hold on the cache ends with
    // it.
    if (!done_) {
        EntryJobOptions front;
        front.at_front = true;
        controller.GetJobQueue().QueueEntryJob(
            std::make_unique<ScanSyncedFilesJob>(controller, *this), front);
    }
}

// ---------------------------------------------------------------------------
// ProcessSyncedFilesJob

ProcessSyncedFilesJob::ProcessSyncedFilesJob(EntryJobController& controller,
                                             std::vector<SyncFileInfo> items, bool final)
    : BaseEntryJob(), items_(std::move(items)), final_(final) {
    (void)controller;
    // The job stands for no single file, so its own address serves as part of its path and sets it
    // apart from other batches that exist at the same time.
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<void*>(this));
    SetPath(PathVector(std::vector<std::string>{"prefix_veRniBYlPHAl", address}, '/'));
}

const std::string& ProcessSyncedFilesJob::GetName() const {
    static const std::string name = "ProcessSyncedFilesJob";
    return name;
}

bool ProcessSyncedFilesJob::Perform(EntryJobController& controller) {
    const std::shared_ptr<SyncedFilesDB> db = controller.Disk().GetSyncedFilesDb();
    const FolderKey* key = controller.GetFolderKey();
    // Without a database or a folder key the batch is not recorded, but Complete still runs for
    // the final one.
    if (!db || !key) return true;
    const std::string root = controller.Disk().GetRootPath();
    std::vector<SyncedFileRecord> records;
    records.reserve(items_.size());
    for (const SyncFileInfo& info : items_)
        records.push_back(SyncedFileRecord::FromFileInfo(info, root, key->GetHashProvider()));
    // Refused while the records are in error: the batch is dropped.
    if (db->AddAll(records)) recorded_ = records.size();
    return true;
}

void ProcessSyncedFilesJob::Complete(EntryJobController& controller) {
    // Only the batch made by the cache's destructor is final, and it reports the end whether or
    // not its records were stored.
    if (final_) controller.Scans().OnSyncedFilesScanned();
}
