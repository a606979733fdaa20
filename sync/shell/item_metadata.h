// The per-item metadata the application keeps beside synced items, as the
// shell libraries read it: each item's status record (a named stream of the
// item), each sync folder's settings (".sync\FolderType", or a stream of
// ".sync\ID"), whether a folder is a sync folder, and which sync folder holds
// a path. The readers never fail: a record that is missing, cannot be opened,
// is cut, too large or of the wrong shape counts as no record.
//
// The disk is reached through MetadataDisk: named streams on Windows (NTFS
// streams through the file handles), extended attributes in the "user."
// namespace on Linux, where the same readers serve the fuzz target and the
// benchmark's reference run.
//
// Threads: the readers keep no state and may run on any thread at once; a
// MetadataDisk must allow that too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace shell {

// Stream names of the item status record, in the order they are tried.
extern const wchar_t* const kItemStatusStream;        // bencoded
extern const wchar_t* const kFormerItemStatusStream;  // bencoded, the former name
extern const wchar_t* const kRawItemStatusStream;     // 8 bytes, little-endian

// Records larger than this are refused before anything is read.
constexpr size_t kMaxMetadataRecord = 1u << 20;

struct ItemSyncStatus {
    int32_t status = -1;  // -1: no download in progress or no record; else 0..100 in steps of 5
    bool isFolderPlaceholder = false;
};

struct FolderSettings {
    int32_t type = 0;  // 1 read-only, 2 read-write
    bool selective = false;
    bool disableRemoveFromAllDevices = false;
    std::wstring owner;
};

class MetadataDisk {
public:
    enum class ReadResult {
        kNotOpened,   // missing, access denied, no streams on the volume
        kRead,        // `out` holds the whole record
        kUnreadable,  // opened, but not read whole (or larger than kMaxMetadataRecord)
    };

    virtual ~MetadataDisk() = default;
    // The separator of the paths this disk takes.
    virtual wchar_t Separator() const = 0;
    // The named stream of an item, or with a null name the file itself.
    virtual ReadResult Read(const std::wstring& path, const wchar_t* stream,
                            std::vector<uint8_t>* out) const = 0;
    // True when the path names an entry that is not a directory.
    virtual bool IsFile(const std::wstring& path) const = 0;
    // Owner bytes (UTF-8, or the ANSI code page where UTF-8 gives nothing) as text.
    virtual std::wstring DecodeOwner(const std::string& bytes) const = 0;
};

// -1 stays -1; anything else, taken as an unsigned 32-bit number, is rounded
// down to a multiple of 5 and capped at 100.
int32_t ConvertDownloadStatus(int64_t value);

// Decoders of the records' bytes; false for no record.
bool DecodeItemStatusRecord(const uint8_t* data, size_t size, ItemSyncStatus* out);
bool DecodeRawItemStatusRecord(const uint8_t* data, size_t size, ItemSyncStatus* out);
// The owner is left as bytes in `owner_bytes`; on refusal neither out value
// changes.
bool DecodeFolderSettingsRecord(const uint8_t* data, size_t size, FolderSettings* out,
                                std::string* owner_bytes);

ItemSyncStatus ReadItemSyncStatus(const MetadataDisk& disk, const std::wstring& path);
// True and `out` filled when a record was read and accepted; `out` is
// untouched otherwise.
bool ReadFolderSettings(const MetadataDisk& disk, const std::wstring& folder, FolderSettings& out);
bool IsSyncFolder(const MetadataDisk& disk, const std::wstring& path);
// The outermost sync folder that holds the path or is the path; empty when
// none does or the path lies in that folder's own ".sync" folder.
std::wstring FindSyncFolderRoot(const MetadataDisk& disk, const std::wstring& path);

}  // namespace shell
