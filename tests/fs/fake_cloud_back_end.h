// A cloud store's back end that makes nothing; tests derive from it and
// override the one thing they register it for.
#pragma once

#include <memory>
#include <string>

#include "sync/util/files/cloud_back_end.h"

class NullCloudBackEnd : public CloudBackEnd {
public:
    std::shared_ptr<FileInfoImplBase> CreateFileInfo(const std::string&, uint32_t) override {
        return nullptr;
    }
    std::shared_ptr<FileInfoImplBase> CreateFileInfoForEntry(const std::string&,
                                                             const void*) override {
        return nullptr;
    }
    std::shared_ptr<DirectoryEnumImplBase> CreateDirectoryEnum(const std::string&) override {
        return nullptr;
    }
};
