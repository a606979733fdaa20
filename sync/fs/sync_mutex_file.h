// The folder's marker file: "ID" in the folder's preferences directory
// (".sync" unless configured), holding the folder's share id. A folder must
// never be synced into the wrong place: when its disk is unmounted, it is
// replaced by another folder of the same name or its service directory is
// deleted, every file would otherwise look deleted and the deletions would
// spread to every peer. The marker is written when the folder is set up,
// compared at start and periodically afterwards, and what is found is
// reported as a folder error of scope 5, as is a path that by now names
// another folder than the one held. A missing or foreign marker is never
// rewritten silently.
//
// File: exactly the id bytes: the share id, followed, when the folder's number
// is not 0, by that number's 8 bytes little-endian. Object stores (S3, Azure
// blob, Google storage) keep no marker; the folder path's accessibility alone
// decides there.
//
// Threads: the core thread and jobs on disk workers; a recursive mutex
// serialises every operation. Reports reach the folder on the core thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/folder_status/error_reporter.h"
#include "sync/fs/folder_job_roles.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
class FSBridgeImplBase;
class SyncSerializer;
class TransferSettings;

class SyncMutexFile : public ErrorReporter<5>, public FolderMarker {
public:
    explicit SyncMutexFile(std::shared_ptr<TransferSettings> settings);
    SyncMutexFile(const SyncMutexFile&) = delete;
    SyncMutexFile& operator=(const SyncMutexFile&) = delete;

    // The marker's content for a folder.
    static ByteVector MakeId(const ByteVector& share_id, uint64_t folder_number);

    // First set-up of a folder; clears any earlier error of the marker. With
    // write_now the marker is written (force: even over a foreign one).
    void Init(const std::string& folder_path, const ByteVector& share_id, uint64_t folder_number,
              bool force, std::weak_ptr<ErrorHandler> handler, bool write_now);
    // Set-up of a folder known before, from the files controller's saved state
    // (null: nothing saved). The id is the saved one, else made as Init makes
    // it, so that a marker Init wrote verifies.
    void Load(const std::string& folder_path, const ByteVector& share_id, uint64_t folder_number,
              const BencodedDict* state, std::weak_ptr<ErrorHandler> handler);

    // Writes the marker. An existing marker that does not verify is kept
    // (error 104) unless forced.
    bool Write(bool force);
    // Compares the marker with the id; reports the outcome.
    bool Verify();
    // The periodic verification: within the check interval of the last one
    // (unless forced) nothing is read and the current error answers.
    bool Check(bool force);
    // Writes and removes a small file next to the marker: false (error 100)
    // when the drive no longer takes writes.
    bool IsDriveAvailable();
    // Removes the marker when the folder is removed.
    void Delete();
    // "mutex_file_initialized" and "mutex_id" into the open dictionary of the
    // controller's state.
    void Save(SyncSerializer* out) const;
    // Reports code; while an error is current, another nonzero code is
    // dropped: the first error stays until 0 clears it.
    void SetError(SYNC_ERROR code, const std::string& text);

    bool IsLoaded() const;
    bool IsInitialized() const;

    // ---- FolderMarker: what the periodic check reads ----
    bool IsMarkerSetUp() const override { return IsInitialized(); }
    int32_t GetMarkerError() const override { return static_cast<int32_t>(ErGetError()); }
    bool CheckMarker(bool force) override { return Check(force); }
    ByteVector GetId() const;
    std::string GetMarkerPath() const;

private:
    void SetUp(const std::string& folder_path, std::weak_ptr<ErrorHandler> handler);
    // False, with error 100, when the folder is gone.
    bool FolderPresent();
    // The marker is read through the folder's held root, which follows the
    // folder wherever it is moved: once the path names another folder (the
    // folder moved away and another made in its place), what is found there
    // says nothing of the path, and the folder is in error (103) until the
    // path names it again. True where nothing is held to compare.
    bool RootInPlace();
    // Error 32795 with the system's text of the error.
    void ReportAccessDenied(int error);
    bool IsObjectStore() const;
    // For stores without a marker: the folder path's accessibility.
    bool CheckObjectStore();

    std::shared_ptr<TransferSettings> settings_;
    bool initialized_ = false;
    bool loaded_ = false;
    std::string marker_path_;
    std::string folder_path_;
    std::shared_ptr<FSBridgeImplBase> bridge_;
    ByteVector id_;
    int64_t last_check_ = 0;
    mutable std::recursive_mutex lock_;
};
