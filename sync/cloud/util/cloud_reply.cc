/*
 * Turns replies that cannot be used into failures: each function logs the reason, then sets status
 * 0 and the client error on the response. Only FailUnreadable also marks the raw reply, which is
 * what asks for another try.
 */
#include "sync/cloud/util/cloud_reply.h"

#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"

namespace cloud_reply {

void FailUnreadable(HttpClientResponse& raw, CloudResponse& response, const char* store,
                    const char* why) {
    LogAlways("%s reply unreadable: %s", store, why);
    raw.MarkFailed();
    response.SetStatus(0);
    response.SetError(SE_HTTP_CLIENT_ERROR);
}

void EndLoopingListing(CloudResponse& response, const char* store, const char* why) {
    LogAlways("%s listing stopped: %s", store, why);
    response.SetStatus(0);
    response.SetError(SE_HTTP_CLIENT_ERROR);
}

void EndOverlongListing(CloudResponse& response, const char* store) {
    // ParseListingPage comes here when 100000 entries are gathered and another page is still due;
    // a final page that reaches the limit is accepted.
    LogAlways("%s listing stopped: the folder holds more than %z entries", store,
              kMaxListingEntries);
    response.SetStatus(0);
    response.SetError(SE_HTTP_CLIENT_ERROR);
}

void RefuseReply(CloudResponse& response, const char* store, const char* why) {
    LogAlways("%s reply refused: %s", store, why);
    response.SetStatus(0);
    response.SetError(SE_HTTP_CLIENT_ERROR);
}

}  // namespace cloud_reply
