/*
 * Refuses every request with SE_SM_NOT_INITIALIZED, whatever the name given.
 */
#include "sync/core/user_identity_setup.h"

SYNC_ERROR CreateAndInstallIdentity(const std::string& userName) {
    (void)userName;
    return SE_SM_NOT_INITIALIZED;
}
