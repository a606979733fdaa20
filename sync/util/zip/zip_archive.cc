/*
 * Reads entries of a zip archive held in memory and writes one-entry archives to disk. Open points
 * reader_ at the container's bytes and gives the unzip library a table of callbacks that work on
 * it; ReadFile then locates, checks and inflates one entry through the same handle. The container
 * has to stay alive as long as that handle, because reader_ holds only a raw pointer into it.
 * ZipSingleFile stands apart: it loads a source file and passes it through WriteEntry.
 */
#include "sync/util/zip/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "sync/logging/pnlog.h"
#include "sync/util/data_container.h"
#include "sync/util/files/env.h"
#include "sync/util/url_util.h"
#include "sync/util/zip/raw_inflate.h"

namespace {

// Entry names are read into a buffer of this size.
constexpr uLong kNameBuffer = 1024;
// One write to the zip library takes a 32-bit count.
constexpr size_t kWriteSlice = 1u << 30;

// ---- The memory reader: the unzip library's file functions over memory ----

voidpf MemoryOpen(voidpf opaque, const void*, int mode) {
    // Any mode other than plain reading is refused. The reader comes in as opaque and goes back as
    // the stream, which is how the other callbacks receive it.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    static_cast<ZipArchive::MemoryReader*>(opaque)->position = 0;
    static_cast<ZipArchive::MemoryReader*>(opaque)->short_read = false;
    return opaque;
}

uLong MemoryRead(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* reader = static_cast<ZipArchive::MemoryReader*>(stream);
    const uint64_t left = reader->position < reader->size ? reader->size - reader->position : 0;
    // At position 90 of 100, a read of 20 copies 10 bytes, sets short_read and returns 10;
    // MemoryError then reports the flag.
    if (left < size) reader->short_read = true;
    if (left == 0) return 0;
    uint64_t n = std::min<uint64_t>(size, left);
    std::copy_n(reader->data + reader->position, n, static_cast<uint8_t*>(buffer));
    reader->position += n;
    return static_cast<uLong>(n);
}

uLong MemoryWrite(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T MemoryTell(voidpf, voidpf stream) {
    return static_cast<ZipArchive::MemoryReader*>(stream)->position;
}

// The offset is unsigned, so a seek goes forward from its base, and from the end only 0 is
// accepted. The range test subtracts because base + offset could wrap round: at 90 of 100, moving
// on by 20 compares 90 with 80 and fails, and the position stays as it was.
long MemorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* reader = static_cast<ZipArchive::MemoryReader*>(stream);
    uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = reader->position;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = reader->size;
            break;
        default:
            return -1;
    }
    // Offsets read from a damaged directory may point anywhere.
    if (offset > reader->size || base > reader->size - offset) return -1;
    reader->position = base + offset;
    return 0;
}

// Nothing to release: the stream is the archive's own reader_, not an allocation.
int MemoryClose(voidpf, voidpf) {
    return 0;
}
// The unzip library takes a field it could not read whole as 0 unless the
// stream reports an error: an end record cut short would read as an empty
// archive.
int MemoryError(voidpf, voidpf stream) {
    return static_cast<ZipArchive::MemoryReader*>(stream)->short_read ? 1 : 0;
}

// The table can be a local because the library copies it. The reader is kept by pointer and must
// not move while the handle is open.
unzFile OpenOverMemory(ZipArchive::MemoryReader* reader) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = MemoryOpen;
    functions.zread_file = MemoryRead;
    functions.zwrite_file = MemoryWrite;
    functions.ztell64_file = MemoryTell;
    functions.zseek64_file = MemorySeek;
    functions.zclose_file = MemoryClose;
    functions.zerror_file = MemoryError;
    functions.opaque = reader;
    return unzOpen2_64(reader, &functions);
}

// ---- Writing ----

