#include "sync/folder_status/error_reporter.h"

#include <utility>

#include "sync/logging/pnlog.h"

namespace error_reporter_internal {

void Post(std::weak_ptr<ErrorHandler> handler, ErrorScope scope, SYNC_ERROR code,
          std::string text) {
    SOFT_ASSERT(scope >= kFirstErrorScope && scope <= kLastErrorScope);
    const std::shared_ptr<ErrorHandler> where = handler.lock();
    if (!where) return;
    // The task holds the handler weakly: a folder that goes before the task
    // runs is not kept alive for it.
    where->RunInHandlerThread([handler = std::move(handler), scope, code, text = std::move(text)] {
        const std::shared_ptr<ErrorHandler> target = handler.lock();
        if (!target) return;
        if (code != SE_NO_ERROR) {
            target->AddError(std::make_shared<TransferCriticalError>(scope, code, text));
        } else {
            target->RemoveErrors(scope);
        }
    });
}

}  // namespace error_reporter_internal
