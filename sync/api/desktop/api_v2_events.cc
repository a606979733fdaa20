/*
 * Turns core notifications into numbered event records and hands them to parked long polls. A core
 * slot filters its subject, queues a record under the mutex, releases it and posts a delivery;
 * DeliverEvents then copies the unseen records into each waiter's reply. Polls also end through
 * the seconds tick or when too many are waiting. All three paths render replies with Answer under
 * the mutex and send them through SendAll after releasing it. The queue, the waiters, the last id
 * and the listening flag share that one mutex.
 */
#include "sync/api/desktop/api_v2_events.h"

#include <cstdio>
#include <utility>

#include "sync/api/desktop/api_v2_records.h"
#include "sync/api/desktop/sync_api_common.h"
#include "sync/core/core_folders.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/fs/sync_files_controller.h"
#include "sync/fs/tree/sync_file_entry_tree.h"
#include "sync/http/web_sessions.h"
#include "sync/keys/access_request.h"
#include "sync/keys/peer_id.h"
#include "sync/transfer/base_transfer.h"
#include "sync/transfer/sync_folder.h"

namespace {

// Only erases the old value; the caller writes the new one straight afterwards.
void Replace(BencodedDict& dict, const char* key) {
    dict.Erase(key);
}

}  // namespace

// The modulus brings any 32-bit draw into the id range: 4294967295 becomes 1, and 2147483647
// becomes 0.
V2EventDispatcher::V2EventDispatcher(Hooks hooks, uint32_t first_id_draw)
    : hooks_(std::move(hooks)), last_id_(static_cast<int32_t>(first_id_draw % kIdModulus)) {}

// Takes the dispatcher off the core's listeners, so that no core event reaches a destroyed object.
V2EventDispatcher::~V2EventDispatcher() {
    Stop();
}

int32_t V2EventDispatcher::last_id() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return last_id_;
}

size_t V2EventDispatcher::event_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return events_.size();
}

size_t V2EventDispatcher::waiter_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return waiters_.size();
}

bool V2EventDispatcher::listening() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return listening_;
}

// The listening flag is set under the mutex but the hook runs after its release, so one call alone
// sees the change from false to true and registers, without holding the mutex while calling into
// the core.
void V2EventDispatcher::AddWaiter(const void* connection, BencodedDict reply, int32_t since_id,
                                  Send send, int64_t now) {
    bool listen = false;
    Answers answers;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // A connection waits once: a new poll replaces what it left.
        RemoveWaiters(connection);
        // With no id from the client, the current last id counts as seen, so only later events
        // answer this poll.
        if (since_id == -1) since_id = last_id_;
        waiters_.push_front(Waiter{connection, std::move(reply), since_id, std::move(send), now});
        // New waiters enter at the front, so the back holds the oldest and the one just added is
        // not the one dropped.
        while (waiters_.size() > kMaxWaiters) {
            answers.push_back(Answer(waiters_.back()));
            waiters_.pop_back();
        }
        listen = !listening_;
        listening_ = true;
    }
    SendAll(std::move(answers));
    if (listen && hooks_.listen) hooks_.listen(this);
}

// Takes the mutex itself, although AddWaiter calls it with the mutex held; this is one reason the
// mutex is recursive.
void V2EventDispatcher::RemoveWaiters(const void* connection) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    waiters_.remove_if(
        [connection](const Waiter& waiter) { return waiter.connection == connection; });
}

// May be called repeatedly: the second call finds the flag already false and skips the hook. The
// last id is kept, so after a later AddWaiter registers again, numbering goes on from where it
// stood.
void V2EventDispatcher::Stop() {
    bool stop = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        waiters_.clear();
        events_.clear();
        stop = listening_;
        listening_ = false;
    }
    if (stop && hooks_.stop_listening) hooks_.stop_listening(this);
}

