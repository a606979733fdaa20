// Files read out of a zip archive held in memory (the web user interface's
// bundle, the language archive), through the unzip library over a memory
// reader, and one-entry archives written from a file (event-log archives,
// problem reports).
//
// Threads: ZipArchive::ReadFile holds the archive's recursive mutex, so one
// archive serves several threads; Open runs before the archive is shared.
// ZipSingleFile keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/util/byte_vector.h"

class DataContainer;

class ZipArchive {
public:
    // Values of GetLastError besides a DataContainer's own failure code.
    enum Error : int32_t {
        kNoError = 0,
        kNotFound = 1,
        kReadFailed = 2,
        kEntryUnreadable = 3,  // its information could not be read or it could not be opened
        kNoGlobalInfo = 4,
    };

    // What the memory reader works on.
    struct MemoryReader {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        uint64_t position = 0;
        // A read came short: the archive ends before what it describes.
        bool short_read = false;
    };

    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Keeps the container and opens the archive in it, listing its entries.
    // False (and the reason in GetLastError) when the container failed or the
    // archive's directory cannot be read; reads then fail.
    bool Open(std::shared_ptr<DataContainer> data);

    // The whole entry (a leading "/" of the name is dropped: entry names are
    // relative). False when it is missing, too large for the archive's size,
    // damaged (its CRC-32 does not match) or unreadable, or larger than a
    // non-zero `max_size`; `out` is then empty.
    bool ReadFile(const std::string& name, ByteVector& out, uint64_t max_size = 0);

    int32_t GetLastError() const;
    // The names of all entries in archive order.
    const std::vector<std::string>& GetEntryNames() const { return entry_names_; }

private:
    void Close();

    std::shared_ptr<DataContainer> data_;
    void* unzip_ = nullptr;
    MemoryReader reader_;
    int32_t last_error_ = kNoError;
    std::vector<std::string> entry_names_;
    mutable std::recursive_mutex mutex_;
};

// Packs one regular file into a new zip archive (an existing file at the
// archive path is replaced): one DEFLATE entry named after the source's last
// path component. False when the source cannot be read completely or any
// step of writing fails; a failed archive is removed.
bool ZipSingleFile(const std::string& source_path, const std::string& archive_path);
