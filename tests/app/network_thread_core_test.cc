// The core brings its network thread up with its start and down with its
// shutdown: each core its own thread, nothing left running afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sync/app/sync_manager.h"
#include "sync/core/run_context.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "tests/core/core_storage_fixture.h"

namespace {

// Threads of this process that carry the network thread's name.
int CountNetworkThreads() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == NetworkThread::kThreadName) ++count;
    }
    closedir(tasks);
    return count;
}

// A started thread names itself from its own body, so right after the core's
// start the count may not have caught up yet.
int WaitForNetworkThreads(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = CountNetworkThreads();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = CountNetworkThreads();
    }
    return count;
}

class NetworkThreadCoreTest : public CoreStorageTest {
protected:
    std::unique_ptr<SyncManager> StartCore(const std::string& name) {
        const std::string folder = dir_ + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        SyncManager::CoreOptions options;
        options.storage_path = folder;
        auto core = std::make_unique<SyncManager>(options);
        core->SetShutdownLimits(1, std::chrono::milliseconds(2000));
        EXPECT_TRUE(core->Start(nullptr));
        return core;
    }
};

TEST_F(NetworkThreadCoreTest, EachCoreRunsItsOwnNetworkThreadUntilItStops) {
    const int before = CountNetworkThreads();
    ASSERT_GE(before, 0);
    testing::internal::CaptureStderr();
    std::unique_ptr<SyncManager> first = StartCore("first");
    std::unique_ptr<SyncManager> second = StartCore("second");
    std::shared_ptr<NetworkThread> first_network = first->GetRunContext()->network_thread;
    std::shared_ptr<NetworkThread> second_network = second->GetRunContext()->network_thread;
    ASSERT_TRUE(first_network && second_network);
    EXPECT_NE(first_network, second_network);
    EXPECT_TRUE(first_network->IsRunning());
    EXPECT_EQ(WaitForNetworkThreads(before + 2), before + 2);
    // The thread completes its name resolutions on its own queue of the
    // core's resolver.
    EXPECT_EQ(first_network->Resolver(), first->GetRunContext()->resolver.get());
    EXPECT_GE(first_network->CompletionQueue(), 0);
    EXPECT_NE(first_network->CompletionQueue(),
              first->GetRunContext()->resolver->GetCompletionQueue());

    std::promise<bool> ran;
    first_network->Post([&] { ran.set_value(first_network->IsNetworkThread()); });
    std::future<bool> answer = ran.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answer.get());

    second.reset();
    EXPECT_FALSE(second_network->IsRunning());
    EXPECT_TRUE(first_network->IsRunning());
    EXPECT_EQ(CountNetworkThreads(), before + 1);
    first.reset();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first_network->IsRunning());
    EXPECT_EQ(first_network->CompletionQueue(), -1);
    EXPECT_EQ(CountNetworkThreads(), before);
    // A task handed to a stopped thread is dropped, not run.
    bool late = false;
    first_network->Post([&] { late = true; });
    EXPECT_FALSE(late);
}

}  // namespace
