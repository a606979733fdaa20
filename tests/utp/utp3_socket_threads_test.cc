// Two connected engine sockets, each side's work done by the engine's
// threads at once: a receive thread, the context tick (which also writes the
// user's data), an acknowledgement thread, a dispatch thread and a send
// thread, the last three iterating over their copies of the shared socket
// lists. Run it under ThreadSanitizer as well (a -DVUDI_TSAN=ON build).
//
// The test clock moves on only once every thread has made a pass since it
// last moved, so no thread's slowness looks like a lost connection; the
// wall clock only bounds a failing run.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/utp/utp3_shared_socket_list.h"
#include "sync/utp/utp3_socket.h"

namespace {

using Utp3::SharedSocketList;
using Utp3SocketThreadsSocket = Utp3::Socket;

// Reaching this limit fails nothing by itself: the wait loop in the test just ends, and the byte
// counts, still short of the total, then fail the expectations.
constexpr auto kUtp3SocketThreadsFailAfter = std::chrono::seconds(600);

// The byte depends on the stream position alone, so writer and reader each work it out without
// sharing a buffer, and lost, repeated or reordered data shows up as mismatches. Offset 0 gives 0;
// offset 1 gives 2654435761 >> 13 = 324027, whose low byte is 187; offset 2 gives 119.
uint8_t Pattern(uint64_t offset) {
    return static_cast<uint8_t>((offset * 2654435761u) >> 13);
}

// What a socket reports, read by the test thread while the tick writes it.
class Events : public Utp3::ISocketEventHandler {
public:
    // Checks each byte against its position in the whole stream, which carries on from the last
    // call. With 10 bytes received so far, spans of 4 and 3 bytes are compared with Pattern(10) to
    // Pattern(16) and 17 is stored. The count is loaded once and stored at the end, not added to
    // atomically, so calls on one handler must not overlap.
    void OnData(ArenaSpan* first, ArenaSpan* last) override {
        uint64_t received = received_.load();
        for (; first != last; ++first) {
            for (uint64_t i = 0; i < first->size(); ++i) {
                if (first->data()[i] != Pattern(received + i)) mismatches_.fetch_add(1);
            }
            received += first->size();
            first->Reset();
        }
        received_.store(received);
    }
    void OnWritable() override { writable_.fetch_add(1); }
    void OnError(int32_t /*code*/, const std::string& /*text*/) override { errors_.fetch_add(1); }
    void OnAccepted(const Utp3::SockAddr& /*from*/,
                    std::shared_ptr<Utp3::ISocket> socket) override {
        // Only the listener's handler has this set. The two connection handlers leave it empty,
        // and calling an empty std::function would throw.
        if (on_accept) on_accept(socket);
    }
    void OnClosed() override {}

    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> mismatches_{0};
    // A count rather than a flag: the tick compares it with the value it last acted on, so nobody
    // has to clear it and no event is lost between reading and clearing.
    std::atomic<int> writable_{0};
    std::atomic<int> errors_{0};
    // Set before the threads start.
    std::function<void(const std::shared_ptr<Utp3::ISocket>&)> on_accept;
};

struct Datagram {
    Utp3::SockAddr from;
    // An owned copy, since the sender's buffer may be gone by the time the receive thread gets to
    // the datagram.
    std::vector<uint8_t> bytes;
};

class Engine;

// Everything both engines share: the clock and the wire.
struct World {
    // Read by every role, but moved only by the tick, 1000 at a time.
    std::atomic<int64_t> now{1000000};
    // Filled before the threads start and not changed after, so Find() reads it without a lock.
    std::vector<Engine*> engines;
    Engine* Find(const Utp3::SockAddr& address);
};

// The context its sockets call back into, and one end of the wire. A send looks up the target
// engine through World and lands in that engine's inbox, where the receive thread collects it.
// mutex_ guards the sockets and inbox_mutex_ the datagrams; no method here takes both itself, so
// delivery and socket bookkeeping don't hold each other up.
class Engine : public Utp3::IEngineContext {
public:
    Engine(World* world, uint16_t port)
        : world_(world), address_(Utp3::SockAddr::FromIPv4(0x7F000001, port)) {}

