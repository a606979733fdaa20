/*
 * Answers three version-2 requests, two of which bypass the framed reply. An event poll is parked
 * with the dispatcher, together with a callback that holds the pending web request, and is
 * answered from there later. The two log routes start from the same copied lines: one responds
 * directly on the connection with a text attachment, the other fills the framed JSON reply. Each
 * handler calls Begin first and returns at once if that gives a nonzero status.
 */
#include "sync/api/desktop/api_v2_event_routes.h"

#include <unistd.h>

#include <ctime>
#include <memory>

#include "sync/api/desktop/api_v2_events.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/local_api.h"
#include "sync/api/desktop/route_registry.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/http/web_hooks.h"
#include "sync/logging/log_file.h"
#include "sync/util/util_helpers.h"

namespace ApiV2Events {

namespace {

constexpr char kNoConnection[] = "events function only available through a web connection.";

int RefuseWithoutConnection(V2Request& request) {
    SyncApiCommon::SetError(request.reply(), 2, kNoConnection);
    return request.Finish(400);
}

// A null line becomes an empty string, so it still counts as an entry. The text is copied, which
// lets the list be used after the walk over the log has ended.
bool AppendLine(void* context, char* line) {
    auto* lines = static_cast<std::vector<std::string>*>(context);
    lines->emplace_back(line != nullptr ? line : "");
    return true;
}

// The log ring's lines, oldest first; read under the log's own mutex.
std::vector<std::string> DebugLogLines() {
    // The count is only a capacity hint: lines logged between the two calls just make the vector
    // grow.
    std::vector<std::string> lines;
    lines.reserve(LogGetLineCount());
    LogForEachLine(&AppendLine, &lines);
    return lines;
}

}  // namespace

int GetEvents(uintptr_t context, int authenticated, BencodedDict& params, std::string& content_type,
              std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    V2Request request("getEvents", params, content_type, body, connection);
    const char* const names[] = {"id"};
    if (const int status = request.Begin(names, 1)) return status;
    if (connection == nullptr) return RefuseWithoutConnection(request);

    int result = 0;
    int64_t id = -1;
    const int read = SyncApiCommon::ReadInt64("id", params, &id);
    CheckV2Param("id", read, false, result, request.reply());
    if (result != 0) return request.Finish(result);

    BencodedDict reply;
    // The request object ends with this call but the waiter lives on, so the reply is copied out
    // of it.
    reply.CopyFrom(request.reply());
    reply.AddDict("data")->AsDict()->AddList("events");
    // The callback's shared pointer keeps the pending request alive while the waiter exists, so
    // the raw address used below as the waiter's key cannot pass to another request meanwhile.
    std::shared_ptr<PendingWebRequest> pending = connection->pending_request();
    const V2EventDispatcher::Send send = [pending](const std::string& json) {
        return pending->Respond(200, "application/json; charset=utf-8", json,
                                LocalApi::SecurityHeaders());
    };
    // A missing id and an explicit -1 are treated alike: the poll waits for events after the
    // current one, and no delivery is posted.
    const bool given = read == kParamRead && id != -1;
    LocalApi& api = connection->api();
    api.events().AddWaiter(pending.get(), std::move(reply),
                           given ? static_cast<int32_t>(static_cast<uint32_t>(id)) : -1, send,
                           GetCachedWallSeconds());
    // Events the client has not seen may be queued already: they go out as
    // soon as the core thread takes the delivery, not with the next event.
    if (given) api.PostEventDelivery();
    return kRouteDeferred;
}

int GetDebugLog(uintptr_t context, int authenticated, BencodedDict& params,
                std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    V2Request request("getDebugLog", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    if (connection == nullptr) return RefuseWithoutConnection(request);
    const std::vector<std::string> lines = DebugLogLines();
    std::string text;
    text.reserve(lines.size() * 30);
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    const std::string disposition = "Content-Disposition: attachment; filename=\"" +
                                    DebugLogFileName(time(nullptr), static_cast<long>(getpid())) +
                                    "\"\r\n";
    // The reply goes out here, so the return value only tells the caller not to send another one.
    connection->pending().Respond(200, "text/plain; charset=UTF-8", text,
                                  disposition + LocalApi::SecurityHeaders());
    return kRouteDeferred;
}

int GetDebugLogJson(uintptr_t context, int authenticated, BencodedDict& params,
                    std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    V2Request request("getDebugLogJson", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    // Needs no connection, unlike the download: the lines travel in the framed reply.
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("lines")->AsList();
    for (const std::string& line : DebugLogLines()) list->AppendString(line.data(), line.size());
    return request.Succeed(200);
}

}  // namespace ApiV2Events
