// A shared folder as the manager and the state file know it: its path, the
// key it was added with, its priority, its own settings layer and the record
// it is saved as. The folder engine (files, peers, merging) builds on it; until
// then its files controller is the null one, which marks the folder's place for
// the manager's path checks: the folder neither scans nor syncs.
//
// A loaded record keeps every key this build does not know, so saving it
// again loses nothing that a newer or fuller build wrote.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/core/config_file_core_target.h"
#include "sync/core/sync_error.h"
#include "sync/net/known_hosts.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/benc_entity.h"

class FolderKey;
class SyncLink;
class SyncSerializer;
class TransferSettings;
struct RunContext;

class SyncFolder : public BaseTransfer, public ConfigFolder {
public:
    explicit SyncFolder(std::shared_ptr<RunContext> context);
    ~SyncFolder() override;

    // Binds the folder to its place and key. Refuses a key without a usable
    // secret, a path that exists but is not a directory, a place outside the
    // directory root, and (unless forced) a directory that already holds
    // files. A missing directory is created.
    SYNC_ERROR InitFromPath(const std::string& path, std::shared_ptr<FolderKey> key,
                            int32_t kind = 0, bool force = false);
    // InitFromPath for a place on this disk that the caller has just had the
    // directory root allow, given as that check resolved it (absolute, clean,
    // links followed as far as it existed). The same refusals and the same
    // directory made, without judging or resolving the place once more.
    SYNC_ERROR InitFromAllowedPath(const std::string& resolved, std::shared_ptr<FolderKey> key,
                                   int32_t kind = 0, bool force = false);
    // Joins a folder through a share link's invitation: the folder waits with
    // the invitation key for the real one, so it gets no files controller.
    // The same place checks as InitFromPath; a missing directory is created.
    SYNC_ERROR InitFromLink(std::shared_ptr<FolderKey> key, const std::string& path,
                            const SyncLink& link, bool read_only, bool force, int64_t value);
    bool LoadFromDict(const BencodedDict& record) override;
    bool Serialize(SyncSerializer& out) const override;
    // An idle folder runs no work of its own: it may go at any time.
    bool CanUnload() override { return true; }
    // Nothing of the folder's is on the device beyond the user's files, which
    // stay where they are whatever is asked: the manager's lists are all
    // there is to take it out of.
    bool RemoveSelf(bool keep_files, bool keep_copies) override {
        (void)keep_files;
        (void)keep_copies;
        return true;
    }

    void SetName(const std::string& name) { name_ = name; }
    const std::string& GetName() const { return name_; }
    void SetFolderType(int32_t type) { folder_type_ = type; }
    int32_t GetFolderType() const { return folder_type_; }
    // Own values of the folder's settings layer, from a bencoded dictionary.
    void ApplyTransferSettings(const BencodedDict& settings);
    // A second folder of the same share on this device.
    void EnableLocalSync() { local_sync_copy_ = true; }
    SYNC_ERROR SetSelectiveSync(bool enabled) {
        selective_sync_ = enabled;
        return SE_NO_ERROR;
    }

    // ---- what the manager's lists ask ----
    int32_t GetPriority() const override { return priority_; }
    std::string GetPath() const override { return path_; }
    std::string GetKeyId() const override;
    bool IsLocalSyncCopy() const override { return local_sync_copy_; }
    bool CanWrite() const override;
    bool IsSelectiveSync() const override { return selective_sync_; }
    bool IsServiceFolder() const override { return false; }
    // Joined through a link and still waiting for the folder's key.
    bool IsWaitingForKey() const;
    bool IsReadOnlyInvite() const { return read_only_invite_; }
    const FolderKey* GetFolderKey() const override { return key_.get(); }
    const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
    std::string GetFolderName() const override;

    // ---- what the configuration file asks ----
    ByteVector GetShareId() const override;
    std::shared_ptr<TransferSettings> GetSettings() override { return settings_; }
    void SetDeleteToTrash(bool delete_to_trash) override { delete_to_trash_ = delete_to_trash; }
    bool IsDeleteToTrash() const { return delete_to_trash_; }
    void SetOverwriteChanges(bool overwrite) override { (void)overwrite; }
    KnownHosts& GetKnownHosts() override { return known_hosts_; }

private:
    // The set-up's last step: the folder is bound to its normal path and key.
    void TakePlace(std::string path, std::shared_ptr<FolderKey> key);

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderKey> key_;
    std::string path_;
    std::string name_;
    int32_t folder_type_ = 0;
    int32_t priority_ = 0;
    bool local_sync_copy_ = false;
    bool selective_sync_ = false;
    bool delete_to_trash_ = true;
    bool read_only_invite_ = false;
    KnownHosts known_hosts_;
    // The record as loaded; its keys beyond the folder's own are saved back.
    BencodedDict record_;
};
