// The per-file transfer of a core without the torrent engine, as the jobs
// that finish a download see it: it holds no data, so every finishing job
// it is given fails instead of putting anything on disk.
//
// Threads: as FinishedTransfer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/finished_transfer.h"

class NullTorrentFile final : public FinishedTransfer {
public:
    // No data anywhere: the temporary file cannot be found and nothing is
    // held in memory.
    std::string GetTempPath() const override { return std::string(); }
    const ByteVector* GetMemoryData() const override { return nullptr; }
    void HoldForPostDownload() override {}
    void ReleaseFromPostDownload() override {}
    // Reports itself failed, so that no job counts it as a good transfer.
    bool HasFileError() const override { return true; }
    void SetFileError(int32_t, int32_t) override {}
    void SetLastErrorCode(int32_t) override {}
    const SyncFileEntry* GetEntry() const override { return nullptr; }
    // No store: nothing is open and nothing can be opened.
    bool HasOpenHandle() const override { return false; }
    std::shared_ptr<SyncHandle> OpenStoredFile(int32_t* error) override {
        if (error) *error = ENOTSUP;
        return nullptr;
    }
    void CloseStoredHandle() override {}
};