    int64_t Now() override { return world_->now.load(); }
    // The reset travels through the ordinary inbox and so can be lost like any other datagram. The
    // answer is true even if no engine has that address.
    bool SendReset(const Utp3::SockAddr& to, uint16_t conn_id) override {
        uint8_t reset[Utp3::kHeaderSize];
        Utp3::PacketHeader::Reset(conn_id).Write(reset);
        Send(to, reset, sizeof(reset));
        return true;
    }
    // Returns null if a connected socket already serves this conn_id and peer, so one connection
    // does not get two sockets. The new socket is not in all_ yet; AddSocket puts it there.
    std::shared_ptr<Utp3SocketThreadsSocket> MakeAcceptedSocket(
        const Utp3::SockAddr& from, uint16_t conn_id, const Utp3::SocketConfig& config) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& socket : all_) {
            if (!socket->listening() && socket->conn_id() == conn_id && socket->peer() == from) {
                return nullptr;
            }
        }
        return std::make_shared<Utp3SocketThreadsSocket>(Utp3::ContextConfig(), from, conn_id, this,
                                                         config);
    }
    // all_ takes the socket before the list does, because the tick rebuilds its own copy from
    // Snapshot() when the list's version moves. The inner block lets go of mutex_ first, so
    // callers of Snapshot() need not wait for however long list.Add takes.
    bool AddSocket(const std::shared_ptr<Utp3SocketThreadsSocket>& socket) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all_.push_back(socket);
        }
        list.Add(socket, [] {});
        return true;
    }
    InMemLog* Trace() override { return nullptr; }

    void Send(const Utp3::SockAddr& to, const uint8_t* data, size_t length) {
        // A datagram for an unknown address vanishes without an error, as it would on a real
        // network.
        if (Engine* engine = world_->Find(to)) engine->Push(address_, data, length);
    }
    void Push(const Utp3::SockAddr& from, const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        inbox_.push_back(Datagram{from, std::vector<uint8_t>(data, data + length)});
    }
    // Takes the whole queue in one exchange, in arrival order. Delivery then runs without the
    // lock, so a send made while a datagram is handled can push into an inbox, even this one,
    // without a deadlock.
    std::deque<Datagram> TakeInbox() {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        return std::exchange(inbox_, {});
    }
    std::vector<std::shared_ptr<Utp3SocketThreadsSocket>> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

    const Utp3::SockAddr& address() const { return address_; }
    SharedSocketList list;

private:
    World* world_;
    Utp3::SockAddr address_;
    std::mutex mutex_;
    // Sockets are added and not taken out again, so the raw pointers that the tick and the service
    // threads hold stay valid for as long as the engine does.
    std::vector<std::shared_ptr<Utp3SocketThreadsSocket>> all_;
    std::mutex inbox_mutex_;
    std::deque<Datagram> inbox_;
};

Engine* World::Find(const Utp3::SockAddr& address) {
    for (Engine* engine : engines) {
        if (engine->address() == address) return engine;
    }
    return nullptr;
}

// One service thread's registration on its engine's list.
struct View {
    SharedSocketList::User* user = nullptr;
    Engine* engine = nullptr;
    // This role's flag in the tick's array. While it is true the clock moves on without a pass
    // from this thread.
    std::atomic<bool>* waiting = nullptr;

    // The connected sockets as this thread may use them now; waits while the
    // engine serves only listeners.
    std::vector<Utp3SocketThreadsSocket*> Current(const std::atomic<bool>& stop) {
        SharedSocketList& list = engine->list;
        const uint64_t version = list.version();
        if (!list.IsCurrent(*user, version) && !stop.load()) {
            // Raised before Refresh, which can block until there is a connected socket. Without
            // the flag the tick would wait for a pass this thread cannot make, and the clock would
            // stand still for the handshake too. Once stop is set, Refresh is not entered and the
            // old copy is used as it stands.
            waiting->store(true);
            list.Refresh(*user);
            waiting->store(false);
        }
        std::vector<Utp3SocketThreadsSocket*> sockets;
        for (Utp3SocketThreadsSocket* socket : user->sockets) {
            if (!socket->listening()) sockets.push_back(socket);
        }
        return sockets;
    }
};

