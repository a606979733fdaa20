/*
 * Turns core events about folders, files, peers and access requests into desktop notifications. A
 * handler first drops events it should not show, such as those for a service folder or a folder
 * being deleted, then fills a localized text and hands a notification object to the registry.
 * Errors share one path, ShowError, which gives them a common category and the main window as
 * their target; offers and access requests build their own notification objects.
 * InstallDesktopUserNotifications puts a factory in the registry, and the objects it makes work
 * from copies of one set of sources, so general settings supplied there are shared between them.
 */
#include "sync/desktop/desktop_user_notifications.h"

#include <utility>
#include <vector>

#include "sync/desktop/sync_notification.h"
#include "sync/desktop/text_arguments.h"
#include "sync/fs/folder_transfer_gate.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/keys/access_request.h"
#include "sync/keys/user_identity.h"
#include "sync/lang/localize.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/files/sync_file_info.h"

namespace {

constexpr char kErrorCategory[] = "Error";
constexpr char kMainWindowArgument[] = "MY_SYNC";

// Callers turn numbers into text first, so a %u or %d in a format is also given a string. The
// arguments are listed in the order the English format names them.
std::string Fill(const std::string& format, const std::vector<std::string>& arguments) {
    return FillTextArguments(format, arguments);
}

std::string Localized(const char* text) {
    return LocalizeString(text);
}

// A folder the user added: not a service folder and not on its way out.
bool IsUserFolder(const BaseTransfer* transfer) {
    // The null test comes first, so handlers may pass on the transfer of an event unchecked and
    // read from it once this returns true.
    return transfer != nullptr && !transfer->IsServiceFolder() && !transfer->IsDeletePending();
}

// The text of a file's file-system error, by its lowest bit.
const char* FileErrorText(uint32_t bits) {
    // The position in the table is the bit number, so the order must follow the error bits: entry
    // 0 answers 0x1, entry 6 answers 0x40.
    static constexpr const char* kTexts[] = {
        "File is locked by another application.",
        "There is not enough permission to access the file.",
        "FS permissions can't be applied.",
        "Can't read acl",
        "Can't set modification time",
        "Filename contains unsupported characters",
        "File has unresolved name conflict",
    };
    // Only one text is given even when several bits are set. For 0x06, bit 0 is clear and bit 1 is
    // set, so the permission text is returned and bit 2 goes unmentioned.
    for (uint32_t bit = 0; bit < std::size(kTexts); ++bit)
        if ((bits & (1u << bit)) != 0) return kTexts[bit];
    // Reached for 0 and for bits beyond the table, such as 0x80 alone; the caller has to handle
    // the null.
    return nullptr;
}

}  // namespace

DesktopUserNotifications::DesktopUserNotifications(SyncUIListenerController& registry,
                                                   DesktopNotificationSources sources)
    : SyncUserNotifications(registry), sources_(std::move(sources)) {
    // ShowOffer and OnPeerError dereference the settings without a check, so they must exist from
    // here on. A set made here belongs to this object and its counts are not seen by holders of
    // other settings.
    if (!sources_.general_settings) sources_.general_settings = std::make_shared<GeneralSettings>();
}

void DesktopUserNotifications::ShowError(const std::string& title, const std::string& text) {
    registry().ShowNotification(std::make_shared<SyncNotificationOpenMainWindow>(
        kErrorCategory, title, text, kMainWindowArgument, 0));
}

void DesktopUserNotifications::ShowOffer(const std::string& title, const std::string& text,
                                         const std::string& url) {
    GeneralSettings& general = *sources_.general_settings;
    general.offers_shown.fetch_add(1);
    // The count and the time are two separate updates, so a reader in between can see the new
    // count with the old time. Without a clock the time is stored as 0.
    general.offer_last_shown.store(sources_.now ? sources_.now() : 0);
    std::shared_ptr<SyncNotification> offer;
    // With no address to open, the offer becomes a notification without a click action.
    if (url.empty())
        offer = std::make_shared<SyncNotificationDoNothing>("Offer", title, text, 1);
    else
        offer = std::make_shared<SyncNotificationOpenUrl>("Offer", title, text, url, 1);
    registry().ShowNotification(offer);
}

