// Read-only blocks of bytes handed to readers that do not care where the bytes
// live: a whole file read into memory (FileData; the web UI archive and the
// language files) or memory the caller keeps alive (MemoryData). Holders keep
// them through std::shared_ptr<DataContainer>.
//
// Threads: immutable after construction except Release; one owner calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/byte_vector.h"

class DataContainer {
public:
    DataContainer() = default;
    DataContainer(const DataContainer&) = delete;
    DataContainer& operator=(const DataContainer&) = delete;
    virtual ~DataContainer() = default;

    // The first byte, or null when there is none.
    virtual const uint8_t* GetData() const = 0;
    virtual uint64_t GetSize() const = 0;
    // 0 when the bytes are good, else an error code of the container.
    virtual int32_t IsFailed() const = 0;
    virtual const uint8_t* Release() = 0;
};

class FileData : public DataContainer {
public:
    enum Error : int32_t {
        kNoError = 0,
        kEmptyBuffer = 1,  // built from an empty buffer
        kCannotOpen = 2,   // the file could not be opened or read
    };

    // Reads the whole file; a missing or unreadable file gives kCannotOpen.
    explicit FileData(const std::string& path);
    explicit FileData(ByteVector&& bytes);

    const uint8_t* GetData() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint64_t GetSize() const override { return bytes_.size(); }
    int32_t IsFailed() const override { return error_; }
    // The data pointer as it was; the size is 0 afterwards while the storage
    // stays allocated until the container goes.
    const uint8_t* Release() override;

private:
    ByteVector bytes_;
    int32_t error_ = kNoError;
};

class MemoryData : public DataContainer {
public:
    // The memory is not copied and must outlive the container.
    MemoryData(const void* data, uint64_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    const uint8_t* GetData() const override { return data_; }
    uint64_t GetSize() const override { return size_; }
    int32_t IsFailed() const override { return 0; }
    const uint8_t* Release() override { return nullptr; }

private:
    const uint8_t* data_;
    uint64_t size_;
};
