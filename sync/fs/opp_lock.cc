/*
 * Creates the shared lock object for a path; the listener is ignored.
 */
#include "sync/fs/opp_lock.h"

std::shared_ptr<OppLock> OppLock::Create(const std::string& path, OppLockListener* /*listener*/) {
    return std::make_shared<StubOppLock>(path);
}
