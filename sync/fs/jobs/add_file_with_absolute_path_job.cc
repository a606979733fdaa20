// The chain of an add: the first job stats the path; a file goes to a
// new-entry job from Complete, a folder is listed a pass at a time, and each
// Complete hands out what the pass listed before a continuation lists on.
// Which item of a folder is new, unchanged or changed is decided against the
// tree on the controller thread, never during the listing.
#include "sync/fs/jobs/add_file_with_absolute_path_job.h"

#include <errno.h>

#include <algorithm>

#include "sync/fs/jobs/entry_job_queue.h"
#include "sync/fs/jobs/file_entry_job.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/unicode_forms.h"

namespace {

// The mark of a folder that an iterative transfer has added in full.
constexpr uint32_t kTransferredMark = 1u << 14;

// A path that ends in '/' yields an empty name; "a/b" yields "b" and "b" stays "b".
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty parent stands for the root of the tree, so the result gets no leading separator: "" and
// "b" give "b", "a" and "b" give "a/b".
std::string JoinTreePath(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    if (name.empty()) return parent;
    return parent + "/" + name;
}

// The child's path below the root of the add; empty when it is not below.
std::string BelowRoot(const std::string& path, const std::string& root) {
    // A path equal to the root also gives an empty result, since nothing of it lies below.
    // ListPass reads empty as "no ignore rule applies", so an add without a root text skips the
    // ignore check.
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0)
        return std::string();
    // A root such as "/" already ends at a component boundary, so the matching prefix is enough:
    // "/etc" gives "etc".
    if (root.back() == '/') return path.substr(root.size());
    // The prefix must end at a component boundary. With root "/data/a", the path "/data/ab"
    // matches seven characters but continues with 'b', so it is a sibling and not a child.
    if (path[root.size()] != '/') return std::string();
    return path.substr(root.size() + 1);
}

}  // namespace

bool AddFileWithAbsolutePathJob::IsRefusedLink(EntryJobController& controller,
                                               const SyncFileInfo& info,
                                               const std::string& tree_path) const {
    // A job in iterations waits until its receivers' trees equal its own; a
    // link they must refuse would keep them apart for good. It is left out
    // as a receiver leaves it out: by the same rule, at the same depth.
    if (files_limit_ == 0 || !info.IsSymlink()) return false;
    // The depth handed to the target check is that of the folder holding the link: "a/b/link" has
    // three components and gives 2. The test for zero keeps the unsigned subtraction from wrapping
    // to a huge depth.
    const size_t components = controller.ParseLocalPath(tree_path).GetCount();
    if (IsAcceptableLinkTarget(info.GetLinkTarget(), components > 0 ? components - 1 : 0))
        return false;
    LogMessage(LOG_FS,
               "FC[%O]: leaving out link \"%s\" with tree path \"%s\" - its target is outside "
               "the folder",
               &controller.GetLogKey(), info.GetPath().c_str(), tree_path.c_str());
    return true;
}

// The usual value of maker_, called by QueueNewEntry. The job gets its own copy of the info, so it
// does not depend on the lifetime of the add that found the item.
std::unique_ptr<FilesControllerJob> AddFileWithAbsolutePathJob::MakeNewEntryJob(
    EntryJobController& controller, const SyncFileInfo& info, const std::string& tree_path,
    const std::string& root_text, bool skip_failed) {
    auto job = std::make_unique<NewEntryWithAbsolutePathJob>(
        controller, std::make_shared<SyncFileInfo>(info), tree_path, skip_failed);
    // What follows from the new entry (a new folder's own add) keeps the
    // root of the add.
    job->SetRootText(root_text);
    return job;
}

AddFileWithAbsolutePathJob::AddFileWithAbsolutePathJob(EntryJobController& controller,
                                                       const std::string& tree_path,
                                                       const std::string& root_text,
                                                       bool skip_failed)
    : IndexingJob(controller),
      root_text_(root_text),
      skip_failed_(skip_failed),
      maker_(MakeNewEntryJob) {
    // Without settings the three members below keep their initial values.
    if (std::shared_ptr<TransferSettings> settings = controller.Policy().GetSettings()) {
        normalize_ = settings->Get<bool>(TS_normalize_unicode_paths);
        ignore_modified_ = settings->Get<bool>(TS_ignore_modified_files);
        // A negative delay is clamped to 0. The deadline is then already over after the first
        // child, so ListPass handles one child a pass.
        pass_time_ =
            std::chrono::seconds(std::max(0, settings->Get<int>(TS_fs_indexing_flag_delay)));
    }
    // Read once here and copied into the continuations, so a chain keeps the limit it began with.
    // Zero means the transfer does not run in iterations, which turns off the refused-link rule,
    // the listing caps and the transferred mark.
    files_limit_ = controller.Policy().GetTransferFilesLimit();
    // The path is normalized before it is parsed, so that the job's path and the later tree
    // lookups use the same form. The absolute path keeps the spelling found on disk.
    tree_path_ = normalize_ ? ToPrecomposedForm(tree_path) : tree_path;
    SetPath(controller.ParseLocalPath(tree_path_));
    SetActivity(kActivityKind, controller.GetActivityMonitor());
}

