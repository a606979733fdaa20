/*
 * Translates core notifications into numbered events with a JSON payload and passes each one to
 * the virtual Callback that a receiver implements. Payloads that carry data hang everything under
 * one "value" key; the ones that only signal a change pass an empty string. File and folder
 * problems take another path: their English text is localised, its markers are filled, and the
 * result goes out as kMessage. Facts that a notification does not bring along come from the hooks
 * in sources_, which are tested before each call because calling an empty std::function throws.
 * The result of Callback is not used here, so a refused event is not repeated.
 */
#include "sync/gui/ui_events.h"

#include "sync/core/api_serializable.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/access_request.h"
#include "sync/keys/user_identity.h"
#include "sync/lang/localize.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

namespace {

// A localised message's "%s" (and "%d") markers filled in order; the texts
// come from the translation at run time, so they are never used as a format.
std::string FillMarkers(const std::string& format, const std::vector<std::string>& arguments) {
    // Walks the text once and appends arguments straight to the output, so a "%s" inside a folder
    // name is not filled again. With "'%s' after %d min" and {"Docs", "10"} the result is "'Docs'
    // after 10 min".
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == 's' || format[i + 1] == 'd')) {
            // A marker with no argument left vanishes from the output, and surplus arguments are
            // ignored, so a translation with the wrong number of markers cannot read past the
            // list. Arguments go in by position: a translation that swaps two markers also swaps
            // their meaning.
            if (next < arguments.size()) out += arguments[next++];
            ++i;
            continue;
        }
        out += format[i];
    }
    return out;
}

// The id travels as decimal text, because a page that read it as a JavaScript number would lose
// digits above 2^53. No folder gives an empty text, not "0".
std::string FolderIdText(BaseTransfer* transfer) {
    return transfer != nullptr ? std::to_string(transfer->GetTransferId()) : std::string();
}

// The null test comes first, so handlers may pass the core's pointer unchecked and then use the
// transfer once this returns true.
bool IsUserFolder(BaseTransfer* transfer) {
    return transfer != nullptr && !transfer->IsServiceFolder();
}

// Narrower than IsUserFolder: job folders are turned away too. OnFolderError uses this one, while
// the file, disk space and clock messages use the wider test.
bool IsOrdinaryFolder(BaseTransfer* transfer) {
    return IsUserFolder(transfer) && !transfer->IsJob();
}

}  // namespace

std::string UIEventJson(const BencodedDict& dict) {
    return BencEntity::ToJsonString(dict);
}

std::string UIEventTextValue(const std::string& text) {
    BencodedDict dict;
    dict.SetText("value", text);
    return UIEventJson(dict);
}

void SyncUIEventCallbackListener::SendMessage(const char* format, const std::string& argument,
                                              bool can_deferred) {
    // Localising comes before filling, since the lookup needs the fixed English text with its
    // markers; a text already holding a path would match no translation.
    Callback(UIEvent::kMessage, UIEventTextValue(FillMarkers(LocalizeString(format), {argument})),
             can_deferred);
}

void SyncUIEventCallbackListener::SendAccessRequest(int32_t event,
                                                    const std::shared_ptr<AccessRequest>& request) {
    // Without a request no event goes out at all, unlike SendFolderEvent, which still reports a
    // null folder with an empty id.
    if (!request) return;
    BencodedDict dict;
    BencodedDict* value = static_cast<BencodedDict*>(dict.AddDict("value"));
    value->SetText("folder", FolderIdText(request->GetFolder()));
    // A request without an identity still yields the "fingerprint" key, only empty, so the
    // receiver finds the same two keys in each access request event.
    value->SetText("fingerprint",
                   request->GetIdentity() ? request->GetIdentity()->GetUserId() : std::string());
    Callback(event, UIEventJson(dict), false);
}

void SyncUIEventCallbackListener::SendFolderEvent(int32_t event, BaseTransfer* transfer) {
    BencodedDict dict;
    BencodedDict* value = static_cast<BencodedDict*>(dict.AddDict("value"));
    value->SetText("folder", FolderIdText(transfer));
    Callback(event, UIEventJson(dict), false);
}

void SyncUIEventCallbackListener::OnSyncPaused() {
    // Pausing and resuming share one event number; the flag alone tells them apart. The payload is
    // a constant, so it needs no JSON writer.
    Callback(UIEvent::kPaused, "{ \"value\": true}", false);
}

void SyncUIEventCallbackListener::OnSyncResumed() {
    Callback(UIEvent::kPaused, "{ \"value\": false}", false);
}

