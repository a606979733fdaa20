// Feeds arbitrary bytes, as a file a user or a failing disk can damage, to
// the readers of guarded state files and of the settings file. The first byte
// chooses: bit 0 the settings file ("settings.dat" in a storage folder) or a
// guarded state file, bit 1 whether the rest is written as it is or behind a
// guard that verifies (so that a mutated content reaches the readers behind
// the guard).
//
// A guarded file that loads, saved again and loaded back, holds the same
// value. A settings file that loads, saved and loaded again, writes the very
// same bytes: nothing it held is lost or changed by a save. After each input
// every setting is back at its default and the storage folder is what it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_file.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_guard.h"
#include "sync/util/files/storage_paths.h"

namespace {

fuzz_reach::Path g_guarded_loaded("guarded file loaded, saved, loaded back to the same value");
fuzz_reach::Path g_stored_settings_loaded(
    "settings file loaded, saved, loaded and saved to the same bytes");

fuzz_scratch::Folder& TheScratch() {
    static fuzz_scratch::Folder scratch;
    return scratch;
}

bool WriteAll(const std::string& path, const std::string& bytes, bool guarded) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (guarded) return WriteGuardedFile(path.c_str(), data, bytes.size());
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

// Exactly one bencoded value, kept in the context when there is one.
bool OneValue(const uint8_t* data, size_t length, void* context) {
    BencEntity parsed;
    if (BencEntity::Parse(data, &parsed, data + length) != data + length) return false;
    if (context) *static_cast<BencEntity*>(context) = std::move(parsed);
    return true;
}

void CheckGuardedFile(const std::string& content, bool guarded) {
    const std::string path = TheScratch().Path() + "/state.dat";
    if (!WriteAll(path, content, guarded)) return;
    size_t length = 0;
    int error = 0;
    free(ReadGuardedFile(path.c_str(), &length, &error, 1 << 20));
    BencEntity value;
    if (LoadGuardedFile(path.c_str(), OneValue, &value) != GUARDED_LOAD_OK) return;
    const ByteVector saved = BencEntity::SerializeToByteVector(value);
    if (!SaveGuardedFile(path.c_str(), saved, OneValue, nullptr)) return;
    BencEntity again;
    if (LoadGuardedFile(path.c_str(), OneValue, &again) != GUARDED_LOAD_OK || !again.Equals(value))
        __builtin_trap();
    g_guarded_loaded.Hit();
}

void ResetSettings() {
    setting_access::ForEachSetting([](uint32_t id, SettingEntry& entry) {
        ApplySettingDefault(id);
        if (entry.kind() == kSettingFixedBytes || entry.kind() == kSettingBytes)
            setting_access::Bytes(entry).Clear();
        entry.readOnly = 0;
    });
    ResetSettingsFileState();
}

// Loads and saves; the bytes saved, empty when the file did not load.
std::string LoadAndSave(const std::string& path) {
    ResetSettings();
    if (LoadSettings() != GUARDED_LOAD_OK) return std::string();
    MarkSettingsLoaded();
    if (!SaveSettings()) return std::string();
    return ReadAll(path);
}

void CheckSettingsFile(const std::string& content, bool guarded) {
    const std::string previous = GetStoragePath() ? GetStoragePath() : "";
    if (!SetStoragePath(TheScratch().Path())) __builtin_trap();
    const std::string path = TheScratch().Path() + "/" + kSettingsFileName;
    if (WriteAll(path, content, guarded)) {
        const std::string first = LoadAndSave(path);
        if (!first.empty()) {
            TheScratch().Empty();
            if (!WriteAll(path, first, false) || LoadAndSave(path) != first) __builtin_trap();
            g_stored_settings_loaded.Hit();
        }
    }
    ResetSettings();
    SetStoragePath(previous);
}

}  // namespace

int StoredFilesFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    if (choice & 1) {
        CheckSettingsFile(content, choice & 2);
    } else {
        CheckGuardedFile(content, choice & 2);
    }
    TheScratch().Empty();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return StoredFilesFuzzOne(data, size);
}
#endif