AddFileWithAbsolutePathJob::AddFileWithAbsolutePathJob(EntryJobController& controller,
                                                       const std::string& absolute_path,
                                                       const std::string& tree_path,
                                                       const std::string& root_text,
                                                       bool skip_failed)
    : AddFileWithAbsolutePathJob(controller, tree_path, root_text, skip_failed) {
    absolute_path_ = absolute_path;
}

// With the info handed in, PerformFirstPass does not query the path again. ProcessList uses this
// form for subfolders it has just listed.
AddFileWithAbsolutePathJob::AddFileWithAbsolutePathJob(EntryJobController& controller,
                                                       const SyncFileInfo& info,
                                                       const std::string& tree_path,
                                                       const std::string& root_text,
                                                       bool skip_failed)
    : AddFileWithAbsolutePathJob(controller, tree_path, root_text, skip_failed) {
    absolute_path_ = info.GetPath();
    info_ = std::make_shared<SyncFileInfo>(info);
}

// Makes the continuation of a job. The listed children are moved, not copied, and the iterator is
// shared, so the old job must neither hand out children nor list on afterwards. The error and
// passed_over_ are not carried over: the new job starts without a failure.
AddFileWithAbsolutePathJob::AddFileWithAbsolutePathJob(EntryJobController& controller,
                                                       AddFileWithAbsolutePathJob& job)
    : IndexingJob(controller),
      root_text_(job.root_text_),
      absolute_path_(job.absolute_path_),
      tree_path_(job.tree_path_),
      info_(job.info_),
      listed_files_(std::move(job.listed_files_)),
      listed_folders_(std::move(job.listed_folders_)),
      listing_(job.listing_),
      pass_time_(job.pass_time_),
      done_(job.done_),
      skip_failed_(job.skip_failed_),
      files_limit_(job.files_limit_),
      second_pass_(job.second_pass_),
      existing_(job.existing_),
      normalize_(job.normalize_),
      ignore_modified_(job.ignore_modified_),
      classified_(job.classified_),
      maker_(job.maker_) {
    SetPath(controller.ParseLocalPath(tree_path_));
    SetActivity(kActivityKind, controller.GetActivityMonitor());
}

const std::string& AddFileWithAbsolutePathJob::GetName() const {
    static const std::string name = "AddFileWithAbsolutePathJob";
    return name;
}

// Records the failure; reporting it is left to Complete and ProcessList. Fail(0, "") clears a
// recorded one.
void AddFileWithAbsolutePathJob::Fail(uint32_t code, const char* text) {
    error_code_ = code;
    error_text_ = text;
}

// ---------------------------------------------------------------------------
// Setup

