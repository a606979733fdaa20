// Entries of a zip archive held in memory (a module resource, a file read
// whole), for the Windows shell libraries: the central directory is read once
// at Open, entries are found by name without regard to the case of ASCII
// letters and read whole (stored or deflated, CRC-32 checked). Every size
// and offset comes from the archive and is checked against the bytes there
// before anything is allocated or read.
//
// Threads: ReadFile holds the archive's critical section, so one archive
// serves several threads; Open runs before the archive is shared.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/data_container.h"

namespace shell {

// A module resource, locked for the life of the container.
class ResourceData : public DataContainer {
public:
    ResourceData(HMODULE module, const wchar_t* name, const wchar_t* type);
    ~ResourceData() override;

    const uint8_t* GetData() const override { return data_; }
    uint64_t GetSize() const override { return size_; }
    int32_t IsFailed() const override { return failure_; }
    const uint8_t* Release() override;

private:
    HGLOBAL resource_ = nullptr;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    int32_t failure_ = 0;
};

class ZipArchive {
public:
    enum Error : int32_t {
        kNoError = 0,
        kNotFound = 1,
        kReadEmpty = 2,
        kEntryUnreadable = 3,
        kCannotOpen = 4,
    };

    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool Open(std::shared_ptr<DataContainer> data);
    // A leading '/' is dropped; names of 256 bytes or more are never found.
    bool ReadFile(const std::wstring& name, std::vector<uint8_t>& out);

    int32_t GetLastError() const;
    const std::vector<std::wstring>& GetEntryNames() const { return names_; }

private:
    struct Entry {
        std::string name;
        uint16_t flags;
        uint16_t method;
        uint32_t crc;
        uint32_t compressed_size;
        uint32_t uncompressed_size;
        uint32_t local_offset;
    };

    bool ReadDirectory();
    const Entry* Locate(const std::string& name) const;
    bool Extract(const Entry& entry, std::vector<uint8_t>& out);

    std::shared_ptr<DataContainer> data_;
    bool open_ = false;
    std::vector<Entry> entries_;
    std::vector<std::wstring> names_;
    int32_t last_error_ = kNoError;
    mutable CRITICAL_SECTION lock_;
};

}  // namespace shell

#endif  // _WIN32