void DesktopUserNotifications::OnFolderError(BaseTransfer* transfer, int32_t error) {
    // Jobs are left out here, though the other handlers that test IsUserFolder let them through.
    if (!IsUserFolder(transfer) || transfer->IsJob()) return;
    const std::string name = transfer->GetFolderName();
    switch (error) {
        case SE_FS_NO_FOLDER:
            ShowError(Fill(Localized("Cannot find '%s'"), {name}),
                      Localized("Wrong location or folder was deleted."));
            return;
        case SE_FS_NO_PERMISSIONS:
        case SE_SYNC_ID_ACCESS_DENIED:
            ShowError(Fill(Localized("Can't access '%s'"), {name}),
                      Fill(Localized("Not enough permissions to access '%s'."), {name}));
            return;
        case SE_FS_DATABASE_ERROR:
        case SE_FS_CANNOT_WRITE_ACL:
            ShowError(Fill(Localized("Can't sync '%s'"), {name}),
                      SyncErrorToText(static_cast<SYNC_ERROR>(error)));
            return;
        case SE_SYNC_ID_DELETED:
        case SE_SYNC_ID_CORRUPTED:
            ShowError(Fill(Localized("Can't sync '%s'"), {name}),
                      Localized("Service files are not correct or missing.\n"
                                "Please re-add the folder."));
            return;
        // Any other code is dropped silently, so a new folder error needs its own case before the
        // user hears of it.
        default:
            return;
    }
}

void DesktopUserNotifications::OnNotEnoughSpace(BaseTransfer* transfer) {
    if (!IsUserFolder(transfer)) return;
    // Stays 0 when the transfer has no files controller; the notification is still shown, with the
    // plural text.
    uint64_t waiting = 0;
    if (const auto& files = transfer->GetFilesController()) {
        uint64_t bytes = 0;
        files->GetTransferGate().GetPendingDownloadStats(&waiting, &bytes);
    }
    // The count is a 32-bit figure in the text.
    waiting &= 0xFFFFFFFFu;
    const std::string name = transfer->GetFolderName();
    // The singular is chosen after the cut to 32 bits, so 4294967297 would read as 1 file. The
    // singular format takes only the name, the plural takes the count and then the name.
    const std::string text =
        waiting == 1 ? Fill(Localized("Not enough space to sync 1 file to '%s'"), {name})
                     : Fill(Localized("Not enough space to sync %u files to '%s'"),
                            {std::to_string(waiting), name});
    ShowError(Localized("Low disk space"), text);
}

void DesktopUserNotifications::OnFileEditConflict(BaseTransfer* transfer) {
    const std::string name = transfer != nullptr ? transfer->GetFolderName() : std::string();
    ShowError(Localized("File edit conflict"),
              Fill(Localized("The file you edited '%s' has been updated by another user, old "
                             "copy moved to archive."),
                   {name}));
}

void DesktopUserNotifications::OnPeerError(BaseTransfer* transfer, int32_t error) {
    if (error != SE_MC_EXCESSIVE_TIME_DIFF) return;
    // This case is tested before the folder filter because it concerns the core as a whole: it is
    // shown even when the transfer is null or a service folder, and it replaces the per-folder
    // message below.
    if (sources_.core_error_active && sources_.core_error_active(SE_MC_EXCESSIVE_TIME_DIFF)) {
        // The setting is in seconds and the division drops the remainder: 600 gives 10 minutes,
        // and so does 659.
        const int32_t minutes = sources_.general_settings->sync_max_time_diff.load() / 60;
        ShowError(Localized("Invalid time"),
                  Fill(Localized("Time difference with other devices is more than %d minutes. "
                                 "Please correct your time settings and restart Vudi."),
                       {std::to_string(minutes)}));
        return;
    }
    if (!IsUserFolder(transfer)) return;
    // The core reports the error without the peer, so the device stays
    // unnamed.
    ShowError(Localized("Time difference exceeded"),
              Fill(Localized("Cannot sync with '%s'."), {Localized("another device")}));
}

