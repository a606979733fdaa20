// The files controller's trash: archiving replaced versions. The trash's
// expiry scan is the folder's upkeep (FolderUpkeep).
//
// Threads: archiving from any thread: what the listener hears of it travels as
// a message to the controller thread.
#include <cerrno>
#include <memory>
#include <string>

#include "sync/fs/sync_files_controller.h"
#include "sync/fs/trash/sync_trash_folder.h"
#include "sync/logging/pnlog.h"

bool SyncFilesController::ArchiveFile(const std::string& relative, const ByteVector& hash,
                                      int64_t size) {
    std::shared_ptr<SyncTrashFolder> trash = GetTrashFolder();
    std::string trash_path;
    // What the log reports is this move's error, never an older one.
    errno = trash ? 0 : EIO;
    if (!trash || !trash->MoveFileToTrash(relative, hash, size, &trash_path, true)) {
        // The callers read errno after the log line.
        const int error = errno;
        LogMessage(LOG_FS, "FC[%O]: unable to move file \"%s\" to trash, error: %d", &GetLogKey(),
                   relative.c_str(), error);
        errno = error;
        return false;
    }
    if (trash_path.empty() || size == -1 || hash.empty()) return true;
    const std::string archived = ToLocalPath(trash_path).ToString();
    QueueMessage(
        [this, archived, hash, size] {
            listener_->OnVersionArchived(archived, hash, static_cast<uint64_t>(size));
        },
        2);
    return true;
}
