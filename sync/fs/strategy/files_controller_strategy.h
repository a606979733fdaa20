// A folder's access-mode policy. Every files controller holds exactly one
// strategy and asks it what a local change, a local removal, a local rename,
// a remote entry's selection or a request to download means for the folder;
// the controller itself never branches on the folder's access mode. The
// strategy answers, or acts by changing entries and queuing entry jobs; it
// keeps no state of its own beyond the controller and the folder key, so it
// can be replaced whole when the folder's access changes.
//
// The constructors of the two families set the controller's naming mode
// (the conflict-name style): read-write 0, 2 on a virtual controller, 4 on a
// mobile backup; read-only 1, 3 on a virtual controller; archive 5.
//
// Threads: core message thread or under the core lock, like the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/fs/strategy/strategy_controller.h"
#include "sync/util/files/sync_file_info.h"

class BencodedDict;
class FSPathContext;
class SyncFileEntry;
class SyncNode;
class SyncTrashFolder;

class FilesControllerStrategy {
public:
    FilesControllerStrategy(const FilesControllerStrategy&) = delete;
    FilesControllerStrategy& operator=(const FilesControllerStrategy&) = delete;
    virtual ~FilesControllerStrategy();

    // Right after construction, by the factory.
    virtual void Init() = 0;
    // A new trash folder for a folder set up without saved state (or whose
    // root changed); any earlier one is released.
    virtual void CreateTrashFolder();
    // The same for a folder set up from its saved state, which says whether
    // the trash keeps removed files ("delete_to_trash").
    virtual void LoadTrashFolder(const BencodedDict& state);
    // The user asks for the entry's download. Only the selective strategies
    // can; elsewhere it is refused.
    virtual bool SelectForDownload(SyncFileEntry* entry);
    // A path present on disk: whether the controller should index it.
    virtual bool ShouldProcessLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) = 0;
    virtual void ChangeOverwriteMode(bool on);
    // A new or changed local path (not a named stream): the tree entry that
    // now stands for it, or null.
    virtual SyncFileEntry* ProcessLocalEntry(const LocalChange& change) = 0;
    // The same for a named stream: an unchanged stream only loses its
    // force_update flag.
    virtual SyncFileEntry* ProcessLocalStream(const LocalChange& change);
    // A path is gone from disk.
    virtual void OnLocalFileRemoved(const SyncFileInfo& info, SyncFileEntry* entry) = 0;
    // Asked only after CanHandleRename agreed.
    virtual void OnLocalRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                               SyncFileEntry* old_entry, SyncFileEntry* new_entry,
                               const FSEventOptions* event) = 0;
    // A named stream of a file is gone from disk.
    virtual void OnStreamRemoved(SyncFileEntry* stream) = 0;
    // On the strategy just installed after selective sync was switched off:
    // everything not downloaded is selected again and brought to disk.
    virtual void OnSelectiveSyncModeChanged();
    virtual void OnPeriodicScanStarted(bool initial_scan);
    virtual void OnPeriodicScanFinished(bool initial_scan);
    // Deselects the subtree and has the apply job take its local data away;
    // deleting it for every device (`remove`) is the families' business.
    virtual void RemoveEntry(SyncFileEntry* entry, bool remove);
    virtual std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> entries,
                                                              uint32_t max_count) = 0;
    // Restores invalidated entries below the entry (the whole tree for
    // null); how many.
    virtual uint32_t RecreateInvalidatedEntries(SyncFileEntry* entry) = 0;
    // The user's "remove" command.
    virtual void RequestRemoval(SyncFileEntry* entry, bool from_all_devices) = 0;
    virtual void CancelDownload(SyncFileEntry* entry);
    virtual void ApplyRemoteSelection(SyncFileEntry* local, const SyncFileEntry& remote);
    // The tree entry that stands for a peer's entry, or null.
    virtual SyncFileEntry* FindLocalEntry(const SyncFileEntry& remote);
    virtual bool CanHandleRename(const SyncFileInfo& old_info, const SyncFileInfo& new_info,
                                 SyncFileEntry* old_entry, const FSEventOptions* event) = 0;
    // False ends the apply job of an entry without stored disk state before
    // it writes anything.
    virtual bool PrepareTargetPath(SyncFileEntry* entry);
    // True: the jobs ask ApplyRemoteSelection instead of setting the
    // selection of remote entries themselves.
    virtual bool KeepsSelection() const;
    virtual bool CreatesUnselectedEntries() const;
    virtual bool UsesPlaceholders() const;
    // 0 for the read-write family, 1 for the read-only family.
    virtual int32_t IsReadOnly() const = 0;
    virtual void OnFolderRemoved();
    virtual bool CanChangeOverwriteMode() const = 0;
    virtual bool IsParentKnown(const FSPathContext& event) const;
    virtual SyncNode* FindParentNode(const FSPathContext& event) const;

    // The class name, for the controller's "strategy changed" line.
    virtual const char* GetName() const = 0;

protected:
    explicit FilesControllerStrategy(StrategyController* controller);

    // A file or named stream with content: it has pieces.
    static bool IsSized(const SyncFileEntry& entry);
    // Removes the entry's running transfer; whether there was one.
    bool StopTransfer(SyncFileEntry* entry, const char* reason) const;
    // A family-specific operation that a later version of this strategy
    // carries out: logged, and refused.
    void LogNotAvailable(const char* operation) const;

    // Releases the controller's trash folder, then gives it the one `make`
    // returns, set up in the preferences folder. The old trash goes first:
    // two trash folders of one root would both claim its directory.
    void ReplaceTrashFolder(const std::function<std::shared_ptr<SyncTrashFolder>()>& make);

    StrategyController* controller_;
    std::shared_ptr<FolderKey> key_;

private:
    // A folder trash of the controller's root.
    std::shared_ptr<SyncTrashFolder> MakeTrash(bool delete_to_trash) const;
};

// Picks the strategy the folder's access mode calls for and calls its Init;
// the caller stores it as the controller's strategy.
std::shared_ptr<FilesControllerStrategy> CreateFilesControllerStrategy(
    StrategyController* controller);