int32_t AddFileWithAbsolutePathJob::Setup(EntryJobController& controller) {
    // This check precedes the others so that even a finished listing with children still to hand
    // out waits for the limit. The postponed job takes over the whole state, including the
    // iterator position, and this one ends as skipped.
    if (controller.Policy().IsFilesLimitReached()) {
        DebugLog(LOG_FS, "FC[%O]: postpone job for \"%s\", files limit reached",
                 &controller.GetLogKey(), absolute_path_.c_str());
        controller.Changes().PostponeJob(
            std::make_unique<AddFileWithAbsolutePathJob>(controller, *this));
        return kJobSkip;
    }
    // Folders still waiting are handed out before the disk is read again. Say a pass listed two
    // folders and three files: Complete hands out the first folder, the continuation comes
    // straight back for the second, and the one after it lists on. The three files wait in the
    // list until no folder is left ahead of them.
    if (done_ || !listed_folders_.empty()) return kJobComplete;
    // A listing in progress means that the job which opened it has passed the parent check and
    // looked up the existing entry; both hold for the continuation through the copied members.
    if (listing_) return kJobPerformDisk;

    const PathVector tree = controller.ParseLocalPath(tree_path_);
    if (!tree.empty()) {
        PathVector parent = tree;
        parent.pop_back();
        // Nothing is added under a folder the tree does not have. A job in
        // iterations that drops an item so would commit without it: it fails
        // instead.
        if (!parent.empty()) {
            // The parent of a top-level path such as "a" is empty and needs no check. For "a/b"
            // the entry "a" must exist and be a folder.
            const SyncFileEntry* folder = controller.FindEntryByPathVector(parent);
            if (!folder || folder->GetType() != kEntryFolder) {
                if (files_limit_ > 0) {
                    LogMessage(LOG_FS,
                               "FC[%O]: unable to add file \"%s\" with tree path \"%s\" - no "
                               "parent folder in the tree",
                               &controller.GetLogKey(), absolute_path_.c_str(), tree_path_.c_str());
                    controller.Reports().ReportOperationFailed(absolute_path_, ENOENT,
                                                               "no parent folder in the tree");
                }
                return kJobSkip;
            }
        }
        // May be null when the item is not in the tree yet. Complete asks the reference again and
        // tests for null, because the entry is used in a later step than this one.
        existing_.Reset(controller.FindEntryByPathVector(tree));
    }
    return kJobPerformDisk;
}

// ---------------------------------------------------------------------------
// Perform

bool AddFileWithAbsolutePathJob::Perform(EntryJobController& controller) {
    // The first job of a chain opens the listing and goes on to its first pass in the same call. A
    // single file, a passed-over item, an unreadable folder or an error leaves no listing, and
    // Complete settles it. Failures travel in error_code_, which is why the result is true in
    // either case.
    if (!listing_) {
        PerformFirstPass(controller);
        if (!listing_ || error_code_ != 0) return true;
    }
    ListPass(controller);
    return true;
}

void AddFileWithAbsolutePathJob::PerformFirstPass(EntryJobController& controller) {
    DebugLog(LOG_FS, "FC[%O]: add file \"%s\" with tree path \"%s\"", &controller.GetLogKey(),
             absolute_path_.c_str(), tree_path_.c_str());
    // The file system root is not queried. Unless an info was handed in, info_ stays null and
    // Complete goes straight to the children without classifying the root itself.
    if (absolute_path_ != "/") {
        if (!info_) {
            info_ = std::make_shared<SyncFileInfo>(
                SyncFileInfo::Create(absolute_path_, controller.Store().GetPathFixFlags(1)));
        }
        // The item the add was asked for must not vanish silently, so its failure is reported even
        // when failed items are skipped. Items further down may be passed over.
        const bool may_skip = skip_failed_ && absolute_path_ != root_text_;
        if (const int error = info_->GetError(); error != 0) {
            if (!may_skip) {
                LogMessage(LOG_FS,
                           "FC[%O]: unable to add file \"%s\" with tree path \"%s\", error - %u",
                           &controller.GetLogKey(), absolute_path_.c_str(), tree_path_.c_str(),
                           static_cast<uint32_t>(error));
                Fail(static_cast<uint32_t>(error), "unable to obtain file info");
            } else {
                DebugLog(LOG_FS,
                         "FC[%O]: unable to add file \"%s\" with tree path \"%s\", error - %u "
                         "(skipping this file due to settings)",
                         &controller.GetLogKey(), absolute_path_.c_str(), tree_path_.c_str(),
                         static_cast<uint32_t>(error));
                passed_over_ = true;
            }
            return;
        }
        // Here skip_failed_ alone decides, so an item of unknown type is passed over even when it
        // is the root of the add.
        if (info_->GetEntryType() == 0) {
            if (!skip_failed_) {
                LogMessage(LOG_FS,
                           "FC[%O]: unable to add file \"%s\" with tree path \"%s\" - unknown "
                           "file type",
                           &controller.GetLogKey(), absolute_path_.c_str(), tree_path_.c_str());
                Fail(2, "unknown file type");
            } else {
                DebugLog(LOG_FS,
                         "FC[%O]: unable to add file \"%s\" with tree path \"%s\" - unknown file "
                         "type (skipping this file due to settings)",
                         &controller.GetLogKey(), absolute_path_.c_str(), tree_path_.c_str());
                passed_over_ = true;
            }
            return;
        }
        if (!info_->IsDirectory()) {
            // A file added without a tree path lands at the top level of the tree under its own
            // name. This has to precede the link check, which derives the depth from the tree
            // path.
            if (tree_path_.empty()) {
                const std::string name = FileNameOf(info_->GetPath());
                tree_path_ = normalize_ ? ToPrecomposedForm(name) : name;
            }
            if (IsRefusedLink(controller, *info_, tree_path_)) {
                passed_over_ = true;
                return;
            }
            done_ = true;
            return;
        }
    }
    listing_ = std::make_shared<DirectoryIterator>(absolute_path_);
    // A folder that cannot be opened counts as fully listed.
    if (!listing_->IsEnd() && (*listing_)->GetError() != 0) {
        DebugLog(LOG_FS, "FC[%O]: unable to open folder \"%s\", error = %u",
                 &controller.GetLogKey(), absolute_path_.c_str(),
                 static_cast<uint32_t>((*listing_)->GetError()));
        // Dropping the iterator makes Perform return before ListPass. The folder itself is still
        // classified in Complete, so it can enter the tree without children.
        listing_.reset();
        done_ = true;
    }
}

