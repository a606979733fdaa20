// Feeds arbitrary records, as the folder database of a storage-only device
// holds them, to the offline decryptor, with the piece metadata and the
// encrypted data that such a device keeps beside them. The input is an entry
// record, a metadata blob and the encrypted content of the entry's file,
// framed as fuzz/support/fuzz_input.h says; the content is put where the
// record says the copy keeps it (when its path is plain names only).
//
// Nothing may crash, and nothing may be made outside the output folder
// whatever the record names; an item that is restored is in the output folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/support/fixed_keys.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/fs/handles/folder_decryptor.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/file_names.h"

namespace {

fuzz_reach::Path g_restored("record restored into the output folder");
fuzz_reach::Path g_file_restored("file record decrypted into the output folder");

// Writes the content where the copy keeps the file, for a plain path only:
// the input must not make the target itself write outside its folder.
void PlaceContent(const std::string& root, const std::string& record, const std::string& content) {
    SyncFileEntry entry;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    if (!entry.Construct(bytes, record.size(), 0, nullptr, nullptr)) return;
    if (entry.GetType() != kEntryFile) return;
    const PathVector path = entry.GetPathVector();
    if (path.empty() || path.size() > 8) return;
    std::string at = root;
    for (size_t i = 0; i < path.size(); ++i) {
        const std::string& name = path[i];
        if (name.empty() || name.size() > 200 || !IsValidFileName(name) ||
            name.find('\0') != std::string::npos)
            return;
        at.append("/").append(name);
        if (i + 1 < path.size()) mkdir(at.c_str(), 0700);
    }
    std::ofstream(at, std::ios::binary) << content;
}

int64_t Items(const std::string& folder) {
    std::error_code ignored;
    int64_t count = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

}  // namespace

int DecryptorFuzzOne(const uint8_t* data, size_t size) {
    static const fuzz_scratch::Folder scratch;
    static const std::string secret = fuzz_keys::Secret('D', 0x42);
    fuzz_input::Reader input(data, size);
    const std::string record = input.Value();
    const std::string metadata = input.Value();
    const std::string content = input.Value();
    scratch.Empty();
    const std::string encrypted = scratch.Path() + "/copy";
    const std::string output = scratch.Path() + "/out";
    mkdir(encrypted.c_str(), 0700);
    PlaceContent(encrypted, record, content);
    const int64_t before = Items(scratch.Path());
    {
        FolderDecryptor decryptor(secret, encrypted, output);
        if (!decryptor.CanDecrypt() || !decryptor.Prepare()) __builtin_trap();
        decryptor.SetMetadataSource([&metadata](const ByteVector&) {
            return ByteVector(metadata.data(), metadata.size());
        });
        decryptor.RestoreRecord(ByteVector(record.data(), record.size()));
        const int64_t made = Items(output);
        // The copy and the output folder are all there is; the copy is only
        // read.
        if (Items(scratch.Path()) != before + 1 + made) __builtin_trap();
        if (decryptor.GetReport().restored != 0) {
            SyncFileEntry entry;
            const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
            if (!entry.Construct(bytes, record.size(), 0, nullptr, nullptr)) __builtin_trap();
            // A named stream lands on an item that is there already.
            if (entry.GetType() != kEntryStream && made == 0) __builtin_trap();
            g_restored.Hit();
            if (entry.GetType() == kEntryFile) g_file_restored.Hit();
        }
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return DecryptorFuzzOne(data, size);
}
#endif
