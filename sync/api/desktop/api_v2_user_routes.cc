/*
 * Answers the version 2 requests about people and access: folder users, locked files, share links,
 * access requests, the session token, the owner identity, secrets and link parsing. Each handler
 * builds a V2Request around the call's parameters and output, returns at once if Begin gives a
 * nonzero status, then reads its parameters, asks the folder or the device, and fills a "data"
 * dictionary in the reply. It ends through Succeed or Finish, whose result is the handler's return
 * value. The handlers keep no state of their own; what lasts is held by the core's device and
 * folders.
 */
#include "sync/api/desktop/api_v2_user_routes.h"

#include <memory>
#include <string>
#include <vector>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/api_device.h"
#include "sync/api/desktop/api_v2_folder_routes.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/api_v2_records.h"
#include "sync/api/desktop/local_api.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/fs/folder_upkeep.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/http/web_hooks.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/keys/user_identity.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"

namespace ApiV2Users {

namespace {

// Writes the error into the reply and finishes the request in one step, so a handler can return
// the result directly. `code` is the API's own error number and `status` the HTTP one: a missing
// folder gives 9 in the reply with a 404.
int Fail(V2Request& request, int32_t code, const char* message, int status) {
    SyncApiCommon::SetError(request.reply(), code, message);
    return request.Finish(status);
}

// The numbers are the access levels used across these routes: PostFolderLink accepts 2 to 4 and
// PatchFolderAccessRequest 0 to 4. A number outside the list yields "unknown" and not an error, so
// a listing still goes through.
const char* AccessName(int type) {
    switch (type) {
        case 0:
            return "invalid";
        case 1:
            return "none";
        case 2:
            return "read-only";
        case 3:
            return "read-write";
        case 4:
            return "owner";
        default:
            return "unknown";
    }
}

// All four keys are written even when the user has no access entry or no identity; "id" and "name"
// are then empty strings. The level goes out both as number and as text, for example 3 with
// "read-write".
void WriteFolderUser(const FolderUser& user, BencodedDict& out) {
    const std::shared_ptr<UserIdentity> identity =
        user.access ? user.access->GetIdentity() : nullptr;
    out.SetText("id", identity ? identity->GetUserId() : std::string());
    out.SetInt("access", user.GetAccessType());
    out.SetText("accessname", AccessName(user.GetAccessType()));
    out.SetText("name", identity ? identity->GetUserName() : std::string());
}

// The name key here is "username", while WriteFolderUser uses "name"; clients see both forms, so
// the two writers are not interchangeable.
void WriteIdentity(const UserIdentity& identity, BencodedDict& out) {
    out.SetText("id", identity.GetUserId());
    out.SetText("username", identity.GetUserName());
}

// The request's "{fid}" folder; the invalid-value error for "id" when none.
BaseTransfer* FolderOrInvalid(V2Request& request, int* status) {
    // `status` is written only when no folder is found. Callers start it at 0 and return it only
    // after a null result, by which time the error is already in the reply.
    BaseTransfer* folder =
        ApiV2Folders::FindFolderParam(request.core()->folders(), request.params());
    if (folder == nullptr) *status = SyncApiCommon::SetInvalidValueError(request.reply(), "id");
    return folder;
}

}  // namespace

// Lists the folder's users without this device's own identity. A folder that has no users
// controller gives an empty list and a 200, not an error.
int GetFolderUsers(uintptr_t, int, BencodedDict& params, std::string& content_type,
                   std::string& body, ApiConnection* connection) {
    V2Request request("getFolderUsers", params, content_type, body, connection);
    const char* const names[] = {"#fid"};
    if (const int status = request.Begin(names, 1)) return status;
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    if (folder == nullptr) return Fail(request, 9, "Folder not found", 404);
    // The list is made before the users are looked up, so the reply has a "users" array even when
    // nothing is added to it.
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("users")->AsList();
    const std::shared_ptr<UserIdentity> own = request.core()->device().GetIdentity();
    if (const std::shared_ptr<FolderUsersController> users = folder->GetUsersController()) {
        for (const std::shared_ptr<FolderUser>& user : users->GetUsers()) {
            if (!user) continue;
            const std::shared_ptr<UserIdentity> identity =
                user->access ? user->access->GetIdentity() : nullptr;
            // Identities are compared by GetId, not by pointer. Without an own identity nobody is
            // left out, and a user whose identity is unknown stays in the list with an empty id
            // and name.
            if (own && identity && identity->GetId() == own->GetId()) continue;
            WriteFolderUser(*user, *list->AppendDict());
        }
    }
    return request.Succeed(200);
}

// Looks up one user by the text in the path. The own identity is not filtered out here, so an id
// missing from GetFolderUsers may still be found.
int GetFolderUser(uintptr_t, int, BencodedDict& params, std::string& content_type,
                  std::string& body, ApiConnection* connection) {
    V2Request request("getFolderUser", params, content_type, body, connection);
    const char* const names[] = {"#fid", "#uid"};
    if (const int status = request.Begin(names, 2)) return status;
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    if (folder == nullptr) return Fail(request, 9, "Folder not found", 404);
    const std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
    std::string uid;
    SyncApiCommon::ReadString("#uid", params, &uid);
    // No controller, an empty user list and an unknown id all end as null and so share one 404
    // answer.
    const std::shared_ptr<FolderUser> user =
        users && !users->GetUsers().empty() ? users->FindUserByText(uid) : nullptr;
    if (!user) return Fail(request, 9, "User ID not found for folder", 404);
    WriteFolderUser(*user, *request.reply().AddDict("data")->AsDict());
    return request.Succeed(200);
}

// Reports the total number of locked files and the paths of the first `limit` of them. With 80
// locked files and the default of 50, "count" is 80 and "locked_files" has at most 50 paths.
int GetFolderLockedFiles(uintptr_t, int, BencodedDict& params, std::string& content_type,
                         std::string& body, ApiConnection* connection) {
    V2Request request("getFolderLockedfiles", params, content_type, body, connection);
    const char* const names[] = {"limit", "#fid"};
    if (const int status = request.Begin(names, 2)) return status;
    BencodedDict& reply = request.reply();
    uint64_t limit = 50;
    const int read = SyncApiCommon::ReadUInt64("limit", params, &limit);
    // Only a value that is present but unusable is refused; a request without a limit goes on with
    // the default set above.
    if (read == kParamWrongType || read == kParamNotConverted)
        return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "limit"));
    int status = 0;
    BaseTransfer* folder = FolderOrInvalid(request, &status);
    if (folder == nullptr) return request.Finish(status);
    const std::shared_ptr<SyncFilesController>& files = folder->GetFilesController();
    if (!files) return Fail(request, 9, "can't get locked files", 500);
    std::vector<SyncFileEntry*> locked;
    // SIZE_MAX asks for the whole set, because "count" must be the full total; the limit is
    // applied only when the paths are written. The vector holds plain pointers that this handler
    // does not free.
    files->GetUpkeep().GetLockedFiles(&locked, SIZE_MAX);
    BencodedDict* data = reply.AddDict("data")->AsDict();
    data->SetInt64("count", static_cast<int64_t>(locked.size()));
    BencodedList* list = data->AddList("locked_files")->AsList();
    // A null entry is skipped but still uses up one of the limit's places, so the list can be
    // shorter than the limit. A limit of 0 gives an empty list beside the true count.
    for (size_t i = 0; i < locked.size() && i < limit; ++i)
        if (locked[i] != nullptr) list->AppendText(locked[i]->GetPath().c_str());
    return request.Succeed(200);
}

