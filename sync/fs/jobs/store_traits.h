// How the store under a folder behaves: what it keeps of times, streams,
// links and names, whether it renames in place, and how paths are read from
// it. One of the roles a files controller plays for its entry jobs.
//
// Threads: any.
#pragma once

#include <cstdint>

class StoreTraits {
public:
    virtual ~StoreTraits() = default;

    // Seconds within which two modification times count as equal.
    virtual int32_t GetMTimeResolution() const = 0;
    // How exactly modification and creation times must agree (PVInfo::Matches
    // modes 0 to 3).
    virtual int32_t GetExactTimestampsMode() const = 0;
    virtual int32_t GetExactCTimeMode() const = 0;
    // The folder's store has no folders (see fs_flat_filesystem).
    virtual bool IsFlatFileSystem() const = 0;
    // Named streams are kept in the files' extended attributes.
    virtual bool SyncsStreams() const = 0;
    // The folder keeps placeholder files for what is not downloaded.
    virtual bool UsesPlaceholders() const = 0;
    // The folder's store renames in place (a file system does; an object
    // store copies).
    virtual bool CanRename() const = 0;
    // The store writes downloads at their final path, not in a temporary
    // file.
    virtual bool DownloadsInPlace() const = 0;
    // The SyncFileInfo flags for reading paths of the kind.
    virtual uint32_t GetPathFixFlags(int32_t kind) const = 0;
    // Which ACLs are read with a file (0: none).
    virtual int32_t GetPosixAclMode() const = 0;
    // The folder's file system keeps the times written to it.
    virtual bool GetFSWriteTimes() const = 0;
    // File identifiers are read and used to recognise renames.
    virtual bool UsesFileIDs() const = 0;
    // Where the file system can name the path of a file identifier (Linux
    // cannot: renames come from the watcher's paired events).
    virtual bool CanFindPathByFileID() const = 0;
};
