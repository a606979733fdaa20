// Share links (made for a folder, described, followed) and identities (this
// device's, the known ones, users' access to managed folders and the
// requests to join them).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "sync/core/core_lock.h"
#include "sync/core/desktop/stat.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/acl_users.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/user_identity.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/base64.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_parse.h"

namespace {

using P = SyncApiActionSource;

// Largest signed 32-bit value, so a click count that passes the check fits the uint32_t that
// GenerateLink takes.
constexpr int64_t kMaxClickLimit = 2147483647;

// Ids leave as text because parameters come back only as text: FolderOf reads the same form from
// "folderid".
std::string LinkIdText(uint64_t id) {
    return Strfmt_String("%Lu", static_cast<unsigned long long>(id));
}

// A missing, malformed or zero "folderid" gives null, just as callers expect for an id the core
// does not know. The pointer is unowned, so callers take the core lock first and keep it while
// they use the folder.
BaseTransfer* FolderOf(UiCore& core, const BencodedDict& params) {
    uint64_t id = 0;
    if (JSApiParams::GetUInt64(params, "folderid", &id) != 1 || id == 0) return nullptr;
    return core.FindFolderById(id);
}

// The caller picks the key of the user id: the identity actions use "id", a pending request uses
// "fingerprint".
void WriteIdentity(const UserIdentity& identity, BencodedDict& out, const char* id_key) {
    out.SetText(id_key, identity.GetUserId());
    out.SetText("username", identity.GetUserName());
    out.SetText("devicename", "device");
}

// The address without its port (an IPv6 one whole, without brackets).
std::string AddressWithoutPort(const std::string& text) {
    // "[a:b]:80" has its bracket at 4, so the three characters from 1 are kept: "a:b". With no
    // closing bracket, what follows the opening one is returned.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        return close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
    }
    const size_t colon = text.rfind(':');
    // Only a lone colon marks a port. In "host:80" the first and last colon are both at 4, which
    // leaves "host"; in "a:b:c" they are at 1 and 3, so the text is taken for a bare IPv6 address
    // and kept.
    if (colon != std::string::npos && text.find(':') == colon) return text.substr(0, colon);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Share links

unsigned int SyncJSApi::ApiGetSyncLink(const BencodedDict& params, BencodedDict& reply, P) {
    // Held to the end: the raw folder pointer found below is used for the link and again for the
    // size in the statistics.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // The cast of a null pointer is null too, so an unknown id and a transfer that is no
    // SyncFolder end in the same refusal.
    auto* folder = dynamic_cast<SyncFolder*>(FolderOf(core(), params));
    if (folder == nullptr) return Fail(reply, "can't find folder by folderid");
    if (folder->IsLocalSyncCopy()) return Fail(reply, "can't share local sync folder");
    // Presence is tested here and the number is read further down, so a missing limit and a
    // malformed one get different messages.
    if (!JSApiParams::Has(params, "timelimit"))
        return Fail(reply, "'timelimit' parameter is required");
    // Without the parameter the short-circuit below skips the parse and 2, read only, stands. A
    // given value must be 2 to 6, so "1" is refused.
    uint64_t permissions = 2;
    if (JSApiParams::Has(params, "permissions") &&
        (JSApiParams::GetUInt64(params, "permissions", &permissions) != 1 || permissions < 2 ||
         permissions > 6))
        return Fail(reply,
                    "'permissions' parameter invalid (must be 2 for read only, 3 for read/write, "
                    "4 for owner, 5 for encrypted or 6 for archive)");
    std::string link_type;
    // With no "linktype" the text stays empty and this is false, so the link is made, and reported
    // to the statistics, as "https".
    const bool own_scheme =
        JSApiParams::GetText(params, "linktype", &link_type) && link_type == "pnsync";
    if (JSApiParams::Has(params, "linktype") && link_type != "pnsync" && link_type != "https")
        return Fail(reply, "Invalid 'linktype' parameter (must be 'pnsync' or 'https').");
    std::string approval_text;
    JSApiParams::GetText(params, "askapproval", &approval_text);
    // A missing "askapproval" leaves the text empty, which atoi reads as 0; the accepted values
    // are 0, 1 and 2.
    const int approval = atoi(approval_text.c_str());
    if (approval < 0 || approval > 2) return Fail(reply, "'askapproval' value is incorrect");
    uint64_t lifetime = 0;
    if (JSApiParams::GetUInt64(params, "timelimit", &lifetime) != 1)
        return Fail(reply, "Invalid 'timelimit' parameter");
    // Stays 0 when "clicklimit" is missing; an explicit 0 is accepted as well and reaches
    // GenerateLink as the same value.
    int64_t clicks = 0;
    if (JSApiParams::Has(params, "clicklimit") &&
        (JSApiParams::GetInt64(params, "clicklimit", &clicks) != 1 || clicks < 0 ||
         clicks > kMaxClickLimit))
        return Fail(reply, "Invalid 'clicklimit' parameter");
    std::string name;
    JSApiParams::GetText(params, "name", &name);
    // The narrowing casts lose nothing, as permissions lie in 2 to 6 and clicks in 0 to
    // kMaxClickLimit by now. Keep the range checks above this call.
    const std::string link = folder->GenerateLink(static_cast<int32_t>(permissions), lifetime,
                                                  static_cast<uint32_t>(clicks), approval,
                                                  own_scheme ? 1 : 0, false, name);
    // GenerateLink has no error code to pass on; an empty text is its sign of failure, and nothing
    // is counted in that case.
    if (link.empty()) return Fail(reply, "Can't make a link for the folder");
    // The statistics count the link; of its text (an invitation's secret)
    // only the first bytes of its digest go out.
    if (const std::shared_ptr<Stat> stat = core().GetStat()) {
        Stat::ShareLink made;
        made.link = link;
        made.type = own_scheme ? "pnsync" : "https";
        made.access = std::to_string(permissions);
        made.exp_time = static_cast<int64_t>(lifetime);
        made.uses_limit = clicks;
        // The statistics keep only whether approval is asked: modes 1 and 2 both become true.
        made.approvals = approval != 0;
        made.size = folder->GetSizeStats().GetTotalFolderSize().GetSize();
        stat->SendShareLinkEvent(made);
    }
    reply.SetText("value", link);
    return kOk;
}

// Works on the link text alone and touches no folder, so it takes no core lock and also answers
// during shutdown.
unsigned int SyncJSApi::ApiParseLink(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text;
    if (!JSApiParams::GetText(params, "link", &text))
        return Fail(reply, "'link' parameter is required");
    const SyncLink link(text);
    if (!link.IsValid()) return Fail(reply, "invalid link");
    BencodedDict value;
    value.SetText("link", link.text);
    value.SetText("name", link.name);
    // Left out when the link carries no size, so the page can tell an unknown size from a given
    // one.
    if (!link.size_text.empty()) value.SetText("size", link.size_text);
    value.SetText("default_path", link.path);
    value.SetInt64("ttl", link.expiry);
    // Expiry is told as a field beside "ttl"; this handler has no refusal of its own for it.
    value.SetBool("expired", link.IsExpired());
    value.SetInt("type", link.type);
    value.SetInt("permissions", link.permissions);
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiAddLink(const BencodedDict& params, BencodedDict& reply, P) {
    // The request is filled before the lock is taken, since it needs nothing from the core and a
    // missing link can be refused without waiting.
    AddFolderParams request;
    if (!JSApiParams::GetText(params, "link", &request.link))
        return Fail(reply, "'link' parameter is required");
    JSApiParams::GetText(params, "path", &request.path);
    request.force = JSApiParams::GetBool(params, "force", false);
    request.selective_sync = JSApiParams::GetBool(params, "selectivesync", false);
    // The request holds only a pointer to this text, so it must outlive the AddFolder call; it is
    // read again for the message below.
    std::string refusal;
    request.refusal = &refusal;
    // The core adds no archive folder from a link: "archive" is not taken.
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    SYNC_ERROR code = SE_NO_ERROR;
    BaseTransfer* folder = core().AddFolder(request, &code);
    // A null folder without a code would otherwise read as success, since "error" would be the
    // no-error value and "message" would be left out.
    if (folder == nullptr && code == SE_NO_ERROR) code = SE_UNKNOWN_ERROR;
    BencodedDict value;
    value.SetText("link", request.link);
    if (folder != nullptr) value.SetText("folderid", LinkIdText(folder->GetTransferId()));
    // A failed add is still a 200 reply: the page must look at "error" inside "value". Only a
    // missing link or a shutdown gives 500.
    value.SetInt("error", static_cast<int32_t>(code));
    if (code != SE_NO_ERROR) value.SetText("message", SyncErrorToTextWithDetails(code, refusal));
    reply.Insert("value", value);
    return kOk;
}

// Takes the outcome of adding a link as told by the caller. It goes to the statistics only; no
// folder is looked up or changed.
unsigned int SyncJSApi::ApiOnLinkAdded(const BencodedDict& params, BencodedDict& reply, P) {
    std::string text, reason;
    if (!JSApiParams::GetText(params, "link", &text) || !JSApiParams::Has(params, "added"))
        return Fail(reply, "'link' and 'added' parameters are required");
    // Text that is neither "true" nor a non-zero whole number counts as false, and then "reason"
    // becomes required.
    const bool added = JSApiParams::GetBool(params, "added", false);
    // GetText must stay the first operand: it also fills the reason when "added" is true, and with
    // the operands swapped that text would be skipped.
    if (!JSApiParams::GetText(params, "reason", &reason) && !added)
        return Fail(reply, "'reason' parameter is required if added==false");
    const SyncLink link(text);
    // Asks for a share id only, where ApiParseLink goes by IsValid.
    if (link.share_id.empty()) return Fail(reply, "'link' parameter is invalid");
    if (const std::shared_ptr<Stat> stat = core().GetStat())
        stat->SendShareLinkAddedEvent(text, added, reason);
    return kOk;
}

// ---------------------------------------------------------------------------
// Identities and access

unsigned int SyncJSApi::ApiUserIdentity(const BencodedDict& params, BencodedDict& reply, P) {
    std::string id;
    JSApiParams::GetText(params, "id", &id);
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // No "id", or an empty one, means this device's own identity.
    const std::shared_ptr<UserIdentity> identity =
        id.empty() ? core().GetIdentity() : core().FindKnownIdentity(id);
    // An identity that is not found still gives 200 with an empty dictionary, so the page has to
    // check for "id" inside "value".
    BencodedDict value;
    if (identity) WriteIdentity(*identity, value, "id");
    reply.Insert("value", value);
    return kOk;
}

unsigned int SyncJSApi::ApiSetUserIdentity(const BencodedDict& params, BencodedDict& reply, P) {
    std::string name;
    if (!JSApiParams::GetText(params, "username", &name))
        return Fail(reply, "'username' parameter is required");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // An empty name is a request to drop the identity, unlike a missing parameter, which was
    // refused above.
    if (name.empty()) {
        core().SetIdentity(nullptr);
        return kOk;
    }
    auto identity = std::make_shared<UserIdentity>(name);
    // Checked before SetIdentity, so a failed certificate leaves the current identity in place.
    if (!identity->IsValid())
        return Fail(reply,
                    "Vudi is having trouble generating your certificate. Please check that your "
                    "user account has sufficient permissions.");
    if (core().SetIdentity(identity) != 0) return Fail(reply, "Can not apply identity.");
    return kOk;
}

unsigned int SyncJSApi::ApiUserIdentities(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    // Keyed by the raw id bytes, so a user met in several folders is listed once. The map also
    // orders the reply by id.
    std::map<std::string, std::shared_ptr<UserIdentity>> known;
    auto keep = [&known](const std::shared_ptr<UserIdentity>& identity) {
        // Dropping null here is what lets the loop at the end dereference each stored identity
        // unchecked.
        if (!identity) return;
        const ByteVector& id = identity->GetId();
        known[std::string(id.begin(), id.end())] = identity;
    };
    keep(core().GetIdentity());
    for (BaseTransfer* folder : core().GetFolders()) {
        if (folder == nullptr || folder->IsServiceFolder()) continue;
        const std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
        if (!users) continue;
        for (const std::shared_ptr<FolderUser>& user : users->GetUsers())
            if (user && user->access) keep(user->access->GetIdentity());
    }
    BencodedList list;
    for (const auto& [id, identity] : known) WriteIdentity(*identity, *list.AppendDict(), "id");
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiSetUserPermission(const BencodedDict& params, BencodedDict& reply, P) {
    std::string user_id, access_text;
    JSApiParams::GetText(params, "userid", &user_id);
    JSApiParams::GetText(params, "access", &access_text);
    if (user_id.empty() || access_text.empty()) return Fail(reply, "missing required parameter");
    uint64_t access = 0;
    // Levels 1 to 4 here, not the 2 to 6 of a share link.
    if (JSApiParams::GetUInt64(params, "access", &access) != 1 || access < 1 || access > 4)
        return Fail(reply, "'access' has invalid value.");
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* folder = FolderOf(core(), params);
    if (folder == nullptr) return Fail(reply, "Folder ID not found.");
    const std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
    // A folder without a users controller gets the same answer as one that does not hold this
    // user.
    const std::shared_ptr<FolderUser> user = users ? users->FindUserByText(user_id) : nullptr;
    if (!user) return Fail(reply, "User ID not found for folder.");
    const std::shared_ptr<UserIdentity> own = core().GetIdentity();
    const std::shared_ptr<UserIdentity> theirs =
        user->access ? user->access->GetIdentity() : nullptr;
    // Needs both identities to compare; on a match the change is refused before the folder is
    // touched.
    if (own && theirs && own->IsSameAs(*theirs))
        return Fail(reply, "Can not change permissions on your own identity.");
    // A change the folder turns down is a 200 reply with "value" false; 500 is kept for bad
    // requests and shutdown.
    reply.SetBool("value", folder->SetUserPermission(*user, static_cast<int>(access)));
    return kOk;
}

unsigned int SyncJSApi::ApiGetPendingRequests(const BencodedDict&, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BencodedList list;
    // Taken once under the lock as the list of live folders, against which the folder pointer of
    // each request is compared.
    const std::vector<BaseTransfer*> folders = core().GetFolders();
    if (AccessRequestList* requests = core().GetAccessRequests()) {
        for (const std::shared_ptr<AccessRequest>& request : requests->GetRequests()) {
            // Requests already decided are left out, so the list holds only those still waiting
            // for an answer.
            if (!request || request->IsDecided()) continue;
            BencodedDict* item = list.AppendDict();
            const int32_t level = request->GetRequestedPermissions();
            // True for level 3 alone. Level 4 gives false here, so "access_level" is the field
            // that tells the exact request.
            item->SetBool("readwrite", level == 3);
            item->SetInt("access_level", level);
            item->SetInt64("time", request->GetRequestTime());
            item->SetText("ip", AddressWithoutPort(Strfmt_String("%A", &request->GetAddress())));
            BaseTransfer* folder = request->GetFolder();
            // The pointer is compared by address before its first use, so a request for a folder
            // no longer in the core's list is shown without "id" and the pointer is not
            // dereferenced.
            if (folder != nullptr &&
                std::find(folders.begin(), folders.end(), folder) != folders.end())
                item->SetText("id", LinkIdText(folder->GetTransferId()));
            // Inserted even when the request has no identity; "user_identity" is then an empty
            // dictionary.
            BencodedDict identity;
            if (request->GetIdentity())
                WriteIdentity(*request->GetIdentity(), identity, "fingerprint");
            item->Insert("user_identity", identity);
        }
    }
    reply.Insert("value", list);
    return kOk;
}

unsigned int SyncJSApi::ApiSetRequestStatus(const BencodedDict& params, BencodedDict& reply, P) {
    CoreLock lock;
    if (RefuseWhenShuttingDown(reply)) return kFailed;
    BaseTransfer* folder = FolderOf(core(), params);
    if (folder == nullptr) return Fail(reply, "can't find folder by folderid");
    std::string fingerprint;
    if (!JSApiParams::GetText(params, "fingerprint", &fingerprint) ||
        !JSApiParams::Has(params, "status"))
        return Fail(reply, "'fingerprint' and 'status' parameters are required");
    uint64_t status = 0;
    // Accepts 0 to 6; a larger value or a text that is no number is refused before the request
    // list is touched.
    if (JSApiParams::GetUInt64(params, "status", &status) != 1 || status > 6)
        return Fail(reply, "incorrect 'status' parameter");
    // The fingerprint arrives as Base32 text and is handed over as bytes, with the folder, to pick
    // the request. Without a request list the call still returns 200.
    if (AccessRequestList* requests = core().GetAccessRequests())
        requests->UpdateRequest(folder, Base32Decode(fingerprint), static_cast<int32_t>(status));
    return kOk;
}
