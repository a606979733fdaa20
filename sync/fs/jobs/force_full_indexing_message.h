// The message that re-indexes the whole folder in one go once a forced
// re-index met too many files to rescan them one by one. The controller
// counts the messages made and not run yet, so that no second one is queued
// while one waits.
//
// Its pass hands every entry marked for a forced update to the controller's
// forced indexing again, with a fresh count; when that count grows past the
// limit once more, a further message takes over and this pass stops, so one
// message never holds the controller thread for the whole of a large folder.
//
// Threads: made and run on the controller thread; destroyed on any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"

class FolderKey;
class ForcedIndexing;

class ForceFullIndexingMessage : public BaseEntryMessage {
public:
    // `indexing` takes each marked entry; `pending` counts the messages not
    // run yet; `key` names the folder in the log lines, even when the
    // controller's key changes meanwhile.
    ForceFullIndexingMessage(ForcedIndexing& indexing,
                             std::shared_ptr<std::atomic<int32_t>> pending,
                             std::shared_ptr<const FolderKey> key);
    ~ForceFullIndexingMessage() override;

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 0; }
    void Process(EntryJobController& controller) override;

private:
    ForcedIndexing& indexing_;
    std::shared_ptr<std::atomic<int32_t>> pending_;
    std::shared_ptr<const FolderKey> key_;
    bool processed_ = false;
};