void AddFileWithAbsolutePathJob::ListPass(EntryJobController& controller) {
    // The steady clock keeps a change of the system time from stretching or cutting a pass.
    const auto start = std::chrono::steady_clock::now();
    // With ACL sync on, the child is queried by its full path; otherwise the info is built from
    // the folder path and the current directory entry.
    const bool acl = controller.Policy().IsAclSyncEnabled();
    // At least one entry a pass, however short the pass time: a chain must
    // get on.
    for (bool first = true; first || std::chrono::steady_clock::now() - start < pass_time_;
         first = false) {
        if (listing_->IsEnd()) {
            done_ = true;
            return;
        }
        DirectoryEnumImplBase& current = **listing_;
        if (const int error = current.GetError(); error != 0) {
            // An error in the middle of a subfolder ends its listing as if it were complete, and
            // the children listed so far are still added. For the root of the add the error
            // becomes a failure, and Complete then drops the children still in the lists.
            if (skip_failed_ && absolute_path_ != root_text_) {
                done_ = true;
                return;
            }
            LogMessage(LOG_FS, "FC[%O]: scan folder job for path \"%s\" failed, error = %u",
                       &controller.GetLogKey(), absolute_path_.c_str(),
                       static_cast<uint32_t>(error));
            Fail(static_cast<uint32_t>(error), "unable to list folder children");
            return;
        }
        // Adds running beside the listing may fill the limit at any point:
        // the child then stays unconsumed for the continuation, which waits
        // for the next iteration. Consumed here, it would never be sent.
        if (files_limit_ > 0 && controller.Policy().IsFilesLimitReached()) {
            DebugLog(LOG_FS, "FC[%O]: abort listing \"%s\" - files limit reached",
                     &controller.GetLogKey(), absolute_path_.c_str());
            // Since done_ stays false, Complete still hands out what was listed and queues a
            // continuation, which Setup postpones while the limit is reached.
            return;
        }
        // The root is replaced by an empty string so that its child becomes "/etc" and not
        // "//etc".
        const std::string child = (absolute_path_ == "/" ? std::string() : absolute_path_) + "/" +
                                  FromNativePath(current.GetName());
        bool stop = false;
        // Ignore rules see the path relative to the root of the whole add, not to the folder being
        // listed: with root "/home/pics", the child "/home/pics/a/x.tmp" is tested as "a/x.tmp".
        const std::string below = BelowRoot(child, root_text_);
        if (below.empty() || !controller.Policy().IsPathIgnored(below)) {
            auto info = std::make_shared<SyncFileInfo>(
                acl ? SyncFileInfo::Create(child, controller.Store().GetPathFixFlags(1))
                    : SyncFileInfo::CreateForEntry(absolute_path_, current));
            if (const int error = info->GetError(); error != 0) {
                if (!skip_failed_) {
                    LogMessage(
                        LOG_FS, "FC[%O]: unable to obtain file info for path \"%s\", error = %u",
                        &controller.GetLogKey(), child.c_str(), static_cast<uint32_t>(error));
                    Fail(static_cast<uint32_t>(error), "unable to obtain file info");
                    return;
                }
                DebugLog(LOG_FS,
                         "FC[%O]: unable to obtain file info for path \"%s\", error = %u "
                         "(skipping this file due to settings)",
                         &controller.GetLogKey(), child.c_str(), static_cast<uint32_t>(error));
            } else if (info->GetEntryType() == 0) {
                DebugLog(LOG_FS, "FC[%O]: skip entry with path \"%s\" due to unknown file type",
                         &controller.GetLogKey(), child.c_str());
            } else if (IsRefusedLink(controller, *info, ChildTreePath(*info))) {
                // Logged; nothing of it reaches the tree.
            } else if (controller.Policy().AcceptScannedPath(*info) &&
                       (files_limit_ == 0 || !controller.Policy().ResumeSyncedFilesQuery(*info))) {
                (info->IsDirectory() ? listed_folders_ : listed_files_).push_back(info);
                if (files_limit_ > 0) {
                    // One pass may collect about a tenth of the limit. The comparison is made
                    // after the push, so a limit of 100 stops at the 11th entry, and a limit below
                    // 10 gives a cap of 0 and stops after each accepted child. Files left over
                    // from earlier passes count too.
                    const size_t cap = files_limit_ / 10;
                    if (controller.Policy().IsFilesLimitReached()) {
                        DebugLog(LOG_FS, "FC[%O]: abort listing \"%s\" - files limit reached",
                                 &controller.GetLogKey(), absolute_path_.c_str());
                        stop = true;
                    } else if (listed_files_.size() + listed_folders_.size() > cap) {
                        DebugLog(LOG_FS,
                                 "FC[%O]: abort listing \"%s\" - can't list more than %z entries "
                                 "at once",
                                 &controller.GetLogKey(), absolute_path_.c_str(), cap);
                        stop = true;
                    }
                }
            }
        }
        // The listed child is consumed before a pass ends: the continuation
        // must not list it a second time.
        listing_->Next();
        // Leaving only now, after Next, keeps the child that triggered the stop from being listed
        // again; it is already in its list.
        if (stop) return;
    }
}

