/*
 * Refuses every call with SE_SM_NOT_INITIALIZED and changes no state.
 */
#include "sync/mydevices/device_folder_setup.h"

SYNC_ERROR ReplaceDeviceFolderForNewIdentity() {
    return SE_SM_NOT_INITIALIZED;
}
