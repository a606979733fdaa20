// Folder kinds that reuse the shared folder with small changes.
//
// A service folder is kept by the application for its own use rather than
// for the user's files (the device folder that links a user's devices is
// one). It is internal (no allowed-path check of its directory, no history
// of failed downloads), always indexes eagerly, never syncs file-system
// access lists, and finds its peers as the global service-folder settings
// say, whatever its stored record says: it takes them at every set-up and
// every load, so a change of them reaches it at its next one.
//
// The managed-agent folder is the folder the agent's job engine makes for a
// receive or send command: a regular folder of its own type that keeps the
// tree hash the engine last took.
//
// Threads: core message thread (under the core lock), as SyncFolder.
#pragma once

#include <memory>

#include "sync/transfer/sync_folder.h"
#include "sync/util/byte_vector.h"

class ServiceFolder : public SyncFolder {
public:
    explicit ServiceFolder(std::shared_ptr<RunContext> context);

    bool IsServiceFolder() const override { return true; }
    bool IsInternal() const override { return true; }

protected:
    void ApplyFixedSettings() override;
    void LoadDiscoverySettings(const BencodedDict& record) override;
    void OnInitialized() override;

private:
    void ApplyServiceDefaults();
};

class HalvernCpuSyncFolder : public SyncFolder {
public:
    // The folder type the core's folder factory makes it for.
    static constexpr int32_t kFolderType = 3;

    explicit HalvernCpuSyncFolder(std::shared_ptr<RunContext> context);

    // The folder tree's root hash as the job engine last took it; empty
    // until it takes one.
    const ByteVector& GetTreeHash() const { return tree_hash_; }
    void SetTreeHash(const ByteVector& hash) { tree_hash_ = hash; }

private:
    ByteVector tree_hash_;
};