// Data goes round like this: the tick calls Write on each side, the dispatch thread runs the
// transmit steps, the send thread copies the rings' datagrams into the other engine's inbox, the
// receive thread hands them to sockets, and the tick's DeliverData passes the bytes on to Events,
// which checks them. All sockets, handlers and list registrations are set up on the test thread
// before the first thread that uses them starts.
TEST(Utp3SocketThreads, StreamsFlowBothWaysWhileEveryEngineThreadRuns) {
    constexpr uint64_t kTotal = 2 * 1000 * 1000;
    // The receive thread, the tick, and per engine the acknowledgement,
    // dispatch and send threads.
    constexpr size_t kRoles = 8;
    World world;
    Engine client(&world, 1000);
    Engine server(&world, 2000);
    world.engines = {&client, &server};
    const std::array<Engine*, 2> engines{&client, &server};

    auto client_events = std::make_shared<Events>();
    auto server_events = std::make_shared<Events>();
    auto listener_events = std::make_shared<Events>();
    // Null until the listener reports a connection; up to then the tick leaves out the server's
    // writes.
    std::atomic<Utp3SocketThreadsSocket*> accepted{nullptr};
    listener_events->on_accept = [&](const std::shared_ptr<Utp3::ISocket>& socket) {
        // The handler goes in before the pointer is published, so the tick cannot write to a
        // socket that has nobody to report to.
        socket->SetEventHandler(server_events);
        accepted.store(static_cast<Utp3SocketThreadsSocket*>(socket.get()));
    };
    auto listener = std::make_shared<Utp3SocketThreadsSocket>(
        Utp3::ContextConfig(), Utp3::SockAddr(), 0, &server, Utp3::SocketConfig());
    listener->Listen();
    listener->SetEventHandler(listener_events);
    server.AddSocket(listener);
    auto connector = std::make_shared<Utp3SocketThreadsSocket>(
        Utp3::ContextConfig(), server.address(), 4660, &client, Utp3::SocketConfig());
    connector->SetEventHandler(client_events);
    client.AddSocket(connector);
    connector->Connect(server.address());

    std::atomic<bool> stop{false};
    std::array<std::atomic<uint64_t>, kRoles> passes{};
    std::array<std::atomic<bool>, kRoles> waiting{};
    std::vector<std::thread> threads;
    // The receive thread: delivers what arrived, 2 % of it lost.
    threads.emplace_back([&] {
        // The fixed seed repeats the same row of draws in every run, but which datagram meets
        // which draw still depends on thread timing.
        std::mt19937 random(11);
        while (!stop.load()) {
            for (Engine* engine : engines) {
                // Copied once per round, so a socket accepted while this batch is delivered is
                // offered datagrams only from the next round on.
                const auto sockets = engine->Snapshot();
                for (const Datagram& datagram : engine->TakeInbox()) {
                    if (std::uniform_int_distribution<int>(0, 99)(random) < 2) continue;
                    // Connected sockets are asked first and listeners only in the second pass, so
                    // a listener sees just what no connection claimed. A datagram that nobody
                    // takes in either pass is dropped.
                    for (int pass = 0; pass < 2; ++pass) {
                        bool taken = false;
                        for (const auto& socket : sockets) {
                            if (socket->listening() != (pass == 1)) continue;
                            Utp3SocketThreadsSocket::ReceiveContext context(socket.get());
                            const int answer = socket->Deliver(
                                context, datagram.from,
                                ArenaSpan::CopyOf(datagram.bytes.data(), datagram.bytes.size()),
                                world.now.load());
                            if (answer != Utp3SocketThreadsSocket::kNotThisSocket) {
                                taken = true;
                                break;
                            }
                        }
                        if (taken) break;
                    }
                }
            }
            passes[0].fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Filled completely before any service thread starts: the threads keep pointers into this
    // vector, and a later push_back could move its elements.
    std::vector<View> views;
    for (size_t e = 0; e < 2; ++e) {
        for (size_t role = 0; role < 3; ++role) {
            // Role 0 is the receive thread and 1 the tick, then three per engine: the client has 2
            // to 4 and the server 5 to 7. For e = 1 and role = 2 this gives 2 + 3 + 2 = 7, the
            // last of kRoles.
            const size_t index = 2 + 3 * e + role;
            views.push_back(View{engines[e]->list.AddUser(), engines[e], &waiting[index]});
        }
    }
    for (size_t e = 0; e < 2; ++e) {
        View* view = &views[3 * e];
        std::atomic<uint64_t>* pass = &passes[2 + 3 * e];
        // Acknowledgements.
        threads.emplace_back([&, view, pass] {
            while (!stop.load()) {
                for (Utp3SocketThreadsSocket* socket : view->Current(stop))
                    socket->GenerateAcks(world.now.load());
                pass->fetch_add(1);
                std::this_thread::yield();
            }
            // A thread that ends lets go of its record, so no change waits
            // for it.
            view->engine->list.ReleaseUser(*view->user);
        });
        // Dispatch: the transmit steps.
        threads.emplace_back([&, view = view + 1, pass = pass + 1] {
            std::vector<Utp3::DispatchAssignment> assignments(16);
            while (!stop.load()) {
                size_t k = 0;
                for (Utp3SocketThreadsSocket* socket : view->Current(stop)) {
                    Utp3::DispatchAssignment& assignment = assignments[k++ % assignments.size()];
                    assignment.count = socket->send_ring_count();
                    // One thread serves all rings, so the assignment names each in turn: with
                    // three rings the slots are 0, 1 and 2.
                    for (size_t i = 0; i < assignment.count; ++i) assignment.slots[i] = i;
                    socket->ProcessAcks(world.now.load(), assignment);
                }
                pass->fetch_add(1);
                std::this_thread::yield();
            }
            // A thread that ends lets go of its record, so no change waits
            // for it.
            view->engine->list.ReleaseUser(*view->user);
        });
        // Sending: every ring of every socket onto the wire.
        threads.emplace_back([&, view = view + 2, pass = pass + 2, engine = engines[e]] {
            while (!stop.load()) {
                for (Utp3SocketThreadsSocket* socket : view->Current(stop)) {
                    for (size_t i = 0; i < socket->send_ring_count(); ++i) {
                        Utp3::SendRing& ring = socket->send_ring(i);
                        const Utp3::SendRing::Batch batch = ring.PeekBatch();
                        for (size_t k = 0; k < batch.count; ++k) {
                            const std::vector<uint8_t> bytes = Utp3::DatagramBytes(batch.first[k]);
                            engine->Send(socket->peer(), bytes.data(), bytes.size());
                        }
                        // Marked only after the whole batch is copied to the wire. Marking earlier
                        // would report slots as finished while they are still being read.
                        ring.MarkSent(batch.count);
                    }
                }
                pass->fetch_add(1);
                std::this_thread::yield();
            }
            // A thread that ends lets go of its record, so no change waits
            // for it.
            view->engine->list.ReleaseUser(*view->user);
        });
    }
    // The context tick, which is also where the user's writes arrive.
    std::atomic<bool> done{false};
    threads.emplace_back([&] {
        // These records live on this thread's stack, so they are claimed here and must be released
        // before the lambda returns.
        std::array<SharedSocketList::User, 2> own;
        for (size_t i = 0; i < 2; ++i) engines[i]->list.ClaimUser(own[i]);
        std::array<uint64_t, kRoles> seen{};
        std::vector<uint8_t> chunk;
        std::array<uint64_t, 2> written{};
        std::array<int, 2> writable_used{};
        const std::array<Events*, 2> events{client_events.get(), server_events.get()};
        while (!stop.load()) {
            for (size_t e = 0; e < 2; ++e) {
                SharedSocketList& list = engines[e]->list;
                if (!list.IsCurrent(own[e], list.version())) {
                    // The tick's own record: brought up to date without
                    // waiting, as the list holds a connected socket or a
                    // listener that serves it.
                    own[e].sockets.clear();
                    // Unlike View::Current, this keeps the listeners, since the tick steps them
                    // too.
                    for (const auto& socket : engines[e]->Snapshot()) {
                        own[e].sockets.push_back(socket.get());
                    }
                    own[e].seen.store(list.version());
                }
                for (Utp3SocketThreadsSocket* socket : own[e].sockets) {
                    // Only this thread moves the clock, further down, so all sockets see the same
                    // time within one round.
                    const int64_t now = world.now.load();
                    socket->DeliverData(now);
                    socket->ProcessServiceQueue(now);
                    socket->ProcessTimers(now);
                    socket->CheckWritable();
                }
            }
            // The users' writes.
            const std::array<Utp3SocketThreadsSocket*, 2> writers{connector.get(), accepted.load()};
            for (size_t w = 0; w < 2; ++w) {
                if (writers[w] == nullptr || written[w] == kTotal ||
                    events[w]->writable_.load() == writable_used[w]) {
                    continue;
                }
                // Noted before the write, so an OnWritable raised during Write still counts as new
                // next round. Several events since the last look allow one write only: a count
                // going from 3 to 5 is used up at once.
                writable_used[w] = events[w]->writable_.load();
                // After 30 full writes 1966080 bytes are out, and the last piece is the remaining
                // 33920.
                const uint64_t length = std::min<uint64_t>(64 * 1024, kTotal - written[w]);
                chunk.resize(length);
                for (uint64_t i = 0; i < length; ++i) chunk[i] = Pattern(written[w] + i);
                // Write may take less than offered. Only what it took is counted, and the rest is
                // generated again from the new position next time.
                written[w] += writers[w]->Write(Utp3::UserData{chunk.data(), chunk.size()});
            }
            passes[1].fetch_add(1);
            // A thread waiting for a connected socket has nothing to do.
            bool all_moved = true;
            for (size_t r = 0; r < kRoles; ++r) {
                // One role that neither made a pass nor waits is enough to hold the clock. The
                // tick's own count has just gone up, so it never holds itself back.
                if (passes[r].load() == seen[r] && !waiting[r].load()) all_moved = false;
            }
            if (all_moved) {
                for (size_t r = 0; r < kRoles; ++r) seen[r] = passes[r].load();
                world.now.fetch_add(1000);
            }
            std::this_thread::yield();
        }
        for (size_t i = 0; i < 2; ++i) engines[i]->list.ReleaseUser(own[i]);
        done.store(true);
    });

    const auto deadline = std::chrono::steady_clock::now() + kUtp3SocketThreadsFailAfter;
    // Ends when both sides have everything, at the first error on either, or at the deadline. The
    // expectations below tell which it was.
    while (std::chrono::steady_clock::now() < deadline &&
           (client_events->received_.load() < kTotal || server_events->received_.load() < kTotal) &&
           client_events->errors_.load() == 0 && server_events->errors_.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // stop is set before the lists are stopped, so a thread that comes out of Refresh finds it set
    // and ends instead of waiting again. Only then can the joins finish.
    stop.store(true);
    for (Engine* engine : engines) engine->list.Stop();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(client_events->received_.load(), kTotal);
    EXPECT_EQ(server_events->received_.load(), kTotal);
    EXPECT_EQ(client_events->mismatches_.load(), 0u);
    EXPECT_EQ(server_events->mismatches_.load(), 0u);
    EXPECT_EQ(client_events->errors_.load(), 0);
    EXPECT_EQ(server_events->errors_.load(), 0);
    EXPECT_TRUE(done.load());
}

}  // namespace
