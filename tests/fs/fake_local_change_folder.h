// A fake folder for the intake of local changes: the real entry trees and
// pattern lists it is handed, over single-level paths below a root, what the
// folder answers as set, and the work the intake hands it recorded as
// "<what> <name>".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/entry_torrents.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/folder_entry_trees.h"
#include "sync/fs/folder_pattern_lists.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/patterns/pattern_list.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/string_serializable.h"

namespace intaketest {

// Both fakes below return this by reference from GetLogKey, so each keeps one as a member instead
// of building a temporary.
struct LogKey : StringSerializable {
    std::string ToTString() const override { return "intake"; }
};

// The trees and lists the intake is handed: the folder tree at `root` (made
// afresh by Reset), and an ignore list whose only patterns are `ignored`, its
// rebuilds noted in `rebuilds`.
struct FolderStores {
    // Says yes to file ids just as FakeFolder does, so the trees and the intake are told the same
    // about the folder.
    struct TreesFolder : FolderEntryTrees::Host {
        LogKey key;
        const StringSerializable& GetLogKey() const override { return key; }
        bool UsesFileIDs() const override { return true; }
    };
    // Reads `ignored` afresh on each call, so a changed vector reaches the list only at its next
    // rebuild. It holds a reference to the stores, which therefore must stay at one address for as
    // long as the list keeps the feed.
    class IgnoredFeed : public PatternList::Feed {
    public:
        explicit IgnoredFeed(FolderStores& stores) : stores_(stores) {
            SetTypeId(FeedTypeId<IgnoredFeed>());
        }
        void GetPatterns(std::vector<std::string>* texts, bool*) override {
            // Noted once per request for patterns, so the length of `rebuilds` is the number of
            // times the feed was asked since the last clear.
            stores_.rebuilds.push_back("ignore list");
            texts->insert(texts->end(), stores_.ignored.begin(), stores_.ignored.end());
        }
        std::string GetName() const override { return "IgnoredFeed"; }

    private:
        FolderStores& stores_;
    };

    // The tree needs `root`, `key` and the initialised settings, so Reset comes after all of them;
    // `key` is dereferenced there and must not be null. Notes made during this setup are dropped,
    // so `rebuilds` starts empty.
    FolderStores(std::string folder_root, std::shared_ptr<FolderKey> folder_key)
        : root(std::move(folder_root)),
          key(std::move(folder_key)),
          trees(std::make_unique<TreesFolder>()) {
        TransferSettings::InitDefinitions(settings);
        lists.SetRoot(root);
        lists.Ignore().AddFeed(std::make_unique<IgnoredFeed>(*this));
        Reset();
        rebuilds.clear();
    }

    // An empty folder tree.
    void Reset() { trees.Create(*key, settings, '/', root); }
    // The names must be stored before Rebuild, because the feed reads them from `ignored`. The
    // rebuild made here is then erased from the notes, so a later "ignore list" comes from the
    // code under test.
    void SetIgnored(std::vector<std::string> names) {
        ignored = std::move(names);
        lists.Ignore().Rebuild(true);
        rebuilds.clear();
    }

    std::string root;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>();
    FolderEntryTrees trees;
    FolderPatternLists lists;
    std::vector<std::string> ignored;
    std::vector<std::string> rebuilds;
};

// A folder of single-level paths below the stores' root: its entries are
// the stores' tree's, and the work the intake hands it is noted as
// "<what> <name>".
struct FakeFolder : LocalChangeIntake::Host {
    explicit FakeFolder(FolderStores& folder_stores)
        : stores(folder_stores), root(folder_stores.root) {}

    // Borrowed, so the stores must outlive this folder. A Reset of them changes what FindEntries
    // finds here at once.
    FolderStores& stores;
    std::string root;
    // Not owned. While null, ProcessFSEvent only notes the event; once set, the event also goes
    // back into the intake to be decided.
    LocalChangeIntake* intake = nullptr;
    FilesControllerStrategy* strategy = nullptr;
    // The defaults describe a folder in good order: mounted, without an error, able to notice
    // removals, and with items that differ from their entries. A test flips just the answer it is
    // about.
    bool in_error = false;
    bool drive_mounted = true;
    bool removal_observable = true;
    bool changed_on_disk = true;
    // Kept in call order, so a test can check the sequence as well as the content.
    std::vector<std::string> work;
    // Grows in step with `check_seconds`: index i in both belongs to the i-th queued check. `work`
    // also holds other notes, so its indexes don't match.
    std::vector<FSEventOptions> checks;
    std::vector<std::shared_ptr<SyncFileInfo>> check_seconds;
    // What ReadPathInfo reads, by name; absent: the real item.
    std::map<std::string, SyncFileInfo> read_info;
    LogKey key;
    NullFilesControllerListener listener;

    // With root "/tmp/r", "/tmp/r/a" gives "a", while "/tmp/r" and "/tmp/r/" give an empty name.
    // The prefix itself is not compared, so the path has to lie below the root.
    std::string Name(const std::string& path) const {
        return path.size() > root.size() + 1 ? path.substr(root.size() + 1) : std::string();
    }

