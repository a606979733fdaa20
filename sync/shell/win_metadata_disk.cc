/*
 * Reads metadata records from files and named streams, and runs the metadata readers over that
 * disk. Read picks the handle type and ReadOpened does the shared work of opening, sizing and
 * reading it.
 */
#ifdef _WIN32

#include "sync/shell/win_metadata_disk.h"

#include <windows.h>

#include "sync/shell/win_handle.h"
#include "sync/shell/win_text.h"

namespace shell {
namespace {

MetadataDisk::ReadResult ReadOpened(SyncHandle& handle, std::vector<uint8_t>* out) {
    if (!handle.Open(kOpenRead, false)) return MetadataDisk::ReadResult::kNotOpened;
    uint32_t error = 0;
    const int64_t size = handle.GetSize(&error);
    // A negative size means the lookup failed. The upper bound is checked before the buffer is
    // sized, so an oversized record allocates nothing.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxMetadataRecord)
        return MetadataDisk::ReadResult::kUnreadable;
    out->resize(static_cast<size_t>(size));
    // An empty record is a successful read, distinct from one that could not be opened.
    if (size == 0) return MetadataDisk::ReadResult::kRead;
    const uint32_t count = static_cast<uint32_t>(size);
    // A short read clears the buffer, so callers never see half a record.
    if (handle.Read(out->data(), count) != count) {
        out->clear();
        return MetadataDisk::ReadResult::kUnreadable;
    }
    return MetadataDisk::ReadResult::kRead;
}

}  // namespace

MetadataDisk::ReadResult WinMetadataDisk::Read(const std::wstring& path, const wchar_t* stream,
                                               std::vector<uint8_t>* out) const {
    out->clear();
    if (stream == nullptr) {
        FileHandle file(path);
        return ReadOpened(file, out);
    }
    // For example, C:\a.txt and stream "s" give C:\a.txt\s.
    StreamHandle handle(path + L"\\" + stream);
    return ReadOpened(handle, out);
}

bool WinMetadataDisk::IsFile(const std::wstring& path) const {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring WinMetadataDisk::DecodeOwner(const std::string& bytes) const {
    return DecodeBytesToWide(bytes.data(), bytes.size());
}

// The one-argument forms supply a temporary disk, which lives until the reader returns.
ItemSyncStatus ReadItemSyncStatus(const std::wstring& path) {
    return ReadItemSyncStatus(WinMetadataDisk(), path);
}

bool ReadFolderSettings(const std::wstring& folder, FolderSettings& out) {
    return ReadFolderSettings(WinMetadataDisk(), folder, out);
}

bool IsSyncFolder(const std::wstring& path) {
    return IsSyncFolder(WinMetadataDisk(), path);
}

std::wstring FindSyncFolderRoot(const std::wstring& path) {
    return FindSyncFolderRoot(WinMetadataDisk(), path);
}

}  // namespace shell

#endif  // _WIN32
