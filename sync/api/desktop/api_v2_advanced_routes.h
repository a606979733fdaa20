// The version-2 routes of the advanced settings: the advanced global
// settings and the core's folder settings, read by name with their defaults
// and changed by name. A change is checked whole, folder and global settings
// alike, and a refusal reports each named setting's reason.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

class ApiConnection;

namespace ApiV2Advanced {

int GetAdvanced(uintptr_t context, int authenticated, BencodedDict& params,
                std::string& content_type, std::string& body, ApiConnection* connection);
int UpdateAdvanced(uintptr_t context, int authenticated, BencodedDict& params,
                   std::string& content_type, std::string& body, ApiConnection* connection);

}  // namespace ApiV2Advanced
