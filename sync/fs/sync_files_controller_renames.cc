// Renames and moves inside the folder, which keep the moved entries, and the
// named streams of files.
//
// Threads: the core message thread (or under the core lock).
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/core/folder_key.h"
#include "sync/fs/fs_path_context.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/jobs/new_entry_job.h"
#include "sync/fs/jobs/remove_path_job.h"
#include "sync/fs/jobs/verify_jobs.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/native_path.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/util_helpers.h"

bool SyncFilesController::QueueVerifyFilesRemovedJob(SyncFileEntry* folder,
                                                     const FolderScanResult& result) {
    QueueEntryJob(std::make_unique<VerifyFilesRemovedJob>(*this, folder, result, &mutex_file_));
    return true;
}

void SyncFilesController::ProcessVerifiedScanResult(SyncFileEntry* folder,
                                                    const FolderScanResult& result) {
    ProcessFolderScanResult(folder, result, true);
}

SyncFileEntry* SyncFilesController::ProcessRename(const std::string& old_path,
                                                  const std::string& new_path,
                                                  const FSEventOptions* event) {
    const ScanRequest no_scan;
    const ScanRequest& scan = event ? event->scan : no_scan;
    const PathVector source = ToLocalPath(old_path);
    const PathVector destination = ToLocalPath(new_path);
    if (source.empty() || destination.empty() || !trees_->Tree() || !folder_key_) {
        LogMessage(LOG_FS, "FC[%O]: ignoring rename \"%s\" -> \"%s\" outside the folder",
                   &GetLogKey(), old_path.c_str(), new_path.c_str());
        return nullptr;
    }
    const std::string& disk_name = destination.back();
    std::string name = disk_name;
    if (settings_->Get<bool>(TS_normalize_unicode_paths)) name = FromNativePath(disk_name);

    // 2, 3: both ends must be known, else both paths are looked at on their own.
    PathVector parent_path(destination);
    parent_path.pop_back();
    SyncFileEntry* parent = parent_path.empty() ? nullptr : FindEntryByPathVector(parent_path);
    if (!parent_path.empty() && parent == nullptr) {
        LogMessage(LOG_FS, "FC[%O]: unable to find parent entry \"%s\" for rename destination",
                   &GetLogKey(), parent_path.ToString().c_str());
        ScanPath(JoinPath(root_path_, parent_path.ToString()), 0);
        ScanPath(old_path, 0);
        return nullptr;
    }
    SyncFileEntry* source_entry = FindEntryByPathVector(source);
    if (source_entry == nullptr) {
        LogMessage(LOG_FS, "FC[%O]: unable to find rename source entry \"%s\"", &GetLogKey(),
                   source.ToString().c_str());
        ScanPath(new_path, 0);
        ScanPath(old_path, 0);
        return nullptr;
    }
    // A folder moved below itself has no place to go.
    if (destination.size() > source.size() &&
        std::equal(source.begin(), source.end(), destination.begin())) {
        ScanPath(old_path, 0);
        return nullptr;
    }
    const int64_t time =
        parent ? parent->GetNextTime(*folder_key_) : static_cast<int64_t>(GetCachedWallSeconds());

    // The subtree in depth-first order, the source first: the walk below
    // adds nodes, so it goes over a list taken before.
    struct Item {
        SyncFileEntry* entry;
        SyncFileEntry* moved = nullptr;
    };
    std::vector<Item> items;
    std::vector<SyncFileEntry*> pending{source_entry};
    while (!pending.empty()) {
        SyncFileEntry* at = pending.back();
        pending.pop_back();
        items.push_back(Item{at});
        SyncNode* node = at->GetNode();
        for (uint32_t i = node ? node->GetChildCount() : 0; i > 0; --i) {
            if (SyncFileEntry* child = node->GetChild(i - 1)->GetEntry()) pending.push_back(child);
        }
    }

    // 5: every created entry moves, present or not: one left behind would be
    // marked deleted below and deleted on the peers.
    bool failed = false;
    for (Item& item : items) {
        SyncFileEntry* entry = item.entry;
        SetFSError(entry, std::numeric_limits<uint32_t>::max(), false);
        if (!entry->IsCreated(true)) continue;
        PathVector path(destination);
        const PathVector own = entry->GetPathVector();
        for (size_t i = source.size(); i < own.size(); ++i) path.push_back(own[i]);
        SyncFileEntry copy(*entry);
        copy.SetOwnPath(*folder_key_, path);
        SyncFileEntry* moved = AddEntry(copy);
        if (moved == nullptr) {
            const auto text = copy.GetPathFmt();
            LogMessage(LOG_FS, "FC[%O]: unable to insert entry with path %O, type %s", &GetLogKey(),
                       text.get(), SyncFileEntry::TypeToString(copy.GetType()));
            failed = true;
            continue;
        }
        if (item.entry == source_entry) {
            if (moved->HasNameOnDisk() && moved->GetNameOnDisk() == moved->GetName()) {
                moved->CompactNameOnDisk();
            }
            if (name != disk_name) moved->SetNameOnDisk(disk_name);
        }
        moved->SetCreatedLocally(*folder_key_);
        moved->SetTime(time);
        AssignFileID(moved, entry->GetFileId());
        folder_key_->SignFile(*moved, false);
        const auto from = entry->GetPathFmt();
        const auto to = moved->GetPathFmt();
        LogMessage(LOG_FS, "FC[%O]: processing file renaming %O -> %O", &GetLogKey(), from.get(),
                   to.get());
        listener_->OnEntryMoved(entry, moved);
        MarkChanged();
        item.moved = moved;
    }

    // 6: only what moved is marked deleted at its old path; an entry that
    // could not be moved keeps its place and its path is looked at again.
    for (Item& item : items) {
        if (item.moved == nullptr) continue;
        item.entry->SetDeletedLocally(*folder_key_, *GetEntryTorrents());
        folder_key_->SignFile(*item.entry, true);
    }
    if (failed) ScanPath(old_path, 0);

    SyncFileEntry* result = items.front().moved;
    // 7
    if (result != nullptr && result->GetType() == kEntryFolder) {
        LogMessage(LOG_FS, "FC[%O]: will scan renamed folder \"%s\"", &GetLogKey(),
                   new_path.c_str());
        QueueEntryScan(result, new_path, scan);
    }
    return result;
}

