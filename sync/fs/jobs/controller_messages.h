// The messages through which a files controller applies changes that must
// wait for their turn: selective-sync and overwrite mode switches, pattern
// list reloads, conflict-name notices and root-folder moves travel through
// the controller's entry-job queue (run in Setup, then SKIP), so none of them
// cuts into a job that is running. Each body belongs to the part that owns
// what it changes, which the message is handed when it is made; the message
// only carries what the body needs.
//
// VerifyFileSignatureMessage is a worker job instead: it checks the
// signatures of one batch of received entries (or of one part of a large
// batch) on the core worker pool and hands the result back to the controller
// on the controller thread.
//
// Threads: the entry messages are made anywhere and run on the controller
// thread. The signature check runs on a worker thread and touches only its
// batch and the folder key; its completion runs on the controller thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/work/worker.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/entry_job.h"

class ChangeSelectiveSyncModeMessage : public BaseEntryMessage {
public:
    ChangeSelectiveSyncModeMessage(StrategyModeSwitch& strategy, uint8_t mode, bool flag,
                                   std::function<void()> completion);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 3; }
    void Process(EntryJobController& controller) override;

private:
    StrategyModeSwitch& strategy_;
    uint8_t mode_;
    bool flag_;
    std::function<void()> completion_;
};

class NotifyConflictNameMessage : public BaseEntryMessage {
public:
    // The entry at the absolute path, when there is one, is reported.
    NotifyConflictNameMessage(const LocalEntryLookup& entries, ConflictNameReports& reports,
                              std::string path);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 3; }
    void Process(EntryJobController& controller) override;

private:
    const LocalEntryLookup& entries_;
    ConflictNameReports& reports_;
    std::string entry_path_;
};

class ReloadPatternListMessage : public BaseEntryMessage {
public:
    // The list is the controller's, which outlives its queued messages.
    ReloadPatternListMessage(PatternListReload& watch, const PatternList* list);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 3; }
    void Process(EntryJobController& controller) override;

private:
    PatternListReload& watch_;
    const PatternList* list_;
};

class ChangeOverwriteModeMessage : public BaseEntryMessage {
public:
    ChangeOverwriteModeMessage(StrategyModeSwitch& strategy, bool on);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 3; }
    void Process(EntryJobController& controller) override;

private:
    StrategyModeSwitch& strategy_;
    bool on_;
};

class ChangeRootFolderMessage : public BaseEntryMessage {
public:
    ChangeRootFolderMessage(RootFolderMove& folder, std::string root_path);

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 3; }
    void Process(EntryJobController& controller) override;

private:
    RootFolderMove& folder_;
    std::string root_path_;
};

// Checks the entries [begin, end) of the batch; the other parts of a large
// batch are checked by jobs of their own at the same time. Run writes only
// the job's own list of failures; Complete, on the controller thread, hands
// them to the folder's received batches, which record them in the batch.
class VerifyFileSignatureMessage : public Worker::Job {
public:
    // Shown under "merging_tree" while it exists.
    // The controller is held until the check completes: it owns `results`.
    VerifyFileSignatureMessage(std::shared_ptr<EntryJobController> controller,
                               SignatureCheckResults& results, std::shared_ptr<ReceivedBatch> batch,
                               size_t begin, size_t end);

    // Every entry is checked, whatever failed before it; true: complete.
    bool Run() override;
    void Complete() override;
    std::string GetDescription() const override;

private:
    std::shared_ptr<EntryJobController> controller_;
    SignatureCheckResults& results_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<ReceivedBatch> batch_;
    size_t begin_;
    size_t end_;
    // Indexes in the batch of the entries whose signature failed.
    std::vector<size_t> failed_;
};
