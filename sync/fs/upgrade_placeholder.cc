#include "sync/fs/upgrade_placeholder.h"

#include <sys/stat.h>

#include <cerrno>

#include "sync/fs/handles/entry_location.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/logging/pnlog.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"

namespace Upgrade {

namespace {

const char kFormerStem[] = "pns";
const char kCurrentStem[] = "vtls";

}  // namespace

void UpgradePlaceholderName(SyncFileEntry& entry) {
    const std::string extension = entry.GetPlaceholderExtension();
    if (extension == std::string(".") + kCurrentStem) return;
    if (extension.size() == 5 && extension.compare(0, 4, std::string(".") + kFormerStem) == 0)
        entry.SetPlaceholderExtension(
            std::string(".").append(kCurrentStem).append(1, extension[4]));
}

bool ChangePlaceholderExtension(std::shared_ptr<SyncFileInfo>& info) {
    if (!info || info->GetSize() != 0) return true;
    const std::string& path = info->GetPath();
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // An extension belongs to the file's own name, not to a folder above it.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return true;
    const std::string extension = path.substr(dot + 1);
    if (extension.compare(0, 3, kFormerStem) != 0 || extension.size() > 4) return true;
    std::string renamed = path.substr(0, dot + 1) + kCurrentStem;
    if (extension.size() == 4) renamed += extension[3];
    // Through the folder's root: a link among the parents leads nowhere.
    const EntryLocation from(path);
    const EntryLocation to(renamed);
    if (from.Rename(to) != 0) {
        const int error = errno;
        struct stat status {};
        if (to.Lstat(&status) != 0) {
            LogMessage(LOG_FS, "unable to change placeholder extension of file %s, error = %u",
                       path.c_str(), static_cast<uint32_t>(error));
            errno = error;
            return false;
        }
        // A placeholder of the current name is there already: the old one is
        // an empty duplicate.
        from.Unlink();
    }
    info = std::make_shared<SyncFileInfo>(EntryLocation(renamed).ReadInfo());
    return true;
}

}  // namespace Upgrade
