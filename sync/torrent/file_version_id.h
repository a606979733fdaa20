// One version of a file as logins and requests name it: the file's content
// hash ("i") and, where the sender knows it, the entry's 64-byte signature
// ("sig"), which tells two versions of one content apart.
//
// Threads: a plain value.
#pragma once

#include "sync/util/byte_vector.h"

class BencodedDict;
class SyncFileEntry;
class SyncFileEntryRef;

struct FileVersionId {
    ByteVector hash;
    ByteVector signature;

    FileVersionId() = default;
    // A version named by its hash alone.
    explicit FileVersionId(ByteVector hash_bytes) : hash(std::move(hash_bytes)) {}

    // The entry's file hash and its signature (empty when unsigned).
    static FileVersionId FromEntry(const SyncFileEntry& entry);
    // Empty when the reference no longer resolves.
    static FileVersionId FromEntry(const SyncFileEntryRef& entry);

    // Missing keys read as empty.
    static FileVersionId Read(const BencodedDict& dict);
    // Sets both keys, "sig" as an empty string without a signature.
    void Write(BencodedDict& dict) const;

    // The entry's hash, and either no signature or the entry's.
    bool Matches(const SyncFileEntry& entry) const;
    // The hashes differ, or both carry signatures that differ.
    static bool Differs(const FileVersionId& a, const FileVersionId& b);
};
