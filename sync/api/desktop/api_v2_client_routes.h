// The version-2 routes of the device as a whole: its identity, versions and
// pause state, its general settings and its proxy settings. Changes of global
// settings pass the settings' own checks as one transaction: a refused value
// changes nothing of the request.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

class ApiConnection;

namespace ApiV2Client {

#define API_V2_CLIENT_ROUTE(name)                                        \
    int name(uintptr_t context, int authenticated, BencodedDict& params, \
             std::string& content_type, std::string& body, ApiConnection* connection)

API_V2_CLIENT_ROUTE(GetClient);
API_V2_CLIENT_ROUTE(UpdateClient);
API_V2_CLIENT_ROUTE(GetClientSettings);
API_V2_CLIENT_ROUTE(UpdateClientSettings);
API_V2_CLIENT_ROUTE(GetClientSettingsProxy);
API_V2_CLIENT_ROUTE(UpdateClientSettingsProxy);

#undef API_V2_CLIENT_ROUTE

}  // namespace ApiV2Client
