// A folder's own events log: the file of timestamped events that the
// management agent collects per folder. The folder tells it who it is and how
// much to write; the agent's history service writes the files. A folder the
// program has given no log holds the null log, which writes nothing and has
// no file.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <string>

class TransferEventHandler {
public:
    virtual ~TransferEventHandler() = default;
    // The folder id, the job id (empty for a folder) and the display name.
    virtual void SetIdentity(uint64_t folder_id, const std::string& job_id,
                             const std::string& name) = 0;
    // How much the log writes; every level above 5 writes everything.
    virtual void SetLoggingLevel(int32_t level) = 0;
    // The file written for the present hour; empty when there is none.
    virtual std::string GetCurrentLogFilePath() const = 0;
    // Once a second: a log that wrote nothing for a while closes its file.
    virtual void CloseIfIdle() = 0;
    // A job that ended: no record is taken any more, and then every file of
    // the log is archived.
    virtual void Stop() = 0;
    virtual void ArchiveAll() = 0;
};

class NullTransferEventHandler final : public TransferEventHandler {
public:
    void SetIdentity(uint64_t, const std::string&, const std::string&) override {}
    void SetLoggingLevel(int32_t) override {}
    std::string GetCurrentLogFilePath() const override { return std::string(); }
    void CloseIfIdle() override {}
    void Stop() override {}
    void ArchiveAll() override {}
};