// ---------------------------------------------------------------------------
// Complete

void AddFileWithAbsolutePathJob::Complete(EntryJobController& controller) {
    // A step that threw leaves the add undone: that is a failure, never a
    // silent end.
    if (error_code_ == 0 && !GetError().empty()) Fail(EIO, "unable to obtain file info");
    // A failure ends the chain: no continuation is queued and the children in the lists are not
    // handed out.
    if (error_code_ != 0) {
        controller.Reports().ReportOperationFailed(absolute_path_,
                                                   static_cast<int32_t>(error_code_), error_text_);
        return;
    }
    // The item was left out on purpose, so it is neither reported nor added.
    if (passed_over_) return;

    // Settles the add's own item once per chain: the flag is set before classifying and copied to
    // the continuations. An add into the tree root has an empty tree path and no entry of its own
    // to compare.
    if (!classified_ && info_ && info_->GetError() == 0 && !tree_path_.empty()) {
        classified_ = true;
        const Classification state = Classify(controller, *info_, tree_path_);
        // For a new item the chain stops here and whatever Perform has listed is discarded. A new
        // folder is listed again by the add that follows from its entry.
        if (state == kNew) {
            QueueNewEntry(controller, *info_, tree_path_);
            return;
        }
        if (state == kChanged && !ignore_modified_) {
            controller.Reports().ReportOperationFailed(absolute_path_, 2, "changed on disk");
            return;
        }
        // Classify has recorded a failure for a changed item; with ignore_modified_ set it is
        // withdrawn and the item is treated as unchanged.
        Fail(0, "");
        // The children of the first pass move into the continuation, which hands them out. An
        // unchanged file needs nothing more.
        if (info_->IsDirectory()) QueueContinuation(controller);
        return;
    }

    // False means that a continuation already owns the lists, or that the chain ended in a
    // failure. Going on here would queue a second continuation for the same listing.
    if (!ProcessList(controller, &listed_folders_)) return;
    if (!ProcessList(controller, &listed_files_)) return;

    if (done_) {
        // Reached with both lists empty. Only a folder that was in the tree beforehand, in a
        // transfer with iterations, gets the mark.
        SyncFileEntry* existing = existing_.Get();
        if (!existing || existing->GetType() != kEntryFolder || files_limit_ == 0) return;
        // The mark is set one turn later: the first arrival sets second_pass_ and queues a
        // continuation, Setup sends that one straight to Complete because done_ is set, and the
        // second arrival marks the folder.
        if (second_pass_) {
            existing->SetFlag(kTransferredMark, true);
            controller.Changes().MarkChanged();
            controller.Changes().MarkSynced(*existing);
            return;
        }
        second_pass_ = true;
    }
    QueueContinuation(controller);
}