void SyncUIEventCallbackListener::OnNewAccessRequest(
    const std::shared_ptr<AccessRequest>& request) {
    // A new request and a changed one look the same to the receiver, which has to match them by
    // folder and fingerprint.
    OnRequestStateChanged(request);
}

void SyncUIEventCallbackListener::OnRequestStateChanged(
    const std::shared_ptr<AccessRequest>& request) {
    SendAccessRequest(UIEvent::kAccessRequest, request);
}

void SyncUIEventCallbackListener::OnAccessRequestDeleted(
    const std::shared_ptr<AccessRequest>& request) {
    SendAccessRequest(UIEvent::kAccessRequestDeleted, request);
}

void SyncUIEventCallbackListener::OnRequestApproved(BaseTransfer* transfer) {
    SendFolderEvent(UIEvent::kRequestApproved, transfer);
}

void SyncUIEventCallbackListener::OnRequestRejected(BaseTransfer* transfer) {
    SendFolderEvent(UIEvent::kRequestRejected, transfer);
}

void SyncUIEventCallbackListener::OnRequestExpired(BaseTransfer* transfer) {
    SendFolderEvent(UIEvent::kRequestExpired, transfer);
}

void SyncUIEventCallbackListener::OnDebugLoggingChanged(bool enabled) {
    Callback(UIEvent::kDebugLogging, enabled ? "{ \"value\": true}" : "{ \"value\": false}", false);
}

void SyncUIEventCallbackListener::OnMasterFolderIdentityUpdated() {
    BencodedDict dict;
    BencodedDict* value = static_cast<BencodedDict*>(dict.AddDict("value"));
    value->SetText("secret",
                   sources_.device_folder_secret ? sources_.device_folder_secret() : std::string());
    Callback(UIEvent::kDeviceFolderIdentity, UIEventJson(dict), false);
}

void SyncUIEventCallbackListener::OnMasterFolderDisconnected() {
    Callback(UIEvent::kDeviceFolderDisconnected, std::string(), false);
}

void SyncUIEventCallbackListener::OnMasterFolderDeviceConnected(const ByteVector& peer_id) {
    BencodedDict dict;
    BencodedDict* value = static_cast<BencodedDict*>(dict.AddDict("value"));
    // The peer id is raw bytes, which JSON text cannot carry as they are; Base32 turns them into
    // plain letters and digits.
    value->SetText("peerid", Base32Encode(peer_id));
    Callback(UIEvent::kDeviceFound, UIEventJson(dict), false);
}

void SyncUIEventCallbackListener::OnMasterFolderFoldersChanged() {
    Callback(UIEvent::kDeviceFolderListChanged, std::string(), false);
}

void SyncUIEventCallbackListener::OnMasterFolderDevicesLoaded() {
    Callback(UIEvent::kDevicesLoaded, std::string(), false);
}

void SyncUIEventCallbackListener::OnMasterFolderStorageLoaded() {
    Callback(UIEvent::kLocalStorageLoaded, std::string(), false);
}

// One error can produce two events: the readable clock message first, under the conditions below,
// and then kPeerError for each non-null transfer.
void SyncUIEventCallbackListener::OnPeerError(BaseTransfer* transfer, int32_t error) {
    if (transfer == nullptr) return;
    const bool time_error_active =
        sources_.core_error_active ? sources_.core_error_active(300) : false;
    // The message per folder is held back while the core error of the same code is active, so the
    // user is not told of one clock problem twice.
    if (error == 300 && !time_error_active && IsUserFolder(transfer)) {
        // The setting is divided as whole numbers, so 600 becomes 10 minutes and 90 becomes 1.
        const int32_t minutes = transfer->GetGeneralSettings().sync_max_time_diff.load() / 60;
        // The core reports the error without the peer; the message names
        // the folder and leaves the device unnamed.
        const std::string text = FillMarkers(
            LocalizeString("'%s' is not syncing with '%s' because the time "
                           "difference between these devices is more than %d "
                           "minutes."),
            {transfer->GetFolderName(), std::string("another device"), std::to_string(minutes)});
        Callback(UIEvent::kMessage, UIEventTextValue(text), false);
    }
    const uint64_t device_folder = sources_.device_folder_id ? sources_.device_folder_id() : 0;
    BencodedDict dict;
    BencodedDict* value = static_cast<BencodedDict*>(dict.AddDict("value"));
    value->SetText("folderid", FolderIdText(transfer));
    value->SetText("peerid", std::string());
    value->SetInt("error", error);
    value->SetText("errmsg", SyncErrorToText(static_cast<SYNC_ERROR>(error)));
    // Zero stands for "no device folder", so it is ruled out before the ids are compared;
    // otherwise an unset hook could match a transfer whose id is 0.
    value->SetBool("ismasterfolder",
                   device_folder != 0 && device_folder == transfer->GetTransferId());
    Callback(UIEvent::kPeerError, UIEventJson(dict), false);
}

