// A transfer job: a one-off or continuous delivery of chosen files between
// devices, as opposed to a folder kept in step. The manager makes jobs by type
// through Create, registers them beside the folders and, for a share-files
// job, hands it the paths to share. The job engine (scripts, states, seeding,
// its stored form) builds on this; until then a job holds its key and paths
// but moves nothing, and is not written into the state file.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/transfer/base_transfer.h"

class BencodedDict;
class FolderKey;
class ScriptLauncher;
class SyncSerializer;
class TransferSettings;

class TransferJob : public BaseTransfer {
public:
    enum JobType : int32_t {
        kMasterTransferJob = 0,
        kContinuousMasterTransferJob = 1,
        kSlaveTransferJob = 2,
        kScriptOnlyTransferJob = 3,
        kMasterShareFilesJob = 4,
        kSlaveShareFilesJob = 5,
    };
    enum State : int32_t {
        kInvalid = 0,
        kWaitingCommit = 1,
        kExpired = 11,
    };

    // A new job of the type, or null for a type that does not exist. A job
    // whose key cannot serve it reports that in its folder state.
    static TransferJob* Create(int32_t type, std::shared_ptr<FolderKey> key,
                               const BencodedDict* params,
                               std::shared_ptr<TransferSettings> defaults);

    int32_t GetTransferKind() const override { return 1; }
    // A job that moves nothing runs no work: it may go at any time, and there
    // is nothing of it on the device to take out.
    bool CanUnload() override { return true; }
    bool RemoveSelf(bool keep_files, bool keep_copies) override {
        (void)keep_files;
        (void)keep_copies;
        return true;
    }
    // A job has no record in the state file yet (the manager writes only the
    // folders' records); it appends nothing, which loses nothing stored.
    bool Serialize(SyncSerializer& out) const override {
        (void)out;
        return true;
    }
    int32_t GetJobType() const { return type_; }
    bool IsMasterShareFilesJob() const override { return type_ == kMasterShareFilesJob; }
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return settings_; }
    int32_t GetState() const { return state_; }
    void SetState(int32_t state) { state_ = state; }
    // Unix seconds after which a share-files job's link no longer works; 0:
    // never.
    int64_t GetExpiryTime() const { return expiry_time_; }
    void SetExpiryTime(int64_t unix_seconds) { expiry_time_ = unix_seconds; }
    // An expired share-files job whose days to keep (setting
    // "keep_expired_transfer_days") have passed since it expired.
    bool IsExpired(int64_t now_unix) const;
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
    const FolderKey* GetFolderKey() const override { return key_.get(); }
    std::string GetKeyId() const override;
    void SetScriptLauncher(std::shared_ptr<ScriptLauncher> launcher) {
        script_launcher_ = std::move(launcher);
    }
    const std::shared_ptr<ScriptLauncher>& GetScriptLauncher() const { return script_launcher_; }

    struct SharedPath {
        std::string path;
        std::string name;  // a directory's own name; empty for a file
    };
    // Adds a path to a share-files job before its commit.
    void AddPath(const std::string& path, const std::string& name);
    // Fixes the job's paths; false (and logged) for a job without paths or
    // a second commit.
    bool CommitPaths();
    bool IsCommitted() const { return committed_; }
    const std::vector<SharedPath>& GetPaths() const { return paths_; }

private:
    TransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                std::shared_ptr<TransferSettings> settings);

    int32_t type_;
    int32_t state_ = kWaitingCommit;
    int64_t expiry_time_ = 0;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<ScriptLauncher> script_launcher_;
    std::vector<SharedPath> paths_;
    bool committed_ = false;
};
