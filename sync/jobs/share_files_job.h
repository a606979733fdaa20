// The sending job of the desktop's share-files flow (kind 4), as far as this
// build has it: it holds its key and the paths chosen to share, each under
// the name it is shared by, until its commit fixes them. It moves nothing
// yet and is not kept across a restart.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/jobs/transfer_job.h"

class MasterShareFilesJob : public TransferJob {
public:
    explicit MasterShareFilesJob(std::shared_ptr<RunContext> context)
        : TransferJob(std::move(context)) {}

    int32_t GetJobType() const override { return kMasterShareFilesJob; }
    bool IsMaster() const override { return true; }
    bool AddPath(const std::string& path, const std::string& name) override;
    // Fixes the paths; false (and logged) without paths or a second time.
    bool CommitPaths();
    void Commit() override { CommitPaths(); }
    bool IsCommitted() const { return committed_; }
    const std::vector<PathPair>& GetPathList() const override { return paths_; }
    const FolderKey* GetFolderKey() const override { return key_.get(); }
    std::string GetKeyId() const override;
    const std::shared_ptr<FolderKey>& GetShareKey() const { return key_; }
    bool CanUnload() override { return true; }
    bool RemoveSelf(bool, bool) override { return true; }
    bool Serialize(SyncSerializer& out) const override {
        (void)out;
        return true;
    }

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;

private:
    std::shared_ptr<FolderKey> key_;
    std::vector<PathPair> paths_;
    bool committed_ = false;
};
