// What a folder's state and its records ask of the folder that owns them:
// its listeners, its name in the log, its settings, its files (through the
// files controller), its peers and its key. The folder's transfer object, a
// layer above the core, fills it; NullFolderStateOwner stands for a folder
// that has none of these.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/folder_status/folder_entry.h"
#include "sync/settings/sync_error.h"

class BaseTransferError;
class TransferSettings;
struct GeneralSettings;
struct PeerID;

class FolderStateOwner {
public:
    virtual ~FolderStateOwner() = default;

    enum class RecordEvent { kAdded, kUpdated, kRemoved };

    // Tells the folder's listeners, in their order, that a record came,
    // changed or went.
    virtual void NotifyRecordEvent(RecordEvent event,
                                   const std::shared_ptr<BaseTransferError>& record) = 0;
    // The folder's key as the log shows it ("0000:0000" without one).
    virtual std::string GetStateLogName() const = 0;
    // The folder's settings; null when it has none.
    virtual std::shared_ptr<TransferSettings> GetStateSettings() const = 0;
    // The general settings of the folder's core.
    virtual const GeneralSettings& GetStateGeneralSettings() const = 0;

    virtual bool HasFilesController() const = 0;
    // The entry of an absolute local path; an empty link when there is none.
    virtual FileEntryLink FindLocalEntry(const std::string& local_path) const = 0;
    // The entry of a path relative to the folder; an empty link when there
    // is none.
    virtual FileEntryLink FindEntry(const std::string& relative_path) const = 0;
    // The separator of the folder tree's paths.
    virtual char GetPathSeparator() const = 0;

    // The result of the last state sync with the connected peer of that id;
    // false when no connected peer has it.
    virtual bool GetPeerSyncResult(const PeerID& peer, SYNC_ERROR* result) const = 0;
    // The folder's key allows writing.
    virtual bool CanWrite() const = 0;
    // The sending side of a share-files job, which has no use for sources.
    virtual bool IsMasterShareFilesJob() const = 0;
    // Asks for an early pass of the folder's peer statistics.
    virtual void ScheduleUpdatePeersStat(const char* reason) = 0;
};

// A folder with no listeners, settings, files, peers or key (and the
// process's general settings): every lookup
// finds nothing and nothing is allowed.
class NullFolderStateOwner : public FolderStateOwner {
public:
    void NotifyRecordEvent(RecordEvent, const std::shared_ptr<BaseTransferError>&) override {}
    std::string GetStateLogName() const override { return "0000:0000"; }
    std::shared_ptr<TransferSettings> GetStateSettings() const override { return nullptr; }
    // The process's.
    const GeneralSettings& GetStateGeneralSettings() const override;
    bool HasFilesController() const override { return false; }
    FileEntryLink FindLocalEntry(const std::string&) const override { return FileEntryLink(); }
    FileEntryLink FindEntry(const std::string&) const override { return FileEntryLink(); }
    char GetPathSeparator() const override { return '/'; }
    bool GetPeerSyncResult(const PeerID&, SYNC_ERROR*) const override { return false; }
    bool CanWrite() const override { return false; }
    bool IsMasterShareFilesJob() const override { return false; }
    void ScheduleUpdatePeersStat(const char*) override {}
};
