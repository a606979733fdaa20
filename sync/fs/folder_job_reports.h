// What applying entries tells the rest of a folder: the listener and the
// download requests the folder set, the per-file transfers, the peers'
// entries refused (and the record of them, which keeps a peer that offers
// the same entry again from being logged or asked again), failed
// operations, and the end of a download's post-download work. A folder's
// answer to the JobReports role.
//
// What it needs of its folder comes through Host.
//
// Threads: as JobReports says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/jobs/job_reports.h"
#include "sync/fs/refused_remote_entries.h"

class FolderKey;
class StringSerializable;
struct PeerID;
struct RunContext;

class FolderJobReports final : public JobReports, public ConflictNameReports {
public:
    // What the reports ask of the folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // Null before the folder has a key.
        virtual const FolderKey* GetKey() const = 0;
        virtual FilesControllerListener& GetListener() = 0;
        virtual DownloadRequests& GetDownloadRequests() = 0;
        virtual FileTransfers& GetFileTransfers() const = 0;
        // The folder lies in cloud storage: a finished download there is not
        // looked at again on disk.
        virtual bool IsCloudStore() const = 0;
        // The entry's path is scanned again.
        virtual void RescanEntry(const SyncFileEntry& entry) = 0;
        // Changed entries wait for the next save.
        virtual void MarkChanged() = 0;
        // A peer's entry was applied (the upkeep lets its local leaf go).
        virtual void OnRemoteEntryApplied(const SyncFileEntry& entry) = 0;
    };

    // `context` gives the core's entry transfers (null: none).
    FolderJobReports(std::unique_ptr<Host> host, std::shared_ptr<RunContext> context);
    ~FolderJobReports() override;
    FolderJobReports(const FolderJobReports&) = delete;
    FolderJobReports& operator=(const FolderJobReports&) = delete;

    // ---- JobReports ----
    FilesControllerListener& GetListener() override;
    DownloadRequests& GetDownloadRequests() override;
    FileTransfers& GetFileTransfers() const override;
    // The run context's; the null one outside a core.
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override;
    void RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) override;
    void NotifyGotRemoteEntry(SyncFileEntry* entry) override;
    void NotifyEntryChanged(SyncFileEntry* entry) override;
    void ReportOperationFailed(const std::string& path, int32_t error,
                               const std::string& text) override;
    void OnPostDownloadFinished(SyncFileEntry* entry, bool succeeded) override;

    // ---- what the folder's files tell the listener ----
    // A file transfer stored its copy of the entry into the tree.
    void NotifyLocalFileUpdated(SyncFileEntry* entry);
    // An entry (null: none) got a conflict name on disk; the listener hears
    // of it unless the name on disk is the entry's own.
    void ReportConflictName(SyncFileEntry* entry) override;

    // ---- peers' entries refused ----
    // Records the refusal of the peer's entry and logs it the first time;
    // `peer` set: it holds for that peer's node alone.
    void RefuseRemote(const SyncFileEntry& remote, const char* why, const PeerID& peer);
    // The refusals, kept while the folder lives.
    RefusedRemoteEntries& GetRefused() { return refused_; }

private:
    std::unique_ptr<Host> host_;
    const std::shared_ptr<RunContext> context_;
    RefusedRemoteEntries refused_;
};
