// The local API's version-2 route table: its 54 rows under "/api/v2/", in
// registration order. LocalApi registers it when the core starts.
#pragma once

#include <cstddef>

#include "sync/api/desktop/route_registry.h"

const RouteDefinition* GetV2RouteRows(size_t* count);
