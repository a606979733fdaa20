// Taking a shared folder's directory off the disk when the folder is removed
// with its files. A folder's path is only a name the core remembers: by the
// time the folder goes, another directory (or a link to one) may stand there,
// the path may have been edited in the state file to name a home folder or
// "/", and a peer may have made links inside the folder that point anywhere.
// So the directory is removed only when its own marker says it is the
// folder's, from a descriptor held on it, entries below it reached without
// following any link; places no folder may be, the user's home folder and
// everything above it are never removed, and a trash takes the folder whole
// where one can: the user's own, or for a folder on another disk (a USB
// drive, a second partition) the trash at the top of that disk.
//
// Threads: any; every call asks the file system afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sync/util/byte_vector.h"

struct FolderTreeRemoval {
    // The folder's path as the folder keeps it (absolute, clean).
    std::string path;
    // The preferences folder inside it that holds the marker "ID".
    std::string prefs_name;
    // The folder's share id: the marker holds it, and may hold an 8-byte
    // folder number after it.
    ByteVector share_id;
    // The user's trash ("Trash" in the user's data folder, with "files" and
    // "info" inside); a folder on another disk goes into that disk's own
    // trash instead. Empty: no trash, the directory is deleted where it is.
    std::string trash;
    // The user's home folder and the program's storage folder: neither, nor
    // anything above them, is ever removed.
    std::string home;
    std::string storage;
    // Whether folders may be at the path at all; empty: anywhere.
    std::function<bool(const std::string& path)> is_allowed;
    // The directory the folder holds open, when it does (-1: none): the
    // path must still name that very directory.
    int held_root = -1;
    // The log name of the folder.
    std::string log_name;
    // When set, gets why a place that is never removed is refused.
    std::string* refusal = nullptr;
};

enum class FolderTreeRemovalResult {
    kRemoved,      // deleted, the directory with it
    kTrashed,      // moved whole into the user's trash or its disk's
    kGone,         // nothing at the path
    kRefused,      // a place that is never removed
    kNotVerified,  // no marker of the folder's, or the path names another directory
    kIncomplete,   // some entries could not be removed; the rest went
};

FolderTreeRemovalResult RemoveFolderTree(const FolderTreeRemoval& removal);

// The user's trash as the desktop keeps it: "Trash" in XDG_DATA_HOME, else in
// "~/.local/share".
std::string GetUserTrashPath();
