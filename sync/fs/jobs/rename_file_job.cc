/*
 * Moves one item on disk and then mirrors the move in the tree. Setup turns both absolute paths
 * into root-relative ones and decides whether the rename may go ahead; Perform works on those
 * strings alone, and Complete updates the tree only if Perform set result_. That flag starts
 * false, so an early exit from Perform ends in the failure callback.
 */
#include "sync/fs/jobs/rename_file_job.h"

#include <errno.h>
#include <sys/stat.h>

#include "sync/fs/jobs/root_paths.h"
#include "sync/keys/folder_key.h"
#include "sync/util/files/folder_root.h"

namespace {

// The part of an absolute path below the root, refused when a component is
// empty, "." or ".." or holds a NUL: such a path could name the root itself
// or something outside it.
bool CheckedRelative(const FolderRoot& root, const std::string& path, std::string* relative) {
    if (!RelativeToRoot(root, path, relative)) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = relative->find('/', start);
        // On the last component end is npos, and substr clamps the huge count to the rest of the
        // string. "a/b" yields "a", then "b"; "a/" yields "a", then an empty component, and is
        // refused.
        const std::string component = relative->substr(start, end - start);
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string::npos) {
            return false;
        }
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

RenameFileJob::RenameFileJob(uint64_t folder_id, const std::string& source,
                             const std::string& destination, RenameFileJobCallback* callback)
    : folder_id_(folder_id), source_(source), destination_(destination), callback_(callback) {}

const std::string& RenameFileJob::GetName() const {
    static const std::string name = "RenameFileJob";
    return name;
}

int32_t RenameFileJob::Setup(EntryJobController& controller) {
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    SyncFileEntry* source = nullptr;
    SyncFileEntry* destination = nullptr;
    // A missing root, a bad path or two equal paths leave source null, which the test below turns
    // into a refusal.
    if (root && CheckedRelative(*root, source_, &source_relative_) &&
        CheckedRelative(*root, destination_, &destination_relative_) &&
        source_relative_ != destination_relative_) {
        source = controller.FindEntryByPathVector(controller.ParseLocalPath(source_relative_));
        destination =
            controller.FindEntryByPathVector(controller.ParseLocalPath(destination_relative_));
    }
    const FolderKey* key = controller.GetFolderKey();
    // An existing destination entry is accepted only in state 2. A source selected for download
    // must be downloaded; an unselected one passes even without a local file, which Perform allows
    // for.
    const bool refused = source == nullptr || key == nullptr || !key->CanWrite() ||
                         (destination != nullptr && destination->GetState(true) != 2) ||
                         (source->IsSelectedForDownload() && !source->IsDownloaded(true));
    if (refused) {
        if (callback_) callback_->OnRenameFailed(folder_id_, source_);
        return kJobSkip;
    }
    source_entry_ref_.Reset(source);
    return kJobPerformDisk;
}

bool RenameFileJob::Perform(EntryJobController& controller) {
    std::shared_ptr<FolderRoot> root = controller.Disk().GetFolderRoot();
    if (!root) return true;
    struct stat status {};
    // Only ENOENT proves the destination free; any other error counts as occupied and leaves
    // result_ false.
    if (root->Lstat(destination_relative_, &status) == 0 || errno != ENOENT) return true;
    if (root->Lstat(source_relative_, &status) != 0) {
        // An entry with no local file: only the tree changes.
        result_ = errno == ENOENT;
        return true;
    }
    // Never replaces: an item that appeared at the destination since the
    // look above makes the rename fail.
    result_ = root->Rename(source_relative_, destination_relative_) == 0;
    // The return value is true on failure too; the outcome travels in result_.
    return true;
}

void RenameFileJob::Complete(EntryJobController& controller) {
    if (!result_) {
        if (callback_) callback_->OnRenameFailed(folder_id_, source_);
        return;
    }
    SyncFileEntry* old_entry = source_entry_ref_.Get();
    SyncFileEntry* new_entry = controller.Changes().ProcessRename(source_, destination_, nullptr);
    if (callback_) callback_->OnRenameDone(folder_id_, old_entry, new_entry);
}
