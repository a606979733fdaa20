/*
 * Keeps the owning set of sockets and publishes it as a list of raw pointers with a version
 * number. A writer changes the set, then Publish rebuilds the list, raises the version, wakes the
 * users and polls until each registered record shows that version. Users compare versions without
 * the lock and copy the list under it. A registered thread must not make changes itself, as it
 * would wait for its own record.
 */
#include "sync/utp/utp3_shared_socket_list.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "sync/utp/utp3_socket.h"

namespace Utp3 {

std::shared_ptr<Socket> SharedSocketList::Add(std::shared_ptr<Socket> socket,
                                              const ChangeCallback& changed) {
    if (!changed) throw std::invalid_argument("a socket list change needs a wake-up");
    {
        // The lock ends with this block because Publish takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(socket);
    }
    Publish(changed);
    return socket;
}

void SharedSocketList::Remove(Socket* socket, const ChangeCallback& changed) {
    if (!changed) throw std::invalid_argument("a socket list change needs a wake-up");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto gone =
            std::remove_if(sockets_.begin(), sockets_.end(),
                           [socket](const auto& held) { return held.get() == socket; });
        // An unknown socket changes nothing, so no version is spent and no user is waited for.
        if (gone == sockets_.end()) return;
        // The set's reference goes here while users may still work with the raw pointer, so the
        // caller must hold its own until Remove returns.
        sockets_.erase(gone, sockets_.end());
    }
    Publish(changed);
}

void SharedSocketList::Publish(const ChangeCallback& changed) {
    uint64_t version = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        view_.clear();
        for (const auto& socket : sockets_) view_.push_back(socket.get());
        // Connected sockets move to the front in their order of arrival; HasConnected relies on
        // this and looks at the first entry only.
        std::stable_partition(view_.begin(), view_.end(),
                              [](const Socket* socket) { return !socket->listening(); });
        version = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    changed_.notify_all();
    changed();
    // The writer pays for the change: it polls, at first often, then about
    // every 100 ms, until every user has taken the new version.
    for (uint64_t i = 0;; ++i) {
        const double pause =
            (std::tanh(static_cast<double>(i) / 6.0 - 2.5) + 1.0) * 99000.0 * 0.5 + 1000.0;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(pause)));
        bool current = true;
        // Versions are compared for equality. If two changes overlapped, users could move past the
        // first version and its writer would never finish, hence the need to serialise writers.
        for (const User& user : users_) {
            if (user.in_use.load(std::memory_order_acquire) &&
                user.list.load(std::memory_order_acquire) == this &&
                user.seen.load(std::memory_order_acquire) != version) {
                current = false;
                break;
            }
        }
        if (current) return;
    }
}

SharedSocketList::User* SharedSocketList::AddUser() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (user_count_ >= kMaxUsers) {
            throw std::runtime_error("Too many users for this SharedSocketList instance");
        }
        // Never lowered, not even by ReleaseUser, so it counts registrations and not current
        // users.
        ++user_count_;
    }
    for (User& user : users_) {
        bool free = false;
        if (!user.in_use.compare_exchange_strong(free, true)) continue;
        user.list.store(this, std::memory_order_release);
        // One version behind, so that the first check finds the copy outdated; at version 0 this
        // wraps to the largest value, which differs as well.
        user.seen.store(version() - 1, std::memory_order_release);
        return &user;
    }
    throw std::runtime_error("SharedSocketList is corrupted");
}

bool SharedSocketList::ClaimUser(User& user) {
    bool free = false;
    if (!user.in_use.compare_exchange_strong(free, true)) return false;
    user.list.store(this, std::memory_order_release);
    user.seen.store(version() - 1, std::memory_order_release);
    return true;
}

void SharedSocketList::ReleaseUser(User& user) {
    // The list is cleared before the record is freed; the other way round, this store could wipe
    // out the entry of a new owner.
    user.list.store(nullptr, std::memory_order_release);
    user.in_use.store(false, std::memory_order_release);
}

bool SharedSocketList::IsCurrent(const User& user, uint64_t version) const {
    // A record not in use counts as current, so nobody refreshes it.
    return !user.in_use.load(std::memory_order_acquire) ||
           user.seen.load(std::memory_order_acquire) == version;
}

bool SharedSocketList::HasConnected() const {
    return !view_.empty() && !view_.front()->listening();
}

bool SharedSocketList::Refresh(User& user) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t version = version_.load(std::memory_order_acquire);
    // A thread with nothing to serve sleeps here, having marked the version
    // seen so that no writer waits for it.
    while (!HasConnected() && !stopped_) {
        // The old copy may still name removed sockets while the thread sleeps; it is replaced
        // before Refresh returns.
        user.seen.store(version, std::memory_order_release);
        changed_.wait(lock);
        version = version_.load(std::memory_order_acquire);
    }
    // The copy is taken with the version it belongs to.
    version = version_.load(std::memory_order_acquire);
    if (&user.sockets != &view_) user.sockets = view_;
    user.seen.store(version, std::memory_order_release);
    return true;
}

void SharedSocketList::RefreshNow(User& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    user.sockets = view_;
    user.seen.store(version_.load(std::memory_order_acquire), std::memory_order_release);
}

void SharedSocketList::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a user between its check and its wait cannot miss the
        // notification. The flag stays set, and Refresh no longer sleeps afterwards.
        stopped_ = true;
    }
    changed_.notify_all();
}

std::vector<std::shared_ptr<Socket>> SharedSocketList::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copied references keep the sockets alive even if they are removed meanwhile.
    return sockets_;
}

size_t SharedSocketList::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.size();
}

}  // namespace Utp3
