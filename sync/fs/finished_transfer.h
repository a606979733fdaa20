// What the jobs that finish a download ask of the per-file transfer that
// received the data. The torrent engine above the file layer fills it in
// (BaseTorrentFile), so that the file jobs reach their transfer without the
// file layer standing on the engine.
//
// Threads: the finishing job calls it from the controller thread and from a
// disk thread, one at a time; the transfer guards what it shares with its
// own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

class SyncFileEntry;
class SyncHandle;

class FinishedTransfer {
public:
    // The kind of file error a failed finishing job gives its transfer.
    static constexpr int32_t kFinishFileError = 7;

    virtual ~FinishedTransfer() = default;

    // The absolute path of the temporary file that holds all the data; empty
    // when the transfer holds the data in memory or holds none.
    virtual std::string GetTempPath() const = 0;
    // The whole file held in memory; null when the data is in a temporary
    // file.
    virtual const ByteVector* GetMemoryData() const = 0;
    // A finishing job uses the transfer from SetTorrent to its destruction:
    // the transfer is not unloaded meanwhile.
    virtual void HoldForPostDownload() = 0;
    // The job is gone; the transfer may unload once it is done.
    virtual void ReleaseFromPostDownload() = 0;
    // Whether a file error is recorded already.
    virtual bool HasFileError() const = 0;
    // Records a file error of the kind with an errno-like code.
    virtual void SetFileError(int32_t kind, int32_t code) = 0;
    // The errno-like result of the last finishing step (0: none).
    virtual void SetLastErrorCode(int32_t code) = 0;
    // The transfer's own copy of the entry it received; null when it keeps
    // none. A tree entry that lost its hash meanwhile takes it back from here.
    virtual const SyncFileEntry* GetEntry() const = 0;

    // Where the store writes downloads at their final path, the transfer
    // wrote the file itself through its open-file store; the finishing job
    // makes that file durable and closes it.
    // The store holds an open handle of the file.
    virtual bool HasOpenHandle() const = 0;
    // The store's file opened again for writing; null with *error when it
    // cannot be.
    virtual std::shared_ptr<SyncHandle> OpenStoredFile(int32_t* error) = 0;
    // Closes the store's handle.
    virtual void CloseStoredHandle() = 0;
};
