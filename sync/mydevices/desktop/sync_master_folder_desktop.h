// The device folder as the desktop program makes it: the core's folder
// factory creates this kind for the device folder's type. It adds nothing to
// the device folder's own behaviour today; it is the place where the desktop
// program's differences go.
//
// Threads: as SyncMasterFolder.
#pragma once

#include <memory>
#include <utility>

#include "sync/mydevices/sync_master_folder.h"

class SyncMasterFolderDesktop : public SyncMasterFolder {
public:
    explicit SyncMasterFolderDesktop(std::shared_ptr<RunContext> context)
        : SyncMasterFolder(std::move(context)) {}
};
