// The metadata readers' disk on Windows: a named stream is opened through a
// StreamHandle of the item path, a backslash and the stream name; a record
// file through a FileHandle whose size comes from a FindFirstFileExW lookup;
// each is read whole in one call. Owner bytes are decoded as UTF-8, then the
// ANSI code page.
//
// Threads: no state; any thread.
#pragma once

#ifdef _WIN32

#include "sync/shell/item_metadata.h"

namespace shell {

class WinMetadataDisk : public MetadataDisk {
public:
    wchar_t Separator() const override { return L'\\'; }
    ReadResult Read(const std::wstring& path, const wchar_t* stream,
                    std::vector<uint8_t>* out) const override;
    bool IsFile(const std::wstring& path) const override;
    std::wstring DecodeOwner(const std::string& bytes) const override;
};

// The readers over the Windows disk.
ItemSyncStatus ReadItemSyncStatus(const std::wstring& path);
bool ReadFolderSettings(const std::wstring& folder, FolderSettings& out);
bool IsSyncFolder(const std::wstring& path);
std::wstring FindSyncFolderRoot(const std::wstring& path);

}  // namespace shell

#endif  // _WIN32
