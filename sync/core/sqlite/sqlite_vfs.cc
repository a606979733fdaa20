#include "sync/core/sqlite/sqlite_vfs.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "sync/core/sqlite/sqlite.h"
#include "sync/core/sqlite/sqlite_vfs_forwarding.h"
#include "sync/util/memory_populator.h"

namespace {

// The open-file record. `base` must come first: SQLite hands the record back
// as a sqlite3_file pointer.
struct MemFile {
    sqlite3_file base;
    sqlite3_file* real;  // the file as the default file system opened it
    sqlite3_int64 size;
    unsigned char* buffer;
    // The mapping that holds a large buffer (null: the buffer is malloc'd).
    void* mapping;
    size_t mapping_length;
    bool in_memory;
};

// A large copy lives in its own mapping, advised to use huge pages: filling
// hundreds of megabytes of fresh memory otherwise takes a page fault for
// every 4 KiB, which on a virtual machine costs more than the reading.
constexpr size_t kHugePage = 2097152;
constexpr uint64_t kParallelFaultBytes = 32u << 20;

unsigned char* AllocateBuffer(size_t size, void** mapping, size_t* length) {
    *mapping = nullptr;
    *length = 0;
    if (size >= kHugePage) {
        const size_t mapped = ((size + kHugePage - 1) & ~(kHugePage - 1)) + kHugePage;
        void* at =
            mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) {
            const uintptr_t aligned =
                (reinterpret_cast<uintptr_t>(at) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
            madvise(reinterpret_cast<void*>(aligned),
                    mapped - (aligned - reinterpret_cast<uintptr_t>(at)), MADV_HUGEPAGE);
            *mapping = at;
            *length = mapped;
            return reinterpret_cast<unsigned char*>(aligned);
        }
    }
    return static_cast<unsigned char*>(malloc(size));
}

void FreeBuffer(unsigned char* buffer, void* mapping, size_t length) {
    if (mapping)
        munmap(mapping, length);
    else
        free(buffer);
}

sqlite3_vfs* DefaultVfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

sqlite3_file* RealOf(sqlite3_file* file) {
    return reinterpret_cast<MemFile*>(file)->real;
}

MemFile* Mem(sqlite3_file* file) {
    return reinterpret_cast<MemFile*>(file);
}

// --- file operations --------------------------------------------------------

int MemClose(sqlite3_file* file) {
    MemFile* mem = Mem(file);
    if (mem->real && mem->real->pMethods) mem->real->pMethods->xClose(mem->real);
    free(mem->real);
    FreeBuffer(mem->buffer, mem->mapping, mem->mapping_length);
    mem->real = nullptr;
    mem->buffer = nullptr;
    mem->mapping = nullptr;
    return SQLITE_OK;
}

int MemRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    MemFile* mem = Mem(file);
    if (!mem->in_memory) return RealOf(file)->pMethods->xRead(RealOf(file), out, amount, offset);
    if (offset >= 0 && offset < mem->size && amount <= mem->size - offset) {
        memcpy(out, mem->buffer + offset, amount);
        return SQLITE_OK;
    }
    // SQLite relies on the unread tail being zeroed on a short read.
    memset(out, 0, amount);
    if (offset >= 0 && offset < mem->size) {
        memcpy(out, mem->buffer + offset, static_cast<size_t>(mem->size - offset));
    }
    return SQLITE_IOERR_SHORT_READ;
}

int MemWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (!Mem(file)->in_memory) {
        return RealOf(file)->pMethods->xWrite(RealOf(file), data, amount, offset);
    }
    return SQLITE_FULL;
}

int MemTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (!Mem(file)->in_memory) return RealOf(file)->pMethods->xTruncate(RealOf(file), size);
    return SQLITE_FULL;
}

int MemSync(sqlite3_file* file, int flags) {
    if (!Mem(file)->in_memory) return RealOf(file)->pMethods->xSync(RealOf(file), flags);
    return SQLITE_OK;
}

int MemFileSize(sqlite3_file* file, sqlite3_int64* size) {
    if (!Mem(file)->in_memory) return RealOf(file)->pMethods->xFileSize(RealOf(file), size);
    *size = Mem(file)->size;
    return SQLITE_OK;
}

int MemLock(sqlite3_file* file, int level) {
    if (!Mem(file)->in_memory) return RealOf(file)->pMethods->xLock(RealOf(file), level);
    return SQLITE_OK;
}

int MemUnlock(sqlite3_file* file, int level) {
    if (!Mem(file)->in_memory) return RealOf(file)->pMethods->xUnlock(RealOf(file), level);
    return SQLITE_OK;
}

int MemCheckReservedLock(sqlite3_file* file, int* reserved) {
    if (!Mem(file)->in_memory) {
        return RealOf(file)->pMethods->xCheckReservedLock(RealOf(file), reserved);
    }
    *reserved = 0;
    return SQLITE_OK;
}

int MemFileControl(sqlite3_file* file, int op, void* arg) {
    return RealOf(file)->pMethods->xFileControl(RealOf(file), op, arg);
}

int MemSectorSize(sqlite3_file* file) {
    return RealOf(file)->pMethods->xSectorSize(RealOf(file));
}

int MemDeviceCharacteristics(sqlite3_file* file) {
    return RealOf(file)->pMethods->xDeviceCharacteristics(RealOf(file));
}