// Call with the mutex held, since it reads the last id. It moves the callback out of the waiter,
// so the caller must remove that waiter from the list afterwards, as all callers here do. The id
// written is the dispatcher's current one, which the client can pass in its next poll.
std::pair<V2EventDispatcher::Send, std::string> V2EventDispatcher::Answer(Waiter& waiter) {
    BencodedDict* data = waiter.reply.GetDict("data");
    if (data == nullptr) data = waiter.reply.AddDict("data")->AsDict();
    if (data->GetList("events") == nullptr) data->AddList("events");
    Replace(*data, "id");
    data->SetInt("id", last_id_);
    Replace(waiter.reply, "status");
    waiter.reply.SetInt64("status", 0);
    std::string content_type;
    std::string json;
    SyncApiCommon::MakeJsonReply(json, waiter.reply, content_type);
    return {std::move(waiter.send), std::move(json)};
}

// The result of a send is ignored: events stay in the queue, so a reply lost with its connection
// does not remove them for other clients.
void V2EventDispatcher::SendAll(Answers answers) {
    for (auto& [send, json] : answers)
        if (send) send(json);
}

void V2EventDispatcher::DeliverEvents() {
    Answers answers;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            Waiter& waiter = *it;
            // The newest event is the one this client saw last, so there is nothing to tell it and
            // it goes on waiting.
            if (!events_.empty() && events_.front().id == waiter.since_id) {
                ++it;
                continue;
            }
            BencodedList* list = nullptr;
            if (BencodedDict* data = waiter.reply.GetDict("data")) list = data->GetList("events");
            // Walks from newest to oldest and stops at the id already seen. With 12, 11, 10 and 9
            // queued and a client at 10, the reply lists 12, then 11. An id that is no longer
            // queued, or never was, does not stop the walk, so the client gets the whole queue.
            for (const Event& event : events_) {
                if (event.id == waiter.since_id) break;
                if (list != nullptr) {
                    BencodedDict* copy = list->AppendDict();
                    // Copied rather than moved, because the same event may go to several waiters
                    // and stays queued for later polls.
                    copy->CopyFrom(event.payload);
                }
            }
            answers.push_back(Answer(waiter));
            it = waiters_.erase(it);
        }
    }
    // Sent outside the mutex: a send takes the network lock.
    SendAll(std::move(answers));
}

// Compares the tick with the time passed to AddWaiter, so both must come from the same clock in
// seconds.
void V2EventDispatcher::OnSecondsTick(int64_t now) {
    Answers answers;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            // Also a clock set back answers the wait rather than stretching it.
            if (now - it->since >= WebUISession::kPollTimeout || now < it->since) {
                answers.push_back(Answer(*it));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }
    SendAll(std::move(answers));
}

// The returned reference stays valid while the mutex is held; once it is released, later events
// may push this record off the queue. Fill in the payload before letting go. Ids wrap by the
// modulus: after 2147483646 comes 0, so a larger id does not prove a newer event; the queue's
// order does.
BencodedDict& V2EventDispatcher::AddEvent(int32_t type, const char* type_name) {
    last_id_ = static_cast<int32_t>((static_cast<int64_t>(last_id_) + 1) % kIdModulus);
    events_.push_front(Event{last_id_, BencodedDict()});
    while (events_.size() > kMaxEvents) events_.pop_back();
    BencodedDict& payload = events_.front().payload;
    payload.SetInt("id", last_id_);
    payload.SetInt("type", type);
    payload.SetText("typename", type_name);
    return payload;
}

// Only asks for a delivery, so a core slot does not itself send on client connections.
void V2EventDispatcher::Posted() {
    if (hooks_.post_delivery) hooks_.post_delivery();
}

// The pending-deletion test applies to SyncFolder objects alone; for other transfers the cast
// gives null and the test is skipped. With jobs_too false, only transfer kind 0 passes.
bool V2EventDispatcher::Shown(const BaseTransfer* transfer, bool jobs_too) {
    if (transfer == nullptr) return false;
    if (transfer->IsServiceFolder()) return false;
    const auto* folder = dynamic_cast<const SyncFolder*>(transfer);
    if (folder != nullptr && folder->IsDeletePending()) return false;
    return jobs_too || transfer->GetTransferKind() == 0;
}

// The "folder" dictionary is added even when there is no core to describe it from, and then stays
// empty.
void V2EventDispatcher::WriteFolder(BaseTransfer& transfer, BencodedDict& event) {
    BencodedDict* record = event.AddDict("folder")->AsDict();
    CoreFolders* folders = hooks_.folders ? hooks_.folders() : nullptr;
    if (folders != nullptr) WriteV2Folder(*folders, transfer, *record);
}

