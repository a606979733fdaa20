/*
 * Splits a named SQLite file between two descriptors: the default file system's, which keeps the
 * locks and answers questions about the device, and one from the Env, which carries the bytes.
 * VfsOpen makes that choice per file and records it in the EnvFile's fd; the data operations test
 * it and hand the call to the default file when it is -1. Failed Env calls become SQLite result
 * codes here, which is how a disk error reaches the connection. The constructor fills and
 * registers the sqlite3_vfs, whose pAppData leads the callbacks back to their object, and the
 * destructor unregisters it.
 */
#include "sync/core/sqlite/sqlite_env_vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sync/core/sqlite/sqlite.h"
#include "sync/core/sqlite/sqlite_vfs_forwarding.h"

namespace {

// The open-file record. `base` must come first: SQLite hands the record back
// as a sqlite3_file pointer.
struct EnvFile {
    sqlite3_file base;
    sqlite3_file* real;  // the file as the default file system opened it
    Env* env;
    int fd;               // the Env's descriptor of the data; -1: all goes to `real`
    const char* name;     // valid until the close, as SQLite promises
    bool sync_directory;  // a new journal or log: its folder is flushed once
};

EnvFile* Of(sqlite3_file* file) {
    return reinterpret_cast<EnvFile*>(file);
}

sqlite3_file* Real(sqlite3_file* file) {
    return Of(file)->real;
}

SQLiteEnvVfs* Owner(sqlite3_vfs* vfs) {
    return static_cast<SQLiteEnvVfs*>(vfs->pAppData);
}

// Flushes the folder that holds `name`, so that a new or removed name is on
// disk; as SQLite's own file system does, a failure is not an error.
void SyncDirectoryOf(Env& env, const char* name) {
    const char* slash = strrchr(name, '/');
    // The part before the last slash: "/data/a.db-wal" gives "/data", "/a.db-wal" gives "/", and a
    // bare "a.db-wal" gives ".".
    const std::string directory = !slash ? "." : slash == name ? "/" : std::string(name, slash);
    const int fd = env.Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    env.Sync(fd);
    env.Close(fd);
}

// --- file operations --------------------------------------------------------

int EnvClose(sqlite3_file* file) {
    EnvFile* f = Of(file);
    // POSIX record locks on a file are dropped when the process closes any descriptor of it, so
    // the Env's descriptor must stay open until SQLite itself closes the file.
    if (f->fd >= 0) f->env->Close(f->fd);
    f->fd = -1;
    if (f->real && f->real->pMethods) f->real->pMethods->xClose(f->real);
    // Only the inner record was allocated here; the EnvFile around it is SQLite's memory and must
    // not be freed.
    free(f->real);
    f->real = nullptr;
    return SQLITE_OK;
}

// Loops because one ReadAt may return fewer bytes than asked. With 4096 bytes wanted and 1000 left
// in the file, the second pass gets 0, the other 3096 bytes are zeroed and the short-read code is
// returned.
int EnvRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    EnvFile* f = Of(file);
    if (f->fd < 0) return Real(file)->pMethods->xRead(Real(file), out, amount, offset);
    char* bytes = static_cast<char*>(out);
    int done = 0;
    while (done < amount) {
        const ssize_t got = f->env->ReadAt(f->fd, bytes + done, amount - done, offset + done);
        // An interrupted call moved no bytes, so the same range is asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return SQLITE_IOERR_READ;
        if (got == 0) break;
        done += static_cast<int>(got);
    }
    if (done == amount) return SQLITE_OK;
    // SQLite relies on the unread tail being zeroed on a short read.
    memset(bytes + done, 0, amount - done);
    return SQLITE_IOERR_SHORT_READ;
}

int EnvWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    EnvFile* f = Of(file);
    if (f->fd < 0) return Real(file)->pMethods->xWrite(Real(file), data, amount, offset);
    const char* bytes = static_cast<const char*>(data);
    int done = 0;
    while (done < amount) {
        const ssize_t put = f->env->WriteAt(f->fd, bytes + done, amount - done, offset + done);
        if (put < 0 && errno == EINTR) continue;
        // A full disk has its own code, so SQLite can tell it from a failing device.
        if (put < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        // A write that makes no progress would otherwise repeat this loop forever.
        if (put == 0) return SQLITE_FULL;
        done += static_cast<int>(put);
    }
    return SQLITE_OK;
}