// Exclusive locking keeps a write-ahead log's index in private memory, so
// SQLite never asks for shared memory here; should it, the request fails
// with an I/O error (the open then fails and the owner opens normally)
// rather than creating a "-shm" file next to a database it must not change.
int MemShmMap(sqlite3_file*, int, int, int, void volatile** out) {
    *out = nullptr;
    return SQLITE_IOERR_SHMMAP;
}

int MemShmLock(sqlite3_file*, int, int, int) {
    return SQLITE_IOERR_SHMLOCK;
}

void MemShmBarrier(sqlite3_file*) {}

int MemShmUnmap(sqlite3_file*, int) {
    return SQLITE_OK;
}

int MemFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    MemFile* mem = Mem(file);
    if (!mem->in_memory) return RealOf(file)->pMethods->xFetch(RealOf(file), offset, amount, out);
    // Outside the copy: no pointer, so SQLite falls back to a read.
    const bool inside = offset >= 0 && amount >= 0 && offset <= mem->size &&
                        amount <= mem->size - offset && mem->buffer;
    *out = inside ? mem->buffer + offset : nullptr;
    return SQLITE_OK;
}

int MemUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    if (!Mem(file)->in_memory) return RealOf(file)->pMethods->xUnfetch(RealOf(file), offset, page);
    return SQLITE_OK;
}

const sqlite3_io_methods kMemMethods = {
    3,
    MemClose,
    MemRead,
    MemWrite,
    MemTruncate,
    MemSync,
    MemFileSize,
    MemLock,
    MemUnlock,
    MemCheckReservedLock,
    MemFileControl,
    MemSectorSize,
    MemDeviceCharacteristics,
    MemShmMap,
    MemShmLock,
    MemShmBarrier,
    MemShmUnmap,
    MemFetch,
    MemUnfetch,
};

// --- file system operations ---------------------------------------------------

// Reads the whole real file into a new buffer; on failure nothing stays
// allocated and SQLite's code is returned.
int ReadWhole(sqlite3_file* real, sqlite3_int64 size, MemFile* mem) {
    unsigned char** out = &mem->buffer;
    *out = nullptr;
    if (size < 1) return SQLITE_OK;
    if (static_cast<uint64_t>(size) > SIZE_MAX) return SQLITE_NOMEM;
    unsigned char* buffer =
        AllocateBuffer(static_cast<size_t>(size), &mem->mapping, &mem->mapping_length);
    if (!buffer) return SQLITE_NOMEM;
    // A large database's fresh memory is faulted in by several threads
    // before the copy: one thread alone spends longer on that than on
    // reading the file from the page cache.
    if (static_cast<uint64_t>(size) >= kParallelFaultBytes)
        MemoryPopulator({{buffer, static_cast<size_t>(size)}}, MemoryPopulator::ThreadsFor(4))
            .Wait();
    for (sqlite3_int64 offset = 0; offset < size;) {
        const int chunk =
            static_cast<int>(std::min<sqlite3_int64>(size - offset, SQLiteVFS::kReadChunk));
        const int result = real->pMethods->xRead(real, buffer + offset, chunk, offset);
        if (result != SQLITE_OK) {
            FreeBuffer(buffer, mem->mapping, mem->mapping_length);
            mem->mapping = nullptr;
            return result;
        }
        offset += chunk;
    }
    *out = buffer;
    return SQLITE_OK;
}

int MemOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = DefaultVfs(vfs);
    MemFile* mem = Mem(file);
    // SQLite calls no method of a file whose open failed (null methods).
    memset(mem, 0, sizeof *mem);

    auto* real = static_cast<sqlite3_file*>(calloc(1, base->szOsFile));
    if (!real) return SQLITE_NOMEM;
    int result = base->xOpen(base, name, real, flags, out_flags);
    if (result != SQLITE_OK) {
        // A failed open may still have left methods to close with.
        if (real->pMethods) real->pMethods->xClose(real);
        free(real);
        return result;
    }
    sqlite3_int64 size = 0;
    result = real->pMethods->xFileSize(real, &size);
    if (result == SQLITE_OK) result = ReadWhole(real, size, mem);
    if (result != SQLITE_OK) {
        real->pMethods->xClose(real);
        free(real);
        return result;
    }
    mem->real = real;
    mem->size = size;
    mem->in_memory = true;
    mem->base.pMethods = &kMemMethods;
    return SQLITE_OK;
}

int VfsDeleteFile(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return DefaultVfs(vfs)->xDelete(DefaultVfs(vfs), name, sync_dir);
}

int Register() {
    SQLiteDB::TakeCachePagesOneByOne();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return SQLITE_ERROR;
    // Registered for the life of the process, so never freed.
    static sqlite3_vfs vfs = [base] {
        sqlite3_vfs made{};
        made.iVersion = 3;
        made.szOsFile = static_cast<int>(sizeof(MemFile));
        made.mxPathname = base->mxPathname;
        made.zName = SQLiteVFS::kName;
        made.pAppData = base;
        made.xOpen = MemOpen;
        made.xDelete = VfsDeleteFile;
        ForwardVfsCalls<DefaultVfs>(made);
        return made;
    }();
    return sqlite3_vfs_register(&vfs, 0);
}

}  // namespace

int SQLiteVFS::Init() {
    static const int result = Register();
    return result;
}
