// What is at a path: existence, kind, size, modification time and identity.
// A value read once at creation (lstat, so a symbolic link is reported as a
// link, not as its target). Copies share the same record. Safe to read from
// any thread; a single info object must not be refreshed concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "sync/util/string_serializable.h"

class SyncFileInfo {
public:
    // Identity of a file independent of its name: device and inode here.
    struct FileID : public StringSerializable {
        uint64_t id_high = 0;
        uint64_t id_low = 0;

        FileID() = default;
        FileID(uint64_t high, uint64_t low) : id_high(high), id_low(low) {}
        bool IsEmpty() const { return id_high == 0 && id_low == 0; }
        bool operator==(const FileID& other) const {
            return id_high == other.id_high && id_low == other.id_low;
        }
        // "%Lu:%Lu", high half first.
        std::string ToTString() const override;
    };

    // Flag bit 0: the caller wants the path's on-disk spelling; a missing path
    // then fails with ENOENT (which lstat reports anyway on this platform).
    enum : uint32_t { kResolveFinalPath = 1 };

    SyncFileInfo();
    static SyncFileInfo Create(const std::string& path, uint32_t flags = 0);

    const std::string& GetPath() const;
    // errno of the query, 0 when the item was read.
    int GetError() const;
    bool Exists() const;
    bool IsFile() const;
    bool IsDirectory() const;
    bool IsSymlink() const;
    uint64_t GetSize() const;
    int64_t GetModificationTime() const;
    FileID GetFileID() const;
    bool Refresh();

private:
    struct Record {
        std::string path;
        int error = 0;
        struct stat status {};
    };
    std::shared_ptr<Record> record_;
};
