// The drive of a benchmark's folder: a disk pool of two workers of its own,
// as the program gives a folder whose settings ask for a pool per folder,
// instead of the pool of the temporary folder's device that other
// benchmarks of the same run share.
#pragma once

#include <cstdlib>

#include "sync/core/core_lock.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace bench {

inline void UseOwnDrivePool(TransferSettings& settings) {
    CoreLock lock;
    if (!settings.Set(TS_disk_worker_per_job, true) || !settings.Set(TS_disk_worker_pool_size, 2))
        std::abort();
}

}  // namespace bench
