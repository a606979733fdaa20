#include "sync/fs/jobs/force_full_indexing_message.h"

#include <utility>

#include "sync/logging/pnlog.h"

ForceFullIndexingMessage::ForceFullIndexingMessage(std::shared_ptr<std::atomic<int32_t>> pending,
                                                   std::function<void()> body)
    : pending_(std::move(pending)), body_(std::move(body)) {
    if (pending_) ++*pending_;
}

ForceFullIndexingMessage::~ForceFullIndexingMessage() {
    if (pending_ && !processed_) --*pending_;
}

const std::string& ForceFullIndexingMessage::GetName() const {
    static const std::string name = "ForceFullIndexingMessage";
    return name;
}

void ForceFullIndexingMessage::Process(EntryJobController& controller) {
    if (pending_) --*pending_;
    processed_ = true;
    DebugLog(LOG_FS, "FC[%O]: will traverse all files to find entries with 'force_update'",
             &controller.GetLogKey());
    if (body_) body_();
}
