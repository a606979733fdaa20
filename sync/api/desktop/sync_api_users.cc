// The command-style users and access-request commands.
#include "sync/api/desktop/sync_api.h"
#include "sync/keys/access_request.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/user_identity.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/base64.h"

namespace {

// A folder without a key counts as unmanaged, so callers need no key test of their own.
bool IsManaged(const BaseTransfer& folder) {
    const FolderKey* key = folder.GetFolderKey();
    return key != nullptr && key->IsManaged();
}

}  // namespace

int SyncApi::GetFolderUsers(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params)) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    // An unmanaged folder is never asked for its controller. It ends up with the same null as a
    // managed folder that has none, and both answer 4.
    const std::shared_ptr<FolderUsersController> users =
        IsManaged(*folder) ? folder->GetUsersController() : nullptr;
    if (!users) {
        out = ErrorReply(4);
        return kOk;
    }
    BencodedDict reply;
    // The list lives inside reply, so records appended through this pointer need no later insert.
    BencodedList* list = reply.AddList("users")->AsList();
    for (const std::shared_ptr<FolderUser>& user : users->GetUsers()) {
        // Users without an access entry or identity are left out, since name and id are read from
        // there; the reply may therefore hold fewer users than the controller.
        if (!user || !user->access || !user->access->GetIdentity()) continue;
        const std::shared_ptr<UserIdentity>& identity = user->access->GetIdentity();
        BencodedDict* record = list->AppendDict();
        record->SetText("name", identity->GetUserName());
        record->SetText("userid", Base32Encode(identity->GetId()));
        record->SetInt64("access", user->GetAccessType());
    }
    const std::shared_ptr<FolderUser>& own = users->GetOwnUser();
    // Tests each link before the id is read. When one is missing, "selfid" is still in the reply,
    // but empty.
    const bool own_known = own && own->access && own->access->GetIdentity();
    reply.SetText("selfid",
                  own_known ? Base32Encode(own->access->GetIdentity()->GetId()) : std::string());
    reply.SetInt64("error", 0);
    out = ToJson(reply);
    return kOk;
}

// Lets only the folder's owner change another user's access. The reply codes follow the order of
// the checks: 1 for no users controller or a caller who is not owner, 2 for an unknown user, 3 for
// an access change that failed, 0 otherwise.
int SyncApi::SetUserPrefs(BencodedDict* params, std::string& out) {
    if (!HasSelector(*params) || !Has(*params, "userid")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    const std::shared_ptr<FolderUsersController> users =
        IsManaged(*folder) ? folder->GetUsersController() : nullptr;
    const std::shared_ptr<FolderUser> own = users ? users->GetOwnUser() : nullptr;
    if (!users || !own || own->GetAccessType() != FolderUsersController::kOwner) {
        out = ErrorReply(1);
        return kOk;
    }
    const ByteVector id = Base32Decode(Text(*params, "userid"));
    // An id that decodes to nothing is treated as an unknown user without a search.
    const std::shared_ptr<FolderUser> user = id.empty() ? nullptr : users->FindUser(id);
    if (!user) {
        out = ErrorReply(2);
        return kOk;
    }
    int64_t result = 0;
    if (Has(*params, "access")) {
        const int64_t access = Integer(*params, "access", 0);
        // The range is tested before the cast, as 4294967297 would otherwise wrap to 1 and set a
        // different access type. Out of range, the controller is not called and the answer is 3.
        const bool done = access >= INT32_MIN && access <= INT32_MAX &&
                          users->SetUserAccessType(*user, static_cast<int32_t>(access));
        result = done ? 0 : 3;
    }
    // No name is stored: the owner only confirms it may.
    out = ErrorReply(result);
    return kOk;
}

int SyncApi::GetRequests(BencodedDict* params, std::string& out) {
    (void)params;
    BencodedDict reply;
    BencodedList* list = reply.AddList("requests")->AsList();
    for (const std::shared_ptr<AccessRequest>& request : core_->GetAccessRequests()) {
        // Lists only undecided requests that still have a folder and an identity. ApproveRequest
        // skips by the same test, so keep the two in step, or a listed request could not be
        // approved.
        if (!request || request->IsDecided() || request->GetFolder() == nullptr ||
            !request->GetIdentity())
            continue;
        BencodedDict* record = list->AppendDict();
        record->SetInt64("folder_id", static_cast<int64_t>(TransferIdOf(*request->GetFolder())));
        record->SetText("user_id", request->GetIdentity()->GetUserId());
        record->SetText("invite", request->GetInvite());
    }
    reply.SetInt64("error", 0);
    out = ToJson(reply);
    return kOk;
}

// Finds the request by the three values GetRequests reports, folder_id, user_id and invite, and
// hands the core the permissions to answer it with.
int SyncApi::ApproveRequest(BencodedDict* params, std::string& out) {
    for (const char* key : {"folder_id", "user_id", "invite", "permissions"})
        if (!Has(*params, key)) return kMissingParameter;
    uint64_t folder_id = 0;
    uint64_t permissions = 0;
    // Resets the id to 0, so that nothing a failed read may have left behind takes part in the
    // match.
    if (!Unsigned(*params, "folder_id", &folder_id)) folder_id = 0;
    if (!Unsigned(*params, "permissions", &permissions)) permissions = 0;
    const std::string user_id = Text(*params, "user_id");
    const std::string invite = Text(*params, "invite");
    for (const std::shared_ptr<AccessRequest>& request : core_->GetAccessRequests()) {
        if (!request || request->IsDecided() || request->GetFolder() == nullptr ||
            !request->GetIdentity())
            continue;
        if (TransferIdOf(*request->GetFolder()) != folder_id) continue;
        if (request->GetIdentity()->GetUserId() != user_id || request->GetInvite() != invite)
            continue;
        // Answers the first match and returns at once, so the loop does not go on over requests
        // that the answer may have changed.
        core_->AnswerAccessRequest(request, static_cast<int32_t>(permissions));
        out = ErrorReply(0);
        return kOk;
    }
    // Reached when nothing matches, which includes a request that was decided after the caller
    // listed it.
    return kInvalidParameter;
}
