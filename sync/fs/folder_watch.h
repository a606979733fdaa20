// A folder as the folder scanner sees it: its registration with the scanner
// while the folder is watched, where a path to look at goes (to the scanner
// while registered, else checked at once), and what the scanner asks of the
// folder (FolderScanClient). A rescan the scanner asks for is the scans';
// whether a path is ignored, the policy's; a moved root has the folder's
// marker checked at once.
//
// The scanner holds the folder (Host::HoldFolder) while it is registered, so
// it never calls into a folder that is gone; Unregister ends the hold. What
// stays with the folder comes through Host.
//
// Threads: the core message thread (or under the core lock); GetRootPath,
// IsPathIgnored and IsMobileBackup may be asked under the scanner's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/folder_scan_client.h"

class FilesControllerListener;
class FolderPolicy;
class FolderScans;
class StringSerializable;
struct RunContext;

class FolderWatch final : public FolderScanClient {
public:
    // What the watch asks of its folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The root the folder registers (empty: none known yet), and the one
        // it answers the scanner with (a kind of folder may answer its own).
        virtual std::string GetHeldRootPath() const = 0;
        virtual std::string GetRootPath() const = 0;
        virtual bool IsMobileBackup() const = 0;
        // Looks at the absolute path now; false when the change is left to
        // the folder's next scan (a kind of folder may replace it).
        virtual bool ScanPathNow(const std::string& path, bool notification) = 0;
        // Reads the folder's marker again at once, when it has one, and runs
        // its scheduled check now.
        virtual void CheckMarkerNow() = 0;
        virtual FilesControllerListener& GetListener() = 0;
        // A shared hold of the folder that owns the watch; throws
        // std::bad_weak_ptr while nobody holds it.
        virtual std::shared_ptr<void> HoldFolder() = 0;
    };

    FolderWatch(std::shared_ptr<RunContext> context, FolderScans& scans, const FolderPolicy& policy,
                std::unique_ptr<Host> host);
    ~FolderWatch() override;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // ---- the registration ----
    // Registers the folder's root with the run context's scanner; false (and
    // nothing changes) without a scanner or a root.
    bool Register(bool rescan_disabled);
    // Ends a registration; nothing when there is none.
    void Unregister();
    bool IsRegistered() const { return registered_; }
    // A path to look at: handed to the scanner while registered, else looked
    // at now.
    void ScanPath(const std::string& path, uint32_t flags);

    // ---- FolderScanClient: what the folder scanner asks ----
    std::string GetRootPath() const override;
    bool ScanPathNow(const std::string& path, bool notification) override;
    void OnRootFolderEvent() override;
    void RequestRescan() override;
    bool IsPathIgnored(const std::string& path) const override;
    bool IsMobileBackup() const override;

private:
    // The watch as the scanner holds it: the folder's hold keeps it alive.
    std::shared_ptr<FolderScanClient> Held();

    const std::shared_ptr<RunContext> context_;
    FolderScans& scans_;
    const FolderPolicy& policy_;
    const std::unique_ptr<Host> host_;
    bool registered_ = false;
};
