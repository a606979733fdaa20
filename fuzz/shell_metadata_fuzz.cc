// Feeds arbitrary bytes to the shell libraries' metadata readers, as the
// status record of an item and as a folder's settings record. Whatever the
// bytes, a status is -1 or a multiple of 5 from 0 to 100, and a refused
// record leaves the caller's values as they were.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/shell/item_metadata.h"

fuzz_reach::Path g_status_decoded("status record decoded");
fuzz_reach::Path g_folder_settings_accepted("folder settings accepted");

namespace {

bool IsValidStatus(int32_t status) {
    return status == -1 || (status >= 0 && status <= 100 && status % 5 == 0);
}

}  // namespace

int ShellMetadataFuzzOne(const uint8_t* data, size_t size) {
    shell::ItemSyncStatus status;
    if (shell::DecodeItemStatusRecord(data, size, &status)) g_status_decoded.Hit();
    if (!IsValidStatus(status.status)) __builtin_trap();

    shell::ItemSyncStatus raw;
    const bool raw_read = shell::DecodeRawItemStatusRecord(data, size, &raw);
    if (raw_read != (size >= 8) || !IsValidStatus(raw.status)) __builtin_trap();

    shell::FolderSettings settings;
    settings.type = -7;
    std::string owner = "kept";
    if (shell::DecodeFolderSettingsRecord(data, size, &settings, &owner)) {
        if (owner.size() > size) __builtin_trap();
        g_folder_settings_accepted.Hit();
    } else if (settings.type != -7 || owner != "kept") {
        __builtin_trap();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ShellMetadataFuzzOne(data, size);
}
#endif
