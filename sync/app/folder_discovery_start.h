// Until the folder's transfer object takes part in the network itself, the
// core starts each shared folder's discovery here: a discovery with the
// folder's own settings and key, fed once a second by the folder's known
// hosts, and a folder side that only logs what the discovery reports.
// It stands in for the folder's own start and stop of discovery, which
// will replace it whole.
//
// Threads: the core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class BaseTransfer;
class DiscoverySettings;
class FolderDiscovery;
class PeersPolicy;
class SyncDiscoveryCallback;
struct DataPipeThreadConfig;
struct RunContext;

class FolderDiscoveryStarts {
public:
    FolderDiscoveryStarts(std::shared_ptr<RunContext> context,
                          std::shared_ptr<DataPipeThreadConfig> config);
    ~FolderDiscoveryStarts();
    FolderDiscoveryStarts(const FolderDiscoveryStarts&) = delete;
    FolderDiscoveryStarts& operator=(const FolderDiscoveryStarts&) = delete;

    // Starts the discovery of every keyed folder that has none, stops those
    // of folders that are gone and offers each folder's known hosts to its
    // discovery. Before the core's discovery tick.
    void Tick(const std::vector<BaseTransfer*>& transfers);
    // Stops every discovery (the core stops).
    void Clear();
    size_t size() const { return folders_.size(); }

private:
    struct Started;

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<DataPipeThreadConfig> config_;
    std::map<uint64_t, std::unique_ptr<Started>> folders_;  // by transfer id
};
