/*
 * Turns SYNC_ERROR codes into names and messages, and names back into codes, all from one constant
 * table. Lookups by code go through FindInfo, a binary search over the table; lookups by name go
 * through NameMap, an index made from the same rows. SyncErrorToText chooses the wording, and the
 * two functions after it build on its result, adding the caller's details or the operating
 * system's message. The table and the index are constant once built, so reading them takes no
 * lock.
 */
#include "sync/core/sync_error.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

#include "sync/lang/localize.h"
#include "sync/util/strfmt.h"

namespace {

// Fills the %s of the kLocalizedFormatted texts. Texts of the other kinds are not formatted, so a
// product name in them is spelled out in the row itself.
constexpr const char* kAppDisplayName = "Vantrel Vudi";

// Tells SyncErrorToText how to treat a row's text. It has no effect on a row whose text is null,
// since that case is settled before the kind is looked at.
enum TextUse : uint8_t {
    // The text is returned exactly as written in the table, without passing through
    // LocalizeString, so it reads the same in every language.
    kPlain,
    // The text is passed through LocalizeString and returned without formatting, so a %s in such a
    // row would reach the user as it stands.
    kLocalized,
    // Localised, then formatted with the application's display name.
    kLocalizedFormatted,
};

// One row of the table: all that is known about a code. The pointers refer to string literals,
// which live as long as the process, so rows can be handed out by pointer and names used as map
// keys without copying.
struct SyncErrorInfo {
    SYNC_ERROR code;
    // Serves both as the answer of SyncErrorToName and as the key for SyncErrorFromName, so it
    // must be unique: NameMap keeps the first row of a repeated name, and the later code could no
    // longer be reached by name.
    const char* name;
    const char* text;  // null: the name stands for the text
    TextUse use;
};

// Rows must stay in ascending order of the numeric value of code, not of the name: FindInfo
// searches by halves, and a misplaced row could make itself or its neighbours impossible to find.
// A new error needs just one row here to work in both directions. For the localised kinds, the
// text is also the argument given to LocalizeString, so rewording a row changes what is looked up
// there. A text with a %s belongs to kLocalizedFormatted.
constexpr SyncErrorInfo kSyncErrors[] = {
    {SE_INVALID_ERROR, "SE_INVALID_ERROR", nullptr, kPlain},
    {SE_NO_ERROR, "SE_NO_ERROR", "", kPlain},
    {SE_INVALID_PARAMETER, "SE_INVALID_PARAMETER", nullptr, kPlain},
    {SE_OPERATION_DENIED, "SE_OPERATION_DENIED", nullptr, kPlain},
    {SE_UNKNOWN_ERROR, "SE_UNKNOWN_ERROR", nullptr, kPlain},
    {SE_UNMANAGED_FOLDER, "SE_UNMANAGED_FOLDER", nullptr, kPlain},
    {SE_NO_OWNER_PERMISSIONS, "SE_NO_OWNER_PERMISSIONS", nullptr, kPlain},
    {SE_OPERATION_DELAYED, "SE_OPERATION_DELAYED", nullptr, kPlain},
    {SE_MISSING_REQUIRED_PARAMETER, "SE_MISSING_REQUIRED_PARAMETER", nullptr, kPlain},
    {SE_INVALID_PARAMETER_VALUE, "SE_INVALID_PARAMETER_VALUE", nullptr, kPlain},
    {SE_OBJECT_NOT_FOUND, "SE_OBJECT_NOT_FOUND", nullptr, kPlain},
    {SE_OBJECT_EXISTS, "SE_OBJECT_EXISTS", nullptr, kPlain},
    {SE_NO_TRACKER_CONNECTION, "SE_NO_TRACKER_CONNECTION", "There's no connection to tracker", kPlain},
    {SE_NO_NETWORK, "SE_NO_NETWORK", "No network connection", kPlain},
    {SE_NO_TRACKER_LIST_ERROR, "SE_NO_TRACKER_LIST_ERROR", "There is no list of trackers", kPlain},
    {SE_NO_RELAY_CONNECTION, "SE_NO_RELAY_CONNECTION", "No connection to relay server", kPlain},
    {SE_NOT_ENOUGH_MEMORY, "SE_NOT_ENOUGH_MEMORY", "Vudi consumes too much memory. It may run slower than usual", kPlain},
    {SE_OPERATION_ABORTED, "SE_OPERATION_ABORTED", nullptr, kPlain},
    {SE_POST_COMMAND_FAILED, "SE_POST_COMMAND_FAILED", "'After an agent completes downloading' script failed", kPlain},
    {SE_PRE_COMMAND_FAILED, "SE_PRE_COMMAND_FAILED", "'Before file-indexing begins' script failed", kPlain},
    {SE_COMPLETE_COMMAND_FAILED, "SE_COMPLETE_COMMAND_FAILED", "'After all agents complete downloading' script failed", kPlain},
    {SE_BIND_PORT_BUSY, "SE_BIND_PORT_BUSY", "Bind port is busy", kPlain},
    {SE_NO_WARNING, "SE_NO_WARNING", nullptr, kPlain},
    {SE_OPERATION_IS_QUEUED, "SE_OPERATION_IS_QUEUED", nullptr, kPlain},
    {SE_RUNNING_OUT_OF_FREE_SPACE, "SE_RUNNING_OUT_OF_FREE_SPACE", nullptr, kPlain},
    {SE_MASTER_FOLDER_ERROR, "SE_MASTER_FOLDER_ERROR", nullptr, kPlain},
    {SE_RELAY_CONNECTION_ONLY, "SE_RELAY_CONNECTION_ONLY", nullptr, kPlain},
    {SE_NO_ONLINE_PEERS, "SE_NO_ONLINE_PEERS", nullptr, kPlain},
    {SE_SETTINGS_NO_ACCESS, "SE_SETTINGS_NO_ACCESS", "Can't load/save the settings file", kPlain},
    {SE_NO_MANAGEMENT_SERVER_CONNECTION, "SE_NO_MANAGEMENT_SERVER_CONNECTION", "No connection to Management Console", kPlain},
    {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, "SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT", "Failed to connect to Management Console: wrong certificate fingerprint", kPlain},
    {SE_SHUTTING_DOWN, "SE_SHUTTING_DOWN", nullptr, kPlain},
    {SE_TOO_MANY_OPEN_FILES, "SE_TOO_MANY_OPEN_FILES", "Too many open files", kPlain},
    {SE_SCRIPT_STDERR, "SE_SCRIPT_STDERR", nullptr, kPlain},
    {SE_FS_NO_FOLDER, "SE_FS_NO_FOLDER", "Can't open the destination folder.", kLocalized},
    {SE_FS_NO_PERMISSIONS, "SE_FS_NO_PERMISSIONS", "Don't have permissions to write to the selected folder.", kLocalized},
    {SE_FS_NOT_ENOUGH_FREE_SPACE, "SE_FS_NOT_ENOUGH_FREE_SPACE", "Not enough free space on the drive.", kLocalized},
    {SE_FS_NOT_MOUNTED_FOLDER, "SE_FS_NOT_MOUNTED_FOLDER", "%s cannot identify the destination folder.", kLocalizedFormatted},
    {SE_FS_INVALID_FOLDER_OWNERSHIP, "SE_FS_INVALID_FOLDER_OWNERSHIP", "Destination folder cannot be identified. Would you like to reset ownership?", kLocalized},
    {SE_FS_FOLDER_NOT_EMPTY, "SE_FS_FOLDER_NOT_EMPTY", "Destination folder is not empty.  Add anyway?", kLocalized},
    {SE_FS_RO_FOLDER_NOT_EMPTY, "SE_FS_RO_FOLDER_NOT_EMPTY", "Destination folder is not empty and files could be overwritten.  Add anyway?", kLocalized},
    {SE_FS_INVALID_MUTEX_FILE, "SE_FS_INVALID_MUTEX_FILE", nullptr, kPlain},
    {SE_FS_RESTRICTED_AREA, "SE_FS_RESTRICTED_AREA", "Access to destination folder not permitted", kLocalized},
    {SE_FS_FOLDER_EXISTS, "SE_FS_FOLDER_EXISTS", "Destination folder already exists", kLocalized},
    {SE_FS_DATABASE_ERROR, "SE_FS_DATABASE_ERROR", "Database error.", kLocalized},
    {SE_FS_ACCESS_REVOKED, "SE_FS_ACCESS_REVOKED", nullptr, kPlain},
    {SE_FS_LOCKED_FILES, "SE_FS_LOCKED_FILES", nullptr, kPlain},
    {SE_FS_CANNOT_WRITE_ACL, "SE_FS_CANNOT_WRITE_ACL", "FS permissions can't be applied.", kLocalized},
    {SE_FS_FILE_WAS_MODIFIED, "SE_FS_FILE_WAS_MODIFIED", nullptr, kPlain},
    {SE_FS_INVALIDATED_FILE, "SE_FS_INVALIDATED_FILE", nullptr, kPlain},
    {SE_FS_CANNOT_READ_ACL, "SE_FS_CANNOT_READ_ACL", nullptr, kPlain},
    {SE_FS_CANNOT_SET_MODIFICATION_TIME, "SE_FS_CANNOT_SET_MODIFICATION_TIME", nullptr, kPlain},
    {SE_FS_INVALID_FILENAME, "SE_FS_INVALID_FILENAME", nullptr, kPlain},
    {SE_FS_TOO_BIG_FILE, "SE_FS_TOO_BIG_FILE", nullptr, kPlain},
    {SE_FS_FILE_PERMISSIONS_ERROR, "SE_FS_FILE_PERMISSIONS_ERROR", nullptr, kPlain},
    {SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH, "SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH", "Changing folder path between object storage and local file system is not supported", kPlain},
    {SE_FS_MALFORMED_CLOUD_PATH, "SE_FS_MALFORMED_CLOUD_PATH", "Object storage location is invalid", kPlain},
    {SE_FS_TOO_MANY_SUBSCRIPTIONS, "SE_FS_TOO_MANY_SUBSCRIPTIONS", "Vantrel Vudi run out of system notify watchers. Updated files will be uploaded only after periodic folder rescan", kPlain},
    {SE_FS_CONFLICT_FILENAME, "SE_FS_CONFLICT_FILENAME", nullptr, kPlain},
    {SE_SM_DUPLICATE_FOLDER, "SE_SM_DUPLICATE_FOLDER", "Selected folder is already added to %s.", kLocalizedFormatted},
    {SE_SM_INVALID_SECRET, "SE_SM_INVALID_SECRET", "This secret is invalid.\nPlease generate a new secret or enter the secret for your shared folder.", kLocalized},
    {SE_SM_SYNC_FOLDER_INSIDE_FOLDER, "SE_SM_SYNC_FOLDER_INSIDE_FOLDER", "This folder cannot be added to %s. It contains a folder that is already syncing.", kLocalizedFormatted},
    {SE_SM_FOLDER_INSIDE_SYNC_FOLDER, "SE_SM_FOLDER_INSIDE_SYNC_FOLDER", "You don't have enough permissions to share part of a read-only folder. Please choose another folder.", kLocalizedFormatted},
    {SE_SM_INVALID_FOLDER_TYPE, "SE_SM_INVALID_FOLDER_TYPE", "Invalid folder type.", kLocalized},
    {SE_SM_NO_IDENTITY, "SE_SM_NO_IDENTITY", nullptr, kPlain},
    {SE_SM_PARENT_NESTED_FOLDER, "SE_SM_PARENT_NESTED_FOLDER", nullptr, kPlain},
    {SE_SM_NOT_INITIALIZED, "SE_SM_NOT_INITIALIZED", nullptr, kPlain},
    {SE_SM_CHILD_NESTED_FOLDER, "SE_SM_CHILD_NESTED_FOLDER", "This folder cannot be added to %s. Its nested folder has Selective Vudi enabled within another job.", kLocalizedFormatted},
    {SE_SM_INVALID_IDENTITY, "SE_SM_INVALID_IDENTITY", nullptr, kPlain},
    {SE_SM_SYNC_FOLDER_DELETE_PENDING, "SE_SM_SYNC_FOLDER_DELETE_PENDING", "Folder is awaiting removal", kPlain},
    {SE_MC_EXCESSIVE_TIME_DIFF, "SE_MC_EXCESSIVE_TIME_DIFF", "Excessive time difference", kPlain},
    {SE_MC_INVALID_MESSAGE, "SE_MC_INVALID_MESSAGE", nullptr, kPlain},
    {SE_MC_INVALID_HASH, "SE_MC_INVALID_HASH", nullptr, kPlain},
    {SE_MC_INVALID_OR_MISSING_PARAMETER, "SE_MC_INVALID_OR_MISSING_PARAMETER", nullptr, kPlain},
    {SE_MC_DICTIONARY_CREATION_ERROR, "SE_MC_DICTIONARY_CREATION_ERROR", nullptr, kPlain},
    {SE_MC_FILE_ENTRY_CREATION_ERROR, "SE_MC_FILE_ENTRY_CREATION_ERROR", nullptr, kPlain},
    {SE_MC_BAD_SIGNATURE, "SE_MC_BAD_SIGNATURE", nullptr, kPlain},
    {SE_MC_HASH_CHANGED_DURING_MERGE, "SE_MC_HASH_CHANGED_DURING_MERGE", nullptr, kPlain},
    {SE_MC_INVALID_ACL, "SE_MC_INVALID_ACL", nullptr, kPlain},
    {SE_SD_SEVERAL_FOLDERS_SELECTED, "SE_SD_SEVERAL_FOLDERS_SELECTED", "Only one folder at a time may be selected to share", kPlain},
    {SE_SD_DIRECTORY_NOT_EXISTS, "SE_SD_DIRECTORY_NOT_EXISTS", "Directory does not exist", kPlain},
    {SE_SD_OPERATION_DELAYED, "SE_SD_OPERATION_DELAYED", "The operation will be performed later", kPlain},
    {SE_SD_CANT_SHARE_PENDING_FOLDER, "SE_SD_CANT_SHARE_PENDING_FOLDER", "Can not share pending folder", kPlain},
    {SE_SD_SYNC_FOLDER_NOT_FOUND, "SE_SD_SYNC_FOLDER_NOT_FOUND", "Can't find Vudi folder for path", kPlain},
    {SE_SD_SYNC_PATH_NOT_FOUND, "SE_SD_SYNC_PATH_NOT_FOUND", "Can't find Vudi path", kPlain},
    {SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES, "SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES", nullptr, kPlain},
    {SE_SD_SS_FOLDER_IS_DISABLED, "SE_SD_SS_FOLDER_IS_DISABLED", nullptr, kPlain},
    {SE_SD_SS_FOLDER_IS_PAUSED, "SE_SD_SS_FOLDER_IS_PAUSED", nullptr, kPlain},
    {SE_SD_SS_FOLDER_IS_SYNCING, "SE_SD_SS_FOLDER_IS_SYNCING", nullptr, kPlain},
    {SE_SD_SS_UNKNOWN_PLACEHOLDER, "SE_SD_SS_UNKNOWN_PLACEHOLDER", nullptr, kPlain},
    {SE_SD_SS_INCORRECT_PLACEHOLDER, "SE_SD_SS_INCORRECT_PLACEHOLDER", nullptr, kPlain},
    {SE_SD_CANT_SHARE_ITEMS, "SE_SD_CANT_SHARE_ITEMS", "Only files and folders can be shared", kPlain},
    {SE_WU_PASSWORD_MISMATCH, "SE_WU_PASSWORD_MISMATCH", nullptr, kPlain},
    {SE_WU_PASSWORD_EMPTY, "SE_WU_PASSWORD_EMPTY", nullptr, kPlain},
    {SE_WU_MISSING_USERNAME, "SE_WU_MISSING_USERNAME", nullptr, kPlain},
    {SE_WU_TOO_MANY_CONNECTIONS, "SE_WU_TOO_MANY_CONNECTIONS", nullptr, kPlain},
    {SE_WU_CONNECTION_NOT_INITIALIZED, "SE_WU_CONNECTION_NOT_INITIALIZED", nullptr, kPlain},
    {SE_MF_ALREADY_EXISTS, "SE_MF_ALREADY_EXISTS", nullptr, kPlain},
    {SE_MF_NOT_EXISTS, "SE_MF_NOT_EXISTS", "Master folder does not exist.", kPlain},
    {SE_MF_INCOMPATIBLE_DEVICE, "SE_MF_INCOMPATIBLE_DEVICE", nullptr, kPlain},
    {SE_SL_INVALID_LINK, "SE_SL_INVALID_LINK", "Invalid link", kLocalized},
    {SE_SL_UNSUPPORTED_VERSION, "SE_SL_UNSUPPORTED_VERSION", nullptr, kPlain},
    {SE_MASK_NON_OVERLAP, "SE_MASK_NON_OVERLAP", nullptr, kPlain},
    {SE_TRACKER_NOT_RESPONDING, "SE_TRACKER_NOT_RESPONDING", nullptr, kPlain},
    {SE_TRACKER_CONNECTION_CLOSED, "SE_TRACKER_CONNECTION_CLOSED", nullptr, kPlain},
    {SE_NET_TUNNEL_COMPRESSION_MISCONFIG, "SE_NET_TUNNEL_COMPRESSION_MISCONFIG", nullptr, kPlain},
    {SE_NET_TIMEOUT, "SE_NET_TIMEOUT", nullptr, kPlain},
    {SE_NET_TCP_ERROR, "SE_NET_TCP_ERROR", nullptr, kPlain},
    {SE_NET_UTP_ERROR, "SE_NET_UTP_ERROR", nullptr, kPlain},
    {SE_NET_UTP2_ERROR, "SE_NET_UTP2_ERROR", nullptr, kPlain},
    {SE_NET_COMPRESSION_ERROR, "SE_NET_COMPRESSION_ERROR", nullptr, kPlain},
    {SE_NET_STREAM_ERROR, "SE_NET_STREAM_ERROR", nullptr, kPlain},
    {SE_NET_PROTOCOL_DISABLED, "SE_NET_PROTOCOL_DISABLED", "Protocol disabled", kPlain},
    {SE_NET_PEER_DISALLOWED, "SE_NET_PEER_DISALLOWED", "Peer disallowed", kPlain},
    {SE_NET_REQUEST_RESTART, "SE_NET_REQUEST_RESTART", nullptr, kPlain},
    {SE_NET_RESTART, "SE_NET_RESTART", nullptr, kPlain},
    {SE_ENC_UNKNOWN_ERROR, "SE_ENC_UNKNOWN_ERROR", nullptr, kPlain},
    {SE_ENC_FORBIDDEN_BY_REMOTE, "SE_ENC_FORBIDDEN_BY_REMOTE", nullptr, kPlain},
    {SE_ENC_PEER_VERIFY_ERROR, "SE_ENC_PEER_VERIFY_ERROR", nullptr, kPlain},
    {SE_ENC_NEGOTIATION_ERROR, "SE_ENC_NEGOTIATION_ERROR", nullptr, kPlain},
    {SE_ENC_FATAL_ERROR, "SE_ENC_FATAL_ERROR", nullptr, kPlain},
    {SE_ENC_SRP_ERROR, "SE_ENC_SRP_ERROR", nullptr, kPlain},
    {SE_ENC_TLS_ERROR, "SE_ENC_TLS_ERROR", nullptr, kPlain},
    {SE_HTTP_API_INIT_ERROR, "SE_HTTP_API_INIT_ERROR", nullptr, kPlain},
    {SE_HTTP_UI_INIT_ERROR, "SE_HTTP_UI_INIT_ERROR", nullptr, kPlain},
    {SE_HTTP_CLIENT_ERROR, "SE_HTTP_CLIENT_ERROR", nullptr, kPlain},
    {SE_HTTP_CLIENT_INCOMPLETE_HEADER, "SE_HTTP_CLIENT_INCOMPLETE_HEADER", nullptr, kPlain},
    {SE_HTTP_CLIENT_INCOMPLETE_BODY, "SE_HTTP_CLIENT_INCOMPLETE_BODY", nullptr, kPlain},
    {SE_NET_UTP3_ERROR, "SE_NET_UTP3_ERROR", nullptr, kPlain},
    {SE_SYNC_ID_ACCESS_DENIED, "SE_SYNC_ID_ACCESS_DENIED", "Not enough permissions to create identifying .sync/ID file for this shared folder", kPlain},
    {SE_SYNC_ID_DELETED, "SE_SYNC_ID_DELETED", "Share's identifying .sync/ID file is missing", kPlain},
    {SE_SYNC_ID_CORRUPTED, "SE_SYNC_ID_CORRUPTED", "Share's identifying .sync/ID file is broken", kPlain},
    {SE_STUCK_JOBS_ACTIVITY_ERROR, "SE_STUCK_JOBS_ACTIVITY_ERROR", "Some internal tasks are taking too much time to complete", kPlain},
    {SE_FILE_ENTRY, "SE_FILE_ENTRY", "Can't download file", kPlain},
    {SE_CONNECTION_THROTTLING, "SE_CONNECTION_THROTTLING", "Connection disabled temporarily, too many recent disconnects", kPlain},
};

// Answers a pointer into the constant table, valid for the life of the process, or null for a code
// that has no row. Callers must handle null, because a SYNC_ERROR variable can hold a number that
// is not in the table.
const SyncErrorInfo* FindInfo(SYNC_ERROR code) {
    // The codes are ascending, so a binary search finds the entry.
    const SyncErrorInfo* first = std::begin(kSyncErrors);
    const SyncErrorInfo* last = std::end(kSyncErrors);
    // The comparison takes a row on the left and a bare code on the right, the order in which
    // lower_bound calls it, so no dummy row has to be made for the search.
    const SyncErrorInfo* it = std::lower_bound(
        first, last, code, [](const SyncErrorInfo& info, SYNC_ERROR c) { return info.code < c; });
    // lower_bound stops at the first row whose code is not less than the one sought, which need
    // not be a match. With rows 1, 3 and 5, a search for 4 stops at 5 and gives null, and a search
    // for 6 ends at last. The test against last comes first because that position must not be
    // read.
    return it != last && it->code == code ? it : nullptr;
}

// The index for the opposite direction, needed because the table is sorted by code and cannot be
// searched by name in the same way. Its keys are views of the literals in the table, so building
// it copies no text.
const std::map<std::string_view, SYNC_ERROR>& NameMap() {
    // Built once, thread-safely, on first use; never changed afterwards.
    static const std::map<std::string_view, SYNC_ERROR> map = [] {
        std::map<std::string_view, SYNC_ERROR> built;
        // emplace leaves an existing key alone, so the first row wins if a name occurs twice.
        for (const SyncErrorInfo& info : kSyncErrors) built.emplace(info.name, info.code);
        return built;
    }();
    return map;
}

// Gives the operating system's message for an errno value. strerror_r is used instead of strerror
// because the latter may share one buffer between threads. The result is a string of its own, so
// it outlives the local buffer.
std::string SystemErrorMessage(int32_t error) {
    char buffer[1024];
    // The GNU form may return a fixed message and leave the buffer unwritten, so it is made a
    // valid empty string beforehand.
    buffer[0] = '\0';
    // The GNU form answers a pointer that may or may not be the buffer.
    const char* message = strerror_r(error, buffer, sizeof(buffer));
    // The conversion to std::string copies the message here, while the buffer still exists.
    return message != nullptr ? message : "";
}

}  // namespace

