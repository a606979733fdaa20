/*
 * Turns requested folder changes into queued calls, and signature checks into worker jobs. Each
 * entry message stores a reference and its arguments when made, and its Process makes one call
 * through that reference without using the controller passed in. The references own nothing, so
 * their targets must outlive the queued message. The signature job takes the key and fixes its
 * range in the constructor, gathers failing indexes in Run and reports them in Complete. No lock
 * guards that list, so Run must have ended before Complete reads it.
 */
#include "sync/fs/jobs/controller_messages.h"

#include <algorithm>
#include <utility>

#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/fs/received_batches.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"

namespace {

// The job-activity kind of merging received entries into the folder.
constexpr Worker::Job::Activity kMergingTreeActivity = 3;

}  // namespace

// ---------------------------------------------------------------------------
// ChangeSelectiveSyncModeMessage

ChangeSelectiveSyncModeMessage::ChangeSelectiveSyncModeMessage(StrategyModeSwitch& strategy,
                                                               uint8_t mode, bool flag,
                                                               std::function<void()> completion)
    : strategy_(strategy), mode_(mode), flag_(flag), completion_(std::move(completion)) {}

const std::string& ChangeSelectiveSyncModeMessage::GetName() const {
    // Static because a reference is returned: it stays valid after the message is gone.
    static const std::string name = "ChangeSelectiveSyncModeMessage";
    return name;
}

void ChangeSelectiveSyncModeMessage::Process(EntryJobController&) {
    // The completion is only handed on, not called here, so when it runs is up to the strategy.
    strategy_.SwitchSelectiveMode(mode_, flag_, completion_);
}

// ---------------------------------------------------------------------------
// NotifyConflictNameMessage

NotifyConflictNameMessage::NotifyConflictNameMessage(const LocalEntryLookup& entries,
                                                     ConflictNameReports& reports, std::string path)
    : entries_(entries), reports_(reports), entry_path_(std::move(path)) {}

const std::string& NotifyConflictNameMessage::GetName() const {
    static const std::string name = "NotifyConflictNameMessage";
    return name;
}

void NotifyConflictNameMessage::Process(EntryJobController&) {
    // The path is looked up now, not when the message was made, so the report reflects the entries
    // as they stand when its turn comes.
    reports_.ReportConflictName(entries_.FindLocalEntry(entry_path_));
}

// ---------------------------------------------------------------------------
// ReloadPatternListMessage

ReloadPatternListMessage::ReloadPatternListMessage(PatternListReload& watch,
                                                   const PatternList* list)
    : watch_(watch), list_(list) {}

const std::string& ReloadPatternListMessage::GetName() const {
    static const std::string name = "ReloadPatternListMessage";
    return name;
}

void ReloadPatternListMessage::Process(EntryJobController&) {
    watch_.ReloadPatternList(list_);
}

// ---------------------------------------------------------------------------
// ChangeOverwriteModeMessage

ChangeOverwriteModeMessage::ChangeOverwriteModeMessage(StrategyModeSwitch& strategy, bool on)
    : strategy_(strategy), on_(on) {}

const std::string& ChangeOverwriteModeMessage::GetName() const {
    static const std::string name = "ChangeOverwriteModeMessage";
    return name;
}

void ChangeOverwriteModeMessage::Process(EntryJobController&) {
    strategy_.ApplyOverwriteMode(on_);
}

// ---------------------------------------------------------------------------
// ChangeRootFolderMessage

ChangeRootFolderMessage::ChangeRootFolderMessage(RootFolderMove& folder, std::string root_path)
    : folder_(folder), root_path_(std::move(root_path)) {}

const std::string& ChangeRootFolderMessage::GetName() const {
    static const std::string name = "ChangeRootFolderMessage";
    return name;
}

void ChangeRootFolderMessage::Process(EntryJobController&) {
    folder_.MoveRootFolder(root_path_);
}

// ---------------------------------------------------------------------------
// VerifyFileSignatureMessage

VerifyFileSignatureMessage::VerifyFileSignatureMessage(
    std::shared_ptr<EntryJobController> controller, SignatureCheckResults& results,
    std::shared_ptr<ReceivedBatch> batch, size_t begin, size_t end)
    : controller_(std::move(controller)),
      results_(results),
      key_(controller_->GetSharedFolderKey()),
      batch_(std::move(batch)),
      begin_(begin),
      end_(std::min(end, batch_->files.size())) {
    // Uses controller_ because the parameter was moved from above and is null by now. The
    // initializers rely on the declaration order too: controller_ before key_, and batch_ before
    // end_. The clamp makes a part of 200 to 300 in a batch of 250 files end at 250.
    SetActivity(kMergingTreeActivity, controller_->GetActivityMonitor());
}

bool VerifyFileSignatureMessage::Run() {
    // The key's check is safe off the controller thread. The key was taken
    // on the controller thread: the controller may replace its own meanwhile.
    // The batch's entries are only read here; other parts read theirs at the
    // same time.
    const FolderKey* key = key_.get();
    // The range was clamped at construction, so the list must not shrink before this loop ends.
    const std::vector<std::unique_ptr<SyncFileEntry>>& files = batch_->files;
    for (size_t i = begin_; i < end_; ++i) {
        const SyncFileEntry* entry = files[i].get();
        // A missing entry or a missing key counts as a failure; without a key, the whole range
        // fails.
        if (entry && key && key->VerifyFileSignature(*entry)) continue;
        // The format quotes the path: the bare path, not its quoted form.
        const std::string path = entry ? entry->GetPath() : std::string();
        LogMessage(LOG_FS, "FC[%O]: failed to verify signature of remote file \"%s\"",
                   static_cast<const StringSerializable*>(key), path.c_str());
        // The index counts from the start of the batch, not of this part: with begin_ at 100, a
        // failing fourth entry is recorded as 103.
        failed_.push_back(i);
    }
    return true;
}

void VerifyFileSignatureMessage::Complete() {
    // Called with an empty list as well, so a part without failures is still reported as checked.
    results_.OnPartChecked(*batch_, failed_);
}

std::string VerifyFileSignatureMessage::GetDescription() const {
    return "Verifying metadata signature";
}
