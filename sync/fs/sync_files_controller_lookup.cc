// What the entry store (FolderEntryTrees) and the folder's paths
// (FolderPaths) ask of the controller, and the lookup of an entry by its
// absolute path, which a kind of controller answers its own way.
//
// Threads: core message thread (or under the core lock), like the tree.
#include <memory>
#include <string>

#include "sync/fs/sync_files_controller.h"
#include "sync/fs/sync_files_controller_hosts.h"

// What the entry store asks of the controller.
class SyncFilesController::Hosts::TreesHost final : public FolderEntryTrees::Host {
public:
    explicit TreesHost(SyncFilesController& controller) : controller_(controller) {}

    const StringSerializable& GetLogKey() const override { return controller_.GetLogKey(); }
    bool UsesFileIDs() const override { return controller_.policy_->UsesFileIDs(); }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderEntryTrees> SyncFilesController::Hosts::MakeEntryTrees(
    SyncFilesController& controller) {
    return std::make_unique<FolderEntryTrees>(std::make_unique<TreesHost>(controller));
}

// What the folder's paths ask of the controller. The reported root is the
// kind of controller's own.
class SyncFilesController::Hosts::PathsHost final : public FolderPaths::Host {
public:
    explicit PathsHost(SyncFilesController& controller) : controller_(controller) {}

    std::string GetRootPath() const override { return controller_.GetRootPath(); }
    std::string GetSetUpRootPath() const override { return controller_.root_path_; }
    char GetSeparator() const override { return controller_.separator_; }
    uint32_t GetNamingMode() const override {
        return controller_.strategy_keeper_->GetNamingMode();
    }
    bool IsArchive() const override { return controller_.policy_->IsArchive(); }
    std::shared_ptr<FSBridgeImplBase> GetBridge() const override { return controller_.bridge_; }

private:
    SyncFilesController& controller_;
};

std::unique_ptr<FolderPaths> SyncFilesController::Hosts::MakePaths(
    SyncFilesController& controller) {
    return std::make_unique<FolderPaths>(std::make_unique<PathsHost>(controller));
}

SyncFileEntry* SyncFilesController::FindLocalEntry(const std::string& path) const {
    return trees_->LookupEntry(paths_->ToLocalPath(path).ToString());
}

PathVector SyncFilesController::ParseLocalPath(const std::string& text) const {
    return PathVector(text, '/');
}

PathVector SyncFilesController::ToLocalPath(const std::string& path) const {
    return paths_->ToLocalPath(path);
}

SyncFileEntryTree* SyncFilesController::GetTree() const {
    return trees_->Tree();
}

SyncFileEntryTree* SyncFilesController::GetLocalFilesTree() const {
    return trees_->LocalTree();
}

SyncFileEntry* SyncFilesController::FindEntryByPathVector(const PathVector& components) const {
    return trees_->FindEntryByPathVector(components);
}

SyncFileEntry* SyncFilesController::FindEntryByDiskPath(const PathVector& components) const {
    return trees_->FindEntryByDiskPath(components);
}
