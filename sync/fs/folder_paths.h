// How a folder turns absolute paths into paths below its root and back,
// tells whether an item is there under exactly the name asked for, and makes
// conflict names. Kept apart from the folder's place on disk so that the
// jobs, the strategy, the scans and the local-change intake all turn paths
// the same way, while a kind of folder still reports its own root.
//
// Every path that reaches these functions may come from a peer or a job: a
// component that is empty, ".", ".." or holds a NUL (or a '/') is refused,
// so that no built path leaves the folder.
//
// Threads: any; what it reads of the folder comes through Host, whose
// answers are the folder's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/files/path_vector.h"

class FSBridgeImplBase;
class SyncFileInfo;

class FolderPaths {
public:
    class Host {
    public:
        virtual ~Host() = default;
        // The root the folder reports to its jobs (a kind of folder may
        // report another than it was set up with); empty when not known.
        virtual std::string GetRootPath() const = 0;
        // The root the folder was set up with; empty before.
        virtual std::string GetSetUpRootPath() const = 0;
        virtual char GetSeparator() const = 0;
        // The strategy's naming mode: 2 and 3 number conflicts " (n)".
        virtual uint32_t GetNamingMode() const = 0;
        virtual bool IsArchive() const = 0;
        // The store's bridge; null before the folder has a root.
        virtual std::shared_ptr<FSBridgeImplBase> GetBridge() const = 0;
    };

    explicit FolderPaths(std::unique_ptr<Host> host);
    ~FolderPaths();
    FolderPaths(const FolderPaths&) = delete;
    FolderPaths& operator=(const FolderPaths&) = delete;

    // The components of an absolute path below the reported root; empty when
    // the path is the root or lies outside it.
    PathVector ToLocalPath(const std::string& path) const;
    // The absolute path of a folder-relative one below the set-up root;
    // empty when refused.
    std::string ToTreePath(const std::string& relative_path) const;
    // Whether the item the information was read for is there under exactly
    // the name asked for, looked at below the held root without following a
    // link.
    bool IsPathOfInfo(const SyncFileInfo& info) const;
    // The name with the folder's conflict suffix before its extension; with
    // `limit`, shortened to the store's longest name keeping both.
    std::string MakeConflictName(const std::string& name, int32_t counter, bool limit) const;

private:
    std::unique_ptr<Host> host_;
};
