// A fake folder for the intake of local changes: single-level paths below a
// root, its entries by name, what it answers as set, and the work the intake
// hands it recorded as "<what> <name>".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/fs/entry_torrents.h"
#include "sync/fs/files_controller_listener.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/local_change_intake.h"
#include "sync/fs/scan_history.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/string_serializable.h"

namespace intaketest {

struct LogKey : StringSerializable {
    std::string ToTString() const override { return "intake"; }
};

// A folder of single-level paths below `root`: its entries by name, what it
// answers, and the work the intake hands it, as "<what> <name>".
struct FakeFolder : LocalChangeIntake::Host {
    explicit FakeFolder(std::string folder_root) : root(std::move(folder_root)) {}

    std::string root;
    LocalChangeIntake* intake = nullptr;
    FilesControllerStrategy* strategy = nullptr;
    std::map<std::string, SyncFileEntry*> entries;
    std::map<SyncFileInfo::FileID, SyncFileEntry*> file_ids;
    bool in_error = false;
    bool drive_mounted = true;
    bool removal_observable = true;
    bool changed_on_disk = true;
    std::vector<std::string> ignored;
    std::vector<std::string> work;
    std::vector<FSEventOptions> checks;
    std::vector<std::shared_ptr<SyncFileInfo>> check_seconds;
    // What ReadPathInfo reads, by name; absent: the real item.
    std::map<std::string, SyncFileInfo> read_info;
    LogKey key;
    NullFilesControllerListener listener;

    std::string Name(const std::string& path) const {
        return path.size() > root.size() + 1 ? path.substr(root.size() + 1) : std::string();
    }

    const StringSerializable& GetLogKey() const override { return key; }
    bool IsStopping() const override { return false; }
    bool IsInError() const override { return in_error; }
    std::string GetRootPath() const override { return root; }
    std::string GetHeldRootPath() const override { return root; }
    FolderKey* GetKey() const override { return nullptr; }
    SyncFileEntryTree* GetTree() const override { return nullptr; }
    FilesControllerStrategy* GetStrategy() const override { return strategy; }
    FilesControllerListener& GetListener() override { return listener; }
    std::shared_ptr<EntryTorrents> GetEntryTorrents() const override {
        return std::make_shared<NullEntryTorrents>();
    }
    char GetSeparator() const override { return '/'; }
    bool NormalizesUnicode() const override { return false; }
    bool IsAclSyncEnabled() const override { return false; }
    bool UsesFileIDs() const override { return true; }

    PathVector ToLocalPath(const std::string& path) const override {
        const std::string name = Name(path);
        return name.empty() ? PathVector() : PathVector(name, '/');
    }
    std::unique_ptr<FSPathContext> MakeContext(const std::string& path) const override {
        auto context = std::make_unique<FSPathContext>(path, ToLocalPath(path));
        FindEntries(*context, true);
        return context;
    }
    std::unique_ptr<FSPathContext> MakeContext(
        const std::shared_ptr<SyncFileInfo>& info) const override {
        std::unique_ptr<FSPathContext> context = MakeContext(info->GetPath());
        context->info = info;
        return context;
    }
    std::unique_ptr<FSPathContext> MakeContext(const std::shared_ptr<SyncFileInfo>& info,
                                               SyncFileEntry* entry) const override {
        auto context =
            std::make_unique<FSPathContext>(info->GetPath(), ToLocalPath(info->GetPath()));
        context->info = info;
        context->entry = entry;
        return context;
    }
    void FindEntries(FSPathContext& context, bool) const override {
        const auto found = entries.find(Name(context.path));
        context.entry = found == entries.end() ? nullptr : found->second;
    }
    SyncFileInfo ReadPathInfo(const std::string& path) const override {
        const auto found = read_info.find(Name(path));
        return found != read_info.end() ? found->second : SyncFileInfo::Create(path);
    }

    bool IsPathIgnored(const std::string& path) const override {
        for (const std::string& name : ignored)
            if (Name(path) == name || path == name) return true;
        return false;
    }
    bool IsStreamListed(const std::string&) const override { return false; }
    void RebuildIgnoreList() override { work.push_back("rebuild ignore list"); }
    void RebuildStreamsList() override { work.push_back("rebuild streams list"); }
    // A path that could not be read differs from its entry.
    bool IsEntryChangedOnDisk(SyncFileEntry*, const SyncFileInfo& info) override {
        return info.GetError() != 0 || changed_on_disk;
    }
    bool CompareWithDisk(SyncFileEntry*, const SyncFileInfo&) override { return changed_on_disk; }
    bool ShouldIndexNewPath(const SyncFileInfo&) const override { return true; }
    bool IsRemovalObservable(SyncFileEntry*) const override { return removal_observable; }
    bool IsDriveMounted() const override { return drive_mounted; }

    SyncFileEntry* FindEntryByFileID(const SyncFileInfo::FileID& id) const override {
        const auto found = file_ids.find(id);
        return found == file_ids.end() ? nullptr : found->second;
    }
    void ForgetFileID(const SyncFileInfo::FileID& id) override { file_ids.erase(id); }
    SyncFileEntry* FindEntryByDiskPath(const PathVector& components) const override {
        const auto found = entries.find(components.ToString());
        return found == entries.end() ? nullptr : found->second;
    }
    SyncFileEntry* FindEntryByPathVector(const PathVector& components) const override {
        return FindEntryByDiskPath(components);
    }
    SyncFileEntry* AddEntry(const SyncFileEntry&) override { return nullptr; }
    void AssignFileID(SyncFileEntry*, const SyncFileInfo::FileID&) override {}
    void SetFSError(SyncFileEntry*, uint32_t, bool) override {}
    void MarkChanged() override {}
    void MarkScanStarted() override {}

    void ProcessFSEvent(FSPathContext& context, const std::shared_ptr<SyncFileInfo>& second,
                        bool track_renames, const ScanRequest& request) override {
        work.push_back("decide " + Name(context.path));
        if (intake) intake->ProcessFSEvent(context, second, track_renames, request);
    }
    void QueueEventCheck(const FSPathContext& context, const FSEventOptions& options) override {
        work.push_back("check " + Name(context.path));
        checks.push_back(options);
        check_seconds.push_back(nullptr);
    }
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
        work.push_back("stream " + context.components.ToString());
    }
    void QueueEntryScan(SyncFileEntry*, const std::string& path, const ScanRequest&) override {
        work.push_back("scan " + Name(path));
    }
    void QueueEntryScanWithInfo(SyncFileEntry*, const SyncFileInfo& info,
                                const ScanRequest&) override {
        work.push_back("scan " + Name(info.GetPath()));
    }
    void QueueFixConflictNameJob(SyncFileEntry* entry) override {
        work.push_back("fix name " + entry->GetPath());
    }
    void QueueRootAclScan() override { work.push_back("root acl"); }
    void ScanPath(const std::string& path, uint32_t) override {
        work.push_back("scan path " + Name(path));
    }
};

}  // namespace intaketest