    const StringSerializable& GetLogKey() const override { return key; }
    bool IsStopping() const override { return false; }
    bool IsInError() const override { return in_error; }
    std::string GetRootPath() const override { return root; }
    std::string GetHeldRootPath() const override { return root; }
    FolderKey* GetKey() const override { return nullptr; }
    FilesControllerStrategy* GetStrategy() const override { return strategy; }
    FilesControllerListener& GetListener() override { return listener; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return std::make_shared<NullEntryTorrents>();
    }
    char GetSeparator() const override { return '/'; }
    bool NormalizesUnicode() const override { return false; }
    bool IsAclSyncEnabled() const override { return false; }
    bool UsesFileIDs() const override { return true; }

    // The root gives an empty vector, which FindEntries takes as having no entry.
    PathVector ToLocalPath(const std::string& path) const override {
        const std::string name = Name(path);
        return name.empty() ? PathVector() : PathVector(name, '/');
    }
    std::unique_ptr<FSPathContext> MakeContext(const std::string& path) const override {
        auto context = std::make_unique<FSPathContext>(path, ToLocalPath(path));
        FindEntries(*context, true);
        return context;
    }
    // Looks the entry up by the info's path, then stores the caller's own pointer, so both share
    // one object.
    std::unique_ptr<FSPathContext> MakeContext(
        const std::shared_ptr<SyncFileInfo>& info) const override {
        std::unique_ptr<FSPathContext> context = MakeContext(info->GetPath());
        context->info = info;
        return context;
    }
    // Takes the entry as given, even null, without asking the tree.
    std::unique_ptr<FSPathContext> MakeContext(const std::shared_ptr<SyncFileInfo>& info,
                                               SyncFileEntry* entry) const override {
        auto context =
            std::make_unique<FSPathContext>(info->GetPath(), ToLocalPath(info->GetPath()));
        context->info = info;
        context->entry = entry;
        return context;
    }
    // Overwrites whatever entry the context had; an empty path is answered with null and never
    // looked up.
    void FindEntries(FSPathContext& context, bool) const override {
        context.entry = context.components.empty()
                            ? nullptr
                            : stores.trees.FindEntryByDiskPath(context.components);
    }
    // Lets a test stage an item, or a failure to read it, without having it on disk: a value under
    // "a" answers for the root's "/a".
    SyncFileInfo ReadPathInfo(const std::string& path) const override {
        const auto found = read_info.find(Name(path));
        return found != read_info.end() ? found->second : SyncFileInfo::Create(path);
    }

    // A path that could not be read differs from its entry.
    bool IsEntryChangedOnDisk(SyncFileEntry*, const SyncFileInfo& info) override {
        return info.GetError() != 0 || changed_on_disk;
    }
    // Unlike the check above, this ignores a read error and gives the flag alone.
    bool CompareWithDisk(SyncFileEntry*, const SyncFileInfo&) override { return changed_on_disk; }
    bool ShouldIndexNewPath(const SyncFileInfo&) const override { return true; }
    bool IsRemovalObservable(SyncFileEntry*) const override { return removal_observable; }
    bool IsDriveMounted() const override { return drive_mounted; }

    // Leaves the stores' tree as it was, so an entry the intake adds can't be found afterwards.
    SyncFileEntry* AddEntry(const SyncFileEntry&) override { return nullptr; }
    void SetFSError(SyncFileEntry*, uint32_t, bool) override {}
    void MarkChanged() override {}
    void MarkScanStarted() override {}

    // The note is written before the intake runs, so "decide a" stands ahead of the work that this
    // decision queues.
    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request) override {
        work.push_back("decide " + Name(context.path));
        if (intake) intake->ProcessFSEvent(context, second, track_renames, request);
    }
    void QueueEventCheck(const FSPathContext& context, const FSEventOptions& options) override {
        work.push_back("check " + Name(context.path));
        checks.push_back(options);
        // The null keeps the two vectors the same length.
        check_seconds.push_back(nullptr);
    }
    // `second` is dereferenced for its name, so it must not be null here; the note reads "check a
    // with b".
    void QueueEventCheck(const FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                         const FSEventOptions& options) override {
        work.push_back("check " + Name(context.path) + " with " + Name(second->GetPath()));
        checks.push_back(options);
        check_seconds.push_back(second);
    }
    void QueueNewEntryJob(const FSPathContext& context, int32_t type, const ScanRequest&) override {
        work.push_back("new entry " + Name(context.path) + " type " + std::to_string(type));
    }
    void QueueReadStreamsJob(const FSPathContext& context, const ScanRequest&) override {
        work.push_back("streams " + Name(context.path));
    }
    void QueueStreamEntryJob(const FSPathContext& context, const ScanRequest&) override {
        // Built from the components instead of the disk path, so the note shows the path the
        // context carries inside the folder.
        work.push_back("stream " + context.components.ToString());
    }
    void QueueEntryScan(SyncFileEntry*, const std::string& path, const ScanRequest&) override {
        work.push_back("scan " + Name(path));
    }
    // Leaves the same note as QueueEntryScan, so a test sees that a scan was asked for, not which
    // form asked.
    void QueueEntryScanWithInfo(SyncFileEntry*, const SyncFileInfo& info,
                                const ScanRequest&) override {
        work.push_back("scan " + Name(info.GetPath()));
    }
    void QueueFixConflictNameJob(SyncFileEntry* entry) override {
        // The entry's own path is used unshortened, since Name expects a full disk path.
        work.push_back("fix name " + entry->GetPath());
    }
    void QueueRootAclScan() override { work.push_back("root acl"); }
    void ScanPath(const std::string& path, uint32_t) override {
        work.push_back("scan path " + Name(path));
    }
};

}  // namespace intaketest
