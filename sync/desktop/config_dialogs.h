// What the two set-up dialogs do, apart from their windows: the configuration
// a managed agent without one is given ("sync.conf" in the storage folder,
// chosen as a file or typed or pasted), and the move of the former
// application's settings folder.
//
// A configuration can hold the server's token and other secrets: it is
// written owner-only, in one rename, and its text never reaches the log.
//
// Threads: any; each call stands alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace config_dialogs {

constexpr const char* kConfigFileName = "sync.conf";
// A configuration bigger than this is no configuration of this program.
constexpr size_t kMaxConfigBytes = 1u << 20;

// The pages of the configuration dialog.
constexpr const char* kConsolePage = "console";
constexpr const char* kPathPage = "path";
constexpr const char* kEditorPage = "editor";

struct DialogError {
    std::string message;
    std::string detail;
};

// The OK of the configuration dialog on `page`. True when the dialog
// succeeds; else the alert to show in *error, and nothing written.
bool ApplyChosenConfig(const std::string& page, const std::string& path_field,
                       const std::string& editor_text, const std::string& storage_folder,
                       DialogError* error);

// The migration's work, off the main thread: the former application is
// stopped (false when it still runs after `limit_seconds`), then its settings
// folder is moved to `current_storage`. A move that fails leaves both folders
// as they were.
bool MigrateFormerSettings(const std::string& former_storage, const std::string& current_storage,
                           int64_t limit_seconds);

}  // namespace config_dialogs
