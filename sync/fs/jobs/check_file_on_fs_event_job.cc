/*
 * Carries one file-system event from the controller to the disk and back. Setup asks whether the
 * path is to be processed and copies the parent entry, Perform reads the parent, the path and
 * perhaps a second path, and Complete turns the findings into a parent scan, a rename check or
 * plain events. Perform leaves its findings in flags_, context_.info and second_, which Complete
 * reads. The mark that the constructor may put on the tree node is let go in Setup, in OnOutdated
 * or, on the controller thread, in the destructor.
 */
#include "sync/fs/jobs/check_file_on_fs_event_job.h"

#include <utility>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"

namespace {

PathEntryRecord RecordOf(const FSPathContext& context) {
    return PathEntryRecord{context.components, context.entry};
}

std::shared_ptr<SyncFileInfo> ReadInfo(const std::string& path, uint32_t flags) {
    // Through the folder's held root: a link among the parents is never
    // followed.
    return std::make_shared<SyncFileInfo>(EntryLocation(path).ReadInfo(flags));
}

}  // namespace

CheckFileOnFSEventJob::CheckFileOnFSEventJob(EntryJobController& controller,
                                             const FSPathContext& context,
                                             const FSEventOptions& event)
    : IndexingJob(controller, RecordOf(context)),
      context_(context),
      event_(event),
      owner_(controller.weak_from_this()) {
    // A forced scan and a path with a placeholder extension get their check even while another one
    // waits: TakeMark then neither tests nor sets the mark and only notes the file identifier.
    TakeMark(event_.scan.forced || HasPlaceholderExtension(context_.path));
}

// Takes no mark, so a pair is never dropped for a check already waiting. second_path_ is declared
// ahead of second_ and so reads the pointer before it is moved from; with the members the other
// way round the path would come out empty.
CheckFileOnFSEventJob::CheckFileOnFSEventJob(EntryJobController& controller,
                                             const FSPathContext& context,
                                             std::shared_ptr<SyncFileInfo> second,
                                             const FSEventOptions& event)
    : IndexingJob(controller, RecordOf(context)),
      context_(context),
      second_path_(second && second->HasPath() ? second->GetPath() : std::string()),
      second_(std::move(second)),
      event_(event),
      owner_(controller.weak_from_this()) {
    event_.self_repost = true;
    // Perform searches for a vanished file under another path only while this identifier is valid.
    if (context_.entry != nullptr) expected_id_ = context_.entry->GetFileId();
}

CheckFileOnFSEventJob::~CheckFileOnFSEventJob() {
    if (event_.report_back && (flags_ & kScannerTold) == 0) {
        // Dropped before it was looked at: the scanner posts the other path
        // of a move.
        if (std::shared_ptr<EntryJobController> owner = owner_.lock())
            owner->Scans().ReportEventToScanner(context_.path, false);
    }
    std::shared_ptr<EntryJobController> owner = owner_.lock();
    // The node belongs to the controller thread, so a destructor on another thread leaves it
    // alone. After Setup or OnOutdated this call does nothing, since kHoldsMark is already
    // cleared.
    if (owner && owner->IsControllerThread()) ReleaseMark(*owner);
}

void CheckFileOnFSEventJob::TakeMark(bool forced) {
    SyncFileEntry* entry = context_.entry;
    // A path the tree does not hold has no node to mark and no identifier to expect.
    if (entry == nullptr) return;
    SyncNode* node = entry->GetNode();
    if (!forced && node != nullptr) {
        if ((node->GetFlags() & SyncNode::kEventCheckQueued) != 0) {
            // The waiting job owns the mark. This one goes without kHoldsMark, so its destruction
            // cannot clear the mark of the other.
            SetValid(false);
            return;
        }
        node->SetFlags(SyncNode::kEventCheckQueued);
        flags_ |= kHoldsMark;
        marked_ = GetEntryRef();
        marked_node_ = node;
        marked_path_ = entry->GetPathVector();
    }
    expected_id_ = entry->GetFileId();
}

