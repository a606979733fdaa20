// A transfer (folder or job) whose answers the test sets in public fields and
// which records what the core asks of it. Unset fields answer as the base
// class does, so a test sets only what it looks at.
//
// Records: pausing, unpausing, stopping and starting go to `calls` (the
// fake's own); removal and destruction go to `journal` when the test gives
// one, so that a test sharing one journal among several fakes sees their
// order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/agent_tags.h"
#include "sync/core/sync_activity.h"
#include "sync/keys/folder_key.h"
#include "sync/transfer/base_transfer.h"

class FakeFolder : public BaseTransfer {
public:
    FakeFolder() = default;
    // A folder named `name` at /srv/<name> with the key id "key-<name>".
    FakeFolder(std::string folder_name, int32_t folder_priority = 0,
               std::vector<std::string>* folder_journal = nullptr)
        : name(std::move(folder_name)),
          path("/srv/" + name),
          key("key-" + name),
          priority(folder_priority),
          journal(folder_journal) {}
    ~FakeFolder() override {
        if (journal) journal->push_back("destroyed " + name);
    }

    bool CanUnload() override { return can_unload; }
    bool ShouldPrioritizeInitialIndexing() const override { return first_indexing; }
    int32_t GetTransferKind() const override { return kind; }
    int32_t GetPriority() const override { return priority; }
    std::string GetPath() const override {
        ++path_reads;
        return path;
    }
    std::string GetKeyId() const override { return key; }
    bool IsLocalSyncCopy() const override { return copy; }
    bool CanWrite() const override { return writable; }
    bool RemoveSelf(bool keep_files, bool keep_copies) override {
        if (journal) {
            journal->push_back("remove " + name + (keep_files ? " keep-files" : "") +
                               (keep_copies ? " keep-copies" : ""));
        }
        return !refuse;
    }
    void Pause(int32_t reason, const std::string&) override {
        calls.push_back("pause " + std::to_string(reason));
    }
    void Unpause(int32_t reason) override { calls.push_back("unpause " + std::to_string(reason)); }
    void Stop(int32_t) override { calls.push_back("stop"); }
    void Start(int32_t) override { calls.push_back("start"); }
    bool IsServiceFolder() const override { return service; }
    bool IsNetworkAllowed(int32_t, const std::string&) const override { return allowed; }
    void AddActivity(SyncActivity& activity) override { activity.upload_activity += uploading; }
    Torrent* FindTorrentForConnection(const PeerLogin&) override { return torrent; }
    void CheckAgentTags(const AgentTags& tags) override { seen_tags.push_back(tags.Size()); }
    const FolderKey* GetFolderKey() const override { return folder_key.get(); }
    std::shared_ptr<FolderKey> GetSharedFolderKey() const override { return folder_key; }
    std::string GetFolderName() const override { return name; }
    void CheckDiskSpace() override { ++disk_checks; }
    bool Serialize(SyncSerializer&) const override { return serializes; }
    bool LoadFromDict(const BencodedDict&) override { return loads; }

    // The pause, unpause, stop and start calls since the last look.
    std::vector<std::string> Take() { return std::exchange(calls, {}); }

    std::string name;
    std::string path;
    std::string key;  // GetKeyId
    int32_t priority = 0;
    std::vector<std::string>* journal = nullptr;
    int32_t kind = 0;
    bool copy = false;
    bool service = false;
    bool writable = false;
    bool refuse = false;  // RemoveSelf refuses
    bool can_unload = true;
    bool first_indexing = false;  // ShouldPrioritizeInitialIndexing
    bool allowed = true;          // IsNetworkAllowed
    bool serializes = true;
    bool loads = false;
    uint32_t uploading = 0;  // added to the activity's upload count
    Torrent* torrent = nullptr;
    std::shared_ptr<FolderKey> folder_key;

    std::vector<std::string> calls;
    std::vector<size_t> seen_tags;  // the size of each tag set checked
    std::atomic<int> disk_checks{0};
    mutable std::atomic<int> path_reads{0};
};
