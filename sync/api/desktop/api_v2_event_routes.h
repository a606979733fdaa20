// The version-2 routes whose answers leave the usual frame: the event feed's
// long poll, answered later by the event dispatcher, and the debug log as a
// file to download or as a JSON list.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

class ApiConnection;

namespace ApiV2Events {

int GetEvents(uintptr_t context, int authenticated, BencodedDict& params, std::string& content_type,
              std::string& body, ApiConnection* connection);
int GetDebugLog(uintptr_t context, int authenticated, BencodedDict& params,
                std::string& content_type, std::string& body, ApiConnection* connection);
int GetDebugLogJson(uintptr_t context, int authenticated, BencodedDict& params,
                    std::string& content_type, std::string& body, ApiConnection* connection);

}  // namespace ApiV2Events
