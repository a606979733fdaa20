/*
 * Builds, reads, writes and compares the pair of content hash and signature that names a file
 * version. A missing signature on the naming side works as a wildcard, so a sender that knows only
 * the hash still agrees with one that knows more.
 */
#include "sync/torrent/file_version_id.h"

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_file_entry_ref.h"
#include "sync/util/benc_entity.h"

namespace {

ByteVector SignatureOf(const SyncFileEntry& entry) {
    if (!entry.IsSigned()) return ByteVector();
    return ByteVector(entry.GetSig(), SyncFileEntry::kSigSize);
}

}  // namespace

FileVersionId FileVersionId::FromEntry(const SyncFileEntry& entry) {
    FileVersionId id(entry.GetFileHash().ToByteVector());
    id.signature = SignatureOf(entry);
    return id;
}

FileVersionId FileVersionId::FromEntry(const SyncFileEntryRef& entry) {
    const SyncFileEntry* resolved = entry.Get();
    return resolved ? FromEntry(*resolved) : FileVersionId();
}

FileVersionId FileVersionId::Read(const BencodedDict& dict) {
    FileVersionId id(dict.GetByteVector("i"));
    id.signature = dict.GetByteVector("sig");
    return id;
}

void FileVersionId::Write(BencodedDict& dict) const {
    // Empty values are written too: the reader tells "no signature" by them.
    dict.SetString("i", hash.empty() ? nullptr : hash.data(), hash.size());
    dict.SetString("sig", signature.empty() ? nullptr : signature.data(), signature.size());
}

bool FileVersionId::Matches(const SyncFileEntry& entry) const {
    if (hash != entry.GetFileHash().ToByteVector()) return false;
    // An unsigned entry gives an empty signature, so a version that carries one does not match it,
    // even with equal hashes.
    return signature.empty() || signature == SignatureOf(entry);
}

bool FileVersionId::Differs(const FileVersionId& a, const FileVersionId& b) {
    if (a.hash != b.hash) return true;
    // Hash H with signature S1 differs from H with S2, but not from H alone.
    return !a.signature.empty() && !b.signature.empty() && a.signature != b.signature;
}
