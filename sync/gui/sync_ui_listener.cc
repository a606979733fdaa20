/*
 * Keeps one list of interface listeners and mirrors it into the core through `hooks_`, so that
 * adding or removing a listener changes both. Attaching to a core replays the list into the new
 * hooks, which lets listeners be added before a core exists. The three forwarding calls walk the
 * list in the order of registration. The notification builder is itself an entry of the list, and
 * its presence in `notifications_` also decides whether notifications are forwarded.
 */
#include "sync/gui/sync_ui_listener.h"

#include <algorithm>

#include "sync/core/core_lock.h"

SyncUIListenerController::~SyncUIListenerController() {
    // The order matters: destroying `notifications_` calls back into RemoveListener, which
    // searches `listeners_` and uses `hooks_`. Default member destruction would destroy the list
    // first.
    hooks_.Remove(this);
    notifications_.reset();
    listeners_.clear();
}

void SyncUIListenerController::Attach(CoreListenerHooks hooks) {
    CoreLock lock;
    // Leaves the old core before its hooks are overwritten; on a first attach the hooks are empty
    // and these calls do nothing.
    hooks_.Remove(this);
    for (const auto& entry : listeners_) hooks_.Remove(entry->Get());
    hooks_ = std::move(hooks);
    hooks_.Add(CoreListenerEntry(this, "SyncUIListenerController"));
    for (const auto& entry : listeners_)
        hooks_.Add(CoreListenerEntry(entry->Get(), entry->GetName()));
}

bool SyncUIListenerController::AddListener(const UIListenerEntry& entry) {
    g_last_used_callback.store(&entry);
    if (entry.Get() == nullptr) return false;
    CoreLock lock;
    for (const auto& held : listeners_)
        if (held->Get() == entry.Get()) return false;
    listeners_.push_back(std::make_unique<UIListenerEntry>(entry));
    // False here can also mean that there is no core yet: the entry stays in the list and Attach
    // registers it later.
    return hooks_.Add(CoreListenerEntry(entry.Get(), entry.GetName()));
}

bool SyncUIListenerController::RemoveListener(SyncUIListener* listener) {
    CoreLock lock;
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& held) {
        g_last_used_callback.store(held.get());
        return held->Get() == listener;
    });
    if (it == listeners_.end()) {
        // A listener missing from the list is still withdrawn from the core, but the result is
        // false.
        hooks_.Remove(listener);
        return false;
    }
    listeners_.erase(it);
    return hooks_.Remove(listener);
}

void SyncUIListenerController::EnableUserNotifications(bool enable) {
    CoreLock lock;
    if (enable) {
        if (notifications_) return;
        if (notifications_factory_) notifications_ = notifications_factory_(*this);
        // Covers both no factory and a factory that returned null. The constructor calls
        // AddListener, which takes the core lock again inside this one.
        if (!notifications_) notifications_ = std::make_unique<SyncUserNotifications>(*this);
        return;
    }
    notifications_.reset();
}

void SyncUIListenerController::SetUserNotificationsFactory(UserNotificationsFactory factory) {
    CoreLock lock;
    notifications_factory_ = std::move(factory);
}

void SyncUIListenerController::ShowNotification(
    const std::shared_ptr<SyncNotification>& notification) {
    // Off: the user asked for no notifications, so none reaches a listener.
    if (!notifications_) return;
    // The size is read anew on each pass, so a listener appended during a call is reached too.
    for (size_t i = 0; i < listeners_.size(); ++i) {
        UIListenerEntry* entry = listeners_[i].get();
        g_last_used_callback.store(entry);
        entry->Get()->ShowNotification(notification);
    }
}

void SyncUIListenerController::OnSettingValueChanged(const std::string& key) {
    for (size_t i = 0; i < listeners_.size(); ++i) {
        UIListenerEntry* entry = listeners_[i].get();
        g_last_used_callback.store(entry);
        entry->Get()->OnSettingValueChanged(key);
    }
}

void SyncUIListenerController::OnListenStateChanged() {
    for (size_t i = 0; i < listeners_.size(); ++i) {
        UIListenerEntry* entry = listeners_[i].get();
        g_last_used_callback.store(entry);
        entry->Get()->OnListenStateChanged();
    }
}

size_t SyncUIListenerController::GetListenerCount() const {
    CoreLock lock;
    return listeners_.size();
}

SyncUserNotifications::SyncUserNotifications(SyncUIListenerController& registry)
    : registry_(registry) {
    registry_.AddListener(UIListenerEntry(this, "SyncUserNotifications"));
}

SyncUserNotifications::~SyncUserNotifications() {
    registry_.RemoveListener(this);
}