AddFileWithAbsolutePathJob::Classification AddFileWithAbsolutePathJob::Classify(
    EntryJobController& controller, const SyncFileInfo& info, const std::string& tree_path) {
    // The tree is searched afresh, because it may have changed since the item was listed.
    SyncFileEntry* entry = controller.FindEntryByPathVector(controller.ParseLocalPath(tree_path));
    if (!entry) return kNew;
    // An entry with this flag counts as new whether or not it differs from the disk, so it is
    // added again and its change is not reported as a failure.
    const bool force = entry->HasFlag(SyncFileEntry::kForceUpdate);
    if (controller.Disk().CompareWithDisk(entry, info)) {
        if (force) return kNew;
        LogMessage(LOG_FS, "FC[%O]: file %O with tree path \"%s\" was changed on disk",
                   &controller.GetLogKey(), entry->GetFullPathFmt().get(), tree_path.c_str());
        // Stored for the caller, which either reports it or clears it when modified files are
        // ignored.
        Fail(2, "changed on disk");
        return kChanged;
    }
    return force ? kNew : kUnchanged;
}

// Hands out the listed children from the front. True means the list is drained; false means the
// caller must stop. New files are queued in one go, but a folder ends the call, so one folder is
// handed out per turn.
bool AddFileWithAbsolutePathJob::ProcessList(EntryJobController& controller,
                                             std::list<std::shared_ptr<SyncFileInfo>>* list) {
    while (!list->empty()) {
        const std::shared_ptr<SyncFileInfo> item = list->front();
        // The item leaves the list before a continuation can be queued. Otherwise it would move
        // along with the list and be handled twice.
        list->pop_front();
        const std::string tree_path = ChildTreePath(*item);
        const bool folder = item->IsDirectory();
        const Classification state = Classify(controller, *item, tree_path);
        if (state == kNew) {
            QueueNewEntry(controller, *item, tree_path);
            // The controller lists a new folder once its entry is in the tree.
            if (folder) {
                QueueContinuation(controller);
                return false;
            }
            continue;
        }
        if (state == kChanged && !ignore_modified_) {
            // The report names the child, not the folder being listed. No continuation follows, so
            // the rest of the folder is left undone.
            controller.Reports().ReportOperationFailed(
                item->GetPath(), static_cast<int32_t>(error_code_), error_text_);
            return false;
        }
        Fail(0, "");
        if (folder) {
            QueueContinuation(controller);
            // A folder already in the tree gets an add of its own to look for changes inside it.
            // It keeps the root text, so ignore rules and the handling of failed items still refer
            // to the original root.
            auto job = std::make_unique<AddFileWithAbsolutePathJob>(controller, *item, tree_path,
                                                                    root_text_, skip_failed_);
            // The constructor installs the default maker, so one that was replaced on this job has
            // to be passed on.
            job->maker_ = maker_;
            EntryJobOptions options;
            options.at_front = true;
            controller.GetJobQueue().QueueEntryJob(std::move(job), options);
            return false;
        }
    }
    return true;
}

// ListPass checks links and ProcessList classifies with this same path, so both see one spelling.
// Normalization touches the tree path; the info keeps the name as found on disk.
std::string AddFileWithAbsolutePathJob::ChildTreePath(const SyncFileInfo& info) const {
    const std::string name = FileNameOf(info.GetPath());
    return JoinTreePath(tree_path_, normalize_ ? ToPrecomposedForm(name) : name);
}

void AddFileWithAbsolutePathJob::QueueNewEntry(EntryJobController& controller,
                                               const SyncFileInfo& info,
                                               const std::string& tree_path) {
    if (!maker_) {
        // No way to hash and add the item: the add fails rather than end as
        // if it had been done.
        controller.Reports().ReportOperationFailed(info.GetPath(), ENOSYS, "unable to add file");
        return;
    }
    std::unique_ptr<FilesControllerJob> job =
        maker_(controller, info, tree_path, root_text_, skip_failed_);
    // A maker may return null, and then nothing is queued. New entries go in with default options,
    // without the at_front that continuations ask for.
    if (job) controller.GetJobQueue().QueueEntryJob(std::move(job));
}

// Empties this job's lists into the new job, so it must be the last use of them and happen at most
// once per job. The callers return right after it or touch just their own local copies and the
// settings that were copied.
void AddFileWithAbsolutePathJob::QueueContinuation(EntryJobController& controller) {
    EntryJobOptions options;
    options.at_front = true;
    controller.GetJobQueue().QueueEntryJob(
        std::make_unique<AddFileWithAbsolutePathJob>(controller, *this), options);
}
