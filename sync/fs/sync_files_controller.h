// The per-folder files controller, as far as the core drives it: choosing when
// its periodic scan starts, stopping it at shutdown and counting live
// controllers, which must all be gone when the core is destroyed.
//
// Threads: core message thread (under the core lock); the live count from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sync/util/files/path_vector.h"

class SyncFileEntry;
class SyncFileEntryTree;

class SyncFilesController {
public:
    SyncFilesController() { live_count_.fetch_add(1); }
    SyncFilesController(const SyncFilesController&) = delete;
    SyncFilesController& operator=(const SyncFilesController&) = delete;
    virtual ~SyncFilesController() { live_count_.fetch_sub(1); }

    // ---- what only the folder's files engine answers; no defaults, so that
    // an engine that misses one fails to build instead of answering for an
    // idle folder (NullSyncFilesController is the idle one) ----
    virtual void Stop() = 0;

    virtual bool IsRescanEnabled() const = 0;
    // 0 when the folder has no error; `include_warnings` widens the question.
    virtual int32_t GetFolderError(bool include_warnings) const = 0;
    virtual bool IsScanInProgress() const = 0;
    virtual bool IsTrashScanRunning() const = 0;
    // Seconds-clock time at which the next periodic scan is due.
    virtual int64_t GetNextScanTime() const = 0;
    virtual bool IsPeriodicScanEnabled() const = 0;
    virtual void StartPeriodicScan() = 0;
    // Empty when the root is not known.
    virtual std::string GetRootPath() const = 0;
    // The drive the folder lies on; all bits set when it is not known.
    virtual uint64_t GetDriveId() const = 0;

    // ---- path lookups the file jobs make through the controller ----
    // The components of an absolute path below the folder root; empty when
    // the path is the root or lies outside it.
    virtual PathVector ToLocalPath(const std::string& path) const;
    // A path relative to the folder root, split with the folder's separators.
    virtual PathVector ParseLocalPath(const std::string& text) const {
        return PathVector(text, '/');
    }
    // Null when the folder has no tree loaded.
    virtual SyncFileEntryTree* GetTree() const = 0;
    // The entry at the synced path, or null.
    virtual SyncFileEntry* FindEntryByPathVector(const PathVector& components) const;
    // The entry whose spelling on disk is the path; a folder whose names on
    // disk may differ answers it by its own rules.
    virtual SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const {
        return FindEntryByPathVector(components);
    }
    // Whether the folder keeps placeholder files for what is not downloaded.
    virtual bool UsesPlaceholders() const = 0;

    static int64_t GetLiveCount() { return live_count_.load(); }

private:
    static inline std::atomic<int64_t> live_count_{0};
};
