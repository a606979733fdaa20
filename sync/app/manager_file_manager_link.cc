/*
 * Lets the file-manager link look into the running core and command it. Each call that needs the
 * manager takes the core lock first and then looks in the slot, keeping no pointer afterwards, so
 * the core may come and go between calls. Queries return plain copies that stay valid after the
 * lock is released; commands go through Logic() to the desktop tasks and return their code. The
 * free function at the end gathers the folder icons' facts in the same way.
 */
#include "sync/app/manager_file_manager_link.h"

#include <ctime>
#include <memory>

#include "sync/app/core_slot.h"
#include "sync/app/manager_desktop_tasks.h"
#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/file_kinds.h"

namespace {

// LookupEntry counts an entry of any other type as a file.
constexpr int32_t kFolderEntryType = 2;

// Call it with the core lock held and keep the lock while using the result, which belongs to the
// manager's desktop tasks. Null means that there is no manager or that it has no desktop tasks.
SyncDesktopLogic* Logic(const CoreSlot& core) {
    SyncManager* manager = core.Get();
    ManagerDesktopTasks* tasks = manager != nullptr ? manager->GetDesktopTasks() : nullptr;
    return tasks != nullptr ? &tasks->logic() : nullptr;
}

}  // namespace

bool ManagerFileManagerLinkHost::CoreRunning() {
    CoreLock lock;
    SyncManager* manager = core_->Get();
    // A manager that is stopping already counts as not running, although the slot still holds it.
    return manager != nullptr && !manager->IsStopping();
}

std::map<std::string, LinkFolderRecord> ManagerFileManagerLinkHost::ListFolders() {
    std::map<std::string, LinkFolderRecord> folders;
    CoreLock lock;
    SyncManager* manager = core_->Get();
    if (manager == nullptr || manager->IsStopping()) return folders;
    for (BaseTransfer* folder : manager->GetFolders()) {
        // Folders waiting to be deleted are left out here, while DesktopFolderIcons keeps them and
        // marks them.
        if (folder->IsDeletePending() || folder->IsServiceFolder()) continue;
        LinkFolderRecord record;
        const FolderKey* key = folder->GetFolderKey();
        // A folder without a key is shown as read-only.
        record.read_write = key != nullptr && key->CanWrite();
        record.selective = folder->IsSelectiveSync();
        record.disable_remove_from_all_devices =
            manager->GetGeneralSettings().disable_remove_from_all_devices.load();
        // The path is the map's key, so of two folders with the same path only the later one would
        // remain.
        folders[folder->GetPath()] = record;
    }
    return folders;
}

LinkEntryFacts ManagerFileManagerLinkHost::LookupEntry(const std::string& path) {
    LinkEntryFacts facts;
    // The entry's name is made by cutting the folder's path off the text, so dot segments must not
    // get that far: in folder "/sync", "/sync/a/../b" would ask the tree for "a/../b". Like every
    // early return here, this leaves found at its default.
    if (HasDotSegment(path)) return facts;
    CoreLock lock;
    SyncManager* manager = core_->Get();
    if (manager == nullptr) return facts;
    BaseTransfer* folder = manager->FindFolderContainingPath(path);
    if (folder == nullptr) return facts;
    const std::string root = folder->GetPath();
    // The folder itself is no entry: for "/sync" both "/sync" and "/sync/" are turned away, and
    // "/sync/a" is the shortest path that passes.
    if (path.size() <= root.size() + 1 || !IsPathInside(root, path)) return facts;
    const std::shared_ptr<SyncFilesController>& controller = folder->GetFilesController();
    SyncFileEntryTree* tree = controller ? controller->GetTree() : nullptr;
    // The tree wants a path relative to the folder, without a leading slash. For "/sync" six
    // characters go, the separator included, so "/sync/docs/a" becomes "docs/a". The root "/"
    // already ends in its separator, so only one goes.
    const SyncFileEntry* entry =
        tree != nullptr ? tree->FindNode(path.substr(root.size() + (root == "/" ? 0 : 1)))
                        : nullptr;
    if (entry == nullptr) return facts;
    facts.found = true;
    facts.selected = entry->IsSelectedForDownload();
    facts.is_file = entry->GetType() != kFolderEntryType;
    facts.folder_selective = folder->IsSelectiveSync();
    facts.piece_count = entry->GetTotalPieces();
    facts.pieces_present = entry->GetHaveCount();
    return facts;
}

int32_t ManagerFileManagerLinkHost::Download(const std::string& path) {
    CoreLock lock;
    // Looked up under the same lock that covers the command, so the logic found is the one of the
    // manager then in the slot. Remove and Stop do likewise.
    SyncDesktopLogic* logic = Logic(*core_);
    return logic != nullptr ? logic->SelectiveSyncPath(path, false, std::string())
                            : kDesktopTaskNoSyncFolder;
}

int32_t ManagerFileManagerLinkHost::Remove(const std::string& path, bool all_devices) {
    CoreLock lock;
    SyncDesktopLogic* logic = Logic(*core_);
    return logic != nullptr ? logic->RemoveSyncFile(path, all_devices) : kDesktopTaskNoSyncFolder;
}

int32_t ManagerFileManagerLinkHost::Stop(const std::string& path) {
    CoreLock lock;
    SyncDesktopLogic* logic = Logic(*core_);
    return logic != nullptr ? logic->StopDownloadingFile(path) : kDesktopTaskNoSyncFolder;
}

int64_t ManagerFileManagerLinkHost::NowSeconds() {
    return static_cast<int64_t>(time(nullptr));
}

void ManagerFileManagerLinkHost::RunLater(int64_t delay_ms, std::function<void()> work) {
    // Without a hook the work is dropped, not run at once.
    if (run_later_) run_later_(delay_ms, std::move(work));
}

std::vector<FolderIconFacts> DesktopFolderIcons(const CoreSlot& core) {
    std::vector<FolderIconFacts> icons;
    CoreLock lock;
    SyncManager* manager = core.Get();
    if (manager == nullptr || manager->IsStopping()) return icons;
    for (BaseTransfer* folder : manager->GetFolders()) {
        if (folder->IsServiceFolder()) continue;
        FolderIconFacts facts;
        facts.root = folder->GetPath();
        facts.pending_deletion = folder->IsDeletePending();
        const FolderKey* key = folder->GetFolderKey();
        facts.can_write = key != nullptr && key->CanWrite();
        // An invitation is known only through the key's secret; with no key or no secret the
        // folder is reported as having none.
        const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->GetSecret() : nullptr;
        facts.has_invitation = secret && secret->IsInvitation();
        icons.push_back(facts);
    }
    return icons;
}
