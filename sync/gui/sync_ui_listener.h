// The user interface's listeners: core listeners that also show desktop
// notifications. The registry registers each with the core under the
// listener's own name (so it hears every core event straight from the core),
// and keeps its own list for what the core does not deliver: notifications,
// and the setting and listening-port changes it passes on once more.
//
// The program's run owns it (see ProgramUi): the front end registers its
// listeners before the core starts. The core is reached through the
// registration hooks the manager hands in (`Attach`); until then a listener
// is kept in the list only.
//
// Threads: AddListener and RemoveListener from any thread (they take the core
// lock); the forwarding calls run with the core lock held.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"

class SyncNotification;

class SyncUIListener : public SyncCoreListener {
public:
    virtual void ShowNotification(const std::shared_ptr<SyncNotification>& notification) = 0;
};

using UIListenerEntry = Listener<SyncUIListener*>;

// How a user-interface object registers with the core. The null form (no
// core) refuses both.
struct CoreListenerHooks {
    std::function<bool(const CoreListenerEntry&)> add;
    std::function<bool(SyncCoreListener*)> remove;

    bool Add(const CoreListenerEntry& entry) const { return add ? add(entry) : false; }
    bool Remove(SyncCoreListener* listener) const { return remove ? remove(listener) : false; }
};

class SyncUIListenerController;

// Turns core events into desktop notifications; lives while the user wants
// notifications ("show_notifications"). Registers itself with the registry.
class SyncUserNotifications : public SyncUIListener {
public:
    explicit SyncUserNotifications(SyncUIListenerController& registry);
    ~SyncUserNotifications() override;
    // The front end's listener shows them; this one has nothing to show.
    void ShowNotification(const std::shared_ptr<SyncNotification>&) override {}
    SyncUIListenerController& registry() { return registry_; }

private:
    SyncUIListenerController& registry_;
};

class SyncUIListenerController : public SyncUIListener {
public:
    // Connects the registry to a core: registers itself, and every listener
    // already in the list, under their names. Empty hooks detach it.
    void Attach(CoreListenerHooks hooks);

    bool AddListener(const UIListenerEntry& entry);
    bool RemoveListener(SyncUIListener* listener);
    // Switched on, makes the listener that builds notifications (the
    // factory's, else the plain one); off, destroys it. Both under the core
    // lock, so the core never delivers to a half-built or half-gone one.
    void EnableUserNotifications(bool enable);
    using UserNotificationsFactory =
        std::function<std::unique_ptr<SyncUserNotifications>(SyncUIListenerController&)>;
    void SetUserNotificationsFactory(UserNotificationsFactory factory);
    bool UserNotificationsEnabled() const { return notifications_ != nullptr; }

    void ShowNotification(const std::shared_ptr<SyncNotification>& notification) override;
    void OnSettingValueChanged(const std::string& key) override;
    void OnListenStateChanged() override;

    size_t GetListenerCount() const;

    SyncUIListenerController() = default;
    SyncUIListenerController(const SyncUIListenerController&) = delete;
    SyncUIListenerController& operator=(const SyncUIListenerController&) = delete;
    ~SyncUIListenerController() override;

private:
    CoreListenerHooks hooks_;
    std::unique_ptr<SyncUserNotifications> notifications_;
    UserNotificationsFactory notifications_factory_;
    // Entries are owned by pointer so the last-used-callback slot may point at one.
    std::vector<std::unique_ptr<UIListenerEntry>> listeners_;
};
