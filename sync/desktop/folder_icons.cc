/*
 * Turns folder facts and download progress into icon calls on the setter, each run through
 * Schedule so that it lands where icons are set. Progress goes to the extension when that is
 * enabled; otherwise it waits in a small map, keyed by path, that one scheduled Work run drains.
 * Completion takes the path out of the map before its icon removal is scheduled.
 */
#include "sync/desktop/folder_icons.h"

#include <cctype>

#include "sync/logging/pnlog.h"

ProgressArc ProgressArcFor(uint32_t percent) {
    // 450 is 90 plus a full turn, so the unsigned subtraction stays positive up to 100 percent: 0
    // starts at 90, 25 at 0, 50 at 270 and 75 at 180.
    return {(450u - percent * 360u / 100u) % 360u, 90u};
}

std::string IconExtensionOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // A dot in first place marks a hidden name, not an extension: ".profile" gives "", while
    // "a.Tar.GZ" gives "gz".
    if (dot == std::string::npos || dot == 0) return std::string();
    std::string out;
    for (size_t i = dot + 1; i < name.size() && out.size() < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c)) return std::string();
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

void FolderIcons::UpdateIconForFolder(const FolderIconFacts& folder) {
    if (folder.pending_deletion || folder.has_invitation || folder.root.empty()) return;
    const std::string root = folder.root;
    const bool rw = folder.can_write;
    Schedule([this, root, rw] {
        if (!setter_.SetFolderIcon(root, rw))
            LogAlways("[UI] Failed set icon for path: %s", root.c_str());
    });
}

void FolderIcons::RemoveIconForPath(const std::string& path) {
    Schedule([this, path] { setter_.RemoveIcon(path); });
}

void FolderIcons::SetProgressForFile(
    const std::string& path, int32_t percent, const std::function<bool()>& extension_enabled,
    const std::function<void(const std::string&, int32_t)>& to_extension) {
    SOFT_ASSERT(!path.empty());
    SOFT_ASSERT(percent >= 0 && percent <= 100);
    if (path.empty() || percent < 0) return;
    const bool extension = extension_enabled && extension_enabled() && to_extension;
    if (percent >= 100) {
        // Done even when the extension draws, since a ring may have been set while it was not
        // enabled.
        OnRemove(path);
        if (extension) to_extension(path, 100);
        return;
    }
    if (extension)
        to_extension(path, percent);
    else
        OnDownloading(path, static_cast<uint32_t>(percent));
}

void FolderIcons::OnDownloading(const std::string& path, uint32_t percent) {
    if (path.size() <= 4) {
        SOFT_ASSERT(path.size() > 4);
        return;
    }
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() > kMaxPending - 1) return;
        pending_[path] = percent;
        // `start` is true only for the update that finds no Work running, so at most one run is
        // scheduled at a time.
        if (!running_) running_ = start = true;
    }
    if (start) Schedule([this] { Work(); });
}

void FolderIcons::Work() {
    for (;;) {
        std::string path;
        uint32_t percent = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The flag is cleared under the lock that saw the map empty, so an update arriving
            // next starts a new run instead of waiting unnoticed.
            if (pending_.empty()) {
                running_ = false;
                return;
            }
            path = pending_.begin()->first;
            percent = pending_.begin()->second;
            pending_.erase(pending_.begin());
        }
        if (setter_.SetProgressIcon(path, IconExtensionOf(path), percent))
            DebugLog(LOG_FS, "MPHI: Set percent placeholder icon for file %s persent: %d%%",
                     path.c_str(), static_cast<int>(percent));
    }
}

void FolderIcons::OnRemove(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(path);
    }
    Schedule([this, path] {
        setter_.RemoveIcon(path);
        DebugLog(LOG_FS, "MPHI: Remove placeholder icon for file %s", path.c_str());
    });
}

size_t FolderIcons::pending_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void FolderIcons::Schedule(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    setter_.Schedule([alive, work = std::move(work)] {
        const std::shared_ptr<bool> still = alive.lock();
        if (still && *still) work();
    });
}
