/*
 * Turns sync error codes into names and user-facing texts, and names back into codes, all from one
 * constant table. Lookups by code go through a binary search over that table, lookups by name
 * through a map built from it on first use. The text functions build on each other: the plain text
 * of a code is the base, and the variants with details or a system error append to it. Nothing
 * here changes after it is built, so the functions share no mutable state of their own.
 */
#include "sync/settings/sync_error.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

#include "sync/lang/localize.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"

namespace {

// Fills the %s of the table texts marked kLocalizedFormatted. Texts of the other two kinds are
// never formatted, so a product name in them is spelled out in the text itself.
constexpr const char* kAppDisplayName = "Vantrel Vudi";

// Says how SyncErrorToText treats a row's text. It matters only for rows that have a text; where
// the text is null the name is returned before the use is looked at.
enum TextUse : uint8_t {
    kPlain,
    kLocalized,
    // Localised, then formatted with the application's display name.
    kLocalizedFormatted,
};

// The pointers refer to string literals, which live as long as the program, so rows can be handed
// out by pointer and their names used as map keys without copying.
struct SyncErrorInfo {
    SYNC_ERROR code;
    const char* name;
    const char* text;  // null: the name stands for the text
    TextUse use;
};

// Each code's name is its own enumerator's, spelled once.
#define ERROR_ROW(code, text, use) \
    SyncErrorInfo {                \
        code, #code, text, use     \
    }

// Rows must stay in ascending order of their numeric code, because FindInfo searches by halving; a
// new row belongs at the place its code gives it, not simply at the end or beside related texts. A
// null text and an empty one differ: SE_NO_ERROR has "" and so yields an empty text, while
// SE_UNKNOWN_ERROR has null and yields its own name. A text marked kLocalized or
// kLocalizedFormatted is also the key passed to LocalizeString, so rewording it changes what is
// looked up.
constexpr SyncErrorInfo kSyncErrors[] = {
    ERROR_ROW(SE_INVALID_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_NO_ERROR, "", kPlain),
    ERROR_ROW(SE_INVALID_PARAMETER, nullptr, kPlain),
    ERROR_ROW(SE_OPERATION_DENIED, nullptr, kPlain),
    ERROR_ROW(SE_UNKNOWN_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_UNMANAGED_FOLDER, nullptr, kPlain),
    ERROR_ROW(SE_NO_OWNER_PERMISSIONS, nullptr, kPlain),
    ERROR_ROW(SE_OPERATION_DELAYED, nullptr, kPlain),
    ERROR_ROW(SE_MISSING_REQUIRED_PARAMETER, nullptr, kPlain),
    ERROR_ROW(SE_INVALID_PARAMETER_VALUE, nullptr, kPlain),
    ERROR_ROW(SE_OBJECT_NOT_FOUND, nullptr, kPlain),
    ERROR_ROW(SE_OBJECT_EXISTS, nullptr, kPlain),
    ERROR_ROW(SE_NO_TRACKER_CONNECTION, "There's no connection to tracker", kPlain),
    ERROR_ROW(SE_NO_NETWORK, "No network connection", kPlain),
    ERROR_ROW(SE_NO_TRACKER_LIST_ERROR, "There is no list of trackers", kPlain),
    ERROR_ROW(SE_NO_RELAY_CONNECTION, "No connection to relay server", kPlain),
    ERROR_ROW(SE_NOT_ENOUGH_MEMORY, "Vudi consumes too much memory. It may run slower than usual",
              kPlain),
    ERROR_ROW(SE_OPERATION_ABORTED, nullptr, kPlain),
    ERROR_ROW(SE_POST_COMMAND_FAILED, "'After an agent completes downloading' script failed",
              kPlain),
    ERROR_ROW(SE_PRE_COMMAND_FAILED, "'Before file-indexing begins' script failed", kPlain),
    ERROR_ROW(SE_COMPLETE_COMMAND_FAILED, "'After all agents complete downloading' script failed",
              kPlain),
    ERROR_ROW(SE_BIND_PORT_BUSY, "Bind port is busy", kPlain),
    ERROR_ROW(SE_NO_WARNING, nullptr, kPlain),
    ERROR_ROW(SE_OPERATION_IS_QUEUED, nullptr, kPlain),
    ERROR_ROW(SE_RUNNING_OUT_OF_FREE_SPACE, nullptr, kPlain),
    ERROR_ROW(SE_MASTER_FOLDER_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_RELAY_CONNECTION_ONLY, nullptr, kPlain),
    ERROR_ROW(SE_NO_ONLINE_PEERS, nullptr, kPlain),
    ERROR_ROW(SE_SETTINGS_NO_ACCESS, "Can't load/save the settings file", kPlain),
    ERROR_ROW(SE_NO_MANAGEMENT_SERVER_CONNECTION, "No connection to Management Console", kPlain),
    ERROR_ROW(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT,
              "Failed to connect to Management Console: wrong certificate fingerprint", kPlain),
    ERROR_ROW(SE_SHUTTING_DOWN, nullptr, kPlain),
    ERROR_ROW(SE_TOO_MANY_OPEN_FILES, "Too many open files", kPlain),
    ERROR_ROW(SE_SCRIPT_STDERR, nullptr, kPlain),
    ERROR_ROW(SE_FS_NO_FOLDER, "Can't open the destination folder.", kLocalized),
    ERROR_ROW(SE_FS_NO_PERMISSIONS, "Don't have permissions to write to the selected folder.",
              kLocalized),
    ERROR_ROW(SE_FS_NOT_ENOUGH_FREE_SPACE, "Not enough free space on the drive.", kLocalized),
    ERROR_ROW(SE_FS_NOT_MOUNTED_FOLDER, "%s cannot identify the destination folder.",
              kLocalizedFormatted),
    ERROR_ROW(SE_FS_INVALID_FOLDER_OWNERSHIP,
              "Destination folder cannot be identified. Would you like to reset ownership?",
              kLocalized),
    ERROR_ROW(SE_FS_FOLDER_NOT_EMPTY, "Destination folder is not empty.  Add anyway?", kLocalized),
    ERROR_ROW(SE_FS_RO_FOLDER_NOT_EMPTY,
              "Destination folder is not empty and files could be overwritten.  Add anyway?",
              kLocalized),
    ERROR_ROW(SE_FS_INVALID_MUTEX_FILE, nullptr, kPlain),
    ERROR_ROW(SE_FS_RESTRICTED_AREA, "Access to destination folder not permitted", kLocalized),
    ERROR_ROW(SE_FS_FOLDER_EXISTS, "Destination folder already exists", kLocalized),
    ERROR_ROW(SE_FS_DATABASE_ERROR, "Database error.", kLocalized),
    ERROR_ROW(SE_FS_ACCESS_REVOKED, nullptr, kPlain),
    ERROR_ROW(SE_FS_LOCKED_FILES, nullptr, kPlain),
    ERROR_ROW(SE_FS_CANNOT_WRITE_ACL, "FS permissions can't be applied.", kLocalized),
    ERROR_ROW(SE_FS_FILE_WAS_MODIFIED, nullptr, kPlain),
    ERROR_ROW(SE_FS_INVALIDATED_FILE, nullptr, kPlain),
    ERROR_ROW(SE_FS_CANNOT_READ_ACL, nullptr, kPlain),
    ERROR_ROW(SE_FS_CANNOT_SET_MODIFICATION_TIME, nullptr, kPlain),
    ERROR_ROW(SE_FS_INVALID_FILENAME, nullptr, kPlain),
    ERROR_ROW(SE_FS_TOO_BIG_FILE, nullptr, kPlain),
    ERROR_ROW(SE_FS_FILE_PERMISSIONS_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH,
              "Changing folder path between object storage and local file system is not supported",
              kPlain),
    ERROR_ROW(SE_FS_MALFORMED_CLOUD_PATH, "Object storage location is invalid", kPlain),
    ERROR_ROW(SE_FS_TOO_MANY_SUBSCRIPTIONS,
              "Vantrel Vudi run out of system notify watchers. Updated files will be uploaded only "
              "after periodic folder rescan",
              kPlain),
    ERROR_ROW(SE_FS_CONFLICT_FILENAME, nullptr, kPlain),
    ERROR_ROW(SE_SM_DUPLICATE_FOLDER, "Selected folder is already added to %s.",
              kLocalizedFormatted),
    ERROR_ROW(SE_SM_INVALID_SECRET,
              "This secret is invalid.\nPlease generate a new secret or enter the secret for your "
              "shared folder.",
              kLocalized),
    ERROR_ROW(SE_SM_SYNC_FOLDER_INSIDE_FOLDER,
              "This folder cannot be added to %s. It contains a folder that is already syncing.",
              kLocalizedFormatted),
    ERROR_ROW(SE_SM_FOLDER_INSIDE_SYNC_FOLDER,
              "You don't have enough permissions to share part of a read-only folder. Please "
              "choose another folder.",
              kLocalizedFormatted),
    ERROR_ROW(SE_SM_INVALID_FOLDER_TYPE, "Invalid folder type.", kLocalized),
    ERROR_ROW(SE_SM_NO_IDENTITY, nullptr, kPlain),
    ERROR_ROW(SE_SM_PARENT_NESTED_FOLDER, nullptr, kPlain),
    ERROR_ROW(SE_SM_NOT_INITIALIZED, nullptr, kPlain),
    ERROR_ROW(SE_SM_CHILD_NESTED_FOLDER,
              "This folder cannot be added to %s. Its nested folder has Selective Vudi enabled "
              "within another job.",
              kLocalizedFormatted),
    ERROR_ROW(SE_SM_INVALID_IDENTITY, nullptr, kPlain),
    ERROR_ROW(SE_SM_SYNC_FOLDER_DELETE_PENDING, "Folder is awaiting removal", kPlain),
    ERROR_ROW(SE_MC_EXCESSIVE_TIME_DIFF, "Excessive time difference", kPlain),
    ERROR_ROW(SE_MC_INVALID_MESSAGE, nullptr, kPlain),
    ERROR_ROW(SE_MC_INVALID_HASH, nullptr, kPlain),
    ERROR_ROW(SE_MC_INVALID_OR_MISSING_PARAMETER, nullptr, kPlain),
    ERROR_ROW(SE_MC_DICTIONARY_CREATION_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_MC_FILE_ENTRY_CREATION_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_MC_BAD_SIGNATURE, nullptr, kPlain),
    ERROR_ROW(SE_MC_HASH_CHANGED_DURING_MERGE, nullptr, kPlain),
    ERROR_ROW(SE_MC_INVALID_ACL, nullptr, kPlain),
    ERROR_ROW(SE_SD_SEVERAL_FOLDERS_SELECTED, "Only one folder at a time may be selected to share",
              kPlain),
    ERROR_ROW(SE_SD_DIRECTORY_NOT_EXISTS, "Directory does not exist", kPlain),
    ERROR_ROW(SE_SD_OPERATION_DELAYED, "The operation will be performed later", kPlain),
    ERROR_ROW(SE_SD_CANT_SHARE_PENDING_FOLDER, "Can not share pending folder", kPlain),
    ERROR_ROW(SE_SD_SYNC_FOLDER_NOT_FOUND, "Can't find Vudi folder for path", kPlain),
    ERROR_ROW(SE_SD_SYNC_PATH_NOT_FOUND, "Can't find Vudi path", kPlain),
    ERROR_ROW(SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES, nullptr, kPlain),
    ERROR_ROW(SE_SD_SS_FOLDER_IS_DISABLED, nullptr, kPlain),
    ERROR_ROW(SE_SD_SS_FOLDER_IS_PAUSED, nullptr, kPlain),
    ERROR_ROW(SE_SD_SS_FOLDER_IS_SYNCING, nullptr, kPlain),
    ERROR_ROW(SE_SD_SS_UNKNOWN_PLACEHOLDER, nullptr, kPlain),
    ERROR_ROW(SE_SD_SS_INCORRECT_PLACEHOLDER, nullptr, kPlain),
    ERROR_ROW(SE_SD_CANT_SHARE_ITEMS, "Only files and folders can be shared", kPlain),
    ERROR_ROW(SE_WU_PASSWORD_MISMATCH, nullptr, kPlain),
    ERROR_ROW(SE_WU_PASSWORD_EMPTY, nullptr, kPlain),
    ERROR_ROW(SE_WU_MISSING_USERNAME, nullptr, kPlain),
    ERROR_ROW(SE_WU_TOO_MANY_CONNECTIONS, nullptr, kPlain),
    ERROR_ROW(SE_WU_CONNECTION_NOT_INITIALIZED, nullptr, kPlain),
    ERROR_ROW(SE_MF_ALREADY_EXISTS, nullptr, kPlain),
    ERROR_ROW(SE_MF_NOT_EXISTS, "Master folder does not exist.", kPlain),
    ERROR_ROW(SE_MF_INCOMPATIBLE_DEVICE, nullptr, kPlain),
    ERROR_ROW(SE_SL_INVALID_LINK, "Invalid link", kLocalized),
    ERROR_ROW(SE_SL_UNSUPPORTED_VERSION, nullptr, kPlain),
    ERROR_ROW(SE_MASK_NON_OVERLAP, nullptr, kPlain),
    ERROR_ROW(SE_TRACKER_NOT_RESPONDING, nullptr, kPlain),
    ERROR_ROW(SE_TRACKER_CONNECTION_CLOSED, nullptr, kPlain),
    ERROR_ROW(SE_NET_TUNNEL_COMPRESSION_MISCONFIG, nullptr, kPlain),
    ERROR_ROW(SE_NET_TIMEOUT, nullptr, kPlain),
    ERROR_ROW(SE_NET_TCP_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_NET_UTP_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_NET_UTP2_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_NET_COMPRESSION_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_NET_STREAM_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_NET_PROTOCOL_DISABLED, "Protocol disabled", kPlain),
    ERROR_ROW(SE_NET_PEER_DISALLOWED, "Peer disallowed", kPlain),
    ERROR_ROW(SE_NET_REQUEST_RESTART, nullptr, kPlain),
    ERROR_ROW(SE_NET_RESTART, nullptr, kPlain),
    ERROR_ROW(SE_ENC_UNKNOWN_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_ENC_FORBIDDEN_BY_REMOTE, nullptr, kPlain),
    ERROR_ROW(SE_ENC_PEER_VERIFY_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_ENC_NEGOTIATION_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_ENC_FATAL_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_ENC_SRP_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_ENC_TLS_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_HTTP_API_INIT_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_HTTP_UI_INIT_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_HTTP_CLIENT_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_HTTP_CLIENT_INCOMPLETE_HEADER, nullptr, kPlain),
    ERROR_ROW(SE_HTTP_CLIENT_INCOMPLETE_BODY, nullptr, kPlain),
    ERROR_ROW(SE_NET_UTP3_ERROR, nullptr, kPlain),
    ERROR_ROW(SE_SYNC_ID_ACCESS_DENIED,
              "Not enough permissions to create identifying .sync/ID file for this shared folder",
              kPlain),
    ERROR_ROW(SE_SYNC_ID_DELETED, "Share's identifying .sync/ID file is missing", kPlain),
    ERROR_ROW(SE_SYNC_ID_CORRUPTED, "Share's identifying .sync/ID file is broken", kPlain),
    ERROR_ROW(SE_STUCK_JOBS_ACTIVITY_ERROR,
              "Some internal tasks are taking too much time to complete", kPlain),
    ERROR_ROW(SE_FILE_ENTRY, "Can't download file", kPlain),
    ERROR_ROW(SE_CONNECTION_THROTTLING,
              "Connection disabled temporarily, too many recent disconnects", kPlain),
};

#undef ERROR_ROW

// Returns the row of the code, or null when the table has none. The pointer refers to the constant
// table, so callers may keep it and never free it.
const SyncErrorInfo* FindInfo(SYNC_ERROR code) {
    // The codes are ascending, so a binary search finds the entry.
    const SyncErrorInfo* first = std::begin(kSyncErrors);
    const SyncErrorInfo* last = std::end(kSyncErrors);
    // Gives the first row whose code is not below the one sought. For a code that falls in a gap
    // between two rows this is the next higher row, and for a code above them all it is the end.
    const SyncErrorInfo* it = std::lower_bound(
        first, last, code, [](const SyncErrorInfo& info, SYNC_ERROR c) { return info.code < c; });
    // The end test has to come first, since the end points past the table and must not be read.
    // The equality test then turns the neighbour found for a code in a gap into null.
    return it != last && it->code == code ? it : nullptr;
}

// The reverse index of the table. Its keys are views of the name literals, so they stay valid for
// the life of the map, and the reference returned may be used from several threads because the map
// is only read.
const std::map<std::string_view, SYNC_ERROR>& NameMap() {
    // Built once, thread-safely, on first use; never changed afterwards.
    static const std::map<std::string_view, SYNC_ERROR> map = [] {
        std::map<std::string_view, SYNC_ERROR> built;
        // emplace keeps an entry that is already there, so if a code were listed twice the first
        // row would count.
        for (const SyncErrorInfo& info : kSyncErrors) built.emplace(info.name, info.code);
        return built;
    }();
    return map;
}

}  // namespace

