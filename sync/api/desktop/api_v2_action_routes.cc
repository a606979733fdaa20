/*
 * Answers the client-wide actions of the API: update check, default sync level, history, shutdown
 * and a proposal for a free folder path. A handler builds a V2Request, returns at once if Begin
 * gives a nonzero status, reads its parameters into one result code, and ends through Finish or
 * Succeed. Parameters are checked before the device is asked to change anything. Handlers that
 * return values put them under the reply's "data" dictionary.
 */
#include <cstdio>
#include <string>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_device.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/api_v2_user_routes.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/core/folders_storage_path.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_log_controller.h"
#include "sync/util/files/path_queries.h"

namespace ApiV2Actions {

namespace {

// Has a word for -1 too, a level that UpdateDefaultSyncLevel refuses from a client. Numbers
// outside -1 to 2 give "unknown".
const char* LevelDescription(int32_t level) {
    switch (level) {
        case -1:
            return "none";
        case 0:
            return "disconnected";
        case 1:
            return "connected - selective sync";
        case 2:
            return "connected - sync all";
        default:
            return "unknown";
    }
}

}  // namespace

// A false answer from CheckForUpdates becomes error 2 in the body with status 501. Otherwise the
// status is 202 and the reply carries no update result.
int PostClientUpdate(uintptr_t, int, BencodedDict& params, std::string& content_type,
                     std::string& body, ApiConnection* connection) {
    V2Request request("postClientUpdate", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    if (!request.core()->device().CheckForUpdates()) {
        SyncApiCommon::SetError(request.reply(), 2, "not available");
        return request.Finish(501);
    }
    return request.Succeed(202);
}

int GetDefaultSyncLevel(uintptr_t, int, BencodedDict& params, std::string& content_type,
                        std::string& body, ApiConnection* connection) {
    V2Request request("getClientDefaultsynclevel", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    const int32_t level = request.core()->device().GetDefaultSyncLevel();
    BencodedDict* data = request.reply().AddDict("data")->AsDict();
    data->SetInt("synclevel", level);
    data->SetText("description", LevelDescription(level));
    return request.Succeed(200);
}

// A level can be refused twice over, by the range test here and then by the device itself; both
// are reported as an invalid synclevel. The reply is built from the level read back after
// ApplySettings, so it shows what the device holds rather than what was sent.
int UpdateDefaultSyncLevel(uintptr_t, int, BencodedDict& params, std::string& content_type,
                           std::string& body, ApiConnection* connection) {
    V2Request request("updateClientDefaultsynclevel", params, content_type, body, connection);
    const char* const names[] = {"synclevel"};
    if (const int status = request.Begin(names, 1)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    int64_t level = 0;
    CheckV2Param("synclevel", SyncApiCommon::ReadInt64("synclevel", params, &level), true, result,
                 reply);
    // Tested on the 64-bit value before it is narrowed: 4294967297 would become 1 as an int32_t,
    // but here it is refused for being above 2.
    if (result == 0 && (level < 0 || level > 2))
        result = SyncApiCommon::SetInvalidValueError(reply, "synclevel");
    if (result != 0) return request.Finish(result);
    ApiDevice& device = request.core()->device();
    if (!device.SetDefaultSyncLevel(static_cast<int32_t>(level)))
        return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "synclevel"));
    device.ApplySettings(false);
    const int32_t now = device.GetDefaultSyncLevel();
    BencodedDict* data = reply.AddDict("data")->AsDict();
    data->SetInt("synclevel", now);
    data->SetText("description", now == 2   ? "connected - sync all"
                                 : now == 1 ? "connected - selective sync"
                                            : "disconnected");
    return request.Succeed(200);
}

// The three filters are optional and start at zero, which stands for unset: no lower bound for
// start and startid, no limit for length. When both bounds are given, an event must meet both. A
// null history gives an empty list and still status 200.
int GetHistory(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
               ApiConnection* connection) {
    V2Request request("getClientHistory", params, content_type, body, connection);
    const char* const names[] = {"length", "start", "startid"};
    if (const int status = request.Begin(names, 3)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    uint64_t start = 0;
    uint64_t start_id = 0;
    uint64_t length = 0;
    CheckV2Param("start", SyncApiCommon::ReadUInt64("start", params, &start), false, result, reply);
    CheckV2Param("startid", SyncApiCommon::ReadUInt64("startid", params, &start_id), false, result,
                 reply);
    CheckV2Param("length", SyncApiCommon::ReadUInt64("length", params, &length), false, result,
                 reply);
    if (result != 0) return request.Finish(result);
    BencodedList* list = reply.AddDict("data")->AsDict()->AddList("history")->AsList();
    SyncLogController* history = request.core()->device().GetHistory();
    if (history != nullptr) {
        const int64_t from = static_cast<int64_t>(start);
        const int64_t from_id = static_cast<int64_t>(start_id);
        const int64_t most = static_cast<int64_t>(length);
        int64_t count = 0;
        history->ForEachEvent([&](const SyncEvent& event) {
            // Skipped events return true to keep the walk going and do not raise count, so length
            // limits the entries written, not the events looked at.
            if (from > 0 && event.timestamp < from) return true;
            if (from_id > 0 && event.id < from_id) return true;
            BencodedDict* entry = list->AppendDict();
            entry->SetInt64("time", event.timestamp);
            entry->SetInt64("id", event.id);
            entry->SetText("msg", event.msg);
            ++count;
            // With length 2, the first entry makes count 1 and the walk goes on; the second makes
            // it 2, the comparison fails and false ends the walk.
            return most == 0 || (most > 0 && count < most);
        });
    }
    return request.Succeed(200);
}

int PostShutdown(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
                 ApiConnection* connection) {
    V2Request request("postClientShutdown", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    // The quit is a message of the core thread: the reply goes out first.
    request.core()->device().Quit(0);
    return request.Succeed(202);
}

// Proposes a path without creating or reserving anything. The set of forbidden characters is built
// with an explicit length of 2 so that the NUL byte counts beside the slash; a plain literal would
// end at it.
int PostSuggestedFolderPath(uintptr_t, int, BencodedDict& params, std::string& content_type,
                            std::string& body, ApiConnection* connection) {
    V2Request request("postClientSuggestedFolderPath", params, content_type, body, connection);
    const char* const names[] = {"foldername"};
    if (const int status = request.Begin(names, 1)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    std::string name;
    CheckV2Param("foldername", SyncApiCommon::ReadString("foldername", params, &name), true, result,
                 reply);
    // A name, not a path: it may not climb out of the parent directory.
    if (result == 0 && (name.empty() || name == "." || name == ".." ||
                        name.find_first_of(std::string("/\0", 2)) != std::string::npos))
        result = SyncApiCommon::SetInvalidValueError(reply, "foldername");
    if (result != 0) return request.Finish(result);
    const std::string base =
        GetDefaultFoldersStoragePath(request.core()->GetGeneralSettings()) + "/" + name;
    std::string candidate = base;
    // If "Docs" exists, "Docs (1)" is tried next, then "Docs (2)". The suffix goes onto base and
    // not onto the last candidate, so numbers do not pile up. When "Docs (999999)" is taken as
    // well, counter reaches 1000000 and the search ends in an error.
    for (int counter = 1; DirectoryExists(candidate); ++counter) {
        if (counter > 999999) {
            SyncApiCommon::SetSyncError(reply, SE_FS_FOLDER_EXISTS);
            return request.Finish(400);
        }
        // The longest suffix is " (999999)", nine characters and a terminator, which fits with
        // room to spare.
        char numbered[32];
        snprintf(numbered, sizeof(numbered), " (%d)", counter);
        candidate = base + numbered;
    }
    std::string canonical;
    // Checked after the numbering, so the verdict is on the very path that would be returned.
    if (!request.core()->device().IsPathAllowed(candidate, 2, &canonical)) {
        SyncApiCommon::SetSyncError(reply, SE_FS_RESTRICTED_AREA);
        return request.Finish(400);
    }
    reply.AddDict("data")->AsDict()->SetText("path", candidate);
    return request.Succeed(201);
}

}  // namespace ApiV2Actions