// Unlike SyncErrorToText, this makes up nothing for a code without a row: the answer is then an
// empty string, which callers can test for.
std::string SyncErrorToName(SYNC_ERROR code) {
    const SyncErrorInfo* info = FindInfo(code);
    return info != nullptr ? info->name : std::string();
}

// The match is exact, including case: "SE_NET_TIMEOUT" is found, "se_net_timeout" is not. An
// unknown name gives SE_INVALID_ERROR, the same answer as the name "SE_INVALID_ERROR" itself, so
// the result alone does not tell the two apart.
SYNC_ERROR SyncErrorFromName(const std::string& name) {
    const auto& map = NameMap();
    // The view lets the map be searched without making another copy of the name; it is used only
    // while name is alive.
    auto it = map.find(std::string_view(name));
    return it != map.end() ? it->second : SE_INVALID_ERROR;
}

// Tries three sources in turn: a numbered message for a code without a row, the name for a row
// without text, and otherwise the row's text treated according to its kind.
std::string SyncErrorToText(SYNC_ERROR code) {
    const SyncErrorInfo* info = FindInfo(code);
    // The number is kept in the message so that an unlisted code can still be identified. If 7 had
    // no row, the untranslated result would be "Unknown error 7".
    if (info == nullptr)
        return Strfmt_String(LocalizeString("Unknown error %d"), static_cast<int>(code));
    // Must come before the switch, whose branches all use text as a string. SE_NET_TIMEOUT, for
    // example, has no text and is shown as "SE_NET_TIMEOUT".
    if (info->text == nullptr) return info->name;
    switch (info->use) {
        case kPlain:
            return info->text;
        case kLocalized:
            return LocalizeString(info->text);
        case kLocalizedFormatted:
            // The translation comes first and the name is put in afterwards, so a translated text
            // must keep its %s. Untranslated, SE_SM_DUPLICATE_FOLDER reads "Selected folder is
            // already added to Vantrel Vudi."
            return Strfmt_String(LocalizeString(info->text), kAppDisplayName);
    }
    // Reached only if use holds a value outside the enumeration. The switch has no default branch,
    // so compilers can warn when a new kind is added without a case.
    return info->text;
}

// Without details the plain text is returned, which avoids a message ending in a bare colon. With
// them, SE_FILE_ENTRY and "a.txt" give "Can't download file: a.txt".
std::string SyncErrorToTextWithDetails(SYNC_ERROR code, const std::string& details) {
    if (details.empty()) return SyncErrorToText(code);
    // The text and the details go in as arguments, not as the format, so a percent sign in a file
    // name is not taken for a format directive. The temporary string behind c_str() lives until
    // the whole expression has been evaluated.
    return Strfmt_String("%s: %s", SyncErrorToText(code).c_str(), details.c_str());
}

// systemError is an errno value that the caller saved; errno itself is not read here, so later
// calls cannot disturb it. On Linux, SE_TOO_MANY_OPEN_FILES with 24 gives "Too many open files
// (system error: Too many open files(24))". The suffix is added for 0 as well, so callers should
// use this only when they have a system error to report.
std::string SyncErrorToSystemText(SYNC_ERROR code, int32_t systemError) {
    return Strfmt_String("%s (system error: %s(%d))", SyncErrorToText(code).c_str(),
                         SystemErrorMessage(systemError).c_str(), static_cast<int>(systemError));
}
