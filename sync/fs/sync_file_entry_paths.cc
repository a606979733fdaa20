// Where an entry's side files live (the temporary file of a download, the
// store of named streams kept as files, its placeholder) and its printable
// path forms. Side files are found again by later runs and by the clean-up
// jobs, so their names must not change: they are derived from the path hash,
// which depends on the canonical path alone.
#include <cstring>

#include "sync/fs/handles/sync_handle.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/strfmt.h"

// Builds the printable forms of an entry and the paths of its side files. The serializers keep a
// bare pointer and make their text only when ToTString() is called, so the entry must outlive them
// and the text shows its state at that moment. GetTempPath() leads either to GetSideFilePath(),
// where the path hash gives the name, or, for a stream kept as a file, to GetStreamStorePath(),
// where the content hash does. The methods are const and hand back freshly built values.
class SyncFileEntry::AllFmtSerializer : public StringSerializable {
public:
    explicit AllFmtSerializer(const SyncFileEntry* entry) : entry_(entry) {}
    std::string ToTString() const override { return entry_->ToDebugDict(); }

private:
    const SyncFileEntry* entry_;
};

class SyncFileEntry::PathFmtSerializer : public StringSerializable {
public:
    explicit PathFmtSerializer(const SyncFileEntry* entry) : entry_(entry) {}
    std::string ToTString() const override {
        return std::string("\"").append(entry_->GetPath()).append("\"");
    }

private:
    const SyncFileEntry* entry_;
};

class SyncFileEntry::FullPathFmtSerializer : public StringSerializable {
public:
    explicit FullPathFmtSerializer(const SyncFileEntry* entry) : entry_(entry) {}
    std::string ToTString() const override {
        return std::string("\"").append(entry_->GetFullPath()).append("\"");
    }

private:
    const SyncFileEntry* entry_;
};

std::unique_ptr<StringSerializable> SyncFileEntry::GetAllFmt() const {
    return std::make_unique<AllFmtSerializer>(this);
}

std::unique_ptr<StringSerializable> SyncFileEntry::GetPathFmt() const {
    return std::make_unique<PathFmtSerializer>(this);
}

std::unique_ptr<StringSerializable> SyncFileEntry::GetFullPathFmt() const {
    return std::make_unique<FullPathFmtSerializer>(this);
}

ByteVector SyncFileEntry::GetPathHash() const {
    std::vector<std::string_view> names;
    GetPathNames(&names);
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    for (std::string_view name : names) {
        sha1->Update(name.data(), name.size());
        // One byte, the literal's terminator, follows each name so that component borders count:
        // "ab", "c" and "a", "bc" give different digests. With length 0 they would collide.
        sha1->Update("", 1);
    }
    return sha1->Final();
}

std::string SyncFileEntry::GetPathHashString() const {
    return GetPathHash().ToTString();
}

// The first byte appears twice: a digest starting with AB gives "AB", the separator, then the text
// of the whole digest. With a path separator the prefix becomes a directory level. An empty hash
// gives an empty string without a separator.
std::string SyncFileEntry::GetFileHashString(char separator) const {
    const ByteVector bytes = fileHash_.ToByteVector();
    if (bytes.empty()) return std::string();
    return Strfmt_String("%02X", static_cast<uint32_t>(bytes[0]))
        .append(1, separator)
        .append(bytes.ToTString());
}

std::string SyncFileEntry::GetSideFilePath(const std::string& directory,
                                           const std::string& suffix) const {
    // An entry outside the folder keeps its side files beside it.
    if (HasAbsolutePath()) return GetFullPath().append(suffix);
    // The suffix is joined to the hash text first, so it extends the file name and does not become
    // a path component.
    return JoinStrings({GetRootPathText(), directory, GetPathHashString().append(suffix)}, '/');
}

// The separator matters only for streams kept as files; the other branch joins with '/' whatever
// the caller passes.
std::string SyncFileEntry::GetTempPath(char separator, const std::string& directory) const {
    if (HasFlag(kStreamAsFile)) return GetStreamStorePath(separator, directory).append(".vtls");
    return GetSideFilePath(directory, ".!sync");
}

// The name follows the content hash, not the path: entries with equal content under one root share
// a store path, and an entry's store path moves when its content changes.
std::string SyncFileEntry::GetStreamStorePath(char separator, const std::string& directory) const {
    return JoinStrings({GetRootPathText(), directory, "Streams", GetFileHashString(separator)},
                       separator);
}

std::string SyncFileEntry::GetPlaceholderPath() const {
    return GetFullPath().append(PlaceholderExtension());
}

std::string SyncFileEntry::MakePlaceholderName(const std::string& name) const {
    return std::string(name).append(PlaceholderExtension());
}

std::string SyncFileEntry::GetPathOnDisk() const {
    return HasFlag(kPlaceholder) ? GetPlaceholderPath() : GetFullPath();
}

std::string SyncFileEntry::GetRootPathText() const {
    return GetRootPath();
}

// A null handle from the factory is passed on to the caller, so the result has to be checked
// before use.
std::shared_ptr<SyncHandle> SyncFileEntry::OpenHandle() const {
    std::shared_ptr<SyncHandle> handle = CreateSyncHandle(GetFullPath(), GetType());
    if (handle && GetType() == kEntrySymlink) {
        // A link handle takes its target through its write operation.
        const std::string& target = GetLinkContent();
        handle->Write(target.data(), static_cast<uint32_t>(target.size()));
    }
    return handle;
}

bool SyncFileEntry::IsMissingOnDisk() const {
    return IsPathMissing(GetFullPath());
}

bool SyncFileEntry::HasSamePath(const SyncFileEntry& other) const {
    // An entry without a node matches nothing, not even itself. Comparing the node names first
    // spares building two full paths when they differ.
    if (!node_ || !other.node_) return false;
    if (strcmp(node_->GetName(), other.node_->GetName()) != 0) return false;
    return GetFullPath() == other.GetFullPath();
}

bool SyncFileEntry::IsRootACLEntry() const {
    return GetType() == kEntrySymlink && GetName() == "root_acl_entry";
}
