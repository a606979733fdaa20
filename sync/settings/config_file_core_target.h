// What applying the configuration file needs of the core and its folders:
// the device name, the directory root with its policy and whitelist, the
// core's per-folder settings layer, and the folder list with add and remove.
// The core implements it over its manager; tests use a fake.
//
// Threads: pass 2 calls it inside the core's start, pass 3 on the core message
// thread; the folder walks hold the core lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/settings/sync_error.h"
#include "sync/util/byte_vector.h"

class KnownHosts;
class SyncSecret;
class TransferSettings;

// One folder as the configuration sees it.
class ConfigFolder {
public:
    virtual ~ConfigFolder() = default;
    // The folder id of the folder's key.
    virtual ByteVector GetShareId() const = 0;
    // Where the folder is held.
    virtual std::string GetPath() const = 0;
    virtual bool IsServiceFolder() const = 0;
    // The folder's own settings layer.
    virtual std::shared_ptr<TransferSettings> GetSettings() = 0;
    // The folder's flag, and its trash folder's when it has a files controller.
    virtual void SetDeleteToTrash(bool delete_to_trash) = 0;
    // Passed to the files controller; nothing when the folder has none.
    virtual void SetOverwriteChanges(bool overwrite) = 0;
    virtual KnownHosts& GetKnownHosts() = 0;
    // The folder's LAN discovery takes the mode now in its settings.
    virtual void OnLanDiscoveryModeChanged() {}
};

class ConfigCoreTarget {
public:
    struct AddFolderParams {
        std::string path;
        std::string secret;
        // The secret made of `secret` already, when there is one: making it
        // again would cost another key pair.
        std::shared_ptr<SyncSecret> parsed_secret;
        bool selective_sync = false;
        bool refuse_duplicates = false;
        // Adds even when the folder is not empty.
        bool force = false;
        // The entry's discovery switches, in the new folder's own layer
        // before it first looks for peers: a share the user keeps off the
        // LAN, the trackers or the relays is never announced there.
        bool search_lan = true;
        bool use_relay = true;
        bool use_tracker = true;
    };

    virtual ~ConfigCoreTarget() = default;
    virtual void SetDeviceName(const std::string& name) = 0;
    // Refuses (false) a path that is not an existing directory; an empty path
    // clears the root.
    virtual bool SetDirectoryRoot(const std::string& path) = 0;
    virtual void SetDirectoryRootPolicy(int32_t policy) = 0;
    virtual void SetDirectoryWhitelist(const std::vector<std::string>& whitelist) = 0;
    // Replaces the core's per-folder settings layer.
    virtual void SetCoreSettings(std::shared_ptr<TransferSettings> layer) = 0;
    // Folders in the core's order.
    virtual std::vector<ConfigFolder*> GetFolders() = 0;
    virtual SYNC_ERROR AddFolder(const AddFolderParams& params) = 0;
    // Removes the folder, keeping its files and its other devices' copies.
    virtual void RemoveFolder(ConfigFolder* folder) = 0;
    // The process is stopping: the folder steps end early, so that a long
    // list does not hold up the stop (the rest follows at the next start).
    virtual bool IsStopping() = 0;
};
