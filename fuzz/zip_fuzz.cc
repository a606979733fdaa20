// Feeds arbitrary bytes to both zip readers: the archive read from memory
// through the unzip library, and the header index read from a file (a memory
// file here). Nothing may crash or read past the bytes, and what a reader
// returns must keep within its bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/util/data_container.h"
#include "sync/util/zip/zip_archive.h"
#include "sync/util/zip/zip_file_index.h"

namespace {

fuzz_reach::Path g_archive_read("archive opened from memory, an entry read whole");
fuzz_reach::Path g_index_read("header index read from a file, an entry read whole");

void ReadFromMemory(const uint8_t* data, size_t size) {
    ZipArchive archive;
    // A refused archive must also name its reason, so a failed Open that leaves kNoError traps.
    if (!archive.Open(std::make_shared<MemoryData>(data, size))) {
        if (archive.GetLastError() == ZipArchive::kNoError) __builtin_trap();
        return;
    }
    bool any = false;
    for (const std::string& name : archive.GetEntryNames()) {
        ByteVector out;
        const bool read = archive.ReadFile(name, out);
        // The result and the last error must agree both ways. ReadFile therefore has to reset the
        // error on success: a code left over from a bad first entry would trap at a good second
        // one.
        if (read != (archive.GetLastError() == ZipArchive::kNoError)) __builtin_trap();
        // The vector is new for each entry, so bytes found here were left by the failed read
        // itself.
        if (!read && !out.empty()) __builtin_trap();
        any = any || read;
    }
    if (any) g_archive_read.Hit();
}

bool WriteAllTo(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        // One write may take fewer bytes than asked, so the loop goes on from where it stopped;
        // zero or an error gives up, and the caller then skips the index.
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void ReadFromFile(const uint8_t* data, size_t size) {
    const int fd = memfd_create("zip_fuzz", MFD_CLOEXEC);
    if (fd < 0) return;
    if (WriteAllTo(fd, data, size)) {
        // The index takes a path, not a descriptor. Descriptor 5 becomes "/proc/self/fd/5", which
        // resolves only while it is open, so the close comes last.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        ZipFileIndex index(path.c_str(), 0);
        index.Load();
        bool any = false;
        for (int64_t i = 0; i < index.GetEntryCount(); ++i) {
            const std::string name = index.GetEntry(i).name;
            size_t length = 0;
            // The name passes as a C string, so one holding a zero byte is looked up by the part
            // before it.
            char* contents = index.ReadFile(name.c_str(), &length);
            if (contents == nullptr) continue;
            // The terminator sits at contents[length], outside the reported length, so the buffer
            // needs length + 1 bytes.
            if (length >= ZipFileIndex::kMaxEntrySize || contents[length] != '\0') __builtin_trap();
            free(contents);
            any = true;
        }
        if (any) g_index_read.Hit();
    }
    close(fd);
}

}  // namespace

int ZipFuzzOne(const uint8_t* data, size_t size) {
    ReadFromMemory(data, size);
    ReadFromFile(data, size);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ZipFuzzOne(data, size);
}
#endif