// The DOS date and time a zip entry carries, in local time.
uLong DosDateTime(time_t when) {
    struct tm local {};
    // The year field counts from 1980, so earlier years cannot be expressed and give 0.
    if (localtime_r(&when, &local) == nullptr || local.tm_year < 80) return 0;
    // The time fills the low 16 bits: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF. Seconds are
    // halved, so an odd one is rounded down.
    return static_cast<uLong>(local.tm_year - 80) << 25 |
           static_cast<uLong>(local.tm_mon + 1) << 21 | static_cast<uLong>(local.tm_mday) << 16 |
           static_cast<uLong>(local.tm_hour) << 11 | static_cast<uLong>(local.tm_min) << 5 |
           static_cast<uLong>(local.tm_sec / 2);
}

bool WriteEntry(zipFile archive, const char* name, time_t modified, const uint8_t* bytes,
                uint64_t size) {
    zip_fileinfo info{};
    info.dosDate = DosDateTime(modified);
    // Zip64 records only when the entry needs them.
    const int zip64 = size >= 0xFFFFFFFFull ? 1 : 0;
    if (zipOpenNewFileInZip64(archive, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
        return false;
    }
    bool ok = true;
    // 2.5 GiB goes out in slices of 1, 1 and 0.5 GiB. An empty file makes no write and still
    // becomes an entry.
    for (uint64_t done = 0; ok && done < size;) {
        const size_t slice = static_cast<size_t>(std::min<uint64_t>(size - done, kWriteSlice));
        ok = zipWriteInFileInZip(archive, bytes + done, static_cast<unsigned>(slice)) == ZIP_OK;
        done += slice;
    }
    // The close stands first in the expression so that it runs even after a failed write.
    return zipCloseFileInZip(archive) == ZIP_OK && ok;
}

}  // namespace

ZipArchive::~ZipArchive() {
    Close();
}

void ZipArchive::Close() {
    if (unzip_ != nullptr) unzClose(static_cast<unzFile>(unzip_));
    unzip_ = nullptr;
}

// Open and ReadFile both overwrite the code on success as well as on failure, so among threads
// sharing an archive it belongs to whichever call finished last.
int32_t ZipArchive::GetLastError() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return last_error_;
}

