// The client API, version 3 of the local API: a small REST API under
// "/api/v3/" for a program that controls this device. It tells the state of
// the device's link to the management server, pauses and resumes syncing as
// a reason of its own, and reads and replaces the device's agent tags.
// Replies are bare JSON objects. LocalApi registers the table when the core
// starts, with the token the routes other than the token's own ask for.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/api/desktop/route_registry.h"
#include "sync/util/benc_entity.h"

namespace SyncApiV3 {

#define API_V3_ROUTE(name)                                               \
    int name(uintptr_t context, int authenticated, BencodedDict& params, \
             std::string& content_type, std::string& reply, ApiConnection* connection)

// {"token": the client API's token}.
API_V3_ROUTE(GetToken);
// The management link, whether syncing is stopped and the client API's
// pause time left.
API_V3_ROUTE(GetClient);
// "paused" (a boolean form) and "resume_timer" (seconds).
API_V3_ROUTE(PatchClient);
// "tags": a list of {"name", "value", "modified"}; all or nothing.
API_V3_ROUTE(PatchTags);
API_V3_ROUTE(GetTags);

#undef API_V3_ROUTE

// The table's five rows.
const RouteDefinition* GetRouteRows(size_t* count);

// 16 random bytes in Base32 without padding: 26 characters of A-Z and 2-7.
std::string MakeToken();

}  // namespace SyncApiV3
