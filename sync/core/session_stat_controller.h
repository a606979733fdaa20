// The running core's session statistics: the counters of this session
// (highest speeds, the totals the session began with), kept by one object
// that SyncManager owns and starts once the stored state has been loaded or
// started empty. It registers with the core's listeners so that it can follow
// the folders that are loaded and added.
//
// The series of speeds, processor and drive figures that the user interface
// charts, and their sampling, join this class with the statistics work.
//
// Threads: Start and the listener events run under the core lock; the readers
// may be called from any thread (the controller has its own mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sync/core/sync_core_listener.h"

class SessionStatController : public SyncCoreListener {
public:
    SessionStatController() = default;
    ~SessionStatController() override;
    SessionStatController(const SessionStatController&) = delete;
    SessionStatController& operator=(const SessionStatController&) = delete;

    // Registers with the core's listeners as "SessionStatController" (once),
    // then begins a new session (ResetSession).
    void Start();
    // Both highest speeds back to 0; the session bases become the current
    // totals of the usage statistics.
    void ResetSession();
    // Leaves the core's listeners; the owner calls it before the core's
    // lists go away (the destructor does it too, for a controller never owned
    // by a running core).
    void Stop();

    bool IsStarted() const;
    uint64_t GetHighestDownloadSpeed() const;
    uint64_t GetHighestUploadSpeed() const;
    // Bytes moved since the session began.
    uint64_t GetSessionDownloaded() const;
    uint64_t GetSessionUploaded() const;

private:
    mutable std::recursive_mutex mutex_;
    bool registered_ = false;
    uint64_t highest_download_ = 0;
    uint64_t highest_upload_ = 0;
    uint64_t session_download_base_ = 0;
    uint64_t session_upload_base_ = 0;
};
