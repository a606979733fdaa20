// Creating and installing a new user identity, as the "identity" start-up
// option asks. The identity store does not exist yet: until it does, the call
// refuses with SE_SM_NOT_INITIALIZED and nothing is created.
#pragma once

#include <string>

#include "sync/core/sync_error.h"

SYNC_ERROR CreateAndInstallIdentity(const std::string& userName);
