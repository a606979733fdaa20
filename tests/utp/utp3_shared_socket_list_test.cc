#include "sync/utp/utp3_shared_socket_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/utp/utp3_socket.h"

namespace {

using Utp3::SharedSocketList;
using Utp3::Socket;

// A bound for waits that only a broken list reaches; nothing is timed.
constexpr auto kFailAfter = std::chrono::seconds(60);

// Frees a test that a broken list would keep waiting: after kFailAfter it
// stops the list and lets go of the user record, so that every wait ends.
class Watchdog {
public:
    Watchdog(SharedSocketList& list, SharedSocketList::User& user)
        : thread_([this, &list, &user] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, kFailAfter, [this] { return done_; })) {
                  ADD_FAILURE() << "the list kept a thread waiting";
                  list.Stop();
                  list.ReleaseUser(user);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

class SharedSocketListTest : public testing::Test {
protected:
    std::shared_ptr<Socket> Make(bool listening) {
        auto socket = std::make_shared<Socket>(
            Utp3::ContextConfig(), Utp3::SockAddr::FromIPv4(0x7F000001, 2000),
            static_cast<uint16_t>(++next_id_), &context_, Utp3::SocketConfig());
        if (listening) socket->Listen();
        return socket;
    }
    static void Nothing() {}

    Utp3::NullEngineContext context_;
    uint16_t next_id_ = 0;
    SharedSocketList list_;
};

TEST_F(SharedSocketListTest, ConnectedSocketsComeBeforeListeners) {
    auto l1 = Make(true);
    auto c1 = Make(false);
    auto l2 = Make(true);
    auto c2 = Make(false);
    for (const auto& socket : {l1, c1, l2, c2}) list_.Add(socket, Nothing);
    SharedSocketList::User* user = list_.AddUser();
    ASSERT_FALSE(list_.IsCurrent(*user, list_.version()));
    list_.Refresh(*user);
    EXPECT_TRUE(list_.IsCurrent(*user, list_.version()));
    EXPECT_EQ(user->sockets, (std::vector<Socket*>{c1.get(), c2.get(), l1.get(), l2.get()}));
    list_.ReleaseUser(*user);
}

TEST_F(SharedSocketListTest, RemovingASocketAddedTwiceRemovesBoth) {
    auto a = Make(false);
    auto b = Make(false);
    list_.Add(a, Nothing);
    list_.Add(b, Nothing);
    list_.Add(a, Nothing);
    const uint64_t version = list_.version();
    list_.Remove(a.get(), Nothing);
    EXPECT_EQ(list_.size(), 1u);
    EXPECT_EQ(list_.version(), version + 1);
    // Not in the list: no change and no new version.
    list_.Remove(a.get(), Nothing);
    EXPECT_EQ(list_.version(), version + 1);
}

TEST_F(SharedSocketListTest, AChangeNeedsAWakeUp) {
    EXPECT_THROW(list_.Add(Make(false), SharedSocketList::ChangeCallback()), std::invalid_argument);
}

TEST_F(SharedSocketListTest, TheEleventhUserIsRefused) {
    std::vector<SharedSocketList::User*> users;
    for (int i = 0; i < 10; ++i) users.push_back(list_.AddUser());
    try {
        list_.AddUser();
        FAIL() << "an eleventh user registered";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Too many users for this SharedSocketList instance");
    }
    // Registrations count over the list's life: a released record does not
    // make room.
    list_.ReleaseUser(*users[0]);
    EXPECT_THROW(list_.AddUser(), std::runtime_error);
    // A record of the caller's own is no registration.
    SharedSocketList::User own;
    EXPECT_TRUE(list_.ClaimUser(own));
    EXPECT_FALSE(list_.ClaimUser(own));
}

TEST_F(SharedSocketListTest, RefreshWaitsWhileOnlyListenersExistUntilStop) {
    list_.Add(Make(true), Nothing);
    std::atomic<bool> returned{false};
    SharedSocketList::User* user = list_.AddUser();
    Watchdog watchdog(list_, *user);
    std::thread thread([&] {
        list_.Refresh(*user);
        returned.store(true);
    });
    // The waiting user has marked the version seen, so a writer goes on.
    const auto deadline = std::chrono::steady_clock::now() + kFailAfter;
    while (!list_.IsCurrent(*user, list_.version()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(list_.IsCurrent(*user, list_.version()));
    EXPECT_FALSE(returned.load());
    list_.Stop();
    thread.join();
    EXPECT_TRUE(returned.load());
    // After Stop nothing waits, even with an empty list.
    SharedSocketList empty;
    empty.Stop();
    SharedSocketList::User* other = empty.AddUser();
    EXPECT_TRUE(empty.Refresh(*other));
    list_.ReleaseUser(*user);
}

TEST_F(SharedSocketListTest, RefreshWakesWhenAConnectedSocketArrives) {
    list_.Add(Make(true), Nothing);
    SharedSocketList::User* user = list_.AddUser();
    std::atomic<bool> returned{false};
    Watchdog watchdog(list_, *user);
    std::thread thread([&] {
        list_.Refresh(*user);
        returned.store(true);
    });
    auto connected = Make(false);
    list_.Add(connected, Nothing);
    thread.join();
    EXPECT_TRUE(returned.load());
    ASSERT_EQ(user->sockets.size(), 2u);
    EXPECT_EQ(user->sockets[0], connected.get());
    list_.ReleaseUser(*user);
}

// A service thread looks at the version, finds its copy behind, and only
// then refreshes. When the last connection leaves in between, the change
// has woken its waiters before the thread waits for a connection: the
// thread must mark the newest version seen, or the writer (the engine's
// events loop, removing the socket) waits for it for good.
TEST_F(SharedSocketListTest, AUserBehindWhenTheLastConnectionLeavesDoesNotHoldTheWriter) {
    auto connected = Make(false);
    list_.Add(Make(true), Nothing);
    list_.Add(connected, Nothing);
    SharedSocketList::User* user = list_.AddUser();
    Watchdog watchdog(list_, *user);
    ASSERT_FALSE(list_.IsCurrent(*user, list_.version()));
    const uint64_t looked = list_.version();

    std::atomic<bool> removed{false};
    std::thread writer([&] {
        list_.Remove(connected.get(), Nothing);
        removed.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + kFailAfter;
    while (list_.version() == looked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_NE(list_.version(), looked);
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        list_.Refresh(*user);
        returned.store(true);
    });
    writer.join();
    EXPECT_TRUE(removed.load());
    // Only listeners are left: the user waits for a connection until Stop.
    EXPECT_FALSE(returned.load());
    list_.Stop();
    reader.join();
    EXPECT_TRUE(returned.load());
    list_.ReleaseUser(*user);
}

TEST_F(SharedSocketListTest, AChangeReturnsOnlyAfterEveryUserTookIt) {
    auto first = Make(false);
    list_.Add(first, Nothing);
    SharedSocketList::User* user = list_.AddUser();
    list_.Refresh(*user);
    std::atomic<bool> woken{false};
    std::atomic<bool> refreshed{false};
    std::atomic<bool> stop{false};
    Watchdog watchdog(list_, *user);
    // The user looks at the version only after the change woke it, and then
    // dawdles: a writer that did not wait would return before the refresh.
    std::thread thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + kFailAfter;
        while (!woken.load() && !stop.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t version = list_.version();
        if (!list_.IsCurrent(*user, version)) {
            list_.Refresh(*user);
            refreshed.store(true);
        }
        // A user that gave up lets the writer go.
        if (!refreshed.load()) list_.ReleaseUser(*user);
    });
    auto second = Make(false);
    list_.Add(second, [&] { woken.store(true); });
    const bool took_it = refreshed.load();
    stop.store(true);
    thread.join();
    EXPECT_TRUE(took_it);
    EXPECT_EQ(user->sockets, (std::vector<Socket*>{first.get(), second.get()}));
    list_.ReleaseUser(*user);
}

}  // namespace