bool ZipArchive::Open(std::shared_ptr<DataContainer> data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The old handle goes first: replacing data_ may free the bytes its reader points to.
    Close();
    entry_names_.clear();
    data_ = std::move(data);
    if (data_ == nullptr) {
        last_error_ = kNoGlobalInfo;
        return false;
    }
    if (int32_t failure = data_->IsFailed()) {
        LogMessage(LOG_ZIP, "ZIP: Data is broken. Error is %d", failure);
        last_error_ = failure;
        return false;
    }
    reader_ = MemoryReader{data_->GetData(), data_->GetSize(), 0, false};
    unzFile unzip = OpenOverMemory(&reader_);
    unz_global_info64 global{};
    if (unzip == nullptr || unzGetGlobalInfo64(unzip, &global) != UNZ_OK) {
        LogMessage(LOG_ZIP, "ZIP: Can't get zip's global info.");
        last_error_ = kNoGlobalInfo;
        // unzip_ does not hold this handle yet, so Close would miss it.
        if (unzip != nullptr) unzClose(unzip);
        return false;
    }
    unzip_ = unzip;
    last_error_ = kNoError;
    for (int step = unzGoToFirstFile(unzip); step == UNZ_OK; step = unzGoToNextFile(unzip)) {
        // One byte more than the library is told: it leaves a name that fills
        // the buffer unterminated.
        char name[kNameBuffer + 1] = {};
        if (unzGetCurrentFileInfo64(unzip, nullptr, name, kNameBuffer, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            break;
        }
        // A name longer than kNameBuffer is listed by its first 1024 bytes.
        entry_names_.emplace_back(name);
    }
    return true;
}

bool ZipArchive::ReadFile(const std::string& name, ByteVector& out, uint64_t max_size) {
    // The handle has one current entry and one read position, so the lock has to cover everything
    // from locating the entry to closing it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    out.clear();
    const char* entry = name.c_str();
    if (*entry == '/') ++entry;
    auto unzip = static_cast<unzFile>(unzip_);

    // After a failed Open the handle is null; the library answers that with an error, which ends
    // as kNotFound. On success the entry found becomes the current one, and the calls below work
    // on it.
    int code = unzLocateFile(unzip, entry, 0);
    if (code != UNZ_OK) {
        LogMessage(LOG_ZIP, "ZIP: Can't locate [%s] in zip, error %d.", entry, code);
        last_error_ = kNotFound;
        return false;
    }
    unz_file_info64 info{};
    code = unzGetCurrentFileInfo64(unzip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (code != UNZ_OK) {
        LogMessage(LOG_ZIP, "ZIP: Can't get info from zip for [%s], error %d.", entry, code);
        last_error_ = kEntryUnreadable;
        return false;
    }
    // Sizes come from the archive: bounded before anything is allocated.
    if (info.compressed_size > reader_.size ||
        !IsPlausibleInflatedSize(info.compressed_size, info.uncompressed_size) ||
        info.uncompressed_size > INT_MAX || (max_size != 0 && info.uncompressed_size > max_size)) {
        LogMessage(LOG_ZIP, "ZIP: Sizes of [%s] in zip are not plausible.", entry);
        last_error_ = kEntryUnreadable;
        return false;
    }
    code = unzOpenCurrentFile(unzip);
    if (code != UNZ_OK) {
        LogMessage(LOG_ZIP, "ZIP: Can't open [%s] from zip, error %d.", entry, code);
        last_error_ = kEntryUnreadable;
        return false;
    }
    // The INT_MAX bound above makes this cast exact and lets the library return the full count as
    // an int.
    const auto size = static_cast<unsigned>(info.uncompressed_size);
    out.resize(size);
    const int read = unzReadCurrentFile(unzip, out.data(), size);
    // Closing checks the CRC-32 once the whole entry has been read.
    const int closed = unzCloseCurrentFile(unzip);
    if (closed != UNZ_OK)
        LogMessage(LOG_ZIP, "ZIP: Can't close [%s] in zip, error %d.", entry, closed);
    // A negative result is the library's error code; a count below size means that the data ended
    // early.
    if (read < 0) {
        LogMessage(LOG_ZIP, "ZIP: Read [%s] from zip is empty.", entry);
    } else if (static_cast<unsigned>(read) != size || closed == UNZ_CRCERROR) {
        LogMessage(LOG_ZIP, "ZIP: Read [%s] from zip is damaged.", entry);
    } else {
        last_error_ = kNoError;
        return true;
    }
    last_error_ = kReadFailed;
    out.clear();
    return false;
}

bool ZipSingleFile(const std::string& source_path, const std::string& archive_path) {
    // Lstat does not follow symbolic links, so a link is refused as a source, as are directories
    // and devices.
    struct stat source {};
    if (Env::Default().Lstat(source_path.c_str(), &source) != 0 || !S_ISREG(source.st_mode))
        return false;
    FileData bytes(source_path);
    if (bytes.IsFailed() != 0) return false;

    // The source has been checked by now, so a refused source leaves an existing file at the
    // archive path as it was.
    zipFile archive = zipOpen64(archive_path.c_str(), APPEND_STATUS_CREATE);
    if (archive == nullptr) return false;
    bool ok = WriteEntry(archive, PathGetFileName(source_path.c_str()), source.st_mtime,
                         bytes.GetData(), bytes.GetSize());
    // zipClose writes the central directory and frees the handle, so it runs after a failed entry
    // too, and before the file is removed.
    ok = zipClose(archive, nullptr) == ZIP_OK && ok;
    // A half-written archive goes; whatever is not a regular file (a device
    // named as the archive) is left alone.
    struct stat written {};
    if (!ok && Env::Default().Lstat(archive_path.c_str(), &written) == 0 &&
        S_ISREG(written.st_mode))
        Env::Default().Unlink(archive_path.c_str());
    return ok;
}
