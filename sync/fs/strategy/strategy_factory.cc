// Which strategy a folder gets. An archive folder's or a read-only file
// system's rules come before selection: neither may publish local changes
// whatever else the folder is. A virtual controller has no placeholder files,
// so its selective folders select the web way.
#include <memory>

#include "sync/fs/strategy/archive_strategies.h"
#include "sync/fs/strategy/files_controller_strategy.h"
#include "sync/fs/strategy/read_only_strategy.h"
#include "sync/fs/strategy/read_write_strategy.h"
#include "sync/fs/strategy/selective_strategies.h"
#include "sync/fs/strategy/share_files_strategies.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

std::shared_ptr<FilesControllerStrategy> MakeStrategy(StrategyController* controller) {
    // Read together before anything is decided, so that one decision sees one
    // state of the key and the settings.
    const bool can_write = controller->GetSharedFolderKey()->CanWrite();
    const bool selective = controller->IsSelective();
    const bool placeholders = controller->GetGeneralSettings()->enable_placeholders.load();
    const bool is_virtual = controller->IsVirtual();

    if (controller->IsArchive()) return std::make_shared<ArchiveStrategy>(controller);
    if (controller->GetSettings()->Get<bool>(TS_fs_read_only))
        return std::make_shared<ReadOnlyFSStrategy>(controller);
    if (selective && placeholders && !is_virtual) {
        if (can_write) return std::make_shared<SelectiveReadWriteStrategy>(controller);
        return std::make_shared<SelectiveReadOnlyStrategy>(controller);
    }
    if (selective) {
        if (can_write) return std::make_shared<WebSelectiveRWStrategy>(controller);
        return std::make_shared<WebSelectiveROStrategy>(controller);
    }
    if (is_virtual) {
        if (can_write) return std::make_shared<ShareFilesRWStrategy>(controller);
        return std::make_shared<ShareFilesROStrategy>(controller);
    }
    if (can_write) return std::make_shared<ReadWriteStrategy>(controller);
    return std::make_shared<ReadOnlyStrategy>(controller);
}

}  // namespace

std::shared_ptr<FilesControllerStrategy> CreateFilesControllerStrategy(
    StrategyController* controller) {
    std::shared_ptr<FilesControllerStrategy> strategy = MakeStrategy(controller);
    strategy->Init();
    return strategy;
}
