/*
 * Checks how merges share a limited number of slots: which may start at once, which must wait, and
 * which waiting message is replayed when a slot comes free. Arrive asks CanStart first, then adds
 * the connection as active or parks its message. When Remove or CheckExpiredRequests frees a slot,
 * the queue hands a waiting message to the fake folder, which records it and makes the same choice
 * again. The queue, the folder and the connections are shared through the fixture, and a closed
 * connection is recognised by its missing listener.
 */
#include "sync/transfer/concurrent_merge_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/settings/transfer_settings.h"
#include "sync/transfer/peer_message_connection.h"

namespace {

// Plays the folder: a replayed merge message takes a slot when one is free
// and waits again otherwise.
class ConcurrentMergeControllerFolder : public PeerMessageConnectionCallback {
public:
    explicit ConcurrentMergeControllerFolder(ConcurrentMergeController& queue) : queue_(queue) {}
    // Runs while the queue is still inside Remove or CheckExpiredRequests, so AddActive and
    // Enqueue are called back into a queue that is busy replaying. The message is recorded before
    // the choice, so a message that has to wait again still shows up in the replay order.
    void OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        replayed.push_back(message.GetText("m"));
        std::shared_ptr<PeerMessageConnection> held = connection->shared_from_this();
        if (queue_.CanStart()) {
            queue_.AddActive(held);
        } else {
            queue_.Enqueue(message, held);
        }
    }
    void OnPeerConnected(PeerMessageConnection*) override {}

    std::vector<std::string> replayed;

private:
    ConcurrentMergeController& queue_;
};

class ConcurrentMergeControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<PeerMessageConnection> Connection() {
        auto connection = std::make_shared<PeerMessageConnection>(nullptr, &folder, "merge");
        connections.push_back(connection);
        return connection;
    }
    static BencodedDict Message(const char* name) {
        BencodedDict message;
        message.SetText("m", name);
        return message;
    }
    // Starts a merge on a new connection, or parks its message.
    std::shared_ptr<PeerMessageConnection> Arrive(const char* name) {
        auto connection = Connection();
        if (queue.CanStart()) {
            queue.AddActive(connection);
        } else {
            queue.Enqueue(Message(name), connection);
        }
        return connection;
    }

    std::shared_ptr<TransferSettings> settings =
        std::make_shared<TransferSettings>(RunContext().settings);
    // The order of these members matters: the queue is built from the settings and the folder
    // holds a reference to the queue, so each must be declared after what it uses.
    ConcurrentMergeController queue{settings};
    ConcurrentMergeControllerFolder folder{queue};
    // Keeps a reference to each connection, because some tests drop the pointer that Arrive
    // returns and the connection must still be there when its message is replayed.
    std::vector<std::shared_ptr<PeerMessageConnection>> connections;
};

TEST_F(ConcurrentMergeControllerTest, ASixthMergeWaitsAndWaitingOnesReplayOldestFirst) {
    std::vector<std::shared_ptr<PeerMessageConnection>> running;
    for (int i = 0; i < 5; ++i) running.push_back(Arrive("active"));
    EXPECT_FALSE(queue.CanStart());
    Arrive("sixth");
    Arrive("seventh");
    EXPECT_EQ(queue.active_count(), 5u);
    EXPECT_EQ(queue.waiting_count(), 2u);
    EXPECT_FALSE(queue.IsIdle());

    // One ended merge replays one waiting message, the oldest.
    queue.Remove(running[0].get());
    EXPECT_EQ(folder.replayed, (std::vector<std::string>{"sixth"}));
    // Five again: 5 active, minus the ended one, plus "sixth", which took the slot during the
    // Remove call.
    EXPECT_EQ(queue.active_count(), 5u);
    EXPECT_EQ(queue.waiting_count(), 1u);
    queue.Remove(running[1].get());
    EXPECT_EQ(folder.replayed, (std::vector<std::string>{"sixth", "seventh"}));
    EXPECT_EQ(queue.waiting_count(), 0u);
}

TEST_F(ConcurrentMergeControllerTest, AnExclusiveMergeClosesTheOthersAndNewOnesWait) {
    auto a = Arrive("a"), b = Arrive("b"), c = Arrive("c");
    EXPECT_TRUE(queue.SetExclusive(b));
    EXPECT_FALSE(a->HasListener()) << "closed at once";
    EXPECT_FALSE(c->HasListener());
    EXPECT_TRUE(b->HasListener());
    EXPECT_EQ(queue.active_count(), 1u);
    EXPECT_FALSE(queue.CanStart()) << "one slot of five is taken, but the merge runs alone";
    Arrive("later");
    EXPECT_EQ(queue.waiting_count(), 1u);
    queue.Remove(b.get());
    EXPECT_EQ(queue.exclusive(), nullptr);
    EXPECT_EQ(folder.replayed, (std::vector<std::string>{"later"}));
    // Removing the exclusive merge lifts the block and replays "later" in the same call, so the
    // count goes 1 - 1 + 1.
    EXPECT_EQ(queue.active_count(), 1u);
}

TEST_F(ConcurrentMergeControllerTest, WithALimitOfZeroEveryMergeWaits) {
    // The limit is changed after the queue was built, so this also shows that the queue follows
    // the current setting.
    ASSERT_TRUE(settings->Set<int>(TS_merge_max_concurrent, 0));
    EXPECT_FALSE(queue.CanStart());
    auto first = Arrive("first");
    Arrive("second");
    EXPECT_EQ(queue.active_count(), 0u);
    EXPECT_EQ(queue.waiting_count(), 2u);
    // A removal finds no free slot either: nothing is replayed.
    queue.Remove(first.get());
    EXPECT_TRUE(folder.replayed.empty());
    EXPECT_EQ(queue.waiting_count(), 1u);
}

TEST_F(ConcurrentMergeControllerTest, ClosedConnectionsAreDroppedNotReplayed) {
    std::vector<std::shared_ptr<PeerMessageConnection>> running;
    for (int i = 0; i < 5; ++i) running.push_back(Arrive("active"));
    auto closed_waiting = Arrive("closed");
    Arrive("open");
    closed_waiting->Close();
    running[2]->Close();
    // Starts from 5 active and 2 waiting. One closed active merge goes and "open" takes its place,
    // so 5 stay active; one waiting message is dropped and one replayed, so none waits.
    queue.CheckExpiredRequests();
    // The closed active merge freed a slot; the closed waiting one was not
    // replayed, the open one was.
    EXPECT_EQ(folder.replayed, (std::vector<std::string>{"open"}));
    EXPECT_EQ(queue.waiting_count(), 0u);
    EXPECT_EQ(queue.active_count(), 5u);

    queue.CloseAll();
    EXPECT_TRUE(queue.IsIdle());
    for (const auto& connection : running) EXPECT_FALSE(connection->HasListener());
}

}  // namespace
