// Reading and writing the device folder's record files: each file is one
// bencoded dictionary. A record is written over the dictionary of its
// existing file, so keys of other program versions survive, and a file whose
// content would not change is left untouched, so that an unchanged record
// causes no traffic between the devices.
//
// Files and directories are the owner's alone (0600, 0700): they hold folder
// secrets and the user's identity. A file is written whole to a neighbour and
// moved into place, so a crash never leaves a record half written. Files are
// read up to kMdMaxRecordFileSize: what other devices wrote never grows
// memory without bound.
//
// Threads: any; the scanner is told under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/mydevices/md_serializable.h"
#include "sync/util/benc_entity.h"

class SyncFolderScanner;

constexpr size_t kMdMaxRecordFileSize = 1 << 20;

// Results of MdUpdateBencodeFile besides 0 and the record's own ToDict result.
constexpr int kMdBencodeFailed = 3;
constexpr int kMdWriteFailed = 4;

// Writes the record over its existing file's dictionary; 0 also when nothing
// needed writing. A failed write or directory leaves its errno set, for the
// caller to report.
int MdUpdateBencodeFile(const MdSerializable& record, const std::string& path,
                        SyncFolderScanner* scanner);
// One dictionary that fills the whole file; `out` is untouched on failure.
bool MdLoadBencodeFile(const std::string& path, BencodedDict* out);
// Writes the dictionary whatever the file held.
bool MdSaveBencodeFile(const std::string& path, const BencodedDict& dict,
                       SyncFolderScanner* scanner);

// The directory and its missing parents, owner-only; true when it exists.
bool MdEnsureDirectory(const std::string& path);
// A name other devices wrote that may be used as one file name in the device
// folder: not empty, no '/', no zero byte, not "." or "..".
bool MdIsSafeFileName(const std::string& name);
// The folder id a file or directory name of the device folder stands for:
// the id written as a signed 64-bit decimal ("%Ld"), so an id of 2^63 or more
// has a minus sign; 0 for any other name.
uint64_t MdFolderIdOfName(const std::string& name);
// The path for the log: the last component of a file under "invites" or
// "requests" is a folder secret or invitation and is not shown.
std::string MdLogPath(const std::string& path);
