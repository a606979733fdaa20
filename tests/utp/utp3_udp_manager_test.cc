// The engines on a UDP socket manager's shared sockets: with the third
// generation off every datagram still reaches the older engines; with it on,
// two managers on loopback, in one process or in two, carry a stream both
// ways and stop every thread they started. The older generations, as the program installs them,
// carry encrypted streams between two managers as well.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/net/connection_pool.h"
#include "sync/net/cross_thread_data_pipe.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/listen_socket.h"
#include "sync/net/socket_rate.h"
#include "sync/net/sync_discovery.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/net/udp_stream_socket.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/utp/utp3_context.h"
#include "sync/utp/utp_older_engines.h"
#include "tests/net/fake_utp_engines.h"
#include "tests/net/message_loop.h"
#include "tests/net/pipe_test_support.h"
#include "tests/net/plain_udp.h"
#include "tests/support/gates.h"

extern char** environ;

namespace {

using pipetest::RecordingTop;

// The process's threads by id. The tests count the threads that are
// not in an earlier set: a thread an earlier test left to end by itself may
// go at any moment, which a plain count would take for one of the manager's.
std::set<std::string> Threads() {
    // ThreadSanitizer starts a helper thread of its own with the first
    // thread a process makes: one made and joined first puts it in every
    // set, the first one taken before any other thread included.
    static const bool kHelperStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)kHelperStarted;
    std::set<std::string> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    closedir(tasks);
    return ids;
}

// How many of the process's threads were not running when `before` was taken.
size_t ThreadsSince(const std::set<std::string>& before) {
    size_t count = 0;
    for (const std::string& id : Threads()) count += before.count(id) == 0;
    return count;
}

// The threads since `before` still there once the ones just joined had a
// moment to go: the kernel lets a thread go a little after its join returned.
size_t ThreadsLeftSince(const std::set<std::string>& before) {
    for (int tries = 0; tries < 100 && ThreadsSince(before) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ThreadsSince(before);
}

bool WaitLong(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Closes and deletes `top` on the thread of `manager`, which its stack
// belongs to, and waits for that.
bool CloseOnLoop(UDPSocketManager& manager, DataPipe* top) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    manager.PostTask([top, closed] {
        top->Close();
        delete top;
        closed->store(true);
    });
    return WaitLong([&] { return closed->load(); });
}

char Pattern(uint64_t offset, char seed) {
    return static_cast<char>(seed + static_cast<char>((offset * 2654435761u) >> 13));
}

class Utp3UdpManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<UDPSocketManager> Make() {
        return std::make_unique<UDPSocketManager>(context_.settings,
                                                  std::make_shared<Utp3::EnginesWithUtp3>(engines_),
                                                  std::make_shared<UdpShared>());
    }

    RunContext context_;
    std::shared_ptr<net_test::FakeUtpEngines> engines_ =
        std::make_shared<net_test::FakeUtpEngines>();
};

