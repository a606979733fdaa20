/*
 * Carries events from the core's threads to front end observers on the main thread. Two sources
 * feed one event centre: the numbered UI messages, which a table turns into event names or drops,
 * and the core listener's callbacks, which build a name and a small info map. Posting hands the
 * event to the main thread queue, and delivery later looks up the observers registered under
 * exactly that name. The observer list is guarded by a mutex, which is released before observers
 * are called.
 */
#include "sync/desktop/core_events.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "sync/fs/sync_file_entry.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"

// A null queue is replaced by the null object, so Post can call the queue without a check.
FrontEndEvents::FrontEndEvents(std::shared_ptr<MainThreadQueue> queue)
    : queue_(queue ? std::move(queue) : std::make_shared<NullMainThreadQueue>()) {}

// Ids come from a counter that is advanced under the lock, so a removed observer's id isn't handed
// out again. One registration covers one event name; an observer interested in two names registers
// twice and holds two ids.
int FrontEndEvents::AddObserver(const std::string& name, Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_id_++;
    observers_.push_back({id, name, std::move(observer)});
    return id;
}

// An id that is not registered changes nothing. A delivery that has already copied its observers
// still calls the removed one for that event, so whatever the observer uses must outlive that
// call.
void FrontEndEvents::RemoveObserver(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [id](const Entry& entry) { return entry.id == id; }),
                     observers_.end());
}

// The result is the queue's own answer for the work, not a sign that an observer was reached. The
// weak pointer exists only when a shared_ptr owns this object; otherwise the lock below fails and
// the event is dropped.
bool FrontEndEvents::Post(FrontEndEvent event) {
    // The centre may go before the main thread runs the work.
    std::weak_ptr<FrontEndEvents> weak = weak_from_this();
    return queue_->Post([weak, event = std::move(event)] {
        if (auto events = weak.lock()) events->Deliver(event);
    });
}

// Observers are matched when the work runs, not when the event was posted, so one added in between
// still hears it. They are called in the order they were registered.
void FrontEndEvents::Deliver(const FrontEndEvent& event) {
    // Copied, so an observer may add or remove observers.
    std::vector<Observer> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : observers_)
            if (entry.name == event.name) matching.push_back(entry.observer);
    }
    // Called with the mutex free: an observer that calls AddObserver or RemoveObserver from here
    // would otherwise lock a mutex its own thread already holds.
    for (const Observer& observer : matching) observer(event);
}

