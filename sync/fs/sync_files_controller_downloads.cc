// The files controller as the jobs that finish downloads see it: whether the
// folder overwrites local changes, how large a version the trash keeps,
// and whether named streams go to disk (the end of a download's
// post-download work is reported to FolderJobReports).
//
// Threads: the questions from a disk thread (they read settings and probe
// results only).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sync/core/folder_key.h"
#include "sync/core/global_settings.h"
#include "sync/core/work/job_activity_monitor.h"
#include "sync/fs/finished_transfer.h"
#include "sync/fs/fs_bridge.h"
#include "sync/fs/jobs/post_download_job.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/sync_file_info.h"

