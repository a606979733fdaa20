// The version-2 routes of a connected folder's files, known hosts and peers:
// the folder tree by path or file id, which files of a selective folder are
// downloaded, the host and port pairs its discovery tries, and its peers
// with what remains to travel between each and this device.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

class ApiConnection;

#define API_V2_FOLDER_ROUTE(name)                                        \
    int name(uintptr_t context, int authenticated, BencodedDict& params, \
             std::string& content_type, std::string& body, ApiConnection* connection)

namespace ApiV2Files {

API_V2_FOLDER_ROUTE(GetFolderFiles);
API_V2_FOLDER_ROUTE(GetFolderFile);
API_V2_FOLDER_ROUTE(UpdateFolderFile);

}  // namespace ApiV2Files

namespace ApiV2Peers {

API_V2_FOLDER_ROUTE(GetKnownHosts);
API_V2_FOLDER_ROUTE(PostKnownHosts);
API_V2_FOLDER_ROUTE(DeleteKnownHosts);
API_V2_FOLDER_ROUTE(DeleteKnownHost);
API_V2_FOLDER_ROUTE(GetPeers);
API_V2_FOLDER_ROUTE(GetPeer);
API_V2_FOLDER_ROUTE(GetPeerQueue);

}  // namespace ApiV2Peers

#undef API_V2_FOLDER_ROUTE
