// Registrations of core listeners and the walks that send them events. One
// list is the process-wide core list; every transfer keeps one of the same
// kind with the same entries. The core list is process-wide because the
// settings code and the front end register with it without knowing a core.
//
// A walk calls one event on every active entry in registration order.
// Listeners may register and unregister during a walk, also from inside an
// event handler and in nested walks: additions wait in the pending vector
// until the outermost walk ends; a removed entry keeps its place with a null
// listener, is never called again, and is dropped when the outermost walk
// ends.
//
// Threads: registration, removal and walks run under the core lock. The walk
// counter is atomic so that a commit can tell without another lock whether a
// walk runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/core/sync_core_listener.h"

class AccessRequest;

template <class T>
class Listener {
public:
    Listener(T listener, std::string name) : listener_(listener), name_(std::move(name)) {}
    Listener(const Listener& other) : listener_(other.listener_), name_(other.name_) {}
    Listener& operator=(const Listener&) = delete;
    virtual ~Listener();

    T Get() const { return listener_; }
    void Clear() { listener_ = nullptr; }
    const std::string& GetName() const { return name_; }

private:
    T listener_;  // null marks an entry removed during a walk
    std::string name_;
};

using CoreListenerEntry = Listener<SyncCoreListener*>;

// For crash reports: the entry being called (a Listener), or null.
extern std::atomic<const void*> g_last_used_callback;
// "Last used callback is '<name>' 0x<pointer>", or empty.
std::string GetLastUsedCallbackText();

template <class T>
Listener<T>::~Listener() {
    const void* self = this;
    g_last_used_callback.compare_exchange_strong(self, nullptr);
}

class CoreListenerList {
public:
    CoreListenerList() = default;
    CoreListenerList(const CoreListenerList&) = delete;
    CoreListenerList& operator=(const CoreListenerList&) = delete;

    // Appends a copy to the pending vector and commits unless a walk runs.
    void Add(const CoreListenerEntry& entry);
    // Whether the listener is active or pending (removed entries excluded).
    bool Contains(const SyncCoreListener* listener) const;
    // Nulls the listener's first active entry, or drops its pending addition,
    // so that it is never called again; false when it is in neither.
    bool Remove(const SyncCoreListener* listener);
    void CommitPending();
    void BeginPass() { walks_.fetch_add(1); }
    void EndPass();
    // Adds every live entry, active and pending, that `other` lacks.
    void CopyTo(CoreListenerList& other) const;
    // Destroys every entry, active and pending.
    void Clear();
    // Records a decision on an access request, then tells every listener
    // that the request's state changed.
    void NotifyAccessRequest(const std::shared_ptr<AccessRequest>& request, int32_t level);

    // Sends one event to every active listener.
    template <class... Params, class... Args>
    void Notify(void (SyncCoreListener::*event)(Params...), Args&&... args) {
        BeginPass();
        // Entries added during the walk go to the pending vector, so the
        // active vector neither grows nor moves while it is walked.
        size_t count = active_.size();
        for (size_t i = 0; i < count; ++i) {
            CoreListenerEntry& entry = *active_[i];
            SyncCoreListener* listener = entry.Get();
            if (listener == nullptr) continue;
            g_last_used_callback.store(&entry);
            (listener->*event)(args...);
        }
        EndPass();
    }

    // One pass that hands `visit` each active entry in turn: for a listener
    // that hears several events back to back. An event may remove the
    // listener, so `visit` reads it from the entry before each one.
    template <class Visit>
    void ForEach(Visit&& visit) {
        BeginPass();
        size_t count = active_.size();
        for (size_t i = 0; i < count; ++i) {
            CoreListenerEntry& entry = *active_[i];
            if (entry.Get() == nullptr) continue;
            g_last_used_callback.store(&entry);
            visit(entry);
        }
        EndPass();
    }

    size_t GetActiveCount() const { return active_.size(); }
    size_t GetPendingCount() const { return pending_.size(); }
    // Names of the live active entries, in order.
    std::vector<std::string> GetActiveNames() const;

private:
    std::vector<std::unique_ptr<CoreListenerEntry>> active_;
    std::vector<std::unique_ptr<CoreListenerEntry>> pending_;
    std::atomic<int32_t> walks_{0};
};

// The process-wide core list; lives until the process ends.
CoreListenerList& GetCoreListenerList();
