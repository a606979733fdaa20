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
#include <string>

#include "sync/util/byte_vector.h"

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
};
