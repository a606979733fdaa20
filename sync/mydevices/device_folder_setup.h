// Giving a new identity a new device folder: any attached device folder is
// detached, then a new one is created and attached. The device folder does
// not exist yet: until it does, the call refuses with SE_SM_NOT_INITIALIZED.
#pragma once

#include "sync/core/sync_error.h"

SYNC_ERROR ReplaceDeviceFolderForNewIdentity();
