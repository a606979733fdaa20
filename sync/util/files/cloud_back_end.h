// Where the file layer sends "cloud:" locations. Each cloud store ("s3",
// "azure", "af", "gs") registers one back end at start; file information,
// directory listings, handles and the file-system bridge of its locations are
// made by it. A location whose store registered nothing (or of an unknown
// type) is answered by the layer itself as not available (ENOTSUP), never by
// a crash: such paths can come from configuration and the API. (The handle
// factory is the exception: its callers choose the path from an existing
// folder, so an unknown store there is a programming error.)
//
// Process-wide: a location is a path text that file information, listings and
// handles resolve wherever they are made, without a core at hand; the stores
// are the machine's, the same for every core of the process.
//
// Threads: registration and lookup are safe on any thread; the back ends
// themselves must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class DirectoryEnumImplBase;
class FileInfoImplBase;
class FSBridgeImplBase;
class SyncHandle;

class CloudBackEnd {
public:
    virtual ~CloudBackEnd() = default;
    // The item at the full cloud path, read at once.
    virtual std::shared_ptr<FileInfoImplBase> CreateFileInfo(const std::string& path,
                                                             uint32_t flags) = 0;
    // The item named by a listing entry (the enumerator's GetEntry) below the
    // directory.
    virtual std::shared_ptr<FileInfoImplBase> CreateFileInfoForEntry(const std::string& directory,
                                                                     const void* entry) = 0;
    virtual std::shared_ptr<DirectoryEnumImplBase> CreateDirectoryEnum(const std::string& path) = 0;
    // The closed handle of the item at the full cloud path: entry type 1 (a
    // file) or 2 (a folder). Null: the store makes no handles.
    virtual std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                                     int32_t entry_type) = 0;
    // What the store under the folder root can do. Null: not available.
    virtual std::shared_ptr<FSBridgeImplBase> CreateBridge(const std::string& root) = 0;
};

// "s3", "azure", "af" or "gs".
bool IsKnownCloudStore(const std::string& type);

// Replaces the back end of the provider type; null removes it.
void RegisterCloudBackEnd(const std::string& type, std::shared_ptr<CloudBackEnd> back_end);
// The back end of the location's provider type, or null.
std::shared_ptr<CloudBackEnd> FindCloudBackEnd(const std::string& path);
