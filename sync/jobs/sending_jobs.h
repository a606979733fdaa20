// The sending kinds of transfer job. Both publish their tree and then a
// commit: the service entry "transfer_job_commit" at the root of the job's
// tree, whose payload carries the hash the tree had without it, so that the
// receivers know when they hold exactly what was committed.
//
// MasterTransferJob (kind 0) takes its source through AddPath and shares it
// once committed: its pre-indexing script runs first, then the source is
// indexed, then the commit entry is written. This build shares one
// directory per job, rooted at that directory (the tree path is its root).
// ContinuousMasterTransferJob (kind 1) is rooted at its path from the start
// and commits again whenever its tree changes.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/jobs/transfer_job.h"
#include "sync/util/byte_vector.h"

class SyncFileEntry;

class MasterTransferJob : public TransferJob {
public:
    explicit MasterTransferJob(std::shared_ptr<RunContext> context);

    int32_t GetJobType() const override { return kMasterTransferJob; }
    bool IsMaster() const override { return true; }
    void SetMasterCommand(const BencodedDict& command) override;
    const BencodedDict& GetMasterCommand() const { return master_command_; }
    bool AddPath(const std::string& path, const std::string& tree_path) override;
    void Commit() override;
    const std::vector<PathPair>& GetPathList() const override { return paths_; }
    void OnCommandExecuted(int32_t exit_code) override;
    bool HasCommitEntry() const { return commit_written_; }
    std::string GetPath() const override;
    // Before its commit the job holds its key alone, not yet bound to a
    // source.
    const FolderKey* GetFolderKey() const override;
    bool Serialize(SyncSerializer& out) const override;
    // A failed operation of the files controller ends the job.
    void OnOperationFailed(const std::string& path, int32_t code, const std::string& text) override;

    // The source's first indexing since the job was bound or started is
    // what a commit waits for.
    void OnPeriodicScanFinished(bool initial_periodic) override;
    // Writes the commit entry once the tree is indexed; false while it must
    // wait (the controller loading or indexing, the folder in error).
    bool ApplyCommit();
    // Whether every file of the tree carries its hash where the receivers
    // need it: with lazy indexing and transfer_job_force_owner_to_hash_file
    // a file is hashed only when a peer asks for it, and a commit written
    // before would name a tree the receivers never reach.
    bool AreOwnerHashesReady() const;
    // The tree's root hash without the commit entry; empty without a tree.
    ByteVector TreeHashWithoutCommit() const;

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    void SaveKindSettings(BencodedDict& record) const override;
    void LoadKindSettings(const BencodedDict& record) override;
    void OnLoaded() override;
    void KindTick() override;
    std::shared_ptr<FolderKey> PendingKey() const { return pending_key_; }
    // Makes (or replaces) the commit entry in the tree.
    bool WriteCommitEntry();

    bool apply_commit_due_ = false;
    bool scanned_ = false;

private:
    BencodedDict master_command_;
    std::vector<PathPair> paths_;
    std::shared_ptr<FolderKey> pending_key_;
    bool commit_written_ = false;
};

class ContinuousMasterTransferJob : public MasterTransferJob {
public:
    explicit ContinuousMasterTransferJob(std::shared_ptr<RunContext> context);

    int32_t GetJobType() const override { return kContinuousMasterTransferJob; }
    bool AddPath(const std::string&, const std::string&) override { return false; }
    // A continuous job commits by itself: its tree check does.
    void Commit() override {}
    const std::vector<PathPair>& GetPathList() const override { return own_path_; }
    std::string GetPath() const override { return SyncFolder::GetPath(); }
    bool Serialize(SyncSerializer& out) const override { return TransferJob::Serialize(out); }
    // One tree check: the commit follows a changed tree.
    bool CheckTree();

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    void SaveKindSettings(BencodedDict& record) const override;
    void LoadKindSettings(const BencodedDict& record) override;
    void OnLoaded() override;
    void KindTick() override;

private:
    ByteVector tree_hash_;
    std::vector<PathPair> own_path_;
    int64_t last_check_ = 0;
};
