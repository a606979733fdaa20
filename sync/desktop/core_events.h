// The core's events as the desktop front end observes them: named events
// with a small dictionary of copied values, delivered on the front end's main
// thread. Two bridges feed them: the window-message bridge (every message the
// core posts to its main loop is offered here, and the ones the front end
// cares about become events) and the core-listener bridge, a user-interface
// listener that turns core events into "PNSyncOn..." events.
//
// Threads: both bridges run on the thread that raises the event and never
// wait for the main thread; they read core objects only during the call and
// hand the main thread copies. Observers are called on the main thread, in
// the order each bridge posted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "sync/gui/sync_ui_listener.h"

// A number, or a text (also raw bytes).
using FrontEndValue = std::variant<uint64_t, std::string>;
using FrontEndInfo = std::map<std::string, FrontEndValue>;

struct FrontEndEvent {
    std::string name;
    FrontEndInfo info;
};

// Runs work on the front end's main thread, later, in the order given. The
// null form has no main thread: it runs nothing and answers false.
class MainThreadQueue {
public:
    virtual ~MainThreadQueue() = default;
    virtual bool Post(std::function<void()> work) = 0;
};

class NullMainThreadQueue final : public MainThreadQueue {
public:
    bool Post(std::function<void()>) override { return false; }
};

// The front end's event centre: observers by event name.
class FrontEndEvents : public std::enable_shared_from_this<FrontEndEvents> {
public:
    using Observer = std::function<void(const FrontEndEvent&)>;

    explicit FrontEndEvents(std::shared_ptr<MainThreadQueue> queue);

    // An id for RemoveObserver.
    int AddObserver(const std::string& name, Observer observer);
    void RemoveObserver(int id);

    // From any thread: delivered later on the main thread. False when the
    // queue refused it.
    bool Post(FrontEndEvent event);
    // On the main thread: calls the observers of the event's name now.
    void Deliver(const FrontEndEvent& event);

private:
    struct Entry {
        int id;
        std::string name;
        Observer observer;
    };

    std::shared_ptr<MainThreadQueue> queue_;
    std::mutex mutex_;
    int next_id_ = 1;
    std::vector<Entry> observers_;
};

// The window-message bridge's table: the event a posted message (and, for
// command messages, its command) becomes; null when none.
const char* UIMessageEventName(uint32_t message, uint64_t command);
// Offers a message the core posted to its main loop: a message the table
// names is posted as that event with "SyncNotificationData" (the pointer's
// 8 bytes), "SyncNotificationWParam" (the parameter's 8 bytes) and
// "SyncNotificationMsgId". Always answers 0, as a window procedure does.
int BridgeUIMessage(FrontEndEvents& events, uint32_t message, uint64_t w_param, void* l_param);

// The core-listener bridge, registered with the user-interface registry as
// "MacSyncListener" by the application. Desktop notifications go straight to
// the presenter, on the core's thread.
class CoreListenerNotifier : public SyncUIListener {
public:
    using Presenter = std::function<void(const std::shared_ptr<SyncNotification>&)>;

    CoreListenerNotifier(std::shared_ptr<FrontEndEvents> events, Presenter presenter);

    // Events the front end raises itself, posted the same way.
    void PostFileListUpdated();
    void PostNewDeviceConnected(const std::string& name);

    void ShowNotification(const std::shared_ptr<SyncNotification>& notification) override;

    void OnSettingsLoaded() override;
    void OnConfigLoaded() override;
    void OnSyncPaused() override;
    void OnSyncResumed() override;
    void OnShuttingDown() override;
    void OnTransferRemoved(BaseTransfer* transfer, bool from_all_devices) override;
    void OnTransferPaused(BaseTransfer* transfer) override;
    void OnTransferResumed(BaseTransfer* transfer) override;
    void OnSyncFolderCreated(BaseTransfer* transfer) override;
    void OnSyncFolderAdded(BaseTransfer* transfer) override;
    void OnSyncFolderDestroyed(BaseTransfer* transfer) override;
    void OnSyncFolderCheckFolderPath(BaseTransfer* transfer) override;
    void OnSyncFolderPermissionChanged(BaseTransfer* transfer) override;
    void OnSyncFolderPathChanged(BaseTransfer* transfer) override;
    void OnSelectiveSyncModeChanged(BaseTransfer* transfer) override;
    void OnSyncFolderMoved(BaseTransfer* transfer) override;
    void OnPeerConnected(BaseTransfer* transfer) override;
    void OnPeerDisconnected(BaseTransfer* transfer) override;
    void OnLocalFileAdded(const SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnFileRenamed(const SyncFileEntry* entry, const SyncFileEntry* previous,
                       BaseTransfer* transfer) override;
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
    void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;
    void OnNotificationChanged() override;
    void OnSettingValueChanged(const std::string& key) override;

private:
    void Post(const char* name, FrontEndInfo info = {});
    void PostFolder(const char* name, BaseTransfer* transfer);

    std::shared_ptr<FrontEndEvents> events_;
    Presenter presenter_;
};
