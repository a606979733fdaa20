// The message that re-indexes the whole folder in one go once a forced
// re-index met too many files to rescan them one by one. The controller
// counts the messages made and not run yet, so that no second one is queued
// while one waits.
//
// Threads: made and run on the controller thread; destroyed on any.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/jobs/entry_job.h"

class ForceFullIndexingMessage : public BaseEntryMessage {
public:
    // `pending` counts the messages not run yet; `body` is the re-index.
    ForceFullIndexingMessage(std::shared_ptr<std::atomic<int32_t>> pending,
                             std::function<void()> body);
    ~ForceFullIndexingMessage() override;

    const std::string& GetName() const override;
    FCPriority GetPriority() const override { return 0; }
    void Process(EntryJobController& controller) override;

private:
    std::shared_ptr<std::atomic<int32_t>> pending_;
    std::function<void()> body_;
    bool processed_ = false;
};
