// The version-2 routes of people, links and the application's actions: a
// folder's users, locked files, share links and access requests, the web
// session's token, the owner identity and the users the device folder knows,
// new secrets and the parsing of links; and the update check, the device
// folder's default sync level, the event history, shutdown and a suggested
// place for a new folder.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

class ApiConnection;

#define API_V2_USER_ROUTE(name)                                          \
    int name(uintptr_t context, int authenticated, BencodedDict& params, \
             std::string& content_type, std::string& body, ApiConnection* connection)

namespace ApiV2Users {

API_V2_USER_ROUTE(GetFolderUsers);
API_V2_USER_ROUTE(GetFolderUser);
API_V2_USER_ROUTE(GetFolderLockedFiles);
API_V2_USER_ROUTE(PostFolderLink);
API_V2_USER_ROUTE(GetFolderAccessRequests);
API_V2_USER_ROUTE(PatchFolderAccessRequest);
API_V2_USER_ROUTE(GetToken);
API_V2_USER_ROUTE(GetAccessRequests);
API_V2_USER_ROUTE(GetOwner);
API_V2_USER_ROUTE(PostOwner);
API_V2_USER_ROUTE(GetUsers);
API_V2_USER_ROUTE(GetUserById);
API_V2_USER_ROUTE(PostSecret);
API_V2_USER_ROUTE(PostLinkParse);

}  // namespace ApiV2Users

namespace ApiV2Actions {

API_V2_USER_ROUTE(PostClientUpdate);
API_V2_USER_ROUTE(GetDefaultSyncLevel);
API_V2_USER_ROUTE(UpdateDefaultSyncLevel);
API_V2_USER_ROUTE(GetHistory);
API_V2_USER_ROUTE(PostShutdown);
API_V2_USER_ROUTE(PostSuggestedFolderPath);

}  // namespace ApiV2Actions

#undef API_V2_USER_ROUTE
