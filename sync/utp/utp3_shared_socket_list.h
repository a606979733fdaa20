// The set of sockets that every thread of the third-generation engine
// iterates over without a lock per packet. Each thread (a user) keeps a
// private copy of the set and the version it copied; a change (a socket
// added or removed) bumps the version and returns only once every user has
// taken the new version, so that a removed socket is referenced by no
// thread when its owner lets go of it. Connected sockets come before
// listening ones in every copy.
//
// Threads: writers (Add, Remove) are serialised by their caller; each user
// touches only its own record; version is read without the lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Utp3 {

class Socket;

class SharedSocketList {
public:
    static constexpr size_t kMaxUsers = 10;
    using ChangeCallback = std::function<void()>;

    struct User {
        // The user's copy of the set, valid for `seen`.
        std::vector<Socket*> sockets;
        std::atomic<uint64_t> seen{0};
        std::atomic<SharedSocketList*> list{nullptr};
        std::atomic<bool> in_use{false};
    };

    SharedSocketList() = default;
    SharedSocketList(const SharedSocketList&) = delete;
    SharedSocketList& operator=(const SharedSocketList&) = delete;

    // Both wait until every registered user has seen the change; the
    // callback must wake them. An empty callback throws
    // std::invalid_argument.
    std::shared_ptr<Socket> Add(std::shared_ptr<Socket> socket, const ChangeCallback& changed);
    void Remove(Socket* socket, const ChangeCallback& changed);

    // Registers the calling thread; throws std::runtime_error after ten
    // registrations over the list's life.
    User* AddUser();
    // Takes a record the caller owns, which no change waits for: only for
    // the thread that makes the changes itself.
    bool ClaimUser(User& user);
    void ReleaseUser(User& user);
    bool IsCurrent(const User& user, uint64_t version) const;
    // Brings the user's copy up to date; while the set holds no connected
    // socket it waits for a change or Stop. The version it marks seen is
    // read under the lock, never one the caller read before: a change made
    // in between has already woken its waiters, and a user that then waited
    // marking the older version would hold that change's writer for good.
    bool Refresh(User& user);
    // Brings the user's copy up to date at once, whatever the set holds: for
    // the thread that must also hand datagrams to listeners and to the other
    // transports.
    void RefreshNow(User& user);
    void Stop();

    // The owning set as it is now.
    std::vector<std::shared_ptr<Socket>> Snapshot() const;

    uint64_t version() const { return version_.load(std::memory_order_acquire); }
    size_t size() const;

private:
    void Publish(const ChangeCallback& changed);
    bool HasConnected() const;

    std::vector<std::shared_ptr<Socket>> sockets_;
    std::vector<Socket*> view_;
    std::atomic<uint64_t> version_{0};
    uint64_t user_count_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    std::array<User, kMaxUsers> users_;
};

}  // namespace Utp3