void CheckFileOnFSEventJob::ReleaseMark(const EntryJobController& controller) {
    if ((flags_ & kHoldsMark) == 0) return;
    // Cleared first, which makes a second call harmless: Setup, OnOutdated and the destructor may
    // each run this for the same job.
    flags_ &= static_cast<uint8_t>(~kHoldsMark);
    // Through a reference of its own: an outdated job has lost its entry
    // reference by the time it is told.
    SyncFileEntry* entry = marked_.Get();
    marked_.Reset(nullptr);
    if (entry == nullptr) {
        // The entry took a new version meanwhile (its change indexed, its
        // hash found): the mark is on its node all the same. Left there, it
        // would drop every later check of the path as one already waiting,
        // and a change of the file would never be indexed.
        SyncFileEntry* now = controller.FindEntryByPathVector(marked_path_);
        // Another node may stand at the path by now, and a mark on it would belong to another job;
        // only the node that was marked counts.
        if (now != nullptr && now->GetNode() == marked_node_) entry = now;
    }
    marked_node_ = nullptr;
    if (entry != nullptr && entry->GetNode() != nullptr)
        entry->GetNode()->ClearFlags(SyncNode::kEventCheckQueued);
}

const std::string& CheckFileOnFSEventJob::GetName() const {
    static const std::string name = "CheckFileOnFSEventJob";
    return name;
}

FCPriority CheckFileOnFSEventJob::GetPriority() const {
    return event_.scan.priority ? *event_.scan.priority : 1;
}

int32_t CheckFileOnFSEventJob::Setup(EntryJobController& controller) {
    // Let go before the disk is read: an event that arrives from here on queues a check of its
    // own, instead of being dropped for one that may already have seen the older state.
    ReleaseMark(controller);
    const bool processable =
        controller.Scans().ProcessFSEventForPath(context_, event_.scan, event_.self_repost);
    if (context_.parent != nullptr) {
        parent_copy_ = std::make_unique<SyncFileEntry>(*context_.parent);
        parent_disk_path_ = context_.parent->GetPathOnDisk();
    }
    if (event_.report_back) {
        controller.Scans().ReportEventToScanner(context_.path,
                                                processable && controller.Store().UsesFileIDs());
        // Keeps the destructor from telling the scanner a second time.
        flags_ |= kScannerTold;
    }
    // Tested after the report, so that a cancelled scan still gives the scanner its answer.
    if (event_.scan.IsCancelled()) return kJobSkip;
    return processable ? kJobPerformDisk : kJobSkip;
}

bool CheckFileOnFSEventJob::Perform(EntryJobController& controller) {
    // Complete tests the folder error again and ends there too, so nothing is concluded from a
    // folder that cannot be read.
    if (controller.Disk().GetFolderError(false) != 0) return true;
    const uint32_t fix_flags = controller.Store().GetPathFixFlags(4);
    // A parent that recorded nothing of the disk has nothing to compare.
    if (parent_copy_ && parent_copy_->GetState() != 0 && parent_copy_->GetPVInfo().type != 0 &&
        event_.check_on_disk) {
        std::shared_ptr<SyncFileInfo> parent = ReadInfo(parent_disk_path_, fix_flags);
        if (controller.Disk().CompareWithDisk(parent_copy_.get(), *parent)) {
            // A parent already invalidated, ignored or awaiting a disk operation is not scanned
            // for its difference. The path itself is not read either, so Complete does nothing
            // unless the context came with information.
            if (parent_copy_->HasFlag(SyncFileEntry::kInvalidated) ||
                parent_copy_->HasFlag(SyncFileEntry::kIgnored) ||
                parent_copy_->HasFlag(SyncFileEntry::kPendingDiskOperation)) {
                return true;
            }
            const SyncFileEntry::PVInfo on_disk(*parent, controller.Store().GetPosixAclMode());
            const SyncFileEntry::PVInfo& in_tree = parent_copy_->GetPVInfo();
            LogMessage(LOG_FS,
                       "FC[%O]: got fs event for path \"%s\", but its parent has been changed "
                       "(%O != %O). repost fs event for parent",
                       &controller.GetLogKey(), context_.path.c_str(), &on_disk, &in_tree);
            // The scan of the parent takes the place of this check, so the path is not read at
            // all.
            flags_ |= kRescanParent;
            return true;
        }
    }
    if (!context_.info) context_.info = ReadInfo(context_.path, fix_flags);
    const SyncFileInfo& info = *context_.info;
    if (event_.verify_drive && context_.parent == nullptr && !event_.scan.prioritized &&
        !info.Exists()) {
        if (!controller.Disk().IsDriveAvailable()) {
            // Complete returns on the cleared flag, so the missing path is not processed as a
            // deletion.
            flags_ &= static_cast<uint8_t>(~kDriveAvailable);
            LogMessage(LOG_FS, "FC[%O]: Failed to check mutex file for removal for \"%s\"",
                       &controller.GetLogKey(), context_.path.c_str());
            return true;
        }
    }
    // For example, the tree knows a.txt under identifier 7 and the path is gone: if identifier 7
    // now leads to b.txt, b.txt becomes the second path. Finding a.txt again is no rename and
    // leaves the second path empty.
    if (info.GetError() != 0 && !info.Exists() && expected_id_.IsValid()) {
        if (second_path_.empty()) {
            if (controller.Store().CanFindPathByFileID() && controller.Store().UsesFileIDs()) {
                const std::string found = GetPathByFileID(expected_id_);
                if (!found.empty() && found != context_.path) {
                    second_path_ = found;
                    second_ = ReadInfo(found, fix_flags);
                }
            }
        } else if (!second_) {
            second_ = ReadInfo(second_path_, fix_flags);
        }
    }
    if (!second_path_.empty() && !second_) {
        second_ = ReadInfo(second_path_, fix_flags);
        flags_ &= static_cast<uint8_t>(~kDetectRename);
        return true;
    }
    // With both paths on the disk nothing has moved; without the flag Complete processes them as
    // two separate events.
    if (!second_path_.empty() && second_ && info.Exists() && second_->Exists())
        flags_ &= static_cast<uint8_t>(~kDetectRename);
    return true;
}

