// The folder a FolderPaths asks, with settable roots and the plain naming of
// a read-write folder without a store.
#pragma once

#include <memory>
#include <string>

#include "sync/fs/folder_paths.h"

struct FixedRootPaths : FolderPaths::Host {
    // The root reported to the jobs and the root the folder was set up with.
    std::string reported;
    std::string set_up;

    std::string GetRootPath() const override { return reported; }
    std::string GetSetUpRootPath() const override { return set_up; }
    char GetSeparator() const override { return '/'; }
    uint32_t GetNamingMode() const override { return 0; }
    bool IsArchive() const override { return false; }
    std::shared_ptr<FSBridgeImplBase> GetBridge() const override { return nullptr; }
};
