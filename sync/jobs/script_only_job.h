// The script-only kind of transfer job (kind 3): no files, no peers, no
// discovery; it runs one script through the job's life cycle. Whichever
// command setter was called last gives its script. Once committed it waits
// for its window when one is set, passes through SEEDING and completes
// itself, which runs the script and ends the job COMPLETED.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/jobs/transfer_job.h"

class ScriptOnlyTransferJob : public TransferJob {
public:
    explicit ScriptOnlyTransferJob(std::shared_ptr<RunContext> context);

    int32_t GetJobType() const override { return kScriptOnlyTransferJob; }
    bool IsMaster() const override { return false; }
    void SetCommand(const BencodedDict& command) override { SetCompleteCommand(command); }
    void SetMasterCommand(const BencodedDict& command) override { SetCompleteCommand(command); }
    void Commit() override;
    std::string GetScriptName() const override;
    std::string GetStatusName() const override;
    // Starting and stopping change only what the job's state reports; the
    // script runs on.
    void Start(int32_t keep_state) override;
    void Stop(int32_t keep_state) override;

protected:
    bool Initialize(std::shared_ptr<FolderKey> key, const std::string& path) override;
    void OnLoaded() override;
    void RunScheduledScript() override;
    bool KeepsFilesController() const override { return false; }
    std::shared_ptr<FolderPeerDiscovery> CreateDiscovery() override { return nullptr; }
};
