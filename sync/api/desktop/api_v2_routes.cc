#include "sync/api/desktop/api_v2_routes.h"

#include "sync/api/desktop/api_v2_advanced_routes.h"
#include "sync/api/desktop/api_v2_client_routes.h"
#include "sync/api/desktop/api_v2_event_routes.h"
#include "sync/api/desktop/api_v2_file_routes.h"
#include "sync/api/desktop/api_v2_folder_routes.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/local_api.h"
#include "sync/web/http_request_reader.h"

namespace {

// The operation names the handlers' log lines print.
namespace op {
constexpr char getFolderUsers[] = "getFolderUsers";
constexpr char getFolderUser[] = "getFolderUser";
constexpr char getFolderLockedfiles[] = "getFolderLockedfiles";
constexpr char postFolderLink[] = "postFolderLink";
constexpr char getFolderAccessrequests[] = "getFolderAccessrequests";
constexpr char patchFolderAccessrequest[] = "patchFolderAccessrequest";
constexpr char getToken[] = "getToken";
constexpr char postClientUpdate[] = "postClientUpdate";
constexpr char getClientDefaultsynclevel[] = "getClientDefaultsynclevel";
constexpr char updateClientDefaultsynclevel[] = "updateClientDefaultsynclevel";
constexpr char getClientHistory[] = "getClientHistory";
constexpr char postClientShutdown[] = "postClientShutdown";
constexpr char postClientSuggestedFolderPath[] = "postClientSuggestedFolderPath";
constexpr char getAccessrequests[] = "getAccessrequests";
constexpr char getOwner[] = "getOwner";
constexpr char postOwner[] = "postOwner";
constexpr char getUsers[] = "getUsers";
constexpr char getUsersById[] = "getUsersById";
constexpr char postSecret[] = "postSecret";
constexpr char getLinkParse[] = "getLinkParse";
}  // namespace op

// A route whose owner is not part of this program yet answers "not
// available" inside the version-2 frame.
template <const char* kOperation>
int NotAvailable(uintptr_t context, int authenticated, BencodedDict& params,
                 std::string& content_type, std::string& body, ApiConnection* connection) {
    (void)context;
    (void)authenticated;
    return AnswerV2NotAvailable(kOperation, params, content_type, body, connection);
}

const RouteDefinition kV2Routes[] = {
    {kHttpGet, "/api/v2/folders", ApiV2Folders::GetFolders, 1},
    {kHttpPost, "/api/v2/folders", ApiV2Folders::PostFolders, 1},
    {kHttpGet, "/api/v2/folders/activity", ApiV2Folders::GetFoldersActivity, 1},
    {kHttpGet, "/api/v2/folders/{fid}", ApiV2Folders::GetFolder, 1},
    {kHttpDelete, "/api/v2/folders/{fid}", ApiV2Folders::DeleteFolder, 1},
    {kHttpPatch, "/api/v2/folders/{fid}", ApiV2Folders::UpdateFolder, 1},
    {kHttpGet, "/api/v2/folders/{fid}/activity", ApiV2Folders::GetFolderActivity, 1},
    {kHttpGet, "/api/v2/folders/{fid}/files", ApiV2Files::GetFolderFiles, 1},
    {kHttpGet, "/api/v2/folders/{fid}/files/{fileid}", ApiV2Files::GetFolderFile, 1},
    {kHttpPut, "/api/v2/folders/{fid}/files/{fileid}", ApiV2Files::UpdateFolderFile, 1},
    {kHttpPatch, "/api/v2/folders/{fid}/files/{fileid}", ApiV2Files::UpdateFolderFile, 1},
    {kHttpGet, "/api/v2/folders/{fid}/knownhosts", ApiV2Peers::GetKnownHosts, 1},
    {kHttpPost, "/api/v2/folders/{fid}/knownhosts", ApiV2Peers::PostKnownHosts, 1},
    {kHttpDelete, "/api/v2/folders/{fid}/knownhosts", ApiV2Peers::DeleteKnownHosts, 1},
    {kHttpDelete, "/api/v2/folders/{fid}/knownhosts/{hid}", ApiV2Peers::DeleteKnownHost, 1},
    {kHttpGet, "/api/v2/folders/{fid}/peers", ApiV2Peers::GetPeers, 1},
    {kHttpGet, "/api/v2/folders/{fid}/peers/{pid}", ApiV2Peers::GetPeer, 1},
    {kHttpGet, "/api/v2/folders/{fid}/peers/{pid}/queue", ApiV2Peers::GetPeerQueue, 1},
    {kHttpGet, "/api/v2/folders/{fid}/users", NotAvailable<op::getFolderUsers>, 1},
    {kHttpGet, "/api/v2/folders/{fid}/users/{uid}", NotAvailable<op::getFolderUser>, 1},
    {kHttpGet, "/api/v2/folders/{fid}/lockedfiles", NotAvailable<op::getFolderLockedfiles>, 1},
    {kHttpPost, "/api/v2/folders/{fid}/link", NotAvailable<op::postFolderLink>, 1},
    {kHttpGet, "/api/v2/folders/{fid}/accessrequests", NotAvailable<op::getFolderAccessrequests>,
     1},
    {kHttpPatch, "/api/v2/folders/{fid}/accessrequests/{ufp}",
     NotAvailable<op::patchFolderAccessrequest>, 1},
    {kHttpGet, "/api/v2/token", NotAvailable<op::getToken>, 1},
    {kHttpGet, "/api/v2/client", ApiV2Client::GetClient, 1},
    {kHttpPut, "/api/v2/client", ApiV2Client::UpdateClient, 1},
    {kHttpPatch, "/api/v2/client", ApiV2Client::UpdateClient, 1},
    {kHttpGet, "/api/v2/client/settings", ApiV2Client::GetClientSettings, 1},
    {kHttpPut, "/api/v2/client/settings", ApiV2Client::UpdateClientSettings, 1},
    {kHttpPatch, "/api/v2/client/settings", ApiV2Client::UpdateClientSettings, 1},
    {kHttpGet, "/api/v2/client/settings/proxy", ApiV2Client::GetClientSettingsProxy, 1},
    {kHttpPut, "/api/v2/client/settings/proxy", ApiV2Client::UpdateClientSettingsProxy, 1},
    {kHttpPatch, "/api/v2/client/settings/proxy", ApiV2Client::UpdateClientSettingsProxy, 1},
    {kHttpGet, "/api/v2/client/settings/advanced", ApiV2Advanced::GetAdvanced, 1},
    {kHttpGet, "/api/v2/client/settings/advanced/{pname}", ApiV2Advanced::GetAdvanced, 1},
    {kHttpPatch, "/api/v2/client/settings/advanced", ApiV2Advanced::UpdateAdvanced, 1},
    {kHttpPost, "/api/v2/client/update", NotAvailable<op::postClientUpdate>, 1},
    {kHttpGet, "/api/v2/client/defaultsynclevel", NotAvailable<op::getClientDefaultsynclevel>, 1},
    {kHttpPut, "/api/v2/client/defaultsynclevel", NotAvailable<op::updateClientDefaultsynclevel>,
     1},
    {kHttpPatch, "/api/v2/client/defaultsynclevel", NotAvailable<op::updateClientDefaultsynclevel>,
     1},
    {kHttpGet, "/api/v2/client/history", NotAvailable<op::getClientHistory>, 1},
    {kHttpPost, "/api/v2/client/shutdown", NotAvailable<op::postClientShutdown>, 1},
    {kHttpPost, "/api/v2/client/suggestedfolderpath",
     NotAvailable<op::postClientSuggestedFolderPath>, 1},
    {kHttpGet, "/api/v2/accessrequests", NotAvailable<op::getAccessrequests>, 1},
    {kHttpGet, "/api/v2/owner", NotAvailable<op::getOwner>, 1},
    {kHttpPost, "/api/v2/owner", NotAvailable<op::postOwner>, 1},
    {kHttpGet, "/api/v2/users", NotAvailable<op::getUsers>, 1},
    {kHttpGet, "/api/v2/users/{uid}", NotAvailable<op::getUsersById>, 1},
    {kHttpPost, "/api/v2/secret", NotAvailable<op::postSecret>, 1},
    {kHttpGet, "/api/v2/events", ApiV2Events::GetEvents, 1},
    {kHttpGet, "/api/v2/debug/log", ApiV2Events::GetDebugLog, 1},
    {kHttpGet, "/api/v2/debug/log.json", ApiV2Events::GetDebugLogJson, 1},
    {kHttpPost, "/api/v2/link/parse", NotAvailable<op::getLinkParse>, 1},
};

}  // namespace

const RouteDefinition* GetV2RouteRows(size_t* count) {
    *count = sizeof(kV2Routes) / sizeof(kV2Routes[0]);
    return kV2Routes;
}
