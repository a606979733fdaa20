// What applying entries tells the rest of a folder: its listener, the
// downloads it asks for, the transfers and torrents it follows, refused
// entries and failed operations. One of the roles a files controller plays
// for its entry jobs.
//
// Threads: where a method says; else from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class DownloadRequests;
class EntryTorrents;
class FileTransfers;
class FilesControllerListener;
class SyncFileEntry;

class JobReports {
public:
    virtual ~JobReports() = default;

    // The folder's listener (its transfer object); a stub that does nothing
    // until the folder sets one. Controller thread.
    virtual FilesControllerListener& GetListener() = 0;
    // Where an entry whose content this device lacks asks for it; one that
    // asks nobody until the folder sets its own. Controller thread.
    virtual DownloadRequests& GetDownloadRequests() = 0;
    // The core's loaded per-file transfers. Controller thread.
    virtual FileTransfers& GetFileTransfers() const = 0;
    // The same transfers as the entries' own operations reach them; never
    // null (no transfer is loaded outside a core). Controller thread.
    virtual std::shared_ptr<EntryTorrents> GetEntryTorrents() const = 0;
    // The peer's entry is refused (`why` says why, in a few words): it is
    // logged once and not asked for again until the peer's entry changes.
    // Controller thread.
    virtual void RefuseRemoteEntry(const SyncFileEntry& remote, const char* why) = 0;
    // An entry new to the tree came from a peer.
    virtual void NotifyGotRemoteEntry(SyncFileEntry* entry) = 0;
    // The entry's pieces changed: the listener is told.
    virtual void NotifyEntryChanged(SyncFileEntry* entry) = 0;
    // An operation on a path failed; the folder's listener is told.
    virtual void ReportOperationFailed(const std::string& path, int32_t error,
                                       const std::string& text) = 0;
    virtual void OnPostDownloadFinished(SyncFileEntry* entry, bool succeeded) = 0;
};
