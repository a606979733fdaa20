// A cloud store's back end whose answers the test gives as functions; what is
// not given answers as a store that makes nothing (null). It records the
// entry type of every handle it is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/files/cloud_back_end.h"

class FakeBackEnd : public CloudBackEnd {
public:
    std::shared_ptr<FileInfoImplBase> CreateFileInfo(const std::string& path, uint32_t) override {
        return file_info ? file_info(path) : nullptr;
    }
    std::shared_ptr<FileInfoImplBase> CreateFileInfoForEntry(const std::string& directory,
                                                             const void* entry) override {
        return entry_info ? entry_info(directory, entry) : nullptr;
    }
    std::shared_ptr<DirectoryEnumImplBase> CreateDirectoryEnum(const std::string& path) override {
        return listing ? listing(path) : nullptr;
    }
    std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, int32_t entry_type) override {
        handle_types.push_back(entry_type);
        return handle ? handle(path, entry_type) : nullptr;
    }
    std::shared_ptr<FSBridgeImplBase> CreateBridge(const std::string& root) override {
        return bridge ? bridge(root) : nullptr;
    }

    std::function<std::shared_ptr<FileInfoImplBase>(const std::string& path)> file_info;
    std::function<std::shared_ptr<FileInfoImplBase>(const std::string& directory,
                                                    const void* entry)>
        entry_info;
    std::function<std::shared_ptr<DirectoryEnumImplBase>(const std::string& path)> listing;
    std::function<std::shared_ptr<SyncHandle>(const std::string& path, int32_t entry_type)> handle;
    std::function<std::shared_ptr<FSBridgeImplBase>(const std::string& root)> bridge;

    std::vector<int32_t> handle_types;
};