namespace {

// The one message whose rows are told apart by command; the other rows of the table match on the
// message alone.
constexpr uint32_t kCommandMessage = 0x8004;
constexpr uint64_t kAnyCommand = ~uint64_t{0};

struct MessageEntry {
    uint32_t message;
    uint64_t command;  // kAnyCommand: every command
    const char* name;  // null: nothing is posted
};

// Searched in order; the first match wins.
constexpr MessageEntry kMessageTable[] = {
    {0x7FFF, kAnyCommand, nullptr},
    {0x7FFE, kAnyCommand, nullptr},
    {0x8000, kAnyCommand, nullptr},
    {0x8001, kAnyCommand, nullptr},
    {0x8003, kAnyCommand, nullptr},
    {kCommandMessage, 1, "Sync_TorrentCompleted"},
    {kCommandMessage, 2, "SyncError"},
    {kCommandMessage, 3, "Sync_TorrentAddedViaRSS"},
    {kCommandMessage, 4, "SyncNoSpaceToMove"},
    {kCommandMessage, 5, nullptr},
    {kCommandMessage, 256, "SyncNewVersion"},
    {kCommandMessage, 257, nullptr},
    {kCommandMessage, 259, nullptr},
    {kCommandMessage, 260, "SyncSaveSettings"},
    {kCommandMessage, 261, nullptr},
    {kCommandMessage, 262, nullptr},
    {kCommandMessage, 263, "SyncQuitCompleted"},
    {kCommandMessage, 264, "Sync_TorrentFileAdded"},
    {kCommandMessage, 265, "Sync_TorrentFileRemoved"},
    {kCommandMessage, 267, nullptr},
    {kCommandMessage, 268, nullptr},
    {kCommandMessage, 269, nullptr},
    {kCommandMessage, 270, nullptr},
    {kCommandMessage, 271, nullptr},
    {kCommandMessage, 272, nullptr},
    {kCommandMessage, 273, nullptr},
    {kCommandMessage, 274, nullptr},
    {kCommandMessage, 275, "Sync_RssUpdateFavorites"},
    {kCommandMessage, 276, "Sync_RssUpdateHistory"},
    {kCommandMessage, 277, nullptr},
    {kCommandMessage, 278, nullptr},
    {kCommandMessage, 279, nullptr},
    {kCommandMessage, 280, nullptr},
    {kCommandMessage, 281, nullptr},
    {kCommandMessage, 282, nullptr},
    {kCommandMessage, 283, nullptr},
    {kCommandMessage, 284, nullptr},
    {kCommandMessage, 285, "Sync_TorrentStatusCallback"},
    {kCommandMessage, 286, nullptr},
    {kCommandMessage, 287, nullptr},
    {kCommandMessage, 288, nullptr},
    {kCommandMessage, 289, "Sync_TorrentSeedingDone"},
    {kCommandMessage, 290, nullptr},
    {kCommandMessage, 291, "Sync_Resume"},
    {kCommandMessage, 304, "Sync_AppIsUpdated"},
    {kCommandMessage, 299, "Sync_AppFacebookLogin"},
    {kCommandMessage, 303, "Sync_AppFacebookAppRequest"},
    {kCommandMessage, kAnyCommand, nullptr},
    {0x8005, kAnyCommand, nullptr},
    {0x8006, kAnyCommand, nullptr},
    {0x8007, kAnyCommand, nullptr},
    {0x8008, kAnyCommand, nullptr},
    {0x8009, kAnyCommand, nullptr},
    {0x800A, kAnyCommand, nullptr},
    {0x800B, kAnyCommand, "Sync_ShutdownCheck"},
    {0x800C, kAnyCommand, nullptr},
    {0x800D, kAnyCommand, nullptr},
    {0x800E, kAnyCommand, nullptr},
    {0x800F, kAnyCommand, nullptr},
    {0x8010, kAnyCommand, nullptr},
    {0x8011, kAnyCommand, "Sync_Shutdown"},
    {0x8012, kAnyCommand, nullptr},
    {0x8013, kAnyCommand, nullptr},
    {0x8014, kAnyCommand, nullptr},
    {0x8015, kAnyCommand, nullptr},
    {0x8016, kAnyCommand, nullptr},
    {0x8017, kAnyCommand, nullptr},
    {0x8018, kAnyCommand, "Sync_RssUpdateFeed"},
    {0x8019, kAnyCommand, "Sync_RssUpdateFeedError"},
    {0x801A, kAnyCommand, nullptr},
};
// Adding or dropping a row stops the build until this count is changed with it.
static_assert(std::size(kMessageTable) == 70);

// The value's raw memory in the machine's byte order, zero bytes included, so a reader must go by
// the length of eight and not stop at a zero. On a little-endian machine 263 becomes 07 01
// followed by six zero bytes.
std::string EightBytes(uint64_t value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// A null transfer also ends up as 0, because dynamic_cast of a null pointer gives null. Callers
// can therefore pass their argument on unchecked.
uint64_t FolderIdOf(BaseTransfer* transfer) {
    const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
    return folder != nullptr ? folder->GetFolderId() : 0;
}

}  // namespace

// Null means both "listed without a name" and "not listed". With message 0x8004, command 263
// passes over the rows before it and gives "SyncQuitCompleted", while command 258 has no row and
// stops at the catch-all, which gives null. That catch-all has to stay behind the specific 0x8004
// rows, or it would hide them.
const char* UIMessageEventName(uint32_t message, uint64_t command) {
    for (const MessageEntry& entry : kMessageTable) {
        if (entry.message != message) continue;
        if (entry.command != kAnyCommand && entry.command != command) continue;
        return entry.name;
    }
    return nullptr;
}

// Returns 0 whether or not an event was posted, so the caller can't tell the two apart.
int BridgeUIMessage(FrontEndEvents& events, uint32_t message, uint64_t w_param, void* l_param) {
    const char* name = UIMessageEventName(message, w_param);
    if (name == nullptr) return 0;
    FrontEndEvent event{name, {}};
    // Only the pointer's own value is packed, not what it points to; observers receive the address
    // as eight bytes.
    event.info["SyncNotificationData"] = EightBytes(reinterpret_cast<uintptr_t>(l_param));
    event.info["SyncNotificationWParam"] = EightBytes(w_param);
    // Widened so the info holds a 64-bit number, the same type as the folder ids, while the other
    // two entries are byte strings.
    event.info["SyncNotificationMsgId"] = uint64_t{message};
    events.Post(std::move(event));
    return 0;
}

CoreListenerNotifier::CoreListenerNotifier(std::shared_ptr<FrontEndEvents> events,
                                           Presenter presenter)
    : events_(std::move(events)), presenter_(std::move(presenter)) {}

void CoreListenerNotifier::Post(const char* name, FrontEndInfo info) {
    events_->Post(FrontEndEvent{name, std::move(info)});
}

// Id and path are read here, before the event is queued, so the work on the main thread never
// touches the transfer. With a null transfer the event still goes out, with empty info, so
// observers must allow for both keys being absent.
void CoreListenerNotifier::PostFolder(const char* name, BaseTransfer* transfer) {
    FrontEndInfo info;
    if (transfer != nullptr) {
        info["folderID"] = FolderIdOf(transfer);
        info["path"] = transfer->GetPath();
    }
    Post(name, std::move(info));
}

void CoreListenerNotifier::PostFileListUpdated() {
    Post("PNSyncOnFileListUpdated");
}

void CoreListenerNotifier::PostNewDeviceConnected(const std::string& name) {
    Post("PNSyncOnNewDeviceConnected", {{"name", name}});
}

// Does not go through the event queue: the presenter runs directly on the calling thread, before
// this returns. Without a presenter or a notification nothing happens.
void CoreListenerNotifier::ShowNotification(const std::shared_ptr<SyncNotification>& notification) {
    if (presenter_ && notification) presenter_(notification);
}

void CoreListenerNotifier::OnSettingsLoaded() {
    Post("PNSyncOnSettingsLoaded");
}
void CoreListenerNotifier::OnConfigLoaded() {
    Post("PNSyncOnConfigLoaded");
}
void CoreListenerNotifier::OnSyncPaused() {
    Post("PNSyncOnSyncPaused");
}
void CoreListenerNotifier::OnSyncResumed() {
    Post("PNSyncOnSyncResumed");
}
void CoreListenerNotifier::OnShuttingDown() {
    Post("PNSyncOnShuttingDown");
}
void CoreListenerNotifier::OnTransferRemoved(BaseTransfer* transfer, bool) {
    PostFolder("PNSyncOnTransferRemoved", transfer);
}
void CoreListenerNotifier::OnTransferPaused(BaseTransfer* transfer) {
    PostFolder("PNSyncOnTransferPaused", transfer);
}
void CoreListenerNotifier::OnTransferResumed(BaseTransfer* transfer) {
    PostFolder("PNSyncOnTransferResumed", transfer);
}
void CoreListenerNotifier::OnSyncFolderCreated(BaseTransfer*) {
    Post("PNSyncOnSyncFolderCreated");
}
void CoreListenerNotifier::OnSyncFolderAdded(BaseTransfer* transfer) {
    PostFolder("PNSyncOnSyncFolderAdded", transfer);
}
void CoreListenerNotifier::OnSyncFolderDestroyed(BaseTransfer*) {
    Post("PNSyncOnSyncFolderDestroyed");
}
void CoreListenerNotifier::OnSyncFolderCheckFolderPath(BaseTransfer*) {
    Post("PNSyncOnSyncFolderCheckFolderPath");
}
void CoreListenerNotifier::OnSyncFolderPermissionChanged(BaseTransfer* transfer) {
    PostFolder("PNSyncOnSyncFolderPermissionChanged", transfer);
}
void CoreListenerNotifier::OnSyncFolderPathChanged(BaseTransfer* transfer) {
    PostFolder("PNSyncOnSyncFolderPathChanged", transfer);
}
void CoreListenerNotifier::OnSelectiveSyncModeChanged(BaseTransfer* transfer) {
    PostFolder("PNSyncOnSelectiveSyncModeChanged", transfer);
}
void CoreListenerNotifier::OnSyncFolderMoved(BaseTransfer* transfer) {
    PostFolder("PNSyncOnSyncFolderMoved", transfer);
}
// The posted names say found and lost, not connected and disconnected; observers must register
// under those exact strings.
void CoreListenerNotifier::OnPeerConnected(BaseTransfer*) {
    Post("PNSyncOnPeerFound");
}
void CoreListenerNotifier::OnPeerDisconnected(BaseTransfer*) {
    Post("PNSyncOnPeerLost");
}

// Unlike PostFolder, both keys are present even for null arguments: the folder id is then 0 and
// the path empty.
void CoreListenerNotifier::OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) {
    FrontEndInfo info;
    info["folderID"] = FolderIdOf(transfer);
    info["path"] = entry != nullptr ? entry->GetPath() : std::string();
    Post("PNSyncOnLocalFileAdded", std::move(info));
}

void CoreListenerNotifier::OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                                         BaseTransfer* transfer) {
    FrontEndInfo info;
    info["folderID"] = FolderIdOf(transfer);
    info["to"] = entry != nullptr ? entry->GetPath() : std::string();
    info["from"] = previous != nullptr ? previous->GetPath() : std::string();
    Post("PNSyncOnLocalFileAdded", std::move(info));
}

void CoreListenerNotifier::OnNewAccessRequest(const std::shared_ptr<AccessRequest>&) {
    Post("PNSyncOnNewAccessRequest");
}
void CoreListenerNotifier::OnRequestStateChanged(const std::shared_ptr<AccessRequest>&) {
    Post("PNSyncOnRequestStateChanged");
}
void CoreListenerNotifier::OnNotificationChanged() {
    Post("PNSyncOnNotificationChanged");
}

// Only this one key is announced, and the event carries neither key nor value, so an observer has
// to read the new setting itself.
void CoreListenerNotifier::OnSettingValueChanged(const std::string& key) {
    if (key == "disable_remove_from_all_devices") Post("PNSyncOnSettingValueChanged");
}
