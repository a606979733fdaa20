/*
 * Reads the sync state of items and the settings of sync folders from small records on disk, and
 * finds the sync folder a path lies in. The Read functions fetch bytes through MetadataDisk,
 * trying several places in a fixed order, and hand them to the Decode functions, which touch no
 * disk. A place that cannot be opened leads to the next, while one that opens settles the matter
 * even if its content is unusable. Failures end in default values, false or an empty path.
 */
#include "sync/shell/item_metadata.h"

#include "sync/shell/win_path.h"
#include "sync/util/benc_entity.h"

namespace shell {

const wchar_t* const kItemStatusStream = L"com.vantrel.Vudi";
const wchar_t* const kFormerItemStatusStream = L"com.plenwarden.sync";
const wchar_t* const kRawItemStatusStream = L"PNSDOWN";

namespace {

// InSyncFolder joins these names: the folder's ID file marks it as a sync folder, and the stream
// named last is read from that same file.
constexpr wchar_t kSyncFolder[] = L".sync";
constexpr wchar_t kFolderTypeFile[] = L"FolderType";
constexpr wchar_t kFolderIdFile[] = L"ID";
constexpr wchar_t kFolderTypeStream[] = L"_TYPE";

// One bencoded dictionary, or nothing.
bool ParseDictionary(const uint8_t* data, size_t size, BencEntity* value) {
    if (data == nullptr || size == 0) return false;
    if (BencEntity::Parse(data, value, data + size) == nullptr) return false;
    return value->IsDict();
}

// A present value that is not an integer counts as 0.
int64_t IntegerOrZero(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Find(key);
    return value != nullptr && value->IsInt() ? value->GetInt64() : 0;
}

std::wstring InSyncFolder(const MetadataDisk& disk, const std::wstring& folder,
                          const wchar_t* name) {
    const wchar_t separator = disk.Separator();
    return folder + separator + kSyncFolder + separator + name;
}

}  // namespace

// Rounds down to a step of 5 and caps at 100: 47 gives 45, 4 gives 0 and 103 gives 100. Only -1
// passes through as a negative; -2 becomes 4294967294 when unsigned and ends at 100. The -1 test
// comes first because the cast would lose the sign.
int32_t ConvertDownloadStatus(int64_t value) {
    if (value == -1) return -1;
    const uint32_t percent = static_cast<uint32_t>(value) / 5 * 5;
    return static_cast<int32_t>(percent > 100 ? 100 : percent);
}

// A missing key leaves its field in out as it was, so the caller's defaults stand. A pns_status
// that is present but no integer sets the status to 0.
bool DecodeItemStatusRecord(const uint8_t* data, size_t size, ItemSyncStatus* out) {
    BencEntity record;
    if (!ParseDictionary(data, size, &record)) return false;
    const BencodedDict& dict = *record.AsDict();
    if (dict.Find("pns_status") != nullptr)
        out->status = ConvertDownloadStatus(IntegerOrZero(dict, "pns_status"));
    if (const BencEntity* type = dict.Find("pns_type"))
        out->isFolderPlaceholder = type->IsInt() && type->GetInt64() == 2;
    return true;
}

bool DecodeRawItemStatusRecord(const uint8_t* data, size_t size, ItemSyncStatus* out) {
    // All 8 bytes must be there although only the first four are used; a shorter record is
    // refused.
    if (data == nullptr || size < 8) return false;
    // Little-endian; only the low 32 bits carry the value.
    const uint32_t low = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                         static_cast<uint32_t>(data[2]) << 16 |
                         static_cast<uint32_t>(data[3]) << 24;
    // The signed cast matters: four bytes of 0xFF must arrive as -1, not as 4294967295, which
    // would be capped to 100.
    out->status = ConvertDownloadStatus(static_cast<int32_t>(low));
    return true;
}

// Fills local values and assigns both outputs at the end, so a refused record changes neither.
bool DecodeFolderSettingsRecord(const uint8_t* data, size_t size, FolderSettings* out,
                                std::string* owner_bytes) {
    BencEntity record;
    if (data == nullptr || size == 0) return false;
    if (BencEntity::Parse(data, &record, data + size) == nullptr) return false;
    FolderSettings settings;
    std::string owner;
    // A list is a valid value with none of the keys: the defaults stand.
    if (record.IsDict()) {
        const BencodedDict& dict = *record.AsDict();
        // A nonzero branding refuses the whole record, not just this key; a missing or non-integer
        // one counts as 0 and passes.
        if (IntegerOrZero(dict, "branding") != 0) return false;
        settings.type = static_cast<int32_t>(IntegerOrZero(dict, "type"));
        settings.selective = IntegerOrZero(dict, "mode") != 0;
        settings.disableRemoveFromAllDevices =
            IntegerOrZero(dict, "disable_remove_from_all_devices") != 0;
        if (const BencEntity* value = dict.Find("owner"); value != nullptr && value->IsString()) {
            size_t length = 0;
            const char* bytes = value->GetStringBytes(&length);
            // The explicit length keeps zero bytes inside the owner, which a plain C string copy
            // would cut off.
            owner.assign(bytes, length);
        }
    }
    *out = settings;
    *owner_bytes = std::move(owner);
    return true;
}

// Tries the current stream, then the former one, then the raw one. When none can be read or
// decoded, the result is a default ItemSyncStatus.
ItemSyncStatus ReadItemSyncStatus(const MetadataDisk& disk, const std::wstring& path) {
    ItemSyncStatus status;
    std::vector<uint8_t> bytes;
    auto read = disk.Read(path, kItemStatusStream, &bytes);
    if (read == MetadataDisk::ReadResult::kNotOpened)
        read = disk.Read(path, kFormerItemStatusStream, &bytes);
    // Still not opened here means both bencoded streams are out, so the raw record, with its own
    // decoder, is the last resort.
    if (read == MetadataDisk::ReadResult::kNotOpened) {
        if (disk.Read(path, kRawItemStatusStream, &bytes) == MetadataDisk::ReadResult::kRead)
            DecodeRawItemStatusRecord(bytes.data(), bytes.size(), &status);
        return status;
    }
    // The stream that opened is the only one read, even when it is unusable.
    if (read != MetadataDisk::ReadResult::kRead) return status;
    ItemSyncStatus decoded;
    if (DecodeItemStatusRecord(bytes.data(), bytes.size(), &decoded)) status = decoded;
    return status;
}

// Looks first at the FolderType file's own content, then at two streams of the ID file. On false,
// out is left untouched.
bool ReadFolderSettings(const MetadataDisk& disk, const std::wstring& folder, FolderSettings& out) {
    std::vector<uint8_t> bytes;
    auto read = disk.Read(InSyncFolder(disk, folder, kFolderTypeFile), nullptr, &bytes);
    const std::wstring id_file = InSyncFolder(disk, folder, kFolderIdFile);
    if (read == MetadataDisk::ReadResult::kNotOpened)
        read = disk.Read(id_file, kItemStatusStream, &bytes);
    if (read == MetadataDisk::ReadResult::kNotOpened)
        read = disk.Read(id_file, kFolderTypeStream, &bytes);
    if (read != MetadataDisk::ReadResult::kRead) return false;
    FolderSettings settings;
    std::string owner;
    if (!DecodeFolderSettingsRecord(bytes.data(), bytes.size(), &settings, &owner)) return false;
    // The record holds the owner as raw bytes; turning them into text is left to the disk object,
    // and an empty owner skips that call.
    settings.owner = owner.empty() ? std::wstring() : disk.DecodeOwner(owner);
    out = settings;
    return true;
}

bool IsSyncFolder(const MetadataDisk& disk, const std::wstring& path) {
    return disk.IsFile(InSyncFolder(disk, path, kFolderIdFile));
}

// Tests prefixes from the shortest up, so the outermost sync folder wins: if both /a and /a/b
// qualify, /a/b/c gives /a. The path itself is tested last and can be its own root.
std::wstring FindSyncFolderRoot(const MetadataDisk& disk, const std::wstring& path) {
    const wchar_t separator = disk.Separator();
    PathVector components(path, separator);
    // A POSIX path keeps its leading slash, which the split drops.
    const std::wstring lead = separator == L'/' && !path.empty() && path[0] == L'/' ? L"/" : L"";
    const size_t n = components.Size();
    for (size_t i = 1; i <= n; ++i) {
        const std::wstring root = lead + components.ToString(separator, i);
        if (!IsSyncFolder(disk, root)) continue;
        // Component i is the one right after the root. A path into the root's own .sync folder,
        // such as /a/.sync/ID, belongs to no sync folder and ends the search. The bound keeps At
        // inside the list when the root is the whole path.
        if (i < n && components.At(i) == kSyncFolder) return {};
        return root;
    }
    return {};
}

}  // namespace shell
