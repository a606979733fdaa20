/*
 * Supplies the rows that tie each method and path under "/api/v2/" to its handler function. The
 * rows live in one constant array private to this unit, and a single function hands out its
 * address and length, so the code that registers them needs no knowledge of the handlers. The
 * handlers come from the ApiV2 namespaces of the included route headers and share one signature.
 * Nothing is matched or called here; adding an endpoint means adding a row, and the count follows
 * by itself.
 */
#include "sync/api/desktop/api_v2_routes.h"

#include "sync/api/desktop/api_v2_advanced_routes.h"
#include "sync/api/desktop/api_v2_client_routes.h"
#include "sync/api/desktop/api_v2_event_routes.h"
#include "sync/api/desktop/api_v2_file_routes.h"
#include "sync/api/desktop/api_v2_folder_routes.h"
#include "sync/api/desktop/api_v2_frame.h"
#include "sync/api/desktop/api_v2_user_routes.h"
#include "sync/api/desktop/local_api.h"
#include "sync/http/http_request_reader.h"

namespace {

// A braced path part is a placeholder, and the handler reads its value under the same name with a
// leading "#": "{fid}" becomes "#fid", "{uid}" becomes "#uid". Renaming a placeholder here
// therefore breaks the handler that reads it. Several PUT and PATCH pairs share one handler, so a
// change to UpdateClient, for example, alters both methods, while the advanced settings take PATCH
// only. The literal "/folders/activity" also fits the shape of "/folders/{fid}", so keep it ahead
// of that row unless the registry is known to prefer literals.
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
    {kHttpGet, "/api/v2/folders/{fid}/users", ApiV2Users::GetFolderUsers, 1},
    {kHttpGet, "/api/v2/folders/{fid}/users/{uid}", ApiV2Users::GetFolderUser, 1},
    {kHttpGet, "/api/v2/folders/{fid}/lockedfiles", ApiV2Users::GetFolderLockedFiles, 1},
    {kHttpPost, "/api/v2/folders/{fid}/link", ApiV2Users::PostFolderLink, 1},
    {kHttpGet, "/api/v2/folders/{fid}/accessrequests", ApiV2Users::GetFolderAccessRequests, 1},
    {kHttpPatch, "/api/v2/folders/{fid}/accessrequests/{ufp}", ApiV2Users::PatchFolderAccessRequest,
     1},
    {kHttpGet, "/api/v2/token", ApiV2Users::GetToken, 1},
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
    {kHttpPost, "/api/v2/client/update", ApiV2Actions::PostClientUpdate, 1},
    {kHttpGet, "/api/v2/client/defaultsynclevel", ApiV2Actions::GetDefaultSyncLevel, 1},
    {kHttpPut, "/api/v2/client/defaultsynclevel", ApiV2Actions::UpdateDefaultSyncLevel, 1},
    {kHttpPatch, "/api/v2/client/defaultsynclevel", ApiV2Actions::UpdateDefaultSyncLevel, 1},
    {kHttpGet, "/api/v2/client/history", ApiV2Actions::GetHistory, 1},
    {kHttpPost, "/api/v2/client/shutdown", ApiV2Actions::PostShutdown, 1},
    {kHttpPost, "/api/v2/client/suggestedfolderpath", ApiV2Actions::PostSuggestedFolderPath, 1},
    {kHttpGet, "/api/v2/accessrequests", ApiV2Users::GetAccessRequests, 1},
    {kHttpGet, "/api/v2/owner", ApiV2Users::GetOwner, 1},
    {kHttpPost, "/api/v2/owner", ApiV2Users::PostOwner, 1},
    {kHttpGet, "/api/v2/users", ApiV2Users::GetUsers, 1},
    {kHttpGet, "/api/v2/users/{uid}", ApiV2Users::GetUserById, 1},
    {kHttpPost, "/api/v2/secret", ApiV2Users::PostSecret, 1},
    {kHttpGet, "/api/v2/events", ApiV2Events::GetEvents, 1},
    {kHttpGet, "/api/v2/debug/log", ApiV2Events::GetDebugLog, 1},
    {kHttpGet, "/api/v2/debug/log.json", ApiV2Events::GetDebugLogJson, 1},
    {kHttpPost, "/api/v2/link/parse", ApiV2Users::PostLinkParse, 1},
};

}  // namespace

// The length is derived from the array's size in bytes divided by that of one row, so it stays
// right when rows are added or removed. `count` is written without a check and must not be null.
const RouteDefinition* GetV2RouteRows(size_t* count) {
    *count = sizeof(kV2Routes) / sizeof(kV2Routes[0]);
    // The array has static storage, so the pointer stays valid for the life of the program and the
    // caller must not free it.
    return kV2Routes;
}
