// The user's device folder as the local API's commands reach it: join or
// leave it, read its folders and devices, change what it records of them and
// its shared storages. The device folder's controller fills it; the null form
// (no device folder in this core) answers kNoDeviceFolder, and an operation
// the device folder does not offer answers kNotAvailable: neither is success.
//
// Threads: core message thread, core lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sync/keys/peer_id.h"
#include "sync/settings/sync_error.h"

class BaseTransfer;
class BencodedDict;

// How a change of the device folder went.
enum class MyDevicesResult : int32_t {
    kDone = 0,
    kNoDeviceFolder,
    kNoSuchDevice,
    kNoSuchFolder,
    // The device folder would not take the change.
    kRefused,
    // This build's device folder has no such operation.
    kNotAvailable,
};

// A folder record of the device folder.
struct MyDevicesFolder {
    uint64_t id = 0;
    std::string name;
    // The folder id bytes of the record's key; empty without a key.
    std::string share_id_bytes;
    uint32_t status = 0;
    // Only for a key made from a secret: its text and access type.
    bool has_secret = false;
    std::string secret;
    int32_t secret_type = 0;
};

struct MyDevicesFolderMode {
    uint64_t id = 0;
    int32_t mode = 0;
    bool added = false;
};

// A device record of the device folder.
struct MyDevicesDevice {
    std::string name;
    PeerID peer_id;
    int32_t def_mode = 0;
    std::string ip;
    std::string mac;
    int64_t total_space = 0;
    int64_t free_space = 0;
    int64_t used_by_sync = 0;
    uint32_t version = 0;
    int32_t type = 0;
    std::vector<MyDevicesFolderMode> folder_modes;
};

struct MyDevicesState {
    // The device folder itself (a service folder of the core).
    BaseTransfer* folder = nullptr;
    std::string secret;
    std::string storage_path;
    bool connected = false;
    int32_t sync_level = -1;
    std::vector<MyDevicesFolder> folders;
    std::vector<MyDevicesDevice> devices;
};

// The two shared key/value storages of the device folder.
enum class MyDevicesStorage : int32_t { kLocalStorage = 0, kCommands = 1 };

class MyDevicesApi {
public:
    virtual ~MyDevicesApi() = default;

    virtual bool HasDeviceFolder() = 0;
    // Creates a device folder (empty secret: a new one for the user's
    // identity) or joins the one the secret names; the core's code (207 not
    // loaded, 601 one exists, 205 no identity).
    virtual SYNC_ERROR Connect(const std::string& secret) = 0;
    // Leaves the device folder and clears the identity: 0, 100 when there is
    // none, 3 when leaving fails.
    virtual int32_t Disconnect() = 0;
    // False without a device folder.
    virtual bool GetState(MyDevicesState* out) = 0;
    // The parent directory of new folders.
    virtual MyDevicesResult SetStoragePath(const std::string& path) = 0;
    virtual MyDevicesResult SetDefaultSyncLevel(int32_t level) = 0;
    virtual MyDevicesResult SetFolderMode(const PeerID& device, uint64_t folder_id,
                                          int32_t mode) = 0;
    virtual MyDevicesResult RemoveFolderFromDevice(const PeerID& device, uint64_t folder_id) = 0;
    virtual MyDevicesResult RenameDevice(const PeerID& device, const std::string& name) = 0;
    // Whether the device folder records the device / the folder.
    virtual bool HasDevice(const PeerID& device) = 0;
    virtual bool HasFolder(uint64_t folder_id) = 0;
    // A JSON text that does not parse changes nothing.
    virtual MyDevicesResult SetStorage(MyDevicesStorage which, const std::string& json) = 0;
    virtual MyDevicesResult GetStorage(MyDevicesStorage which, BencodedDict& out) = 0;
};

class NullMyDevicesApi : public MyDevicesApi {
public:
    bool HasDeviceFolder() override { return false; }
    SYNC_ERROR Connect(const std::string&) override { return SE_SM_NOT_INITIALIZED; }
    int32_t Disconnect() override { return 100; }
    bool GetState(MyDevicesState*) override { return false; }
    MyDevicesResult SetStoragePath(const std::string&) override {
        return MyDevicesResult::kNotAvailable;
    }
    MyDevicesResult SetDefaultSyncLevel(int32_t) override {
        return MyDevicesResult::kNoDeviceFolder;
    }
    MyDevicesResult SetFolderMode(const PeerID&, uint64_t, int32_t) override {
        return MyDevicesResult::kNoDeviceFolder;
    }
    MyDevicesResult RemoveFolderFromDevice(const PeerID&, uint64_t) override {
        return MyDevicesResult::kNoDeviceFolder;
    }
    MyDevicesResult RenameDevice(const PeerID&, const std::string&) override {
        return MyDevicesResult::kNoDeviceFolder;
    }
    bool HasDevice(const PeerID&) override { return false; }
    bool HasFolder(uint64_t) override { return false; }
    MyDevicesResult SetStorage(MyDevicesStorage, const std::string&) override {
        return MyDevicesResult::kNoDeviceFolder;
    }
    MyDevicesResult GetStorage(MyDevicesStorage, BencodedDict&) override {
        return MyDevicesResult::kNoDeviceFolder;
    }
};

class MasterFolderController;

// The device folder that the controller holds, as the commands reach it.
// Changing another device's folder modes or name and the defaults of new
// folders are not offered by this build's device folder: they answer
// kNotAvailable.
class MasterFolderApi : public MyDevicesApi {
public:
    // `storage_path`: the parent directory of new folders.
    MasterFolderApi(MasterFolderController& controller, std::function<std::string()> storage_path)
        : controller_(controller), storage_path_(std::move(storage_path)) {}

    bool HasDeviceFolder() override;
    SYNC_ERROR Connect(const std::string& secret) override;
    int32_t Disconnect() override;
    bool GetState(MyDevicesState* out) override;
    MyDevicesResult SetStoragePath(const std::string& path) override;
    MyDevicesResult SetDefaultSyncLevel(int32_t level) override;
    MyDevicesResult SetFolderMode(const PeerID& device, uint64_t folder_id, int32_t mode) override;
    MyDevicesResult RemoveFolderFromDevice(const PeerID& device, uint64_t folder_id) override;
    MyDevicesResult RenameDevice(const PeerID& device, const std::string& name) override;
    bool HasDevice(const PeerID& device) override;
    bool HasFolder(uint64_t folder_id) override;
    MyDevicesResult SetStorage(MyDevicesStorage which, const std::string& json) override;
    MyDevicesResult GetStorage(MyDevicesStorage which, BencodedDict& out) override;

private:
    MasterFolderController& controller_;
    std::function<std::string()> storage_path_;
};
