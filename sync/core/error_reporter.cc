/*
 * Hands an error, or the clearing of one, to a handler on the message thread. The queued task
 * holds only a weak reference, so a handler destroyed meanwhile is skipped. SE_NO_ERROR removes
 * the scope's errors; other codes add one.
 */
#include "sync/core/error_reporter.h"

#include <utility>

#include "sync/core/core_message_thread.h"
#include "sync/logging/pnlog.h"

namespace error_reporter_internal {

void Post(std::weak_ptr<ErrorHandler> handler, ErrorScope scope, SYNC_ERROR code,
          std::string text) {
    SOFT_ASSERT(scope >= kFirstErrorScope && scope <= kLastErrorScope);
    RunInMessageThread([handler = std::move(handler), scope, code, text = std::move(text)] {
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
