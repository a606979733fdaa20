// The calls of an SQLite file system that a wrapping file system passes on
// unchanged to the one it stands on. `Base` answers that one for a wrapper.
#pragma once

#include <sqlite3.h>

// Fills fourteen slots of a wrapping sqlite3_vfs with lambdas that capture nothing, as only those
// convert to the C function pointers SQLite stores. Base is therefore a template argument, asked
// again on every call with the vfs SQLite passes in. xOpen, xDelete and data fields such as
// iVersion and szOsFile are not touched, so the wrapper sets them itself.
template <sqlite3_vfs* (*Base)(sqlite3_vfs*)>
void ForwardVfsCalls(sqlite3_vfs& vfs) {
    vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
        // The base gets its own vfs as first argument, not the wrapper's, because it may read its
        // own fields through it.
        return Base(v)->xAccess(Base(v), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
        return Base(v)->xFullPathname(Base(v), name, size, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return Base(v)->xDlOpen(Base(v), name); };
    vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) {
        Base(v)->xDlError(Base(v), size, out);
    };
    vfs.xDlSym = [](sqlite3_vfs* v, void* library, const char* symbol) {
        return Base(v)->xDlSym(Base(v), library, symbol);
    };
    vfs.xDlClose = [](sqlite3_vfs* v, void* library) { Base(v)->xDlClose(Base(v), library); };
    vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
        return Base(v)->xRandomness(Base(v), size, out);
    };
    vfs.xSleep = [](sqlite3_vfs* v, int microseconds) {
        return Base(v)->xSleep(Base(v), microseconds);
    };
    vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) {
        return Base(v)->xCurrentTime(Base(v), out);
    };
    vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
        return Base(v)->xGetLastError(Base(v), size, out);
    };
    // SQLite uses this slot only from iVersion 2 on, and the three system-call slots below only
    // from 3.
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
        return Base(v)->xCurrentTimeInt64(Base(v), out);
    };
    vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
        return Base(v)->xSetSystemCall(Base(v), name, call);
    };
    vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
        return Base(v)->xGetSystemCall(Base(v), name);
    };
    vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
        return Base(v)->xNextSystemCall(Base(v), name);
    };
}
