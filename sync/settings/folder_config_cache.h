// The folder configurations kept across restarts and across stops of syncing:
// read from the state file ("folder_configs" of "sync.dat"), or kept when the
// core stops syncing, they wait here under their host until a folder takes
// them (FolderConfig::TakeForKey), so that a folder has addresses before its
// configuration server answers again.
//
// State file record: "folder_configs" is a list of {"host": text, "config":
// {"trackers", "relays", "mobile_push_proxies": lists of {"addr": 6 bytes,
// "addr6": 18 bytes}, "refresh": integer}}, keys in that order. The host
// "default" holds the management server's default configuration.
//
// Threads: core message thread (or under the core lock) only, like
// FolderConfig; no lock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class BencodedDict;
class FolderConfig;
class FolderKey;
class SyncSerializer;

class FolderConfigCache {
public:
    // Insert or replace.
    static void Set(const std::string& host, const std::shared_ptr<FolderConfig>& config);
    static void SetForKey(const std::shared_ptr<FolderKey>& key,
                          const std::shared_ptr<FolderConfig>& config);
    static void Remove(const std::string& host);
    static void RemoveForKey(const std::shared_ptr<FolderKey>& key);
    static void Clear();
    static size_t Size();
    static bool Contains(const std::string& host);
    static std::shared_ptr<FolderConfig> Get(const std::string& host);
    // One {"host", "config"} dictionary per cached configuration, host order.
    static void Serialize(SyncSerializer& out);

    // Appends "folder_configs" and its list to an open dictionary: the live
    // configurations of the host registry, the cached ones, then the
    // management server's default. A host can appear twice.
    static void Save(SyncSerializer& out);
    // Reads "folder_configs" of the state dictionary back; a host already
    // cached is skipped.
    static void Load(const BencodedDict& state);
    // Keeps every live configuration under its host (stopping syncing), so
    // that it outlives the folders and is saved.
    static void KeepAll();
};