// The filter runs before an id is taken, so hidden folders leave no gaps in the numbering.
void V2EventDispatcher::FolderEvent(int32_t type, const char* type_name, BaseTransfer* transfer,
                                    bool jobs_too) {
    if (!Shown(transfer, jobs_too)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        WriteFolder(*transfer, AddEvent(type, type_name));
    }
    Posted();
}

// The "peerid" field appears only when an owner is passed. The folder record is written for kind
// 0, or for other kinds too if folder_always is set.
void V2EventDispatcher::FileEvent(int32_t type, const char* type_name, const SyncFileEntry* entry,
                                  BaseTransfer* transfer, const PeerID* owner, bool folder_always) {
    if (entry == nullptr || !Shown(transfer, true)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        BencodedDict& event = AddEvent(type, type_name);
        event.SetText("path", entry->GetPath());
        if (owner != nullptr) event.SetText("peerid", owner->ToBase32());
        if (folder_always || transfer->GetTransferKind() == 0) WriteFolder(*transfer, event);
    }
    Posted();
}

// Without a core the event is still queued, with an empty "request" dictionary.
void V2EventDispatcher::RequestEvent(int32_t type, const char* type_name,
                                     const std::shared_ptr<AccessRequest>& request) {
    if (!request) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        BencodedDict& event = AddEvent(type, type_name);
        BencodedDict* record = event.AddDict("request")->AsDict();
        if (CoreFolders* folders = hooks_.folders ? hooks_.folders() : nullptr)
            WriteV2AccessRequest(*folders, *request, *record);
    }
    Posted();
}

void V2EventDispatcher::OnSyncPaused() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        AddEvent(2, "EVENT_SYNC_PAUSED");
    }
    Posted();
}

void V2EventDispatcher::OnSyncResumed() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        AddEvent(3, "EVENT_SYNC_RESUMED");
    }
    Posted();
}

void V2EventDispatcher::OnDeviceNameChanged(const std::string& name) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        AddEvent(4, "EVENT_DEVICE_NAME_CHANGED").SetText("newname", name);
    }
    Posted();
}

void V2EventDispatcher::OnSyncFolderCreated(BaseTransfer* transfer) {
    FolderEvent(6, "EVENT_FOLDER_ADDED", transfer, true);
}

void V2EventDispatcher::OnSyncFolderDestroyed(BaseTransfer* transfer) {
    FolderEvent(7, "EVENT_FOLDER_DESTROYED", transfer, true);
}

// Built here rather than through FolderEvent because it carries an extra field; the steps are the
// same: filter, queue under the mutex, then post.
void V2EventDispatcher::OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) {
    if (!Shown(transfer, false)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        BencodedDict& event = AddEvent(8, "EVENT_FOLDER_REMOVED");
        event.SetBool("fromalldevices", from_all_devices);
        WriteFolder(*transfer, event);
    }
    Posted();
}

void V2EventDispatcher::OnSyncFolderPermissionChanged(BaseTransfer* transfer) {
    FolderEvent(9, "EVENT_FOLDER_PERMISSION_CHANGED", transfer, true);
}

// The mode is read from the transfer while the event is built, so the record holds the value at
// that moment.
void V2EventDispatcher::OnSelectiveSyncModeChanged(BaseTransfer* transfer) {
    if (!Shown(transfer, true)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        BencodedDict& event = AddEvent(10, "EVENT_FOLDER_SELECTIVE_SYNC_MODE_CHANGED");
        event.SetBool("selectivesync", transfer->IsSelectiveSync());
        WriteFolder(*transfer, event);
    }
    Posted();
}

// Pausing and resuming are reported for kind 0 only, whereas creation, removal from the core and
// moves are reported for other kinds too.
void V2EventDispatcher::OnTransferPaused(BaseTransfer* transfer) {
    FolderEvent(12, "EVENT_FOLDER_PAUSED", transfer, false);
}

void V2EventDispatcher::OnTransferResumed(BaseTransfer* transfer) {
    FolderEvent(13, "EVENT_FOLDER_RESUMED", transfer, false);
}

