// The folder's periodic trash expiry, run on a worker after a folder scan:
// the trash drops its expired files and their records, the preferences
// folder's "Streams" store drops expired stream copies other than the ones
// still in use, and then, in one transaction, the rows of the dropped records
// leave the folder database and the folder's listener hears of each copy
// that is gone.
//
// The files controller queues it after a periodic scan and hands it its
// parts directly. The trash and the database must outlive the job.
//
// Threads: Perform runs on a worker; the listener is called there.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "sync/core/work/worker.h"
#include "sync/util/byte_vector.h"

class SyncDb;
class SyncTrashFolder;

class ScanTrashJob : public Worker::Job {
public:
    // Told the hash of each trashed copy that expired.
    using RemovedListener = std::function<void(const ByteVector& hash)>;
    // Told when the job has run (on the completion queue's thread).
    using Finished = std::function<void()>;

    // `folder_tag` names the folder in log lines; `keep_streams` are the
    // stream copies still in use.
    ScanTrashJob(std::string folder_tag, SyncTrashFolder* trash, SyncDb* db, std::string prefs_path,
                 std::set<std::string> keep_streams, RemovedListener on_removed,
                 Finished on_finished = nullptr);

    bool Run() override;
    void Complete() override;
    std::string GetDescription() const override { return prefsPath_; }

    void Perform();

private:
    std::string folderTag_;
    SyncTrashFolder* trash_;
    SyncDb* db_;
    std::string prefsPath_;
    std::set<std::string> keepStreams_;
    RemovedListener onRemoved_;
    Finished onFinished_;
};
