// The file-manager link's view of the running core: its folders with their
// rights, the entries the extension watches, and its commands handed to the
// desktop tasks. The front end makes it once the core runs and gives it a way
// to run work later on its main thread.
//
// Threads: the front end's main thread; each call takes the core lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/desktop/file_manager_link.h"
#include "sync/desktop/folder_icons.h"

class CoreSlot;

class ManagerFileManagerLinkHost final : public FileManagerLinkHost {
public:
    using RunLaterHook = std::function<void(int64_t delay_ms, std::function<void()> work)>;
    // `core`: where the running manager is found.
    ManagerFileManagerLinkHost(std::shared_ptr<const CoreSlot> core, RunLaterHook run_later)
        : core_(std::move(core)), run_later_(std::move(run_later)) {}

    bool CoreRunning() override;
    std::map<std::string, LinkFolderRecord> ListFolders() override;
    LinkEntryFacts LookupEntry(const std::string& path) override;
    int32_t Download(const std::string& path) override;
    int32_t Remove(const std::string& path, bool all_devices) override;
    int32_t Stop(const std::string& path) override;
    int64_t NowSeconds() override;
    void RunLater(int64_t delay_ms, std::function<void()> work) override;

private:
    std::shared_ptr<const CoreSlot> core_;
    RunLaterHook run_later_;
};

// Every synced folder of the core in `core` as its custom icon needs it (read
// under the core lock).
std::vector<FolderIconFacts> DesktopFolderIcons(const CoreSlot& core);
