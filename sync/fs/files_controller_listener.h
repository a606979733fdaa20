// What a folder's files controller tells the folder that owns it: entries
// that changed, were added or removed, errors and conflicts of entries, and
// the start and end of periodic scans. The folder's transfer object
// implements every callback; until one is set (and after the controller
// stopped) the controller holds the null listener, which hears nothing.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"

class SyncFileEntry;
struct PeerID;

class FilesControllerListener {
public:
    virtual ~FilesControllerListener() = default;

    virtual void OnEntryChanged(SyncFileEntry* entry, int32_t have_count) = 0;
    virtual void OnEntryAboutToChange(SyncFileEntry* entry) = 0;
    virtual void OnEntryAdded(SyncFileEntry* entry) = 0;
    virtual void OnEntryUpdated(SyncFileEntry* entry) = 0;
    // A file transfer stored its copy of the entry into the tree: a lazily
    // indexed file that got its hash, or an entry a peer's transfer brought.
    virtual void OnLocalFileUpdated(SyncFileEntry* entry) = 0;
    virtual void OnEntryRemoved(SyncFileEntry* entry) = 0;
    virtual void OnLocalCopyRemoved(SyncFileEntry* entry) = 0;
    virtual void OnFSErrorChanged(SyncFileEntry* entry, uint8_t old_mask) = 0;
    virtual void OnPathConflict(SyncFileEntry* entry, const std::string& disk_path) = 0;
    virtual void OnFileConflict(SyncFileEntry* entry) = 0;
    virtual void OnPieceCountChanged(SyncFileEntry* entry, uint32_t old_count) = 0;
    virtual void OnDownloadFailed(SyncFileEntry* entry) = 0;
    virtual void OnEntryComplete(SyncFileEntry* entry) = 0;
    virtual void OnEntryNoLongerInvalidated(SyncFileEntry* entry, uint32_t invalidated_count) = 0;
    // The count of invalidated entries selected for download changed.
    virtual void OnInvalidatedCountChanged(uint32_t invalidated_count) = 0;
    virtual void OnEntryMoved(SyncFileEntry* old_entry, SyncFileEntry* new_entry) = 0;
    virtual void OnVersionArchived(const std::string& relative_path, const ByteVector& hash,
                                   uint64_t size) = 0;
    virtual void OnBadSignature(const PeerID& peer, SyncFileEntry* entry, uint32_t batch) = 0;
    virtual void OnRemoteWorkDone() = 0;
    virtual void OnFileReport(const std::string& path, int32_t code, const std::string& text) = 0;
    // An operation on a path (an add from outside the folder) failed.
    virtual void OnOperationFailed(const std::string& path, int32_t code,
                                   const std::string& text) = 0;
    virtual void OnNoDiskSpace(SyncFileEntry* entry, uint64_t bytes) = 0;
    virtual void OnTransferFileError(SyncFileEntry* entry, int32_t error,
                                     const std::string& text) = 0;
    virtual void OnRootFolderMoved() = 0;
    virtual void OnPeriodicScanStarted(bool initial_periodic) = 0;
    virtual void OnPeriodicScanFinished(bool initial_periodic) = 0;
    virtual void OnSelectiveSyncModeChanged(int32_t mode, bool flag) = 0;
    // The folder's removal is still pending on disk.
    virtual bool IsDeletePending() const = 0;
    // At start, once per entry the database read set aside (an entry stored
    // with a file-system error), before OnControllerReady.
    virtual void OnEntryLoaded(SyncFileEntry* entry) = 0;
    // The controller finished starting: its tree is the one read from the
    // databases.
    virtual void OnControllerReady() = 0;
    // Something the core's saved state keeps changed (the root folder is
    // another one than the state recorded): the state is saved soon.
    virtual void RequestStateSave() = 0;
    // A trashed copy with this hash expired: no local file has it any more.
    virtual void OnFileRemoved(const ByteVector& hash) = 0;

