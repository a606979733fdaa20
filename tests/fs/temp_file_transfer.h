// A per-file transfer that received all of a file into a temporary file, as
// the jobs that finish downloads find it: nothing held in memory, no
// open-file store of its own, no error. For the tests and benchmarks of
// those jobs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "sync/fs/finished_transfer.h"

class TempFileTransfer final : public FinishedTransfer {
public:
    explicit TempFileTransfer(std::string temp) : temp_(std::move(temp)) {}
    std::string GetTempPath() const override { return temp_; }
    const ByteVector* GetMemoryData() const override { return nullptr; }
    void HoldForPostDownload() override { ++holds; }
    void ReleaseFromPostDownload() override { --holds; }
    bool HasFileError() const override { return false; }
    void SetFileError(int32_t, int32_t) override {}
    void SetLastErrorCode(int32_t) override {}
    const SyncFileEntry* GetEntry() const override { return nullptr; }
    bool HasOpenHandle() const override { return false; }
    std::shared_ptr<SyncHandle> OpenStoredFile(int32_t*) override { return nullptr; }
    void CloseStoredHandle() override {}

    // The jobs that hold the transfer now.
    std::atomic<int> holds{0};

private:
    std::string temp_;
};
