/*
 * Carries out the OK of the configuration dialog and the move of the former application's
 * settings. For a chosen file or typed text, the order is the same: limit the size, check that it
 * parses to a JSON dictionary, then write it to the storage folder. Nothing is written before the
 * checks pass. Failures come back as a message with a detail for the alert, and success clears
 * both.
 */
#include "sync/desktop/config_dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sync/desktop/small_files.h"
#include "sync/desktop/upgrade_former_app.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_json.h"

namespace config_dialogs {

namespace {

// Text that parses to something other than a dictionary, such as a list, is refused as well.
bool IsJsonObject(const std::string& text) {
    BencJson json(text.data(), text.size());
    return json.Succeeded() && json.GetResultDict() != nullptr;
}

// The chosen file's text; false with the reason.
bool ReadConfig(const std::string& path, std::string* text, std::string* reason) {
    int error = 0;
    switch (ReadSmallFile(path, kMaxConfigBytes, true, text, &error)) {
        case SmallFileRead::kOk:
            return true;
        case SmallFileRead::kCannotOpen:
            *reason = strerror(error);
            return false;
        case SmallFileRead::kNotAFile:
            *reason = "not a file";
            return false;
        case SmallFileRead::kTooBig:
            *reason = "the file is too big for a configuration";
            return false;
    }
    // Each listed result returns inside the switch; this line serves a value outside them.
    return false;
}

bool WriteConfig(const std::string& destination, const std::string& text, bool replace,
                 std::string* reason) {
    int error = 0;
    if (WriteOwnerOnlyFile(destination, text, replace, &error)) return true;
    *reason = strerror(error);
    return false;
}

}  // namespace

bool ApplyChosenConfig(const std::string& page, const std::string& path_field,
                       const std::string& editor_text, const std::string& storage_folder,
                       DialogError* error) {
    *error = {};
    const std::string destination = storage_folder + "/" + kConfigFileName;
    // This page needs no file: it succeeds with the error cleared and nothing read or written.
    if (page == kConsolePage) return true;
    if (page == kPathPage) {
        // Set before the checks so that each early return below carries it; only success clears it
        // again. An empty path gives this message without a detail.
        error->message = "Please choose config file";
        if (path_field.empty()) return false;
        struct stat info {};
        // Asked first to give a missing file its own wording; ReadConfig still reports a file that
        // vanishes after this.
        if (stat(path_field.c_str(), &info) != 0) {
            error->detail = "File '" + path_field + "' does not exist";
            return false;
        }
        std::string text;
        std::string reason;
        if (!ReadConfig(path_field, &text, &reason)) {
            error->detail = "Failed to copy config file: " + reason;
            return false;
        }
        if (!IsJsonObject(text)) {
            error->detail = "Failed to copy config file: the file holds no JSON configuration";
            return false;
        }
        // Passes false for replace, where the editor page passes true; a failed write gives its
        // system error as the detail.
        if (!WriteConfig(destination, text, false, &reason)) {
            error->detail = "Failed to copy config file: " + reason;
            return false;
        }
        LogMessage(LOG_CORE, "Configuration copied to %s (%d bytes)", destination.c_str(),
                   static_cast<int>(text.size()));
        *error = {};
        return true;
    }
    if (page == kEditorPage) {
        error->message = "Unnable to save configuration file";
        std::string reason;
        // Typed text does not pass through ReadConfig, so the limit is applied here. Exactly
        // 1048576 bytes is still accepted.
        if (editor_text.size() > kMaxConfigBytes) {
            error->detail = "Error: the text is too big for a configuration";
            return false;
        }
        if (!IsJsonObject(editor_text)) {
            error->detail = "Error: the text is no JSON configuration";
            return false;
        }
        if (!WriteConfig(destination, editor_text, true, &reason)) {
            error->detail = "Error: " + reason;
            return false;
        }
        LogMessage(LOG_CORE, "Configuration written to %s (%d bytes)", destination.c_str(),
                   static_cast<int>(editor_text.size()));
        *error = {};
        return true;
    }
    error->message = "Invalid choice";
    return false;
}

bool MigrateFormerSettings(const std::string& former_storage, const std::string& current_storage,
                           int64_t limit_seconds) {
    // The stop comes first so that the folder is not moved while its owner still runs. The result
    // speaks only for the stop: true does not say that the move succeeded.
    if (!Upgrade::StopFormerApp(former_storage, limit_seconds)) return false;
    Upgrade::MigrateFromFormerApp(former_storage, current_storage, limit_seconds);
    return true;
}

}  // namespace config_dialogs