// A code without a row gives an empty string here, not the numbered message that SyncErrorToText
// makes, so callers can tell an unknown code by the empty result.
std::string SyncErrorToName(SYNC_ERROR code) {
    const SyncErrorInfo* info = FindInfo(code);
    return info != nullptr ? info->name : std::string();
}

// The match is exact and case-sensitive, on the full enumerator name: "SE_NO_NETWORK" is found,
// "NO_NETWORK" is not. An unknown or empty name gives SE_INVALID_ERROR, which is also the answer
// for the name "SE_INVALID_ERROR", so the two cases look alike to the caller. A code without a row
// therefore does not survive a trip through SyncErrorToName and back.
SYNC_ERROR SyncErrorFromName(const std::string& name) {
    const auto& map = NameMap();
    // The view only borrows the characters of name for the lookup, which avoids building another
    // string; the map does not keep it.
    auto it = map.find(std::string_view(name));
    return it != map.end() ? it->second : SE_INVALID_ERROR;
}

// Tries three sources in order: a numbered message for a code without a row, the name for a row
// without a text, and otherwise the row's text treated as its use says.
std::string SyncErrorToText(SYNC_ERROR code) {
    const SyncErrorInfo* info = FindInfo(code);
    // The pattern is localised before the number goes in, so one translation serves every unknown
    // code and has to keep the %d.
    if (info == nullptr)
        return Strfmt_String(LocalizeString("Unknown error %d"), static_cast<int>(code));
    // Tests for null, not for emptiness, so the empty text of SE_NO_ERROR is returned as it is and
    // not replaced by the name.
    if (info->text == nullptr) return info->name;
    switch (info->use) {
        case kPlain:
            return info->text;
        case kLocalized:
            return LocalizeString(info->text);
        case kLocalizedFormatted:
            // Localising comes before formatting because the lookup needs the pattern with its %s
            // still in place. For SE_SM_DUPLICATE_FOLDER, left untranslated, the result is
            // "Selected folder is already added to Vantrel Vudi."
            return Strfmt_String(LocalizeString(info->text), kAppDisplayName);
    }
    // Reached only if use holds none of the three listed values; the text then goes out
    // untranslated and unformatted. A new TextUse value needs its own case above to be treated
    // differently.
    return info->text;
}

// Empty details add no separator. SE_BIND_PORT_BUSY with the details "8080" gives "Bind port is
// busy: 8080", and without details just "Bind port is busy".
std::string SyncErrorToTextWithDetails(SYNC_ERROR code, const std::string& details) {
    if (details.empty()) return SyncErrorToText(code);
    // The text and the details are passed as arguments, never as the pattern, so a percent sign in
    // a path or message is copied literally. Being passed through c_str(), the details end at
    // their first zero byte.
    return Strfmt_String("%s: %s", SyncErrorToText(code).c_str(), details.c_str());
}

// The system part is added whatever the number is, zero included, so callers should choose this
// form only when they have an errno value to show. The number follows its description in brackets,
// which keeps it readable in a report even where the description is in another language.
std::string SyncErrorToSystemText(SYNC_ERROR code, int32_t system_error) {
    // The temporary strings behind both c_str() calls live until the end of the full expression,
    // that is, until the result has been formatted.
    return Strfmt_String("%s (system error: %s(%d))", SyncErrorToText(code).c_str(),
                         ErrnoToString(system_error).c_str(), static_cast<int>(system_error));
}