// Creates a share link for a folder and answers 201 with its text. `result` carries the error
// through the checks: each range test runs only while it is still 0, so it cannot replace an
// earlier error with its own.
int PostFolderLink(uintptr_t, int, BencodedDict& params, std::string& content_type,
                   std::string& body, ApiConnection* connection) {
    V2Request request("postFolderLink", params, content_type, body, connection);
    const char* const names[] = {"askapproval", "clicklimit", "linktype", "permissions",
                                 "timelimit",   "type",       "#fid"};
    if (const int status = request.Begin(names, 7)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    uint64_t timelimit = 0;
    CheckV2Param("timelimit", SyncApiCommon::ReadUInt64("timelimit", params, &timelimit), true,
                 result, reply);
    std::string linktype;
    const int linktype_read = SyncApiCommon::ReadString("linktype", params, &linktype);
    CheckV2Param("linktype", linktype_read, false, result, reply);
    // The value is compared only if one was read. An absent link type leaves the string empty,
    // which later counts the same as "https".
    if (result == 0 && linktype_read == kParamRead && linktype != "https" && linktype != "pnsync")
        result = SyncApiCommon::SetInvalidValueError(reply, "linktype");
    uint64_t permissions = 2;
    CheckV2Param("permissions", SyncApiCommon::ReadUInt64("permissions", params, &permissions),
                 false, result, reply);
    // Levels 0 and 1 grant nothing that a link could pass on, so the range starts at 2, which is
    // also the default ("read-only").
    if (result == 0 && (permissions < 2 || permissions > 4))
        result = SyncApiCommon::SetInvalidValueError(reply, "permissions");
    uint64_t clicklimit = 0;
    CheckV2Param("clicklimit", SyncApiCommon::ReadUInt64("clicklimit", params, &clicklimit), false,
                 result, reply);
    // The value is read as 64 bits but passed on as 32. Without this test 4294967296 would be cut
    // down to 0 by the cast below.
    if (result == 0 && clicklimit > UINT32_MAX)
        result = SyncApiCommon::SetInvalidValueError(reply, "clicklimit");
    uint64_t askapproval = 0;
    CheckV2Param("askapproval", SyncApiCommon::ReadUInt64("askapproval", params, &askapproval),
                 false, result, reply);
    if (result == 0 && askapproval > 2)
        result = SyncApiCommon::SetInvalidValueError(reply, "askapproval");
    std::string type;
    CheckV2Param("type", SyncApiCommon::ReadString("type", params, &type), false, result, reply);
    BaseTransfer* folder = nullptr;
    // The folder is looked up last, so a bad parameter is reported ahead of a bad folder id.
    if (result == 0) folder = FolderOrInvalid(request, &result);
    if (result != 0) {
        DebugLog(LOG_API, "postFolderLink called with bad parameters.");
        return request.Finish(result);
    }
    // GenerateLink belongs to SyncFolder, so any other kind of transfer is refused, as is a folder
    // without a files controller.
    auto* shared = dynamic_cast<SyncFolder*>(folder);
    if (shared == nullptr || !folder->GetFilesController())
        return Fail(request, 9, "can't get locked files", 500);
    // The narrowing casts lose nothing, since the ranges were tested above. "pnsync" selects 1;
    // "https" and no link type select 0.
    const std::string link = shared->GenerateLink(
        static_cast<int32_t>(permissions), timelimit, static_cast<uint32_t>(clicklimit),
        static_cast<int32_t>(askapproval), linktype == "pnsync" ? 1 : 0, false, std::string());
    reply.AddDict("data")->AsDict()->SetText("link", link);
    return request.Succeed(201);
}

// Lists the requests of one folder that still wait for a decision. Without a request list on the
// device the reply has an empty array.
int GetFolderAccessRequests(uintptr_t, int, BencodedDict& params, std::string& content_type,
                            std::string& body, ApiConnection* connection) {
    V2Request request("getFolderAccessrequests", params, content_type, body, connection);
    const char* const names[] = {"#fid"};
    if (const int status = request.Begin(names, 1)) return status;
    int status = 0;
    BaseTransfer* folder = FolderOrInvalid(request, &status);
    if (folder == nullptr) return request.Finish(status);
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("requests")->AsList();
    if (AccessRequestList* requests = request.core()->device().GetAccessRequests()) {
        for (const std::shared_ptr<AccessRequest>& entry : requests->GetRequests()) {
            // The folder is matched by pointer, so the request must refer to the very object that
            // the lookup returned.
            if (!entry || entry->GetFolder() != folder || entry->IsDecided()) continue;
            WriteV2AccessRequest(request.core()->folders(), *entry, *list->AppendDict(), false);
        }
    }
    return request.Succeed(200);
}

// Applies an access level to the request that a given identity made for this folder. The identity
// comes from the path and the level from "status"; both are checked before the device's list is
// touched.
int PatchFolderAccessRequest(uintptr_t, int, BencodedDict& params, std::string& content_type,
                             std::string& body, ApiConnection* connection) {
    V2Request request("patchFolderAccessrequest", params, content_type, body, connection);
    const char* const names[] = {"#fid", "#ufp", "fingerprint", "status"};
    if (const int status = request.Begin(names, 4)) return status;
    BencodedDict& reply = request.reply();
    BaseTransfer* folder = ApiV2Folders::FindFolderParam(request.core()->folders(), params);
    if (folder == nullptr)
        return request.Finish(
            SyncApiCommon::SetNotFoundError(reply, "id", "folder", ApiV2Folders::FidText(params)));
    int result = 0;
    std::string fingerprint;
    const int read = SyncApiCommon::ReadString("#ufp", params, &fingerprint);
    CheckV2Param("fingerprint", read, true, result, reply);
    // The path has the identity id as Base32 text, while the list is searched by its bytes.
    // Decoding also runs after a failed read, but the emptiness test counts only while `result` is
    // 0, so the read error is kept.
    const ByteVector identity_id = Base32Decode(fingerprint);
    if (result == 0 && identity_id.empty())
        result = SyncApiCommon::SetInvalidValueError(reply, "fingerprint");
    uint64_t level = 0;
    CheckV2Param("status", SyncApiCommon::ReadUInt64("status", params, &level), true, result,
                 reply);
    // Levels 0 and 1 are accepted here, unlike in PostFolderLink, since a decision may also give
    // no access. 4 passes and 5 is refused.
    if (result == 0 && level > 4) result = SyncApiCommon::SetInvalidValueError(reply, "status");
    if (result != 0) return request.Finish(result);
    if (AccessRequestList* requests = request.core()->device().GetAccessRequests())
        requests->UpdateRequest(folder, identity_id, static_cast<int32_t>(level));
    reply.AddDict("data");
    return request.Succeed(200);
}

// The token is made by the HTTP request pending on the connection. The null test comes first, so a
// call without a connection gets the 500 answer instead of a dereference.
int GetToken(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
             ApiConnection* connection) {
    V2Request request("getToken", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    std::string token;
    if (connection == nullptr || !connection->pending_request()->MakeSessionToken(&token))
        return Fail(request, 2, "no web session", 500);
    request.reply().AddDict("data")->AsDict()->SetText("token", token);
    return request.Succeed(200);
}

// Lists requests across all folders. The filter is "no permissions granted" and not IsDecided as
// in the folder's own list, so the records keep their "pending" flag to tell open requests from
// the others.
int GetAccessRequests(uintptr_t, int, BencodedDict& params, std::string& content_type,
                      std::string& body, ApiConnection* connection) {
    V2Request request("getAccessrequests", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("requests")->AsList();
    if (AccessRequestList* requests = request.core()->device().GetAccessRequests()) {
        for (const std::shared_ptr<AccessRequest>& entry : requests->GetRequests()) {
            if (!entry || entry->GetGrantedPermissions() != 0) continue;
            WriteV2AccessRequest(request.core()->folders(), *entry, *list->AppendDict());
        }
    }
    return request.Succeed(200);
}

// Returns this device's own identity, or 404 as long as none has been set.
int GetOwner(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
             ApiConnection* connection) {
    V2Request request("getOwner", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    const std::shared_ptr<UserIdentity> identity = request.core()->device().GetIdentity();
    if (!identity) return Fail(request, 9, "Owner not associated with this installation", 404);
    WriteIdentity(*identity, *request.reply().AddDict("data")->AsDict());
    return request.Succeed(200);
}

// Sets the owner, or clears it when the name is empty. The new identity is validated, applied to
// the device and written into the reply before the device folder is created; a failure in that
// last step removes the identity again.
int PostOwner(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
              ApiConnection* connection) {
    V2Request request("postOwner", params, content_type, body, connection);
    const char* const names[] = {"username"};
    if (const int status = request.Begin(names, 1)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    std::string name;
    CheckV2Param("username", SyncApiCommon::ReadString("username", params, &name), true, result,
                 reply);
    if (result != 0) return request.Finish(result);
    ApiDevice& device = request.core()->device();
    // Clearing the owner answers 200 without "data", while setting one answers 201.
    if (name.empty()) {
        device.SetIdentity(nullptr);
        return request.Succeed(200);
    }
    auto identity = std::make_shared<UserIdentity>(name);
    if (!identity->IsValid())
        return Fail(request, SE_SM_INVALID_IDENTITY, "Could not create valid identity.", 400);
    if (device.SetIdentity(identity) != SE_NO_ERROR)
        return Fail(request, SE_SM_INVALID_IDENTITY, "Can not apply identity.", 400);
    // The identity is read back from the device, so the reply shows what the device now holds and
    // not the local object.
    if (const std::shared_ptr<UserIdentity> now = device.GetIdentity())
        WriteIdentity(*now, *reply.AddDict("data")->AsDict());
    // This comes after SetIdentity because the rollback below undoes exactly that step. A device
    // folder that already exists counts as success, so repeating the call does not fail on it.
    const SYNC_ERROR made = device.CreateDeviceFolder();
    if (made == SE_NO_ERROR || made == SE_MF_ALREADY_EXISTS) return request.Succeed(201);
    // No half-made owner stays behind.
    device.SetIdentity(nullptr);
    SyncApiCommon::SetSyncError(reply, made);
    return request.Finish(400);
}

// Lists the identities the device knows. A false result means there is no own identity and gives a
// 400, which differs from an empty list. The entries are dereferenced directly, so
// GetKnownIdentities must not deliver null ones.
int GetUsers(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
             ApiConnection* connection) {
    V2Request request("getUsers", params, content_type, body, connection);
    if (const int status = request.Begin(nullptr, 0)) return status;
    std::vector<std::shared_ptr<UserIdentity>> identities;
    if (!request.core()->device().GetKnownIdentities(&identities))
        return Fail(request, SE_SM_NO_IDENTITY, "Identity is not created", 400);
    BencodedList* list = request.reply().AddDict("data")->AsDict()->AddList("users")->AsList();
    for (const std::shared_ptr<UserIdentity>& identity : identities)
        WriteIdentity(*identity, *list->AppendDict());
    return request.Succeed(200);
}

int GetUserById(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
                ApiConnection* connection) {
    V2Request request("getUsersById", params, content_type, body, connection);
    const char* const names[] = {"#uid"};
    if (const int status = request.Begin(names, 1)) return status;
    std::string uid;
    SyncApiCommon::ReadString("#uid", params, &uid);
    // An empty id is not passed to the lookup; it ends in the same 404 as an unknown one.
    const std::shared_ptr<UserIdentity> identity =
        uid.empty() ? nullptr : request.core()->device().FindKnownIdentity(uid);
    if (!identity) return Fail(request, 9, "Could not find user with that user ID", 404);
    BencodedDict* data = request.reply().AddDict("data")->AsDict();
    WriteIdentity(*identity, *data);
    data->SetText("devicename", "device");
    return request.Succeed(200);
}

// Works in two ways: a given secret is parsed and its weaker forms are returned, or, without one,
// a new secret is generated. The reply has the same keys in both cases.
int PostSecret(uintptr_t, int, BencodedDict& params, std::string& content_type, std::string& body,
               ApiConnection* connection) {
    V2Request request("postSecret", params, content_type, body, connection);
    const char* const names[] = {"secret", "type"};
    if (const int status = request.Begin(names, 2)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    std::string text;
    const int secret_read = SyncApiCommon::ReadString("secret", params, &text);
    CheckV2Param("secret", secret_read, false, result, reply);
    int64_t type = 0;
    const int type_read = SyncApiCommon::ReadInt64("type", params, &type);
    // The type matters only for generating, so a malformed type beside a readable secret is
    // ignored.
    if (secret_read != kParamRead) CheckV2Param("type", type_read, false, result, reply);
    if (result != 0) return request.Finish(result);
    std::shared_ptr<SyncSecret> secret;
    if (secret_read == kParamRead) {
        secret = SyncSecret::Create(text);
        if (!secret || !secret->IsValid())
            return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "secret"));
    } else if (type == 0 || type == 1) {
        // An absent type leaves 0 and so picks GenerateA; 1 picks GenerateD, and 2 or -1 ends in
        // the invalid-value error below.
        secret = SyncSecret::Create(type == 1 ? SyncSecret::GenerateD() : SyncSecret::GenerateA());
    } else {
        return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "type"));
    }
    // Only the generating branch can arrive here with null, since the parsing branch has already
    // returned on a missing or invalid secret.
    if (!secret) {
        SyncApiCommon::SetSyncError(reply, SE_UNKNOWN_ERROR);
        return request.Finish(400);
    }
    BencodedDict* data = reply.AddDict("data")->AsDict();
    data->SetText("secret", secret->GetSecretText());
    data->SetText("rosecret", secret->GetReadOnlySecretText());
    // Not every secret has an encrypted form; the key is then left out altogether, so clients must
    // test for its presence.
    const std::string encrypted = secret->GetEncryptedSecretText();
    if (!encrypted.empty()) data->SetText("encryptsecret", encrypted);
    return request.Succeed(200);
}

// Takes a share link apart without joining anything. Text that does not parse gives the
// invalid-value error; expiry is not tested as an error here but reported in "expired" beside the
// other fields.
int PostLinkParse(uintptr_t, int, BencodedDict& params, std::string& content_type,
                  std::string& body, ApiConnection* connection) {
    V2Request request("getLinkParse", params, content_type, body, connection);
    const char* const names[] = {"link"};
    if (const int status = request.Begin(names, 1)) return status;
    BencodedDict& reply = request.reply();
    int result = 0;
    std::string text;
    CheckV2Param("link", SyncApiCommon::ReadString("link", params, &text), true, result, reply);
    if (result != 0) return request.Finish(result);
    const SyncLink link(text);
    if (!link.IsValid()) return request.Finish(SyncApiCommon::SetInvalidValueError(reply, "link"));
    BencodedDict* data = reply.AddDict("data")->AsDict();
    data->SetText("link", link.text);
    data->SetText("name", link.name);
    // "size" is optional in the reply and appears only when the link states one; the other keys
    // are written for each valid link.
    if (!link.size_text.empty()) data->SetText("size", link.size_text);
    data->SetText("default_path", link.path);
    data->SetInt64("ttl", link.expiry);
    data->SetBool("expired", link.IsExpired());
    data->SetInt("type", link.type);
    return request.Succeed(200);
}

}  // namespace ApiV2Users
