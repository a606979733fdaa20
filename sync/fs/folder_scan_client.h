// What the folder scanner needs of a folder's files controller: its root, the
// immediate check of a changed path, whether it ignores a path, and the
// notices of a moved root and of lost events. The files controller implements
// it; NullFolderScanClient stands for a folder without a files engine.
//
// Threads: ScanPathNow, OnRootFolderEvent and RequestRescan are called from
// the scanner's tick (core message thread, core lock held, no scanner lock
// held); GetRootPath, IsPathIgnored and IsMobileBackup only read and may be
// called under the scanner's locks.
#pragma once

#include <string>

class FolderScanClient {
public:
    virtual ~FolderScanClient() = default;
    virtual std::string GetRootPath() const = 0;
    // Looks at the absolute path now (a check on disk whose result is
    // reported back through SyncFolderScanner::RepostEvent); false when the
    // event was not taken into processing.
    virtual bool ScanPathNow(const std::string& path, bool notification) = 0;
    // The root, or a folder above it, was moved or deleted.
    virtual void OnRootFolderEvent() = 0;
    // Changes below the root may have been missed: scan it again.
    virtual void RequestRescan() = 0;
    // A folder's own root is never ignored.
    virtual bool IsPathIgnored(const std::string& path) const = 0;
    // A mobile-backup folder keeps its watch when it leaves.
    virtual bool IsMobileBackup() const = 0;
};

class NullFolderScanClient : public FolderScanClient {
public:
    // No root: nothing is ever routed to it.
    std::string GetRootPath() const override { return std::string(); }
    bool ScanPathNow(const std::string&, bool) override { return false; }
    void OnRootFolderEvent() override {}
    void RequestRescan() override {}
    bool IsPathIgnored(const std::string&) const override { return false; }
    bool IsMobileBackup() const override { return false; }
};