TEST_F(Utp3UdpManagerTest, WithTheEngineOffOnlyReadersRunAndEveryDatagramReachesTheOlderEngines) {
    context_.settings->Set<bool>(TS_net_enable_utp3, false);
    const std::set<std::string> before = Threads();
    auto manager = Make();
    ASSERT_EQ(manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_TRUE(gates::WaitUntil([&] { return manager->IsLoopRunning(); }));
    // The events loop, one read thread per socket and the receive thread.
    const size_t expected = 1 + manager->socket_count() + 1;
    EXPECT_TRUE(WaitLong([&] { return ThreadsSince(before) >= expected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ThreadsSince(before), expected);

    SockAddr address;
    ASSERT_TRUE(manager->sockets()[0]->GetLocalAddr(&address));
    net_test::PlainUdp sender;
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        // Some look like this engine's own datagrams; no socket takes them.
        std::string datagram = i % 2 == 0 ? std::string(16, '\0') : "plain " + std::to_string(i);
        if (i % 2 == 0) {
            datagram[0] = static_cast<char>(192);
            datagram[2] = static_cast<char>(i);
        }
        sender.SendTo(address, datagram);
        sent.push_back(datagram);
    }
    net_test::FakeUtpContext* utp2 = engines_->utp2.back();
    net_test::FakeUtpContext* utp = engines_->utp.back();
    ASSERT_TRUE(WaitLong([&] { return utp->Offered().size() == sent.size(); }))
        << utp->Offered().size();
    EXPECT_EQ(utp2->Offered(), sent);
    EXPECT_EQ(utp->Offered(), sent);

    manager->Close();
    EXPECT_EQ(ThreadsLeftSince(before), 0u);
}

// Keeps the streams it is handed under recorders of its own, on the
// message thread.
class RecordingTriage : public TunnelCheckConnection {
public:
    explicit RecordingTriage(pipetest::TaskQueue* message) : message_(message) {}
    bool RefuseIncomingConnection(const SockAddr&) override { return false; }
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool) override {
        DataPipe* hop_top = top.release();
        message_->Post([this, hop_top] {
            auto* recorder = new RecordingTop();
            recorder->SetLower(hop_top);
            std::lock_guard<std::mutex> lock(mutex);
            accepted.push_back(recorder);
        });
    }
    RecordingTop* First() {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted.empty() ? nullptr : accepted.front();
    }

    std::mutex mutex;
    std::vector<RecordingTop*> accepted;

private:
    pipetest::TaskQueue* message_;
};

// Writes `total` pattern bytes into a stack from its own thread, a chunk at
// a time, keeping what the stack did not take for the next step.
class Pump {
public:
    Pump(DataPipe* top, uint64_t total, char seed) : top_(top), total_(total), seed_(seed) {}
    void Step() {
        while (offset_ < total_ || !pending_.empty()) {
            if (pending_.empty()) {
                const uint64_t size = std::min<uint64_t>(64 * 1024, total_ - offset_);
                std::string chunk(size, ' ');
                for (uint64_t i = 0; i < size; ++i) chunk[i] = Pattern(offset_ + i, seed_);
                pending_ = ArenaSpan::CopyOf(chunk.data(), chunk.size());
                offset_ += size;
            }
            if (top_->lower() == nullptr || !top_->lower()->Write(top_, pending_)) return;
        }
        done_.store(true);
    }
    bool done() const { return done_.load(); }

private:
    DataPipe* top_;
    uint64_t total_;
    char seed_;
    uint64_t offset_ = 0;
    ArenaSpan pending_;
    std::atomic<bool> done_{false};
};

bool Matches(const std::string& data, uint64_t total, char seed) {
    if (data.size() != total) return false;
    for (uint64_t i = 0; i < total; ++i) {
        if (data[i] != Pattern(i, seed)) return false;
    }
    return true;
}

// Stops the stack under `top` as the program does: closed on the thread
// above it (`config`'s), then handed to a connection pool, whose cleanup
// stops each layer below a thread hop on the thread that owns it (the
// stream on its manager's events loop) before the stack is deleted.
void ReleaseStack(const std::shared_ptr<DataPipeThreadConfig>& config, ConnectionPool& pool,
                  DataPipe* top) {
    std::promise<void> queued;
    config->Post([&] {
        top->SetState(nullptr, DataPipe::CLOSED, DataPipeError());
        pool.AddCleanup(top);
        queued.set_value();
    });
    queued.get_future().wait();
    pool.StopCleanupThread();
}

TEST_F(Utp3UdpManagerTest, TwoManagersCarryAStreamBothWaysAndJoinEveryThread) {
    constexpr uint64_t kTotal = 8 << 20;
    context_.settings->Set<bool>(TS_net_enable_utp3, true);
    const std::set<std::string> before = Threads();
    pipetest::TaskQueue message;
    message.StartThread();
    auto triage = std::make_shared<RecordingTriage>(&message);
    auto server = Make();
    server->SetIncoming(message.MakeConfig(), triage);
    auto client = Make();
    ASSERT_EQ(server->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_EQ(client->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    SockAddr server_address;
    ASSERT_TRUE(server->sockets()[0]->GetLocalAddr(&server_address));

    auto* outgoing = new RecordingTop();
    std::atomic<UDPStreamSocket*> stream{nullptr};
    client->PostTask([&] {
        auto* made = new UDPStreamSocket(server_address, TRANSPORT_UTP3, nullptr, false, false);
        outgoing->SetLower(made);
        made->Connect(client.get(), server_address, TRANSPORT_UTP3);
        stream.store(made);
    });
    ASSERT_TRUE(WaitLong([&] { return triage->First() != nullptr; }));
    RecordingTop* incoming = triage->First();
    ASSERT_TRUE(WaitLong([&] { return stream.load() != nullptr; }));
    ASSERT_TRUE(WaitLong([&] { return stream.load()->state() == DataPipe::OPEN; }));
    std::promise<std::string> name;
    client->PostTask([&] { name.set_value(stream.load()->wrapper()->GetName()); });
    EXPECT_EQ(name.get_future().get().substr(0, 1), "O");

    Pump up(outgoing, kTotal, 'a');
    Pump down(incoming, kTotal, 'k');
    ASSERT_TRUE(WaitLong([&] {
        client->PostTask([&] { up.Step(); });
        message.Post([&] { down.Step(); });
        return up.done() && down.done() && incoming->Size() >= kTotal && outgoing->Size() >= kTotal;
    })) << incoming->Size()
        << " " << outgoing->Size();
    EXPECT_TRUE(Matches(incoming->Data(), kTotal, 'a'));
    EXPECT_TRUE(Matches(outgoing->Data(), kTotal, 'k'));

    auto pool = std::make_shared<ConnectionPool>();
    ReleaseStack(message.MakeConfig(), *pool, incoming);
    ASSERT_TRUE(CloseOnLoop(*client, outgoing));
    client->Close();
    server->Close();
    message.JoinThread();
    EXPECT_EQ(ThreadsLeftSince(before), 0u);
}

// One device of the encrypted tests: its message loop, a run context that
// knows the folder, and a manager whose third-generation engine is on, with
// the older generations from `older`.
struct EncryptedDevice {
    explicit EncryptedDevice(const std::shared_ptr<FolderKey>& folder,
                             std::shared_ptr<UtpEngines> older = nullptr)
        : context(std::make_shared<RunContext>()) {
        context->worker_pool = loop.pool();
        context->discovery = std::make_shared<SyncDiscovery>();
        context->discovery->RegisterShare(folder);
        context->connection_pool = std::make_shared<ConnectionPool>();
        context->settings->Set<bool>(TS_net_enable_utp3, true);
        manager = std::make_unique<UDPSocketManager>(
            context->settings, std::make_shared<Utp3::EnginesWithUtp3>(std::move(older)),
            std::make_shared<UdpShared>());
    }
    // Closes the stack under `top` through the connection pool, on the loop.
    void Release(RecordingTop* top) { ReleaseStack(loop.config, *context->connection_pool, top); }

    pipetest::MessageLoop loop;
    std::shared_ptr<RunContext> context;
    std::unique_ptr<UDPSocketManager> manager;
};

// The triage of `server`'s accepted streams: on its loop, each encrypted
// stack gets a RecordingTop of its own, handed out through `accepted` (and
// the stack's transport through `accepted_over`, when given).
std::shared_ptr<IncomingEncryptionTriage> RecordAccepted(
    EncryptedDevice& server, std::atomic<RecordingTop*>& accepted,
    std::atomic<TRANSPORT>* accepted_over = nullptr) {
    auto config = server.loop.config;
    return std::make_shared<IncomingEncryptionTriage>(
        server.context, config,
        [config, &accepted, accepted_over](std::unique_ptr<DataPipe> stack) {
            DataPipe* encrypted = stack.release();
            config->Post([encrypted, &accepted, accepted_over] {
                if (accepted_over != nullptr) accepted_over->store(encrypted->GetTransport());
                auto* top = new RecordingTop();
                top->SetLower(encrypted);
                accepted.store(top);
            });
        });
}

// Opens a stack from `client` to `to` over `transport`: encryption with the
// folder's key, the hop to the events loop and the stream over the engine.
// Its top, recording what arrives.
RecordingTop* ConnectEncrypted(EncryptedDevice& client, const std::shared_ptr<FolderKey>& folder,
                               const SockAddr& to, TRANSPORT transport) {
    PeerID peer;
    peer.bytes[0] = 0x20;
    auto* encryption = new EncryptHandlerPipe(
        client.context,
        CreateEncryptHandler(client.context, folder, peer, true, EncryptHandler::kRoleConnecting),
        client.loop.config);
    auto* upper = new DataPipeMessageThread(client.loop.config);
    auto* hop = new DataPipeUdpThread(client.manager.get());
    upper->SetLower(hop);
    encryption->SetLower(upper);
    auto* outgoing = new RecordingTop();
    outgoing->SetLower(encryption);
    UDPSocketManager* manager = client.manager.get();
    manager->PostTask([hop, manager, to, transport] {
        auto* stream = new UDPStreamSocket(to, transport, nullptr, false, false);
        hop->SetLower(stream);
        stream->Connect(manager, to, transport);
    });
    return outgoing;
}

// Connects an encrypted stack over `transport` from `client` to `server`,
// moves `total` bytes each way through it, checks them and closes both
// stacks and managers.
void CrossEncrypted(EncryptedDevice& server, EncryptedDevice& client,
                    const std::shared_ptr<FolderKey>& folder, TRANSPORT transport, uint64_t total,
                    const std::function<void(uint16_t)>& listening = nullptr) {
    std::atomic<RecordingTop*> accepted{nullptr};
    std::atomic<TRANSPORT> accepted_over{TRANSPORT_TCP};
    server.manager->SetIncoming(server.loop.config,
                                RecordAccepted(server, accepted, &accepted_over));
    ASSERT_EQ(server.manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_EQ(client.manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    SockAddr to;
    ASSERT_TRUE(server.manager->sockets()[0]->GetLocalAddr(&to));
    if (listening) listening(to.port);

    RecordingTop* outgoing = ConnectEncrypted(client, folder, to, transport);

    Pump up(outgoing, total, 'e');
    std::unique_ptr<Pump> down;
    ASSERT_TRUE(WaitLong([&] {
        client.loop.config->Post([&] { up.Step(); });
        if (RecordingTop* incoming = accepted.load()) {
            if (!down) down = std::make_unique<Pump>(incoming, total, 'q');
            server.loop.config->Post([&] { down->Step(); });
        }
        return down && up.done() && down->done() && accepted.load()->Size() >= total &&
               outgoing->Size() >= total;
    })) << (accepted.load() ? accepted.load()->Size() : 0)
        << " " << outgoing->Size();
    EXPECT_TRUE(Matches(accepted.load()->Data(), total, 'e'));
    EXPECT_TRUE(Matches(outgoing->Data(), total, 'q'));
    // The server heard the connection over the engine it was made with.
    EXPECT_EQ(accepted_over.load(), transport);

    client.Release(outgoing);
    server.Release(accepted.load());
    client.manager->Close();
    server.manager->Close();
}

TEST_F(Utp3UdpManagerTest, FiftyMegabytesCrossBothWaysThroughEncryptedStacks) {
    const std::set<std::string> before = Threads();
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(folder, nullptr);
    {
        EncryptedDevice server(folder);
        EncryptedDevice client(folder);
        CrossEncrypted(server, client, folder, TRANSPORT_UTP3, 50 << 20);
    }
    EXPECT_TRUE(WaitLong([&] { return ThreadsSince(before) == 0; })) << ThreadsSince(before);
}

// A peer that opens a uTP3 connection and never sends a byte: the accepted
// stack was OPEN before its encryption layer was put over it, so nothing
// ever reaches that layer, and its handshake deadline must run all the same.
TEST_F(Utp3UdpManagerTest, AnAcceptedStreamWhosePeerSendsNothingEndsAtTheHandshakeDeadline) {
    context_.settings->Set<bool>(TS_net_enable_utp3, true);
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(folder, nullptr);
    EncryptedDevice server(folder);
    server.context->settings->Set<int>(TS_net_default_timeout, 1);
    std::atomic<RecordingTop*> accepted{nullptr};
    auto triage = RecordAccepted(server, accepted);
    server.manager->SetIncoming(server.loop.config, triage);
    ASSERT_EQ(server.manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    SockAddr to;
    ASSERT_TRUE(server.manager->sockets()[0]->GetLocalAddr(&to));

    auto client = Make();
    ASSERT_EQ(client->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    auto* silent = new RecordingTop();
    client->PostTask([&] {
        auto* stream = new UDPStreamSocket(to, TRANSPORT_UTP3, nullptr, false, false);
        silent->SetLower(stream);
        stream->Connect(client.get(), to, TRANSPORT_UTP3);
    });

    ASSERT_TRUE(WaitLong([&] { return accepted.load() != nullptr; }));
    RecordingTop* top = accepted.load();
    ASSERT_TRUE(WaitLong([&] {
        const auto states = top->States();
        return !states.empty() && states.back().state >= DataPipe::FAILED;
    }));
    const auto states = top->States();
    EXPECT_EQ(states.back().state, DataPipe::FAILED);
    EXPECT_EQ(states.back().code, SE_NET_TIMEOUT);
    EXPECT_EQ(states.back().message, "no handshake within 1 seconds");
    EXPECT_EQ(top->Size(), 0u);
    // Its place among the connections in their handshake is free again.
    EXPECT_TRUE(WaitLong([&] { return triage->handshakes() == 0; }));

    server.Release(top);
    ASSERT_TRUE(CloseOnLoop(*client, silent));
    client->Close();
    server.manager->Close();
}

// The peer process of the two-process test: started by it with the folder's
// secret, the descriptor to tell its port on (and, later, that it holds all
// the test sent) and its standard input, which the test writes to once each
// side holds what the other sent.
constexpr char kPeerSecretVariable[] = "VUDI_UTP3_PEER_SECRET";
constexpr char kPeerPortFdVariable[] = "VUDI_UTP3_PEER_PORT_FD";
constexpr uint64_t kTwoProcessTotal = 50 << 20;

// Where each process of the two-process test writes its process log: a
// stalled transfer is told apart only by what both sides logged.
std::string SideLogFolder() {
    std::string folder = ::testing::TempDir();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string SideLogName(pid_t pid) {
    return "utp3_two_process_" + std::to_string(pid) + ".log";
}

// The process log in this process's own file while it lives. Made before
// a test counts its threads: the log's flushing thread, started by the
// first line and kept for the process's life, is then in the count.
class SideLog {
public:
    SideLog() {
        DebugOptions::Create();
        opened_ = LogOpenFile(SideLogFolder().c_str(), SideLogName(getpid()).c_str());
        LogAlways("two-process test: process %d logs here", static_cast<int>(getpid()));
        GetProcessLog().Flush();
    }
    ~SideLog() {
        if (opened_) GetProcessLog().Close();
    }
    SideLog(const SideLog&) = delete;
    SideLog& operator=(const SideLog&) = delete;

private:
    bool opened_ = false;
};

// Prints what the process `pid` logged when the test failed, and removes
// the file either way.
void ReportSideLog(pid_t pid, const char* side) {
    const std::string path = SideLogFolder() + "/" + SideLogName(pid);
    if (::testing::Test::HasFailure()) {
        std::string text;
        if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
            char chunk[65536];
            size_t got = 0;
            while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
            std::fclose(file);
        }
        std::fprintf(stderr, "---- the %s's log (%s) ----\n%s---- end of the %s's log ----\n", side,
                     path.c_str(), text.c_str(), side);
    }
    std::remove(path.c_str());
}

TEST(Utp3PeerProcess, AcceptsOneEncryptedStreamAndAnswersIt) {
    const char* secret = getenv(kPeerSecretVariable);
    const char* port_fd = getenv(kPeerPortFdVariable);
    if (secret == nullptr || port_fd == nullptr) GTEST_SKIP() << "started by the two-process test";
    SideLog log;
    const std::set<std::string> before = Threads();
    auto folder = FolderKey::CreateFromSecret(secret);
    ASSERT_NE(folder, nullptr);
    {
        EncryptedDevice server(folder);
        std::atomic<RecordingTop*> accepted{nullptr};
        server.manager->SetIncoming(server.loop.config, RecordAccepted(server, accepted));
        ASSERT_EQ(server.manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
        SockAddr bound;
        ASSERT_TRUE(server.manager->sockets()[0]->GetLocalAddr(&bound));
        const uint16_t port = bound.port;
        ASSERT_EQ(write(atoi(port_fd), &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));

        ASSERT_TRUE(WaitLong([&] { return accepted.load() != nullptr; }));
        Pump down(accepted.load(), kTwoProcessTotal, 'q');
        ASSERT_TRUE(WaitLong([&] {
            server.loop.config->Post([&] { down.Step(); });
            return down.done() && accepted.load()->Size() >= kTwoProcessTotal;
        })) << accepted.load()->Size();
        EXPECT_TRUE(Matches(accepted.load()->Data(), kTwoProcessTotal, 'e'));
        // Closing before the other side holds every byte would cut it off:
        // each side closes only once both hold what the other sent.
        const char holding = 'd';
        EXPECT_EQ(write(atoi(port_fd), &holding, 1), 1);
        char held = 0;
        EXPECT_EQ(read(STDIN_FILENO, &held, 1), 1);
        server.Release(accepted.load());
        server.manager->Close();
    }
    EXPECT_TRUE(WaitLong([&] { return ThreadsSince(before) == 0; })) << ThreadsSince(before);
}

TEST_F(Utp3UdpManagerTest, TwoProcessesMoveFiftyMegabytesBothWaysAndJoinTheirThreads) {
    const std::string secret = SyncSecret::GenerateA();
    auto folder = FolderKey::CreateFromSecret(secret);
    ASSERT_NE(folder, nullptr);
    int port_pipe[2];
    int held_pipe[2];
    ASSERT_EQ(pipe2(port_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(held_pipe, O_CLOEXEC), 0);

    // The peer is this test program again, running only the peer's test:
    // unsharded, or the shard this program runs might deal the peer's test
    // to another shard and the peer would run nothing.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.starts_with("GTEST_TOTAL_SHARDS=") ||
            variable.starts_with("GTEST_SHARD_INDEX=")) {
            continue;
        }
        variables.push_back(variable);
    }
    variables.push_back(std::string(kPeerSecretVariable) + "=" + secret);
    variables.push_back(std::string(kPeerPortFdVariable) + "=" + std::to_string(port_pipe[1]));
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=Utp3PeerProcess.*";
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, held_pipe[0], STDIN_FILENO);
    // Kept open across the exec: the peer writes its port there.
    posix_spawn_file_actions_adddup2(&actions, port_pipe[1], port_pipe[1]);
    pid_t peer = -1;
    const int started =
        posix_spawn(&peer, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(port_pipe[1]);
    close(held_pipe[0]);
    ASSERT_EQ(started, 0);

    uint16_t port = 0;
    pollfd wait_port{port_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&wait_port, 1, 120000), 1);
    ASSERT_EQ(read(port_pipe[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));

    std::optional<SideLog> log(std::in_place);
    const std::set<std::string> before = Threads();
    // Returns early at a failed assertion: the peer is still waited for and
    // both logs still reported.
    [&] {
        EncryptedDevice client(folder);
        ASSERT_EQ(client.manager->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, port);
        RecordingTop* outgoing = ConnectEncrypted(client, folder, to, TRANSPORT_UTP3);
        Pump up(outgoing, kTwoProcessTotal, 'e');
        ASSERT_TRUE(WaitLong([&] {
            client.loop.config->Post([&] { up.Step(); });
            return up.done() && outgoing->Size() >= kTwoProcessTotal;
        })) << outgoing->Size();
        EXPECT_TRUE(Matches(outgoing->Data(), kTwoProcessTotal, 'q'));
        // Holding what the peer sent says nothing of what this side sent,
        // which may still wait in its queues: closing now would cut it off.
        pollfd wait_holding{port_pipe[0], POLLIN, 0};
        EXPECT_EQ(poll(&wait_holding, 1, 120000), 1);
        char holding = 0;
        EXPECT_EQ(read(port_pipe[0], &holding, 1), 1);
        EXPECT_EQ(holding, 'd');
        const char held = 'h';
        EXPECT_EQ(write(held_pipe[1], &held, 1), 1);
        client.Release(outgoing);
        client.manager->Close();
    }();
    // A peer still waiting to be told to close reads the end of its input.
    close(held_pipe[1]);
    close(port_pipe[0]);
    int status = 0;
    EXPECT_EQ(waitpid(peer, &status, 0), peer);
    // The peer's own checks (what it received, its threads joined) decide
    // its exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(WaitLong([&] { return ThreadsSince(before) == 0; })) << ThreadsSince(before);
    log.reset();
    ReportSideLog(getpid(), "test");
    ReportSideLog(peer, "peer");
}

class OlderEnginesUdpManagerTest : public ::testing::TestWithParam<TRANSPORT> {};

TEST_P(OlderEnginesUdpManagerTest, EightMegabytesCrossBothWaysThroughEncryptedStacks) {
    const std::set<std::string> before = Threads();
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(folder, nullptr);
    {
        EncryptedDevice server(folder, std::make_shared<OlderUtpEngines>());
        EncryptedDevice client(folder, std::make_shared<OlderUtpEngines>());
        CrossEncrypted(server, client, folder, GetParam(), 8 << 20);
    }
    EXPECT_TRUE(WaitLong([&] { return ThreadsSince(before) == 0; })) << ThreadsSince(before);
}

// One UDP datagram seen on loopback.
struct Seen {
    uint16_t from = 0;
    uint16_t to = 0;
    std::string payload;
};

uint32_t BigEndian(const std::string& bytes, size_t offset, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    }
    return value;
}

// The UDP datagrams over IPv4 of a capture file tcpdump wrote on this
// machine; empty when the file is not one.
std::vector<Seen> ReadCapture(const std::string& path) {
    std::vector<Seen> seen;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return seen;
    std::string data;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) data.append(buffer, got);
    std::fclose(file);
    auto native = [&](size_t offset) {
        uint32_t value = 0;
        std::memcpy(&value, data.data() + offset, 4);
        return value;
    };
    if (data.size() < 24 || (native(0) != 0xA1B2C3D4u && native(0) != 0xA1B23C4Du)) return seen;
    size_t link_header = 0;
    switch (native(20)) {
        case 0:
            link_header = 4;
            break;  // BSD loopback
        case 1:
            link_header = 14;
            break;  // Ethernet
        case 113:
            link_header = 16;
            break;  // Linux cooked
        case 276:
            link_header = 20;
            break;  // Linux cooked, second form
        default:
            return seen;
    }
    for (size_t at = 24; at + 16 <= data.size();) {
        const size_t captured = native(at + 8);
        const size_t frame = at + 16;
        at = frame + captured;
        if (at > data.size() || captured < link_header + 20) continue;
        const size_t ip = frame + link_header;
        if ((static_cast<uint8_t>(data[ip]) >> 4) != 4 ||
            static_cast<uint8_t>(data[ip + 9]) != 17) {
            continue;
        }
        const size_t udp = ip + (static_cast<uint8_t>(data[ip]) & 0x0F) * 4;
        if (udp + 8 > at) continue;
        const size_t length = BigEndian(data, udp + 4, 2);
        if (length < 8 || udp + length > at) continue;
        seen.push_back({static_cast<uint16_t>(BigEndian(data, udp, 2)),
                        static_cast<uint16_t>(BigEndian(data, udp + 2, 2)),
                        data.substr(udp + 8, length - 8)});
    }
    return seen;
}

// tcpdump writing the UDP datagrams of one loopback port to a file.
class Capture {
public:
    ~Capture() { Stop(); }
    // False when tcpdump is missing or may not capture here.
    bool Start(uint16_t port) {
        path_ = ::testing::TempDir() + "utp_handshake_" + std::to_string(getpid()) + "_" +
                std::to_string(port) + ".pcap";
        int errors[2];
        if (pipe(errors) != 0) return false;
        const std::string filter = "udp port " + std::to_string(port);
        std::vector<std::string> words = {"tcpdump",          "-i", "lo",  "-n",  "-U",
                                          "--immediate-mode", "-w", path_, filter};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, errors[0]);
        const int started =
            posix_spawnp(&child_, "tcpdump", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(errors[1]);
        if (started != 0) {
            child_ = -1;
            close(errors[0]);
            return false;
        }
        // tcpdump says when it listens; before that, datagrams would be missed.
        std::string said;
        pollfd wait{errors[0], POLLIN, 0};
        while (said.find("listening on") == std::string::npos && poll(&wait, 1, 10000) > 0) {
            char chunk[256];
            const ssize_t got = read(errors[0], chunk, sizeof(chunk));
            if (got <= 0) break;
            said.append(chunk, static_cast<size_t>(got));
        }
        close(errors[0]);
        if (said.find("listening on") == std::string::npos) {
            Stop();
            return false;
        }
        // tcpdump may say so a moment before it sees anything: probe the
        // port until a probe reaches the file. Neither engine takes them.
        net_test::PlainUdp probe;
        const SockAddr to = SockAddr::Parse(("127.0.0.1:" + std::to_string(port)).c_str());
        for (int i = 0; i < 200; ++i) {
            probe.SendTo(to, "~capture probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (!ReadCapture(path_).empty()) return true;
        }
        Stop();
        return false;
    }
    // Ends the capture; what it wrote.
    std::vector<Seen> Stop() {
        if (child_ <= 0) return {};
        // Whatever tcpdump still holds on its way to the file is lost at
        // SIGINT: give it a moment to write what it has seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(child_, SIGINT);
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        std::vector<Seen> seen = ReadCapture(path_);
        std::remove(path_.c_str());
        return seen;
    }

private:
    pid_t child_ = -1;
    std::string path_;
};

// The handshake on the wire: the connecting side's request, the answer that
// acknowledges it under the same connection id, and data under the id one
// above.
TEST_P(OlderEnginesUdpManagerTest, ACaptureOnThePeerPortShowsAWellFormedHandshake) {
    const bool first = GetParam() == TRANSPORT_UTP;
    const uint8_t version = first ? 1 : 3;
    const size_t header = first ? 20 : 12;
    // Where each generation keeps seq_nr and ack_nr, and their widths.
    const size_t seq_at = first ? 16 : 4;
    const size_t ack_at = first ? 18 : 8;
    const size_t width = first ? 2 : 4;
    auto folder = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    ASSERT_NE(folder, nullptr);
    Capture capture;
    bool capturing = false;
    uint16_t port = 0;
    {
        EncryptedDevice server(folder, std::make_shared<OlderUtpEngines>());
        EncryptedDevice client(folder, std::make_shared<OlderUtpEngines>());
        CrossEncrypted(server, client, folder, GetParam(), 256 << 10, [&](uint16_t listening) {
            port = listening;
            capturing = capture.Start(port);
        });
    }
    if (!capturing) GTEST_SKIP() << "tcpdump is missing or may not capture on loopback";
    const std::vector<Seen> seen = capture.Stop();

    auto type_of = [&](const Seen& datagram) {
        return static_cast<uint8_t>(datagram.payload[0]) >> 4;
    };
    auto ours = [&](const Seen& datagram) {
        return datagram.payload.size() >= header &&
               (static_cast<uint8_t>(datagram.payload[0]) & 0x0F) == version;
    };
    size_t at = 0;
    while (at < seen.size() && !(seen[at].to == port && ours(seen[at]) && type_of(seen[at]) == 4)) {
        ++at;
    }
    ASSERT_LT(at, seen.size()) << "no connection request among " << seen.size();
    const Seen& request = seen[at];
    EXPECT_EQ(request.payload.size(), header);
    EXPECT_EQ(request.payload[1], 0);
    EXPECT_EQ(BigEndian(request.payload, ack_at, width), 0u);
    const uint32_t id = BigEndian(request.payload, 2, 2);
    const uint32_t request_seq = BigEndian(request.payload, seq_at, width);

    bool answered = false;
    bool data_follows = false;
    for (size_t i = at + 1; i < seen.size(); ++i) {
        const Seen& datagram = seen[i];
        if (!ours(datagram)) continue;
        if (!answered && datagram.from == port && type_of(datagram) == 2 &&
            BigEndian(datagram.payload, 2, 2) == id) {
            EXPECT_EQ(BigEndian(datagram.payload, ack_at, width), request_seq);
            answered = true;
        }
        if (answered && datagram.to == port && type_of(datagram) == 0 &&
            BigEndian(datagram.payload, 2, 2) == ((id + 1) & 0xFFFF)) {
            data_follows = true;
            break;
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(data_follows);
}

INSTANTIATE_TEST_SUITE_P(Generations, OlderEnginesUdpManagerTest,
                         ::testing::Values(TRANSPORT_UTP, TRANSPORT_UTP2),
                         [](const ::testing::TestParamInfo<TRANSPORT>& info) {
                             return std::string(info.param == TRANSPORT_UTP ? "First" : "Second");
                         });

// Checks what arrives against the pattern as it comes, keeping only counts.
class VerifyingTop : public DataPipe {
public:
    explicit VerifyingTop(char seed) : seed_(seed) {}
    void DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) override {
        const uint64_t at = received_.load();
        for (uint64_t i = 0; i < span.size(); ++i) {
            if (static_cast<char>(span.data()[i]) != Pattern(at + i, seed_)) {
                mismatches_.fetch_add(1);
                break;
            }
        }
        received_.store(at + span.size());
    }
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override {
        if (state >= FAILED) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = error.ToString();
        }
        DataPipe::DataPipeOnState(source, state, error);
    }
    uint64_t received() const { return received_.load(); }
    uint64_t mismatches() const { return mismatches_.load(); }
    std::string failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    char seed_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> mismatches_{0};
    std::mutex mutex_;
    std::string failure_;
};

class VerifyingTriage : public TunnelCheckConnection {
public:
    explicit VerifyingTriage(pipetest::TaskQueue* message) : message_(message) {}
    bool RefuseIncomingConnection(const SockAddr&) override { return false; }
    void ProcessIncoming(std::unique_ptr<DataPipe> top, bool) override {
        DataPipe* hop_top = top.release();
        message_->Post([this, hop_top] {
            auto* verifier = new VerifyingTop('b');
            verifier->SetLower(hop_top);
            accepted.store(verifier);
        });
    }
    std::atomic<VerifyingTop*> accepted{nullptr};

private:
    pipetest::TaskQueue* message_;
};

class SlowReaderUdpManagerTest : public ::testing::TestWithParam<TRANSPORT> {};

// A reader held to a download limit far below the sender's speed: the
// stream holds its engine back instead of buffering without bound, and
// 128 MiB arrive whole, twice what the stream would ever buffer.
TEST_P(SlowReaderUdpManagerTest, AStreamLimitedFarBelowTheSendersSpeedCompletes) {
    constexpr uint64_t kTotal = 128ull << 20;
    NetStats counted;
    BandwidthChannel channel(&counted);
    // Far below what each engine sends on loopback: the second generation
    // sends more slowly.
    const TRANSPORT transport = GetParam();
    channel.SetRateLimits(0, transport == TRANSPORT_UTP2 ? 3 << 20 : 8 << 20);
    channel.Start();
    RunContext context;
    context.general_settings = std::make_shared<GeneralSettings>();
    context.general_settings->rate_limit_local_peers.store(true);
    context.settings->Set<bool>(TS_net_enable_utp3, true);
    auto make = [&context] {
        return std::make_unique<UDPSocketManager>(
            context.settings,
            std::make_shared<Utp3::EnginesWithUtp3>(std::make_shared<OlderUtpEngines>()),
            std::make_shared<UdpShared>(), context.general_settings);
    };
    pipetest::TaskQueue message;
    message.StartThread();
    auto triage = std::make_shared<VerifyingTriage>(&message);
    auto server = make();
    server->SetIncoming(message.MakeConfig(), triage, &channel);
    auto client = make();
    ASSERT_EQ(server->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    ASSERT_EQ(client->StartListening(SockAddr::Parse("127.0.0.1:0")), 0);
    SockAddr server_address;
    ASSERT_TRUE(server->sockets()[0]->GetLocalAddr(&server_address));

    auto* outgoing = new RecordingTop();
    client->PostTask([&] {
        auto* made = new UDPStreamSocket(server_address, transport, nullptr, false, false);
        outgoing->SetLower(made);
        made->Connect(client.get(), server_address, transport);
    });
    Pump up(outgoing, kTotal, 'b');
    const bool done = WaitLong([&] {
        client->PostTask([&] { up.Step(); });
        VerifyingTop* incoming = triage->accepted.load();
        return incoming != nullptr &&
               (incoming->received() >= kTotal || !incoming->failure().empty());
    });
    VerifyingTop* incoming = triage->accepted.load();
    ASSERT_NE(incoming, nullptr);
    EXPECT_TRUE(done) << incoming->received();
    EXPECT_EQ(incoming->failure(), "");
    EXPECT_EQ(incoming->received(), kTotal);
    EXPECT_EQ(incoming->mismatches(), 0u);

    auto pool = std::make_shared<ConnectionPool>();
    ReleaseStack(message.MakeConfig(), *pool, incoming);
    ASSERT_TRUE(CloseOnLoop(*client, outgoing));
    client->Close();
    server->Close();
    message.JoinThread();
}

INSTANTIATE_TEST_SUITE_P(Generations, SlowReaderUdpManagerTest,
                         ::testing::Values(TRANSPORT_UTP2, TRANSPORT_UTP3),
                         [](const ::testing::TestParamInfo<TRANSPORT>& info) {
                             return std::string(info.param == TRANSPORT_UTP2 ? "Second" : "Third");
                         });

}  // namespace