void DesktopUserNotifications::OnFileStateChanged(BaseTransfer* transfer,
                                                  const SyncFileEntry* entry, int32_t) {
    if (entry == nullptr || !IsUserFolder(transfer) || !entry->HasFSError(0xFF)) return;
    const char* text = FileErrorText(entry->GetFSErrorType());
    // An error bit without a text still gets a notification, with the title and an empty body.
    ShowError(Fill(Localized("Can't sync '%s'"), {entry->GetName()}),
              text != nullptr ? Localized(text) : std::string());
}

void DesktopUserNotifications::OnFileRenamedOnDisk(const SyncFileEntry* entry,
                                                   BaseTransfer* transfer) {
    if (entry == nullptr || !IsUserFolder(transfer)) return;
    // A name cut short to fit the disk is no replacement of characters.
    const std::string name = entry->GetName();
    // Only the lengths are compared. "a:b" kept on disk as "a_b" is 3 against 3 and is announced;
    // a six-character name cut to four is not.
    if (entry->GetNameOnDisk().size() != name.size()) return;
    ShowError(Localized("Illegal characters replaced"),
              Fill(Localized("'%s' was renamed using supported symbols."), {name}));
}

void DesktopUserNotifications::OnFileTooLarge(const SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || !IsUserFolder(transfer)) return;
    ShowError(Fill(Localized("'%s' is not synced"), {entry->GetName()}),
              Localized("File size is too large to be written on disk."));
}

void DesktopUserNotifications::OnInvalidModificationTime(const SyncFileEntry* entry,
                                                         BaseTransfer* transfer) {
    if (entry == nullptr || !IsUserFolder(transfer)) return;
    // Entries of other types, which are not files, are passed over silently.
    if (entry->GetType() != kEntryFile && entry->GetType() != kEntryEmptyFile) return;
    ShowError(Localized("Invalid modification time"),
              Fill(Localized("%s can cause other files to be rewritten."), {entry->GetName()}));
}

void DesktopUserNotifications::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) {
    // The text below reads both the identity and the folder, so a request lacking either is
    // dropped, as is one already decided.
    if (!request || !request->GetIdentity() || request->GetFolder() == nullptr ||
        request->IsDecided())
        return;
    registry().ShowNotification(std::make_shared<SyncNotificationOpenMainWindow>(
        "Approval request", Localized("Approval request"),
        Fill(Localized("%s wants to access %s\nClick to view details."),
             {request->GetIdentity()->GetUserName(), request->GetFolder()->GetFolderName()}),
        kMainWindowArgument, 0));
}

void DesktopUserNotifications::OnRequestApproved(BaseTransfer* transfer) {
    if (!IsUserFolder(transfer)) return;
    // A click leads to the folder's own path here, while a rejection opens the main window.
    registry().ShowNotification(std::make_shared<SyncNotificationOpenPath>(
        "Access request approved", Localized("Access request approved"),
        Fill(Localized("You now have access to %s"), {transfer->GetFolderName()}),
        transfer->GetPath(), std::vector<std::string>(), 0));
}

void DesktopUserNotifications::OnRequestRejected(BaseTransfer* transfer) {
    if (!IsUserFolder(transfer)) return;
    registry().ShowNotification(std::make_shared<SyncNotificationOpenMainWindow>(
        "Access request denied", Localized("Access request denied"),
        Fill(Localized("Your access request for %s was denied"), {transfer->GetFolderName()}),
        kMainWindowArgument, 0));
}

void InstallDesktopUserNotifications(SyncUIListenerController& registry,
                                     DesktopNotificationSources sources) {
    registry.SetUserNotificationsFactory(
        [sources = std::move(sources)](SyncUIListenerController& target) {
            // The captured sources are copied, not moved, so the factory can be called again.
            // Copies share supplied general settings; when none were supplied, each object creates
            // its own.
            return std::make_unique<DesktopUserNotifications>(target, sources);
        });
}