void CheckFileOnFSEventJob::Complete(EntryJobController& controller) {
    if (controller.Disk().GetFolderError(false) != 0 || event_.scan.IsCancelled() ||
        (flags_ & kDriveAvailable) == 0 || !GetError().empty()) {
        return;
    }
    // Dropping the second information, here and for a target outside the folder, leaves the event
    // to be processed for its own path alone.
    if (second_ && second_path_ == context_.path) {
        LogMessage(LOG_FS, "FC[%O]: Will ignore rename into the same path for file \"%s\"",
                   &controller.GetLogKey(), context_.path.c_str());
        second_.reset();
    }
    if (second_ && !IsPathInside(controller.Disk().GetRootPath(), second_path_)) {
        LogMessage(LOG_FS, "FC[%O]: Will ignore rename outside of shared folder for file \"%s\"",
                   &controller.GetLogKey(), context_.path.c_str());
        second_.reset();
    }
    if (context_.info && second_) {
        const SyncFileInfo::FileID id = context_.info->GetFileID();
        if (id.IsValid() && id == second_->GetFileID()) {
            LogMessage(LOG_FS,
                       "FC[%O]: Detected file_id collision: \"%s\" and \"%s\" both have file_id "
                       "= %O",
                       &controller.GetLogKey(), context_.path.c_str(), second_path_.c_str(), &id);
        }
    }
    if ((flags_ & kRescanParent) != 0) {
        controller.Scans().ScanPath(parent_disk_path_, 0);
        return;
    }
    // The tree may have changed since Setup: the entries are looked up again.
    std::unique_ptr<FSPathContext> context =
        context_.info && context_.info->HasPath() && context_.info->GetPath() == context_.path
            ? controller.Scans().MakeEventContext(context_.info)
            : nullptr;
    // The fresh context is used only if it was made from information of this very path; otherwise
    // the one the event came with stands.
    FSPathContext& current = context ? *context : context_;
    if ((flags_ & kDetectRename) == 0) {
        if (current.info) controller.Scans().ProcessFSEvent(current, nullptr, false, event_.scan);
        if (second_) {
            std::unique_ptr<FSPathContext> other = controller.Scans().MakeEventContext(second_);
            controller.Scans().ProcessFSEvent(*other, nullptr, false, event_.scan);
        }
        return;
    }
    if (!current.info) return;
    // A valid identifier lets the rename be verified first. Without one the pair goes straight to
    // ProcessFSEvent.
    if (second_ && second_->GetFileID().IsValid()) {
        controller.Scans().QueueVerifyRename(current, second_path_, second_->GetFileID(),
                                             event_.scan);
        return;
    }
    controller.Scans().ProcessFSEvent(current, second_, true, event_.scan);
}

void CheckFileOnFSEventJob::OnOutdated(EntryJobController& controller) {
    ReleaseMark(controller);
    if (event_.scan.IsCancelled()) return;
    // The event is posted anew, so the destructor must not report this job to the scanner as
    // dropped.
    event_.report_back = false;
    event_.verify_drive = true;
    controller.Scans().HandleFSEvent(context_.path, event_.check_on_disk, false, event_.self_repost,
                                     true, event_.scan);
    // The pair is not kept together: each path is posted as an event of its own.
    if (!second_path_.empty()) {
        event_.self_repost = true;
        controller.Scans().HandleFSEvent(second_path_, event_.check_on_disk, false, true, true,
                                         event_.scan);
    }
}