void SyncUIEventCallbackListener::OnIdentityChanged() {
    Callback(UIEvent::kIdentityChanged, std::string(), false);
}

void SyncUIEventCallbackListener::OnConfigLoaded() {
    Callback(UIEvent::kConfigLoaded, std::string(), false);
}

void SyncUIEventCallbackListener::OnSettingsLoaded() {
    Callback(UIEvent::kSettingsLoaded, std::string(), false);
}

void SyncUIEventCallbackListener::OnDeviceNameChanged(const std::string& name) {
    Callback(UIEvent::kDeviceNameChanged, UIEventTextValue(name), false);
}

void SyncUIEventCallbackListener::OnListenStateChanged() {
    BencodedDict dict;
    dict.SetInt64("value", sources_.listening_port ? sources_.listening_port() : 0);
    Callback(UIEvent::kListeningPort, UIEventJson(dict), false);
}

void SyncUIEventCallbackListener::OnNewVersionAvailable() {
    Callback(UIEvent::kNewVersion, std::string(), false);
}

void SyncUIEventCallbackListener::OnEventNotification(const ApiSerializable& record) {
    // The record's texts (folder and user names from other devices) go
    // through the JSON writer like every other value.
    BencodedDict value;
    record.Serialize(value);
    BencodedDict event;
    event.Insert("value", value);
    // The receiver may hold this event until its page is ready, as with most of the problem
    // messages below; the state events above are sent with false.
    Callback(UIEvent::kEventNotification, UIEventJson(event), true);
}

void SyncUIEventCallbackListener::OnFolderError(BaseTransfer* transfer, int32_t error) {
    if (!IsOrdinaryFolder(transfer)) return;
    const char* format = nullptr;
    switch (error) {
        case 100:
            format =
                "Can't find '%s', because it must have been moved or deleted. Please choose "
                "correct location in Folder preferences.";
            break;
        case 101:
            format = "You don't have enough permissions to access '%s'.";
            break;
        case 103:
            format =
                "Can't sync '%s', because its service files are not correct or missing. Please "
                "re-add the folder.";
            break;
        case 110:
            format = "Can't sync '%s' because of a database error.";
            break;
        default:
            // Codes without a text of their own end here silently, which also guarantees that
            // format is set when SendMessage is reached.
            return;
    }
    // The full path is shown, not the folder name, since these errors concern the place on disk.
    // For code 110 and "/data/a" the untranslated text reads "Can't sync '/data/a' because of a
    // database error."
    SendMessage(format, transfer->GetPath(), true);
}

void SyncUIEventCallbackListener::OnFileRenamedOnDisk(const SyncFileEntry* entry,
                                                      BaseTransfer* transfer) {
    if (entry == nullptr || !IsUserFolder(transfer)) return;
    // A rename that changed the length resolved a conflict or cut the name:
    // nothing was replaced.
    if (entry->GetNameOnDisk().size() != entry->GetName().size()) return;
    // Only names of equal length get here: "a:b" stored as "a_b" is reported, "a:b" stored as "a_b
    // (1)" is not. The message quotes the original name, not the one on disk.
    SendMessage("Illegal characters in '%s' on this device were replaced by the supported ones.",
                entry->GetName(), false);
}

void SyncUIEventCallbackListener::OnFileTooLarge(const SyncFileEntry* entry,
                                                 BaseTransfer* transfer) {
    if (entry == nullptr || !IsUserFolder(transfer)) return;
    SendMessage(
        "Can't sync '%s', because the file system on your disk doesn't support writing large "
        "files.",
        entry->GetName(), true);
}

void SyncUIEventCallbackListener::OnInvalidModificationTime(const SyncFileEntry* entry,
                                                            BaseTransfer* transfer) {
    // Entries of other types than kEntryFile are passed over, so a directory's time raises no
    // message.
    if (entry == nullptr || !IsUserFolder(transfer) || entry->GetType() != kEntryFile) return;
    SendMessage("%s has invalid modification time and may cause other files to be rewritten.",
                entry->GetName(), true);
}

void SyncUIEventCallbackListener::OnLowDiskSpace(BaseTransfer* transfer, uint64_t /*needed*/,
                                                 uint64_t /*available*/) {
    if (!IsUserFolder(transfer)) return;
    SendMessage("You are running low on disk space, so some files in '%s' might not sync.",
                transfer->GetFolderName(), true);
}
