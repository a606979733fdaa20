// The sending kinds of transfer job. Both publish their tree and then a
// commit: the service entry "transfer_job_commit" at the root of the job's
// tree, whose payload carries the hash the tree had without it, so that the
// receivers know when they hold exactly what was committed.
//
// MasterTransferJob (kind 0) takes its source through AddPath and shares it
// once committed: its pre-indexing script runs first, then the source is
// indexed, then the commit entry is written. It shares one directory per
// job, whose items reach the receivers at their destination's root. With a
// files limit (transfer_job_files_limit) the items are added one by one to
// the virtual files controller and published in iterations: up to the limit
// at a time; once every peer holds an iteration the next one starts, and the
// iteration record "transfer_job_prefs.!sync" (a service entry, and the same
// record in the state-sync extra) tells the receivers to start over. The
// commit follows the iteration that no longer fills the limit.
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

// The iteration record of a sending job that works in iterations; an absent
// or unreadable record is not valid and reads as zeros.
struct TransferJobPrefs {
    bool valid = false;
    int32_t iteration = 0;
    int64_t accum_size = 0;
    int64_t accum_count = 0;

    // The record's JSON text, as the service entry carries it.
    std::string ToJson() const;
    // The record of a JSON text (or of the state-sync extra's dictionary);
    // not valid when it is no dictionary or a value is out of range.
    static TransferJobPrefs FromJson(const std::string& text);
    static TransferJobPrefs FromDict(const BencodedDict& dict);
    void FillDict(BencodedDict& dict) const;
};

extern const char kTransferJobPrefsName[];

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

    // ---- iterations ----
    // Whether the job publishes in iterations (over the virtual controller).
    bool WorksInIterations() const { return GetFilesControllerType() == kAddedItemsType; }
    // The folder's files-controller type of that form.
    static constexpr int32_t kAddedItemsType = 3;
    TransferJobPrefs ReadPrefs() const;
    // Writes the record as the service entry (only with a files limit).
    bool WritePrefs(const TransferJobPrefs& prefs);
    // Starts the next iteration once every peer holds this one; false while
    // it must wait (and after starting one: the next is waited for again).
    bool StartNextIteration();
    void FillStateSyncExtra(const std::shared_ptr<SyncPeer>& peer, BencodedDict& extra) override;

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    void SaveKindSettings(BencodedDict& record) const override;
    void LoadKindSettings(const BencodedDict& record) override;
    void OnLoaded() override;
    void KindTick() override;
    std::shared_ptr<FolderKey> PendingKey() const { return pending_key_; }
    // Makes (or replaces) the commit entry in the tree.
    bool WriteCommitEntry();
    // Makes (or replaces) the root service entry `name` with `payload`;
    // `time` -1: now. Null when it cannot be placed.
    SyncFileEntry* WriteServiceEntry(const char* name, const std::string& payload, int64_t time);
    // The source's items, each under its own name at the tree's root: each
    // iteration is handed what fits its limit once the controller is idle
    // (an add is counted only when its entry is in the tree).
    void AddSourceItems();
    void FeedSourceItems();

    bool apply_commit_due_ = false;
    bool scanned_ = false;

private:
    BencodedDict master_command_;
    std::vector<PathPair> paths_;
    std::shared_ptr<FolderKey> pending_key_;
    bool commit_written_ = false;
    // The first iteration's record is written once the tree is there.
    bool prefs_due_ = false;
    // The source was listed since the job was bound or restored.
    bool items_added_ = false;
    // The names of the source's items not yet handed to the controller,
    // the next one last.
    std::vector<std::string> pending_items_;
    // The last item handed to the controller (the items go in name order).
    std::string last_item_;
    // When the peers that hold an iteration's tree were last asked for its
    // pieces (steady seconds).
    int64_t pieces_asked_ = 0;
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
