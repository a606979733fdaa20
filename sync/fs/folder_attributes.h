// What a folder keeps of its files beyond their content: the access-list
// mode ("posix_fs_acl_mode") and the root's access-list record, the times,
// owners, groups and permissions written to disk, and the preferences
// folder's store of named streams. What it needs of its folder comes through
// Host.
//
// Threads: core message thread (or under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class JobActivityMonitor;
class StringSerializable;
class SyncFileEntry;
class TransferSettings;
struct GeneralSettings;

class FolderAttributes {
public:
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The folder's file system keeps access lists.
        virtual bool SupportsAcl() const = 0;
        // Empty while the folder has none.
        virtual std::string GetPrefsFolderPath() const = 0;
        // Null while nobody watches the folder's jobs.
        virtual std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const = 0;
        // Reads the root's owner, group and mode again.
        virtual void RescanRootAcl() = 0;
    };

    // `settings` is the folder's own layer; `general` the general settings
    // of its core (null: the process's).
    FolderAttributes(std::shared_ptr<TransferSettings> settings, std::unique_ptr<Host> host,
                     std::shared_ptr<GeneralSettings> general = nullptr);
    ~FolderAttributes();
    FolderAttributes(const FolderAttributes&) = delete;
    FolderAttributes& operator=(const FolderAttributes&) = delete;

    // ---- access lists ----
    // The file system keeps access lists and the folder's mode is above 0.
    bool IsAclSyncEnabled() const;
    // The folder's mode; 0 where the file system keeps no access lists.
    int32_t GetPosixAclMode() const;
    // Stores the folder's mode; a mode other than 0 rereads the root's
    // access list.
    void SetPosixAclMode(int32_t mode);
    // The root access-list record "root_acl_entry" in the preferences folder;
    // empty without one.
    std::string GetRootAclPath() const;

    // ---- attributes on disk ----
    // Times (not for links), then owners, groups and permissions: 0 or the
    // first fs error kind. A named stream writes its owning file's.
    uint32_t WriteFileAttributes(SyncFileEntry& entry);
    // With fs_write_file_attributes off only the real times are read.
    uint32_t ApplyFileAttributes(SyncFileEntry& entry);

    // ---- named streams ----
    // The preferences folder's "Streams"; true once made.
    bool InitStreamsStorage();

private:
    const std::shared_ptr<TransferSettings> settings_;
    std::unique_ptr<Host> host_;
    const std::shared_ptr<GeneralSettings> general_;
    // The preferences folder's "Streams" was made.
    bool streams_storage_ready_ = false;
};
