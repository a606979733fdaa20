// What the entry jobs hand back to a folder's tree: entries inserted,
// indexed, renamed, removed or remade, and the records kept of them. One of
// the roles a files controller plays for its entry jobs.
//
// Threads: MarkChanged on the controller thread (the core message thread,
// under the core lock); the others where they say, else from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"

class FilesControllerJob;
class SyncFileEntry;
class SyncFileInfo;
struct FSEventOptions;
struct NewEntryRecord;
struct ScanRequest;

class TreeChanges {
public:
    virtual ~TreeChanges() = default;

    // Inserts a peer's entry into the tree; the tree entry, or null.
    virtual SyncFileEntry* AddEntry(const SyncFileEntry& entry) = 0;
    // One more changed entry to save.
    virtual void MarkChanged() = 0;
    // Makes the entry a folder of this device again, a version that ranks
    // above every one the tree held at its path, so that an entry below it
    // that the folder's deletion never saw has a place. The entry keeps its
    // record of what the disk holds, for its job to make way. False where
    // this device makes no versions of its own.
    virtual bool RemakeFolder(SyncFileEntry* entry) = 0;
    // The folder's deletion, or its replacement by another kind of item,
    // waits for the entries below it that arrive with their own versions:
    // the entry is applied again once the remote work in hand is done.
    virtual void ReapplyWhenRemoteWorkEnds(SyncFileEntry* folder) = 0;
    // Takes the entry's node (and its subtree) out of the folder's tree; the
    // entry is not marked deleted. Controller thread.
    virtual void RemoveEntryNode(SyncFileEntry* entry) = 0;
    // Applies an indexed entry to the tree.
    virtual void ProcessNewEntry(const NewEntryRecord& record) = 0;
    // Moves the entries of the absolute old path to the new one, keeping
    // their identity; the entry at the new path, or null.
    virtual SyncFileEntry* ProcessRename(const std::string& old_path, const std::string& new_path,
                                         const FSEventOptions* event) = 0;
    // The entry's local copy was deleted on request: the folder strategy
    // takes the entry back and deselects it (the entry stays).
    virtual void OnLocalCopyCleaned(SyncFileEntry* entry) = 0;
    // The strategy takes the entry off this device (with `mark_removed` the
    // entry and its subtree are marked deleted in the folder, else only
    // deselected); the listener is told.
    virtual void OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) = 0;
    // A new version of the tree entry arrived: what peers held of the file
    // is forgotten, the sender holds `origin_have` pieces and the owner, when
    // it is one of the folder's peers, all of them; the entry's remote-copy
    // marks follow. Controller thread.
    virtual void RefreshAvailability(SyncFileEntry& entry, const PeerID& origin,
                                     uint32_t origin_have) = 0;
    // Records a fully added folder in the transfer's synced-files records.
    virtual void MarkSynced(SyncFileEntry& folder) = 0;
    // Keeps a job aside until the transfer's next iteration queues it again.
    virtual void PostponeJob(std::unique_ptr<FilesControllerJob> job) = 0;
    // Applies the stream white list and handles each named stream of the file.
    virtual void ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                const ScanRequest& request) = 0;
};
