// The jobs that put a downloaded file or named stream in its final place on
// disk once its per-file transfer holds all the data, and bring the tree
// entry up to date:
// - FixSuffixOnFileJob: the data is in a temporary file of the transfer;
// - DirectPostDownloadJob: the transfer holds the whole file in memory; the
//   job writes it into a file it creates exclusively, then as above;
// - FixSuffixOnStreamJob: the data of a named stream is in a temporary file;
//   it goes into the owning file's "user." attribute, or into the folder's
//   "Streams" store where the file system keeps no streams.
//
// A file's older version is never lost: the new data is flushed to disk
// first (on a disk thread after the other files it holds were written, so
// that one commit of the storage serves several), the older version stays
// at its path until the one rename over it has succeeded (the trash holds a
// second link to it meanwhile), and only then counts as trashed; a version
// too large for the trash is held there the same way and deleted
// afterwards. A file edited on this device while the download ran wins: the
// job fails and both versions stay. Every path is reached through the
// folder's held root, so nothing outside the folder is touched and no link
// is followed; a FIFO, socket, device or folder at the path is left alone.
//
// Threads: Setup and Complete on the controller thread; Perform, the flush
// and FinishAsync on a disk thread of the folder's drive, on the entry copy
// taken in Setup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/finished_transfer.h"
#include "sync/fs/jobs/entry_job.h"
#include "sync/util/files/sync_file_info.h"

class FolderRoot;

class PostDownloadJob : public BaseEntryJob {
public:
    explicit PostDownloadJob(const SyncFileEntry& entry);
    // Releases the transfer.
    ~PostDownloadJob() override;

    // Takes the finished transfer and counts the job as its user.
    void SetTorrent(std::shared_ptr<FinishedTransfer> transfer);

    uint32_t GetDiskOperation() const override { return 8; }
    FCPriority GetPriority() const override { return 1; }
    int32_t Setup(EntryJobController& controller) override;
    // Only the shared last step: the placeholder goes.
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    void OnOutdated(EntryJobController&) override {}

    bool IsSucceeded() const { return succeeded_; }
    // The errno-like code of the step that failed; 0 when none failed.
    int32_t GetErrorCode() const { return error_code_; }

protected:
    // Finds the folder's root and the entry copy's path below it; false (with
    // the error code set) when there is none.
    bool Locate(EntryJobController& controller);
    // Once succeeded is decided: reads the new file and removes the entry's
    // placeholder.
    void FinishPerform(EntryJobController& controller);
    // After a failure: what is at the path now.
    void ReadFailureInfo();
    // Where the store wrote the download at its final path: the transfer's
    // file is flushed through its store and closed. False (logged, *error
    // set) when the store cannot.
    bool FlushStoredFile(EntryJobController& controller, int32_t* error);
    // The entry's mtime and executable bit on the file below the root; 0 or
    // errno. A peer never makes a file setuid, setgid or world-writable.
    static int32_t WriteAttributes(const FolderRoot& root, const std::string& relative,
                                   const SyncFileEntry& entry);
    // The times a file share keeps, written through the store's handle of
    // the path; 0 for stores that set their own. 0 or the error.
    int32_t WriteStoreAttributes(EntryJobController& controller);

    SyncFileInfo file_info_;
    SyncFileInfo failure_info_;
    std::shared_ptr<FinishedTransfer> transfer_;
    std::unique_ptr<SyncFileEntry> copy_;
    std::shared_ptr<FolderRoot> root_;
    // The folder lives in a cloud store: no held root, paths go to the store.
    bool in_store_ = false;
    // The entry copy's full path and the part of it below the root.
    std::string path_;
    std::string relative_;
    bool succeeded_ = false;
    int32_t error_code_ = 0;
};

class FixSuffixOnFileJob : public PostDownloadJob {
public:
    using PostDownloadJob::PostDownloadJob;
    ~FixSuffixOnFileJob() override;

    const std::string& GetName() const override;
    bool Perform(EntryJobController& controller) override;
    // After the flush the disk thread ran once idle: the file put in place.
    bool FinishAsync(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;
    // The job waits in flight for its flush.
    bool IsAsync() const override { return flush_waits_; }

    // The older version left the path and could not be put back.
    bool IsOldVersionGone() const { return old_version_gone_; }
    int32_t GetAttributeError() const { return attribute_error_; }

protected:
    // Flushes the complete file at `temp_relative` to the storage and then
    // puts it in place. On a disk thread the flush runs once the thread has
    // run the jobs it holds (the job waits in flight meanwhile, and
    // FinishAsync goes on), so that one commit of the storage covers several
    // files; elsewhere at once.
    void FlushAndPutInPlace(EntryJobController& controller, const std::string& temp_relative);
    // After the flush: its failure, or PutInPlace; then OnPlacingFailed
    // where the job did not succeed.
    void PutFlushedInPlace(EntryJobController& controller);
    // What a failure to put the file at `temp_relative` in place leaves:
    // what is at the path now is read.
    virtual void OnPlacingFailed(const std::string& temp_relative);
    // Puts the complete, flushed file at `temp_relative` at the entry's
    // path: the change test, the one rename, the trash, the attributes.
    void PutInPlace(EntryJobController& controller, const std::string& temp_relative);
    // PutInPlace for a folder in a cloud store (no rename there): `temp` is
    // the full path of the finished temporary object.
    void PutInStore(EntryJobController& controller, const std::string& temp);
    // The transfer wrote the file at its path: made durable, closed, its
    // attributes written.
    void FinishInPlace(EntryJobController& controller);
    // The file is at its path: its attributes are written, and the job has
    // succeeded when they are.
    void FinishWithAttributes(EntryJobController& controller);

    bool old_version_gone_ = false;
    int32_t attribute_error_ = 0;

private:
    // The file being flushed, below the root, and its descriptor while the
    // flush waits; the flush's errno.
    std::string flushed_temp_;
    int flush_fd_ = -1;
    int32_t flush_error_ = 0;
    bool flush_waits_ = false;
};

class DirectPostDownloadJob : public FixSuffixOnFileJob {
public:
    using FixSuffixOnFileJob::FixSuffixOnFileJob;

    const std::string& GetName() const override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

protected:
    // The job's own temporary file goes as well.
    void OnPlacingFailed(const std::string& temp_relative) override;

private:
    // Perform for a folder in a cloud store.
    void WriteToStore(EntryJobController& controller, const ByteVector& data, size_t size);
};

class FixSuffixOnStreamJob : public PostDownloadJob {
public:
    // Takes a copy of the entry of the file that owns the stream.
    explicit FixSuffixOnStreamJob(const SyncFileEntry& stream);

    const std::string& GetName() const override;
    bool Perform(EntryJobController& controller) override;
    void Complete(EntryJobController& controller) override;

    bool IsStoredAsFile() const { return stored_as_file_; }

private:
    // The transfer wrote the stream where it belongs; the store's handle is
    // flushed and closed.
    void FinishInPlace(EntryJobController& controller);
    // Keeps the stream as a file of the "Streams" store; false when it could
    // not.
    bool StoreAsFile(EntryJobController& controller, const std::string& temp_relative);

    std::unique_ptr<SyncFileEntry> owner_;
    bool stored_as_file_ = false;
};

// The job that finishes the entry's download: direct when the transfer
// holds the file in memory, else by the entry's type. The job holds the
// transfer.
std::unique_ptr<PostDownloadJob> MakePostDownloadJob(const SyncFileEntry& entry,
                                                     std::shared_ptr<FinishedTransfer> transfer);