int EnvTruncate(sqlite3_file* file, sqlite3_int64 size) {
    EnvFile* f = Of(file);
    if (f->fd < 0) return Real(file)->pMethods->xTruncate(Real(file), size);
    return f->env->Truncate(f->fd, static_cast<off_t>(size)) == 0 ? SQLITE_OK
                                                                  : SQLITE_IOERR_TRUNCATE;
}

int EnvSync(sqlite3_file* file, int flags) {
    EnvFile* f = Of(file);
    if (f->fd < 0) return Real(file)->pMethods->xSync(Real(file), flags);
    const int result =
        (flags & SQLITE_SYNC_DATAONLY) ? f->env->SyncData(f->fd) : f->env->Sync(f->fd);
    if (result != 0) return SQLITE_IOERR_FSYNC;
    // Reached only after the file's own flush succeeded, so the name is made durable after the
    // content. The flag is then cleared, and later flushes skip the folder.
    if (f->sync_directory) {
        SyncDirectoryOf(*f->env, f->name);
        f->sync_directory = false;
    }
    return SQLITE_OK;
}

int EnvFileSize(sqlite3_file* file, sqlite3_int64* size) {
    EnvFile* f = Of(file);
    if (f->fd < 0) return Real(file)->pMethods->xFileSize(Real(file), size);
    struct stat status {};
    if (f->env->Fstat(f->fd, &status) != 0) return SQLITE_IOERR_FSTAT;
    *size = status.st_size;
    return SQLITE_OK;
}

// Locks are taken on the default file system's descriptor even when the data goes through the
// Env's; both refer to the same file.
int EnvLock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xLock(Real(file), level);
}

int EnvUnlock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xUnlock(Real(file), level);
}

int EnvCheckReservedLock(sqlite3_file* file, int* reserved) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), reserved);
}

int EnvFileControl(sqlite3_file* file, int op, void* arg) {
    // The default file system would map pages through its own descriptor,
    // past the Env.
    if (op == SQLITE_FCNTL_MMAP_SIZE && Of(file)->fd >= 0) {
        // SQLite reads the mapping limit back from this argument; 0 tells it that nothing is
        // mapped.
        if (arg) *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    }
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int EnvSectorSize(sqlite3_file* file) {
    return Real(file)->pMethods->xSectorSize(Real(file));
}

int EnvDeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

int EnvShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}

int EnvShmLock(sqlite3_file* file, int offset, int count, int flags) {
    return Real(file)->pMethods->xShmLock(Real(file), offset, count, flags);
}

void EnvShmBarrier(sqlite3_file* file) {
    Real(file)->pMethods->xShmBarrier(Real(file));
}

int EnvShmUnmap(sqlite3_file* file, int remove) {
    return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

int EnvFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    if (Of(file)->fd < 0) return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
    // No pointer: SQLite reads instead.
    *out = nullptr;
    return SQLITE_OK;
}

// EnvFetch gives out no pointer for a file on the Env, so there is nothing to release for one.
int EnvUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    if (Of(file)->fd < 0) return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
    return SQLITE_OK;
}

// The entries are matched by position. Version 3 tells SQLite that the table reaches through the
// shared-memory calls to the fetch pair, so those slots must stay filled.
const sqlite3_io_methods kEnvMethods = {
    3,
    EnvClose,
    EnvRead,
    EnvWrite,
    EnvTruncate,
    EnvSync,
    EnvFileSize,
    EnvLock,
    EnvUnlock,
    EnvCheckReservedLock,
    EnvFileControl,
    EnvSectorSize,
    EnvDeviceCharacteristics,
    EnvShmMap,
    EnvShmLock,
    EnvShmBarrier,
    EnvShmUnmap,
    EnvFetch,
    EnvUnfetch,
};

