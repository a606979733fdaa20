/*
 * Turns REST requests about synced folders into calls on the core's folder list and writes the
 * resulting records back. Handlers create a V2Request, stop at once if Begin returns a status,
 * read parameters while gathering errors in one result, and only then act on the core. An id is
 * resolved first against connected folders and then against the device folder's records, so a
 * folder can still be shown, removed or joined while it is disconnected. Listing and showing each
 * share one helper for the full and the activity form. UpdateFolder is the most order-dependent:
 * it may remove or join the folder before it applies the remaining settings.
 */
#include "sync/api/desktop/api_v2_folder_routes.h"

#include <charconv>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/api_v2_records.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/core/add_folder_params.h"
#include "sync/fs/folder_config_watch.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/url_util.h"

namespace ApiV2Folders {

namespace {

constexpr char kFid[] = "#fid";

// Service folders, and folders whose removal waits to be finished, are
// nobody's to list or change.
bool IsHidden(const BaseTransfer& folder) {
    // The cast finds out whether the folder is a SyncFolder, the type asked here about a pending
    // delete; another type of folder is hidden only if it is a service folder.
    if (folder.IsServiceFolder()) return true;
    const auto* sync_folder = dynamic_cast<const SyncFolder*>(&folder);
    return sync_folder != nullptr && sync_folder->IsDeletePending();
}

// Accepts digits only, so signs, spaces and an empty text fail. Leading zeros are allowed: "007"
// gives 7. Twenty digits is the length of the largest 64-bit value, 18446744073709551615; a larger
// number of the same length, such as 99999999999999999999, passes the length test but is refused
// by from_chars as out of range.
bool ParseDecimal(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

int SetFolderNotFound(BencodedDict& reply, const BencodedDict& params) {
    return SyncApiCommon::SetNotFoundError(reply, "id", "folder", FidText(params));
}

// Writes connected folders first, then the device folder's records that have no connected folder.
// The activity form swaps the record writer and adds the overall speeds.
void WriteFolderLists(CoreFolders& core, BencodedDict& data, bool activity) {
    BencodedList* folders = data.AddList("folders")->AsList();
    for (BaseTransfer* folder : core.GetFolders()) {
        if (folder == nullptr || IsHidden(*folder)) continue;
        BencodedDict* record = folders->AppendDict();
        if (activity) {
            WriteV2FolderActivity(core, *folder, *record);
        } else {
            WriteV2Folder(core, *folder, *record);
        }
    }
    if (activity) {
        BencodedDict* speed = data.AddDict("speed")->AsDict();
        speed->SetInt64("upspeed", core.GetUploadSpeed());
        speed->SetInt64("downspeed", core.GetDownloadSpeed());
    }
    BencodedList* disconnected = data.AddList("disconnectedfolders")->AsList();
    for (const DeviceFolderRecord& record : core.GetDeviceFolderRecords()) {
        // This lookup does not apply IsHidden, so a record whose folder is hidden but still found
        // by its id appears in neither list.
        if (core.FindFolderById(record.id) != nullptr) continue;
        WriteV2DisconnectedFolder(record, *disconnected->AppendDict());
    }
}

int ListFolders(const char* operation, bool activity, BencodedDict& params,
                std::string& content_type, std::string& body, ApiConnection* connection) {
    V2Request request(operation, params, content_type, body, connection);
    // No parameter names are passed because the list routes take none. A status from Begin is
    // returned directly, without Finish.
    if (const int status = request.Begin(nullptr, 0)) return status;
    WriteFolderLists(request.core()->folders(), *request.reply().AddDict("data")->AsDict(),
                     activity);
    return request.Succeed(200);
}

// Tries the connected folder, then the device record, then reports not found. A disconnected
// folder has the same record in both forms, since the activity flag matters only for a connected
// one.
int ShowFolder(const char* operation, bool activity, BencodedDict& params,
               std::string& content_type, std::string& body, ApiConnection* connection) {
    V2Request request(operation, params, content_type, body, connection);
    const char* const names[] = {kFid};
    if (const int status = request.Begin(names, 1)) return status;
    CoreFolders& core = request.core()->folders();
    if (BaseTransfer* folder = FindFolderParam(core, params)) {
        BencodedDict* data = request.reply().AddDict("data")->AsDict();
        if (activity) {
            WriteV2FolderActivity(core, *folder, *data);
        } else {
            WriteV2Folder(core, *folder, *data);
        }
        return request.Succeed(200);
    }
    DeviceFolderRecord record;
    if (FindDeviceFolderParam(core, params, &record)) {
        WriteV2DisconnectedFolder(record, *request.reply().AddDict("data")->AsDict());
        return request.Succeed(200);
    }
    return request.Finish(SetFolderNotFound(request.reply(), params));
}

// A boolean parameter that may be absent.
struct OptionalBool {
    bool given = false;
    bool value = false;
};

// The raw read result goes back through the pointer so that the caller can report a malformed
// value later; such a value counts as not given.
OptionalBool ReadOptionalBool(const char* name, const BencodedDict& params, int* read_result) {
    OptionalBool out;
    *read_result = SyncApiCommon::ReadBool(name, params, &out.value);
    out.given = *read_result == kParamRead;
    return out;
}

// Does nothing for a folder that is not selectively synced or has no files controller yet. The
// work is only queued, so the files may still be there when the reply is written.
void QueueCleanDownloadedFiles(BaseTransfer& folder) {
    const std::shared_ptr<SyncFilesController>& controller = folder.GetFilesController();
    if (!folder.IsSelectiveSync() || !controller) return;
    LogMessage(LOG_API, "Clearing folder contents for selective sync'd folder '%s'.",
               folder.GetFolderName().c_str());
    controller->GetUpkeep().QueueCleanDownloadedFiles();
}

}  // namespace

std::string FidText(const BencodedDict& params) {
    std::string text;
    // The read result is dropped because the lookups judge the text alone: both the decimal and
    // the hexadecimal form refuse an empty text, so it matches no folder.
    SyncApiCommon::ReadString(kFid, params, &text);
    return text;
}

BaseTransfer* FindFolderParam(CoreFolders& core, const BencodedDict& params) {
    const std::string text = FidText(params);
    BaseTransfer* found = nullptr;
    uint64_t id = 0;
    // Decimal is tried first, so a text of digits is read as hexadecimal only if no folder has
    // that id. "1234" means id 1234 first, and failing that the two-byte share id 12 34.
    if (ParseDecimal(text, &id)) found = core.FindFolderById(id);
    // Two hexadecimal digits make one byte, so an odd length cannot be a share id. The limit of
    // 128 characters bounds the buffer, which is sized from request text, to 64 bytes.
    if (found == nullptr && !text.empty() && text.size() % 2 == 0 && text.size() <= 128) {
        ByteVector share_id;
        share_id.resize(text.size() / 2);
        if (HexToBytes(share_id.data(), text.c_str(), text.size(), true))
            found = core.FindFolderByShareId(share_id);
    }
    // A hidden folder is treated exactly like an unknown one, so callers cannot tell the two
    // apart.
    return found != nullptr && !IsHidden(*found) ? found : nullptr;
}

// The device folder's record "{fid}" names by its decimal id.
bool FindDeviceFolderParam(CoreFolders& core, const BencodedDict& params, DeviceFolderRecord* out) {
    uint64_t id = 0;
    // A text that is not decimal stops the test before the record lookup and leaves the output
    // untouched, so callers may use the record only after a true result.
    return ParseDecimal(FidText(params), &id) && core.FindDeviceFolderRecord(id, out);
}

int GetFolders(uintptr_t context, int authenticated, BencodedDict& params,
               std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    return ListFolders("GetFolders", false, params, content_type, body, connection);
}

int GetFoldersActivity(uintptr_t context, int authenticated, BencodedDict& params,
                       std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    return ListFolders("GetFoldersActivity", true, params, content_type, body, connection);
}

int GetFolder(uintptr_t context, int authenticated, BencodedDict& params, std::string& content_type,
              std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    return ShowFolder("getFolder", false, params, content_type, body, connection);
}

int GetFolderActivity(uintptr_t context, int authenticated, BencodedDict& params,
                      std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    return ShowFolder("getFolderActivity", true, params, content_type, body, connection);
}

int PostFolders(uintptr_t context, int authenticated, BencodedDict& params,
                std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    V2Request request("postFolders", params, content_type, body, connection);
    const char* const names[] = {"force", "path", "secret", "selectivesync"};
    if (const int status = request.Begin(names, 4)) return status;
    BencodedDict& reply = request.reply();

    // The checks share this result, so nothing is added to the core unless it is still 0 after the
    // last of them.
    int result = 0;
    std::string path;
    std::string secret;
    bool force = false;
    bool selective = false;
    const int path_read = SyncApiCommon::ReadString("path", params, &path);
    CheckV2Param("path", path_read, false, result, reply);
    const int secret_read = SyncApiCommon::ReadString("secret", params, &secret);
    CheckV2Param("secret", secret_read, false, result, reply);
    CheckV2Param("force", SyncApiCommon::ReadBool("force", params, &force), false, result, reply);
    CheckV2Param("selectivesync", SyncApiCommon::ReadBool("selectivesync", params, &selective),
                 false, result, reply);
    // Each of the two may be absent alone, but not both: a request with only "force" ends here
    // with "secret or path" reported missing. An earlier error is left in place.
    if (result == 0 && secret_read == kParamMissing && path_read == kParamMissing)
        result = SyncApiCommon::SetMissingParameterError(reply, "secret or path");
    if (result != 0) return request.Finish(result);

    AddFolderParams add;
    add.path = path;
    add.selective_sync = selective;
    add.force = force;
    std::string refusal;
    // AddFolder gets a pointer to this local string, so the string must outlive the call; its text
    // goes into the error reply below.
    add.refusal = &refusal;
    // A null secret means that none was given, which differs from one given as an empty string.
    SetFolderSource(add, nullptr, secret_read == kParamRead ? &secret : nullptr,
                    LinkInSecret::kHttpOrAppScheme);
    CoreFolders& core = request.core()->folders();
    SYNC_ERROR error = SE_NO_ERROR;
    BaseTransfer* folder = core.AddFolder(add, &error);
    // For a duplicate, the folder already at that path is fetched so the reply can show it beside
    // the error. The lookup may find nothing, and then only the error is returned.
    if (error == SE_SM_DUPLICATE_FOLDER) folder = core.FindFolderByPath(path);
    // Neither a folder nor an error leaves nothing to explain the failure, so it is reported as an
    // unknown error with status 500.
    if (folder == nullptr && error == SE_NO_ERROR) {
        SyncApiCommon::SetSyncError(reply, SE_UNKNOWN_ERROR);
        return request.Finish(500);
    }
    if (error != SE_NO_ERROR) SyncApiCommon::SetSyncError(reply, error, refusal);
    // The record is written whenever there is a folder, but 201 is returned only without an error;
    // a duplicate therefore carries both its record and status 400.
    if (folder != nullptr) {
        WriteV2Folder(core, *folder, *reply.AddDict("data")->AsDict());
        if (error == SE_NO_ERROR) {
            LogMessage(LOG_API, "REST API: folder %s added at '%s'",
                       std::to_string(core.GetFolderId(folder)).c_str(), folder->GetPath().c_str());
            return request.Succeed(201);
        }
    }
    return request.Finish(400);
}

// Removes a connected folder and then its device record, or just the record when the folder is not
// connected. Success is 204, and no data is written to the reply here.
int DeleteFolder(uintptr_t context, int authenticated, BencodedDict& params,
                 std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    V2Request request("deleteFolder", params, content_type, body, connection);
    const char* const names[] = {"deletedirectory", "force", kFid};
    if (const int status = request.Begin(names, 3)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    bool delete_directory = false;
    bool force = false;
    CheckV2Param("deletedirectory",
                 SyncApiCommon::ReadBool("deletedirectory", params, &delete_directory), false,
                 result, reply);
    CheckV2Param("force", SyncApiCommon::ReadBool("force", params, &force), false, result, reply);
    if (result != 0) return request.Finish(result);

    CoreFolders& core = request.core()->folders();
    DeviceFolderRecord record;
    if (BaseTransfer* folder = FindFolderParam(core, params)) {
        // The id is taken before the removal because the folder must not be used afterwards, and
        // the device record is found by it.
        const uint64_t id = core.GetFolderId(folder);
        result = RemoveV2Folder(core, *folder, true, delete_directory, reply, force);
        // A failed removal keeps the record, unless force is set; then the record is removed as
        // well.
        if ((result == 0 || force) && core.FindDeviceFolderRecord(id, &record)) {
            const int record_result = RemoveV2DisconnectedFolder(core, record, reply);
            // The first failure decides the status: if removing the folder gave 400 and the record
            // then went without error, the request still ends with 400.
            if (result == 0) result = record_result;
        }
    } else if (FindDeviceFolderParam(core, params, &record)) {
        result = RemoveV2DisconnectedFolder(core, record, reply);
    } else {
        result = SetFolderNotFound(reply, params);
    }
    if (result != 0) return request.Finish(result);
    return request.Succeed(204);
}

// Works in stages: resolve the id, read and check every parameter, apply the sync level, apply the
// other settings, change the path, and write the record of whatever the folder has become. Later
// stages rely on the folder pointer and has_record as the level stage leaves them.
int UpdateFolder(uintptr_t context, int authenticated, BencodedDict& params,
                 std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    V2Request request("updateFolder", params, content_type, body, connection);
    const char* const names[] = {"clearfoldercontents",
                                 "deletedirectory",
                                 "deletetotrash",
                                 "force",
                                 "overwrite",
                                 "path",
                                 "paused",
                                 "relay",
                                 "searchdht",
                                 "searchlan",
                                 "stopped",
                                 "synclevel",
                                 "usehosts",
                                 "usetracker",
                                 kFid};
    if (const int status = request.Begin(names, sizeof(names) / sizeof(names[0]))) return status;
    BencodedDict& reply = request.reply();
    CoreFolders& core = request.core()->folders();

    int result = 0;
    BaseTransfer* folder = FindFolderParam(core, params);
    DeviceFolderRecord record;
    bool has_record = folder == nullptr && FindDeviceFolderParam(core, params, &record);
    // An unknown id does not return here. The error stays in result, which holds back the stages
    // that change anything, while the parameters are still read and checked.
    if (folder == nullptr && !has_record)
        result = SyncApiCommon::SetInvalidValueError(reply, "#fid");

    int64_t level = 0;
    const int level_read = SyncApiCommon::ReadInt64("synclevel", params, &level);
    bool force = false;
    const int force_read = SyncApiCommon::ReadBool("force", params, &force);
    bool delete_directory = false;
    const int delete_read = SyncApiCommon::ReadBool("deletedirectory", params, &delete_directory);
    bool clear = false;
    const int clear_read = SyncApiCommon::ReadBool("clearfoldercontents", params, &clear);
    std::string path;
    const int path_read = SyncApiCommon::ReadString("path", params, &path);
    // The reads, properties and values arrays run in parallel, and the code below picks values by
    // number: 0 is deletetotrash, 3 searchlan, 7 stopped, 8 paused. Reordering the names means
    // changing those numbers too.
    int reads[9] = {};
    const char* const properties[] = {"deletetotrash", "relay",    "searchdht",
                                      "searchlan",     "usehosts", "usetracker",
                                      "overwrite",     "stopped",  "paused"};
    OptionalBool values[9];
    for (size_t i = 0; i < 9; ++i) values[i] = ReadOptionalBool(properties[i], params, &reads[i]);

    CheckV2Param("synclevel", level_read, false, result, reply);
    CheckV2Param("path", path_read, false, result, reply);
    CheckV2Param("force", force_read, false, result, reply);
    CheckV2Param("deletedirectory", delete_read, false, result, reply);
    CheckV2Param("clearfoldercontents", clear_read, false, result, reply);
    // The cast to unsigned rejects negative levels with the same comparison: -1 becomes
    // 18446744073709551615, which is above 2. Levels 0, 1 and 2 pass.
    if (result == 0 && level_read == kParamRead && static_cast<uint64_t>(level) > 2)
        result = SyncApiCommon::SetInvalidValueError(reply, "synclevel");
    for (size_t i = 0; i < 9; ++i) CheckV2Param(properties[i], reads[i], false, result, reply);

    // Level 0 disconnects the folder, 1 makes it selective and 2 makes it a full sync. A level
    // equal to the current one changes nothing, and neither does level 0 on a folder that is
    // already disconnected.
    if (level_read == kParamRead && result == 0) {
        if (folder != nullptr && level == 0) {
            // The clearing is queued and the id read while the folder still exists. The pointer is
            // then dropped so that no later stage touches a removed folder, and the record is
            // looked up again so the reply can show the folder as disconnected.
            if (clear) QueueCleanDownloadedFiles(*folder);
            const uint64_t id = core.GetFolderId(folder);
            result = RemoveV2Folder(core, *folder, false, delete_directory, reply, force);
            folder = nullptr;
            has_record = core.FindDeviceFolderRecord(id, &record);
        } else if (folder != nullptr && level != V2SyncLevel(*folder)) {
            auto* sync_folder = dynamic_cast<SyncFolder*>(folder);
            // Level 1 passes true and level 2 passes false. A folder that is not a SyncFolder
            // cannot switch and ends with an unknown error and status 400.
            const SYNC_ERROR error = sync_folder != nullptr
                                         ? sync_folder->SetSelectiveSync(level == 1, 0, nullptr)
                                         : SE_UNKNOWN_ERROR;
            if (error != SE_NO_ERROR) {
                SyncApiCommon::SetSyncError(reply, error);
                return request.Finish(400);
            }
            core.RequestSave();
        } else if (folder == nullptr && has_record && level != 0) {
            if (!core.HasDeviceFolder()) {
                SyncApiCommon::SetSyncError(reply, SE_UNKNOWN_ERROR);
                return request.Finish(500);
            }
            SYNC_ERROR error = SE_NO_ERROR;
            // Joining gives a connected folder, so the settings in the same request are then
            // applied to it: level 2 with paused set to true on a disconnected folder first joins
            // it and then pauses it.
            folder = core.JoinDeviceFolderRecord(record.id, level == 1, path, force, &error);
            if (error != SE_NO_ERROR) {
                SyncApiCommon::SetSyncError(reply, error);
                return request.Finish(400);
            }
            if (folder == nullptr) {
                SyncApiCommon::SetSyncError(reply, SE_UNKNOWN_ERROR);
                return request.Finish(500);
            }
        }
    }

    // The cast comes after the level stage because that stage may have replaced or dropped the
    // folder. A null folder simply casts to null.
    auto* sync_folder = dynamic_cast<SyncFolder*>(folder);
    if (folder != nullptr && result == 0) {
        const std::shared_ptr<TransferSettings> settings =
            sync_folder != nullptr ? sync_folder->GetSettings() : nullptr;
        const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
        // Each setting needs its own target: some a SyncFolder, some its settings object, some the
        // files controller. When the target is absent the setting is skipped without an error.
        if (values[0].given && sync_folder != nullptr)
            sync_folder->SetDeleteToTrash(values[0].value);
        if (values[1].given && settings)
            settings->Set<bool>(TS_folder_defaults_use_relay, values[1].value);
        if (values[5].given && settings)
            settings->Set<bool>(TS_folder_defaults_use_tracker, values[5].value);
        if (values[3].given) core.SetLanDiscovery(folder, values[3].value);
        if (values[4].given && sync_folder != nullptr)
            sync_folder->GetKnownHosts().SetEnabled(values[4].value);
        if (values[6].given && controller)
            controller->ConfigWatch().SetOverwriteChanges(values[6].value);
        if (values[7].given) {
            // A given value of false is an order to start the folder, not a value to ignore; only
            // an absent parameter leaves its state alone.
            if (values[7].value) {
                folder->Stop(0);
            } else {
                folder->Start(0);
            }
        }
        if (values[8].given) core.SetFolderPaused(folder, values[8].value);
        // Level 0 has already queued its own clearing and set the folder to null, so a request
        // does not queue it twice.
        if (clear) QueueCleanDownloadedFiles(*folder);
        // The save is requested before the path is tried, so the settings above stay changed even
        // if the path change fails and the request ends with 400.
        core.RequestSave();
        if (path_read == kParamRead && sync_folder != nullptr) {
            const std::string normalized = NormalizePath(path);
            // Both sides are compared in normalized form, so another spelling of the current path
            // does not start a move. After a join, this also skips the change if the folder
            // already sits at the requested path.
            if (normalized != folder->GetPath()) {
                const SYNC_ERROR error = sync_folder->SetPath(normalized, force);
                if (error != SE_NO_ERROR) {
                    SyncApiCommon::SetSyncError(reply, error);
                    result = 400;
                }
            }
        }
    }

    // Errors from the checks, the removal and the path change all leave through this line, so a
    // failed request does not get the folder record below.
    if (result != 0) return request.Finish(result);
    if (folder != nullptr) {
        WriteV2Folder(core, *folder, *reply.AddDict("data")->AsDict());
        return request.Succeed(200);
    }
    // Reached for a folder that is still disconnected or was disconnected by level 0 above; the
    // record shown is the one read last.
    if (has_record) {
        WriteV2DisconnectedFolder(record, *reply.AddDict("data")->AsDict());
        return request.Succeed(200);
    }
    SyncApiCommon::SetError(reply, 2, "invalid request");
    return request.Finish(400);
}

}  // namespace ApiV2Folders
