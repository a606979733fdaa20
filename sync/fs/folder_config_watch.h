// What the folder is told by its pattern lists and its settings: the ignore
// and streams lists are set up for the folder (their feeds restored, the
// folder's own "IgnoreList" and "StreamsList" files added), re-applied to the
// tree when they change, and the settings that change the folder's behaviour
// are heard and acted on.
//
// The lists themselves, their questions and their marks on the tree are
// FolderPatternLists'; the settings are the folder's own layer. What stays
// with the folder comes through Host.
//
// Lifetime: the lists and the settings call back into this object; it takes
// itself off both when it goes, so it may go before them.
//
// Threads: a list calls OnPatternListChanged on whatever thread rebuilt it:
// the call only queues work for the core message thread, where everything
// else here runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/fs/folder_job_roles.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/patterns/pattern_list.h"
#include "sync/settings/transfer_settings.h"

class BencodedDict;
class FilesControllerListener;
class FolderKey;
class StringSerializable;
class SyncFileEntryTree;

class FolderConfigWatch final : public PatternListCallback,
                                public TransferSettings::CallbackListener,
                                public PatternListReload {
public:
    // What the watch asks of its folder.
    class Host {
    public:
        virtual ~Host() = default;
        virtual const StringSerializable& GetLogKey() const = 0;
        // The root the folder was set up at; empty before.
        virtual std::string GetRootPath() const = 0;
        virtual std::string GetPrefsFolderPath() const = 0;
        // The folder lies in cloud storage.
        virtual bool IsCloud() const = 0;
        // Null before the folder has a key.
        virtual const FolderKey* GetFolderKey() const = 0;
        // The strategy's placeholder names are ignored.
        virtual bool IsPlaceholdersFeedEnabled() const = 0;
        // The folder tree; null before it is made.
        virtual SyncFileEntryTree* GetTree() const = 0;
        // The folder has an access-mode strategy (none could be made yet).
        virtual bool HasStrategy() const = 0;
        virtual FilesControllerListener& GetListener() = 0;
        // Queues the re-application of the list, on the core message thread.
        virtual void QueueReloadPatternList(const PatternList* list) = 0;
        // `body` on the core message thread at its turn in the queue, unless
        // the folder is gone by then.
        virtual void QueueMessage(std::function<void()> body, int32_t priority) = 0;
        // Arms the retry of the entries whose last disk operation failed.
        virtual void ScheduleFixFSErrors(const char* reason) = 0;
        // The folder is looked at whole at its next pass.
        virtual void RequestRescan() = 0;
        // Periodic rescanning is on (a kind of folder may never rescan).
        virtual bool IsRescanEnabled() const = 0;
        // Queues the overwrite mode the folder's setting asks for.
        virtual void QueueChangeOverwriteMode(bool on) = 0;
        // Waiting jobs of a priority.
        virtual size_t GetQueuedCount(int32_t priority) const = 0;
        virtual bool IsReadyForStrategyChange() const = 0;
        virtual void MaybeQueueChangeStrategy() = 0;
    };

    FolderConfigWatch(std::unique_ptr<Host> host, std::shared_ptr<TransferSettings> settings,
                      FolderPatternLists& lists);
    ~FolderConfigWatch() override;
    FolderConfigWatch(const FolderConfigWatch&) = delete;
    FolderConfigWatch& operator=(const FolderConfigWatch&) = delete;

    FolderPatternLists& Lists() { return lists_; }

    // ---- the settings ----
    // Hears the folder's settings from now on (once: a second call does
    // nothing); registering reports every value without an old one.
    void StartListening();
    void StopListening();
    // TransferSettings::CallbackListener: acts on the values that changed.
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* value,
                          const TransferSettings::BaseVal* old_value) override;
    void OnReadOnlyFSChanged(bool on);
    void SetOverwriteChanges(bool on);

    // ---- setting the lists up ----
    // The list's feeds as they are, plus the folder's "IgnoreList" file; the
    // watch is then told of changes.
    void ResetIgnoreList();
    // The feeds saved under "file_ignore_list" (a dictionary, or the list of
    // feeds alone), then as ResetIgnoreList.
    void LoadIgnoreList(const BencodedDict& state);
    // Adds the feed of root/preferences/"IgnoreList" (none in cloud storage).
    void InitIgnoreList();
    void ResetStreamWhiteList();
    // The feeds saved under "stream_white_list", then InitStreamWhiteList.
    void LoadStreamWhiteList(const BencodedDict& state);
    // Every name for a cloud folder or one whose key may only read streams;
    // else the folder's "StreamsList" file.
    void InitStreamWhiteList();
    // The pattern lists answer for the current root from now on.
    void UpdateListsRoot();

    // ---- changed lists ----
    // PatternListCallback: on the rebuilding thread under the list's lock;
    // the list is re-applied to the tree later, on the core message thread.
    void OnPatternListChanged(PatternList* list) override;
    // The body of the queued reload: one of the two lists.
    void ReloadPatternList(const PatternList* list) override;
    // Marks the entries the list matches ignored and clears the mark of
    // those it no longer matches; an entry newly ignored gives up its pieces.
    void ReloadIgnoreList();
    void ReloadStreamWhiteList();
    // Patterns pushed by the management server; the same text twice changes
    // nothing.
    void UpdateIgnoreListMC(const std::string& text);

private:
    // Tells the listener of the pieces an entry newly ignored gave up.
    FolderPatternLists::PiecesDropped PiecesDroppedByLists();

    std::unique_ptr<Host> host_;
    const std::shared_ptr<TransferSettings> settings_;
    FolderPatternLists& lists_;
    bool listening_to_settings_ = false;
};
