#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/fs/folder_job_roles.h"

// Notes the paths handed to the scanner instead of looking at them; every
// other scan goes on as it would.
class NotedScanPaths : public FolderScanWatch {
public:
    bool OnScanQueued(ScanKind, SyncFileEntry*, const std::string&, const ScanRequest&) override {
        return false;
    }
    bool OnScanPathNow(const std::string&, bool, bool*) override { return false; }
    bool OnScanPath(const std::string& path, uint32_t) override {
        paths.push_back(path);
        return true;
    }
    bool OnMissingPath(SyncFileEntry*) override { return false; }
    std::vector<std::string> paths;
};