    // ---- entries a peer sent, as they enter the tree ----
    // A created entry the tree did not hold as created.
    virtual void OnRemoteEntryAdded(SyncFileEntry* entry) = 0;
    // A new version of an entry the tree holds as created.
    virtual void OnRemoteEntryUpdated(SyncFileEntry* entry) = 0;
    // A deletion of an entry the tree holds (or did not know).
    virtual void OnRemoteEntryDeleted(SyncFileEntry* entry) = 0;
    // An entry taken from a peer without a change to report (a deletion the
    // tree already had, an entry on an ignored path).
    virtual void OnGotNewFilesFromRemote(SyncFileEntry* entry) = 0;
    // The folder's availability index of the peer; -1 when the peer is not
    // one of the folder's.
    virtual int32_t FindPeer(const PeerID& peer) const = 0;
    // The entry's pieces changed after a disk operation: `before` is the count
    // it had, -1 when not known.
    virtual void OnEntryPiecesChanged(SyncFileEntry* entry, int64_t before) = 0;
    // An entry applied to disk is complete on this device.
    virtual void OnEntryDownloaded(SyncFileEntry* entry, int32_t flags) = 0;
};

// What the controller reports to while no folder listens: every report is
// dropped, no peer is known and no delete is pending.
class NullFilesControllerListener : public FilesControllerListener {
public:
    void OnEntryChanged(SyncFileEntry*, int32_t) override {}
    void OnEntryAboutToChange(SyncFileEntry*) override {}
    void OnEntryAdded(SyncFileEntry*) override {}
    void OnEntryUpdated(SyncFileEntry*) override {}
    void OnLocalFileUpdated(SyncFileEntry*) override {}
    void OnEntryRemoved(SyncFileEntry*) override {}
    void OnLocalCopyRemoved(SyncFileEntry*) override {}
    void OnFSErrorChanged(SyncFileEntry*, uint8_t) override {}
    void OnPathConflict(SyncFileEntry*, const std::string&) override {}
    void OnFileConflict(SyncFileEntry*) override {}
    void OnPieceCountChanged(SyncFileEntry*, uint32_t) override {}
    void OnDownloadFailed(SyncFileEntry*) override {}
    void OnEntryComplete(SyncFileEntry*) override {}
    void OnEntryNoLongerInvalidated(SyncFileEntry*, uint32_t) override {}
    void OnInvalidatedCountChanged(uint32_t) override {}
    void OnEntryMoved(SyncFileEntry*, SyncFileEntry*) override {}
    void OnVersionArchived(const std::string&, const ByteVector&, uint64_t) override {}
    void OnBadSignature(const PeerID&, SyncFileEntry*, uint32_t) override {}
    void OnRemoteWorkDone() override {}
    void OnFileReport(const std::string&, int32_t, const std::string&) override {}
    void OnOperationFailed(const std::string&, int32_t, const std::string&) override {}
    void OnNoDiskSpace(SyncFileEntry*, uint64_t) override {}
    void OnTransferFileError(SyncFileEntry*, int32_t, const std::string&) override {}
    void OnRootFolderMoved() override {}
    void OnPeriodicScanStarted(bool) override {}
    void OnPeriodicScanFinished(bool) override {}
    void OnSelectiveSyncModeChanged(int32_t, bool) override {}
    bool IsDeletePending() const override { return false; }
    void OnEntryLoaded(SyncFileEntry*) override {}
    void OnControllerReady() override {}
    void RequestStateSave() override {}
    void OnFileRemoved(const ByteVector&) override {}
    void OnRemoteEntryAdded(SyncFileEntry*) override {}
    void OnRemoteEntryUpdated(SyncFileEntry*) override {}
    void OnRemoteEntryDeleted(SyncFileEntry*) override {}
    void OnGotNewFilesFromRemote(SyncFileEntry*) override {}
    int32_t FindPeer(const PeerID&) const override { return -1; }
    void OnEntryPiecesChanged(SyncFileEntry*, int64_t) override {}
    void OnEntryDownloaded(SyncFileEntry*, int32_t) override {}
};
