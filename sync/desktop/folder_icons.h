// Custom icons the file manager shows without the extension: a read-write or
// read-only icon on each synced folder, and a progress ring on a placeholder
// while it downloads. Which icon an item gets, and how many progress updates
// wait, is decided here; drawing and setting the icon are the platform's
// (IconSetter).
//
// Threads: SetProgressForFile from any thread; the rest where the owner runs
// it. `mutex_` guards the pending updates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Where the arc of a progress percentage runs, in degrees: from `start` to
// 90 (the top), growing clockwise as the percentage rises.
struct ProgressArc {
    uint32_t start;
    uint32_t end;
};
ProgressArc ProgressArcFor(uint32_t percent);

// The lower-case extension of a file name, kept to letters and digits (at
// most 16); "" when it has none.
std::string IconExtensionOf(const std::string& path);

// What the platform does with icons.
class IconSetter {
public:
    virtual ~IconSetter() = default;
    // kind "RW_" / "RO_" for folders.
    virtual bool SetFolderIcon(const std::string& path, bool read_write) = 0;
    virtual bool SetProgressIcon(const std::string& path, const std::string& extension,
                                 uint32_t percent) = 0;
    // Removes the custom icon; false when there was none to remove or the
    // path is gone.
    virtual bool RemoveIcon(const std::string& path) = 0;
    // Runs `work` later where icons are set (one at a time).
    virtual void Schedule(std::function<void()> work) = 0;
};

struct FolderIconFacts {
    std::string root;
    bool pending_deletion = false;
    bool has_invitation = false;
    bool can_write = false;
};

class FolderIcons {
public:
    // More than this many waiting progress updates: a new one is dropped.
    static constexpr size_t kMaxPending = 10;

    explicit FolderIcons(IconSetter& setter) : setter_(setter) {}
    ~FolderIcons() { *alive_ = false; }
    FolderIcons(const FolderIcons&) = delete;
    FolderIcons& operator=(const FolderIcons&) = delete;

    void UpdateIconForFolder(const FolderIconFacts& folder);
    void RemoveIconForPath(const std::string& path);

    // A placeholder's download progress; 100 takes its ring away. With
    // `to_extension` set, the file-manager extension draws it instead.
    void SetProgressForFile(
        const std::string& path, int32_t percent,
        const std::function<bool()>& extension_enabled = {},
        const std::function<void(const std::string&, int32_t)>& to_extension = {});

    size_t pending_count() const;

private:
    void OnDownloading(const std::string& path, uint32_t percent);
    void OnRemove(const std::string& path);
    void Work();
    // Work scheduled by a FolderIcons that is gone does nothing.
    void Schedule(std::function<void()> work);

    IconSetter& setter_;
    mutable std::mutex mutex_;
    std::map<std::string, uint32_t> pending_;
    bool running_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