void V2EventDispatcher::OnSyncFolderMoved(BaseTransfer* transfer) {
    FolderEvent(14, "EVENT_FOLDER_MOVED", transfer, true);
}

// Local changes pass no owner, so these events have no "peerid".
void V2EventDispatcher::OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) {
    FileEvent(20, "EVENT_LOCAL_FILE_ADDED", entry, transfer, nullptr, false);
}

void V2EventDispatcher::OnLocalFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    FileEvent(21, "EVENT_LOCAL_FILE_CHANGED", entry, transfer, nullptr, false);
}

void V2EventDispatcher::OnLocalFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer) {
    FileEvent(22, "EVENT_LOCAL_FILE_REMOVED", entry, transfer, nullptr, false);
}

void V2EventDispatcher::OnRemoteFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer,
                                          const PeerID& owner) {
    FileEvent(23, "EVENT_REMOTE_FILE_ADDED", entry, transfer, &owner, false);
}

// A null entry yields a default owner just to avoid the dereference; FileEvent then drops the
// event. This is the one file event that writes the folder record for every kind.
void V2EventDispatcher::OnRemoteFileChanged(const SyncFileEntry* entry, BaseTransfer* transfer) {
    // The core's change event names no device: the entry's owner wrote it.
    const PeerID owner = entry != nullptr ? entry->GetOwner() : PeerID();
    FileEvent(24, "EVENT_REMOTE_FILE_CHANGED", entry, transfer, &owner, true);
}

void V2EventDispatcher::OnRemoteFileRemoved(const SyncFileEntry* entry, BaseTransfer* transfer,
                                            const PeerID& owner) {
    FileEvent(25, "EVENT_REMOTE_FILE_REMOVED", entry, transfer, &owner, false);
}

void V2EventDispatcher::OnFileDownloaded(const SyncFileEntry* entry, BaseTransfer* transfer,
                                         bool flag) {
    (void)flag;
    if (!Shown(transfer, false)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        BencodedDict& event = AddEvent(26, "EVENT_FILE_DOWNLOAD_COMPLETED");
        WriteFolder(*transfer, event);
        const std::shared_ptr<SyncFilesController>& files = transfer->GetFilesController();
        SyncFileEntryTree* tree = files ? files->GetTree() : nullptr;
        // The file record is written from the tree's node at the entry's path, not from the entry
        // passed in. If the entry is null, there is no tree or the path is not found, the event
        // goes out without "file".
        if (entry != nullptr && tree != nullptr) {
            if (const auto* node = tree->Find(entry->GetPath()))
                WriteV2File(*node, *event.AddDict("file")->AsDict(), *transfer, false, false);
        }
    }
    Posted();
}

void V2EventDispatcher::OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) {
    RequestEvent(27, "EVENT_NEW_ACCESS_REQUEST", request);
}

void V2EventDispatcher::OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) {
    RequestEvent(28, "EVENT_DELETE_ACCESS_REQUEST", request);
}

void V2EventDispatcher::OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) {
    RequestEvent(29, "EVENT_REQUEST_STATE_CHANGED", request);
}

// Unlike the folder events, this one and the two below turn away only a null transfer and do not
// apply the Shown filter.
void V2EventDispatcher::OnRequestApproved(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        WriteFolder(*transfer, AddEvent(30, "EVENT_REQUEST_APPROVED"));
    }
    Posted();
}

void V2EventDispatcher::OnRequestRejected(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        WriteFolder(*transfer, AddEvent(31, "EVENT_REQUEST_REJECTED"));
    }
    Posted();
}

void V2EventDispatcher::OnRequestExpired(BaseTransfer* transfer) {
    if (transfer == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        WriteFolder(*transfer, AddEvent(32, "EVENT_REQUEST_EXPIRED"));
    }
    Posted();
}

// The process id is padded with zeros to eight digits, so 1234 gives 00001234, and a longer one is
// printed in full. The stamp takes 14 characters, well within its buffer.
std::string DebugLogFileName(time_t now, long pid) {
    struct tm local = {};
    localtime_r(&now, &local);
    char stamp[32] = {};
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    char name[96];
    snprintf(name, sizeof(name), "PlenwardenSync%s_%08ld.log", stamp, pid);
    return name;
}
