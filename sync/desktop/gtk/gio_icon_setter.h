// Custom icons as the GNOME file managers read them: the file's GIO metadata
// "metadata::custom-icon" names a PNG file, which this draws with cairo into
// an icon cache folder (owner-only) in the storage folder. The metadata lives
// in the session's GVfs metadata daemon; without one, setting fails and is
// logged by the caller.
//
// Threads: the main thread; Schedule runs work from the main loop, one at a
// time, in order.
#pragma once

#include <string>

#include "sync/desktop/folder_icons.h"

class GioIconSetter final : public IconSetter {
public:
    explicit GioIconSetter(std::string cache_folder);

    bool SetFolderIcon(const std::string& path, bool read_write) override;
    bool SetProgressIcon(const std::string& path, const std::string& extension,
                         uint32_t percent) override;
    bool RemoveIcon(const std::string& path) override;
    void Schedule(std::function<void()> work) override;

    // The PNG file for each kind, drawn on first use; empty when it cannot be
    // written.
    std::string FolderIconFile(bool read_write);
    std::string ProgressIconFile(const std::string& extension, uint32_t percent);

private:
    bool SetIconFile(const std::string& path, const std::string& icon);
    bool EnsureCache();

    std::string cache_;
};