bool SyncFilesController::QueueRemovePathJob(SyncFileEntry* entry, bool from_all_devices) {
    if (entry == nullptr) return false;
    QueueEntryJob(std::make_unique<RemovePathJob>(*entry, from_all_devices));
    return true;
}

void SyncFilesController::OnEntryRemovedFromDevice(SyncFileEntry* entry, bool mark_removed) {
    if (strategy_) strategy_->RemoveEntry(entry, mark_removed);
    listener_->OnEntryRemoved(entry);
}

bool SyncFilesController::DeleteEntrySideFiles(const SyncFileEntry& entry) {
    return bridge_ && SyncTrashFolder::DeleteEntrySideFiles(*bridge_, prefs_folder_name_, entry);
}

void SyncFilesController::ProcessVerifiedRename(const std::string& source,
                                                const SyncFileInfo& destination,
                                                const ScanRequest& request) {
    // The verified pair takes the event decision's road: an ignored target
    // is a removal, a changed file a removal and a new path, and the strategy
    // decides whether the tree follows.
    FSPathContext context(source, *this);
    if (context.components.empty()) return;
    context.info =
        std::make_shared<SyncFileInfo>(EntryLocation(source).ReadInfo(GetPathFixFlags(0)));
    ProcessFSEvent(context, std::make_shared<SyncFileInfo>(destination), false, request);
}

void SyncFilesController::AddFSError(SyncFileEntry* entry, uint32_t error) {
    SetFSError(entry, error, true);
}

void SyncFilesController::SetFSErrorIgnored(SyncFileEntry* entry, uint32_t error) {
    SetFSError(entry, error, false);
}

void SyncFilesController::ProcessStreams(SyncFileEntry& entry, const SyncFileInfo& info,
                                         const ScanRequest& request) {
    SyncNode* node = entry.GetNode();
    auto find_stream = [node](const std::string& name) -> SyncFileEntry* {
        for (uint32_t i = 0; node != nullptr && i < node->GetChildCount(); ++i) {
            SyncFileEntry* child = node->GetChild(i)->GetEntry();
            if (child != nullptr && child->GetType() == kEntryStream &&
                (child->GetNameOnDisk() == name || child->GetName() == name)) {
                return child;
            }
        }
        return nullptr;
    };
    const std::string file_path = entry.GetFullPath();
    const PathVector file_components = entry.GetPathVector();
    auto shared_info = std::make_shared<SyncFileInfo>(info);
    std::set<std::string> seen;
    for (const SyncFileInfo::StreamName& stream : info.GetStreamNames()) {
        SyncFileEntry* found = find_stream(stream.name);
        if (found != nullptr) {
            if (found->HasFlag(SyncFileEntry::kIgnored)) continue;
            if (found->GetNameOnDisk() != stream.name) {
                LogMessage(LOG_FS, "FC[%O]: found conflict name \"%s\" for stream \"%s\"",
                           &GetLogKey(), found->GetName().c_str(), stream.name.c_str());
            }
        } else if (!lists_.Streams().Match(stream.name)) {
            continue;
        }
        seen.insert(found != nullptr ? found->GetNameOnDisk() : stream.name);
        LogMessage(LOG_FS, "FC[%O]: processing alternate stream \"%s\" for file \"%s\"",
                   &GetLogKey(), stream.name.c_str(), file_path.c_str());
        PathVector components(file_components);
        components.push_back(stream.name);
        FSPathContext context(file_path + separator_ + stream.name, components);
        context.entry = found;
        context.parent = &entry;
        context.info = shared_info;
        QueueStreamEntryJob(context, request);
    }
    for (uint32_t i = 0; node != nullptr && i < node->GetChildCount(); ++i) {
        SyncFileEntry* child = node->GetChild(i)->GetEntry();
        if (child == nullptr || child->GetType() != kEntryStream || !child->IsDownloaded(false) ||
            seen.count(child->GetNameOnDisk()) != 0 ||
            child->HasFlag(SyncFileEntry::kStreamAsFile)) {
            continue;
        }
        if (strategy_) strategy_->OnStreamRemoved(child);
    }
}

void SyncFilesController::QueueStreamEntryJob(const FSPathContext& context,
                                              const ScanRequest& request) {
    QueueEntryJob(std::make_unique<NewEntryJob>(*this, context, kEntryStream, request));
}
