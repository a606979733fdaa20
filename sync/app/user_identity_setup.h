// The "identity" start-up option once the core runs: a new user identity is
// made and installed, the device gets a new device folder for it, and the core
// state is saved. The start ends there, with the returned exit code.
//
// Threads: the start-up thread, while the core message thread runs.
#pragma once

#include <string>

#include "sync/settings/sync_error.h"

class SyncManager;

// Makes an identity with fresh keys for the user name and installs it in the
// running core `manager`: SE_SM_NOT_INITIALIZED without one,
// SE_SM_INVALID_IDENTITY when no keys could be made, else
// SyncManager::SetIdentity's answer.
SYNC_ERROR CreateAndInstallIdentity(SyncManager* manager, const std::string& user_name);

// Waits until `manager` has loaded its state, then provisions: 0 when every
// step succeeded, 1 after printing the step that failed ("Failed to create
// identity: %s", "Failed to create master folder: %s" or "Failed to save
// configuration file").
int ProvisionIdentity(SyncManager& manager, const std::string& user_name);