// --- file system operations ---------------------------------------------------

int VfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
            int* out_flags) {
    SQLiteEnvVfs* owner = Owner(vfs);
    sqlite3_vfs* base = owner->GetBase();
    EnvFile* f = Of(file);
    // SQLite calls no method of a file whose open failed (null methods).
    memset(f, 0, sizeof *f);
    f->fd = -1;

    // The default file system states how large its record is. The zeroed memory makes the pMethods
    // test after a failed open meaningful.
    auto* real = static_cast<sqlite3_file*>(calloc(1, base->szOsFile));
    if (!real) return SQLITE_NOMEM;
    // Holds what was really granted: a read-write request may end up read-only, and the Env's
    // descriptor must then be opened read-only as well.
    int opened = 0;
    int result = base->xOpen(base, name, real, flags, &opened);
    if (result != SQLITE_OK) {
        if (real->pMethods) real->pMethods->xClose(real);
        free(real);
        return result;
    }
    if (out_flags) *out_flags = opened;
    f->real = real;
    f->env = &owner->GetEnv();
    f->name = name;
    // A delete-on-close file may already have lost its name, so it cannot be opened a second time
    // by name and stays with the default file system.
    if (name && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
        // The default file system made the file with the mode it chooses;
        // this descriptor only opens what is there.
        const int mode = (opened & SQLITE_OPEN_READONLY) ? O_RDONLY : O_RDWR;
        const int nofollow = (flags & SQLITE_OPEN_NOFOLLOW) ? O_NOFOLLOW : 0;
        f->fd = f->env->Open(name, mode | O_CLOEXEC | nofollow);
        if (f->fd < 0) {
            // Undoes the first open, so that a failure of the Env leaves neither a descriptor nor
            // memory behind.
            real->pMethods->xClose(real);
            free(real);
            f->real = nullptr;
            return SQLITE_CANTOPEN;
        }
        const int kind =
            flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL);
        // Decided from the request, not from whether the file was new; for an existing journal
        // this costs one extra folder flush. The main database is not among these kinds.
        f->sync_directory = kind != 0 && (flags & SQLITE_OPEN_CREATE) != 0;
    }
    // Set last, so every failing return above leaves the methods null.
    f->base.pMethods = &kEnvMethods;
    return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    Env& env = Owner(vfs)->GetEnv();
    if (env.Unlink(name) != 0) {
        // A missing file gets its own code, which SQLite can treat as already deleted. errno is
        // read before another call can change it.
        return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    }
    if (sync_dir) SyncDirectoryOf(env, name);
    return SQLITE_OK;
}

sqlite3_vfs* Base(sqlite3_vfs* vfs) {
    return Owner(vfs)->GetBase();
}

}  // namespace

SQLiteEnvVfs::SQLiteEnvVfs(Env& env) : env_(env) {
    // Must come before sqlite3_vfs_find, which already initialises the library.
    SQLiteDB::TakeCachePagesOneByOne();
    base_ = sqlite3_vfs_find(nullptr);
    // registered_ stays false, so GetName answers null.
    if (!base_) return;
    // A name of its own: SQLite finds file systems by name, process-wide.
    char name[48];
    // The object's address keeps the names of living objects distinct. The prefix is 12 characters
    // and a 64-bit pointer usually prints as at most 18, so 48 leaves room.
    snprintf(name, sizeof name, "vantrel-env-%p", static_cast<void*>(this));
    name_ = name;
    vfs_.iVersion = 3;
    vfs_.szOsFile = static_cast<int>(sizeof(EnvFile));
    vfs_.mxPathname = base_->mxPathname;
    // Points into name_, which must not change while the file system is registered.
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = VfsOpen;
    vfs_.xDelete = VfsDelete;
    ForwardVfsCalls<Base>(vfs_);
    // SQLite keeps the address of vfs_ itself, so the object must stay where it is. The 0 leaves
    // the default file system in place for other connections.
    registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
}

SQLiteEnvVfs::~SQLiteEnvVfs() {
    if (registered_) sqlite3_vfs_unregister(&vfs_);
}
