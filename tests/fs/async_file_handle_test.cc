#include "sync/fs/handles/async_file_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/files/disk_stats.h"
#include "sync/util/files/file_io.h"
#include "tests/support/gates.h"
#include "tests/support/temp_folder.h"

namespace async_file_handle_test {
namespace {

using namespace std::chrono_literals;

// Records what the handle reports, and lets a test wait for completions.
class RecordingTarget : public AsyncIO {
public:
    struct Call {
        AsyncRequest* request;
        std::thread::id thread;
        IoStatus status;  // as it was when the completion was reported
    };

    void OnRequestStarted(AsyncRequest* request) override {
        std::lock_guard<std::mutex> lock(mutex_);
        started_.push_back(Call{request, std::this_thread::get_id(), {}});
    }
    void OnRequestCompleted(AsyncRequest* request) override {
        if (on_completed) on_completed(request);
        std::lock_guard<std::mutex> lock(mutex_);
        completed_.push_back(Call{request, std::this_thread::get_id(),
                                  request->status ? *request->status : IoStatus{}});
        changed_.notify_all();
    }
    bool WaitForCompletions(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return completed_.size() >= count; });
    }
    std::vector<Call> Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    std::vector<Call> Completed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_;
    }

    std::function<void(AsyncRequest*)> on_completed;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> started_;
    std::vector<Call> completed_;
};

// Every test runs on both back ends: what one promises, the other keeps.
class AsyncFileHandleTest : public TempFolderTest,
                            public testing::WithParamInterface<AsyncBackEnd> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
#ifdef VUDI_ASYNC_OWN_THREAD_DEFAULT
        // ThreadSanitizer dies in glibc's notification threads.
        if (GetParam() == AsyncBackEnd::kSystemAio)
            GTEST_SKIP() << "the system's aio cannot run under ThreadSanitizer";
#endif
        path_ = dir_ + "/data";
        content_.resize(8192);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
        Put(path_, content_);
    }

    // Declared before the handles, so that it outlives them.
    RecordingTarget target_;
    std::string path_;
    std::string content_;
};

TEST_P(AsyncFileHandleTest, AReadCompletesOnAnotherThreadAndCountsForTheSubmitter) {
    AsyncFileHandle handle(path_, &target_, GetParam());
    ASSERT_TRUE(handle.Open(kOpenRead, false));
    EXPECT_EQ(handle.GetEntryType(), 1);
    ThreadDiskStats* stats = GetDiskStatsForThread();
    const int64_t read_before = stats->speed.GetPendingUp();

    std::vector<char> buffer(4096);
    IoStatus status{-1, 99};
    EXPECT_EQ(handle.ReadAt(buffer.data(), 4096, 0, &status), 0u);  // queued
    ASSERT_TRUE(target_.WaitForCompletions(1));

    auto completed = target_.Completed();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].status.error, 0);
    EXPECT_EQ(completed[0].status.count, 4096u);
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.count, 4096u);
    EXPECT_NE(completed[0].thread, std::this_thread::get_id());
    auto started = target_.Started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].thread, std::this_thread::get_id());
    EXPECT_EQ(started[0].request, completed[0].request);
    EXPECT_EQ(std::string(buffer.data(), 4096), content_.substr(0, 4096));
    EXPECT_EQ(stats->speed.GetPendingUp() - read_before, 4096);
}

TEST_P(AsyncFileHandleTest, AReadBeyondTheEndCompletesEmptyAndCountsNothing) {
    AsyncFileHandle handle(path_, &target_, GetParam());
    ASSERT_TRUE(handle.Open(kOpenRead, false));
    ThreadDiskStats* stats = GetDiskStatsForThread();
    const int64_t read_before = stats->speed.GetPendingUp();
    char buffer[16];
    IoStatus status{-1, 99};
    EXPECT_EQ(handle.ReadAt(buffer, sizeof buffer, 100000, &status), 0u);
    ASSERT_TRUE(target_.WaitForCompletions(1));
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(stats->speed.GetPendingUp(), read_before);
}

TEST_P(AsyncFileHandleTest, WritesCompleteInAnyOrderEachWithItsOwnCount) {
    AsyncFileHandle handle(path_, &target_, GetParam());
    ASSERT_TRUE(handle.Open(kOpenReadWrite, false));
    ThreadDiskStats* stats = GetDiskStatsForThread();
    const int64_t written_before = stats->speed.GetPendingDown();
    const std::string first(100, 'X'), second(300, 'Y');
    IoStatus one, two;
    EXPECT_EQ(handle.WriteAt(first.data(), 100, 0, &one), 0u);
    EXPECT_EQ(handle.WriteAt(second.data(), 300, 1000, &two), 0u);
    ASSERT_TRUE(target_.WaitForCompletions(2));
    EXPECT_EQ(one.error, 0);
    EXPECT_EQ(one.count, 100u);
    EXPECT_EQ(two.error, 0);
    EXPECT_EQ(two.count, 300u);
    EXPECT_EQ(stats->speed.GetPendingDown() - written_before, 400);
    handle.Close();
    const std::string now = Get(path_);
    EXPECT_EQ(now.substr(0, 100), first);
    EXPECT_EQ(now.substr(1000, 300), second);
    EXPECT_EQ(now.substr(100, 900), content_.substr(100, 900));
}

TEST_P(AsyncFileHandleTest, ARefusedSubmissionIsReportedAtOnceAndThroughTheTarget) {
    struct Case {
        const char* label;
        bool open;
        uint64_t offset;
        bool writing;
        int error;
    } cases[] = {
        {"closed handle", false, 0, false, EBADF},
        {"offset no file has", true, UINT64_MAX, false, EINVAL},
        {"write at such an offset", true, UINT64_MAX, true, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingTarget target;
        AsyncFileHandle handle(path_, &target, GetParam());
        if (c.open) {
            ASSERT_TRUE(handle.Open(kOpenReadWrite, false));
        }
        char buffer[8] = {};
        IoStatus status{-1, 99};
        const uint32_t result = c.writing ? handle.WriteAt(buffer, 8, c.offset, &status)
                                          : handle.ReadAt(buffer, 8, c.offset, &status);
        EXPECT_EQ(result, static_cast<uint32_t>(c.error));
        EXPECT_EQ(handle.GetLastError(), c.error);
        // Both calls came, on this thread, before the submission returned.
        auto started = target.Started();
        auto completed = target.Completed();
        ASSERT_EQ(started.size(), 1u);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].thread, std::this_thread::get_id());
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(status.count, 0u);
        EXPECT_EQ(handle.GetPendingCount(), 0);

        // The next submission is judged on its own.
        if (c.open) {
            EXPECT_EQ(handle.ReadAt(buffer, 8, 0, &status), 0u);
            EXPECT_EQ(handle.GetLastError(), 0);
            ASSERT_TRUE(target.WaitForCompletions(2));
            EXPECT_EQ(status.count, 8u);
        }
    }
}

// A pipe read waits for data, and the system runs one request of a
// descriptor at a time: a second request stays queued behind the first.
class AsyncPipeTest : public AsyncFileHandleTest {
protected:
    void SetUp() override {
        AsyncFileHandleTest::SetUp();
        if (IsSkipped()) return;
        fifo_ = dir_ + "/fifo";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    // Waits until one more thread of the process than `before` blocks in a
    // read of a pipe: the handle's first read is running, and what comes
    // after it queues behind it.
    static void WaitForBlockedRead(int before) {
        ASSERT_GE(before, 0) << "cannot list this process's threads";
        ASSERT_TRUE(gates::WaitUntil([&] { return gates::ThreadsReadingPipes() > before; }))
            << "no read of the pipe started";
    }
    // Feeds the pipe once the target heard of `completions` requests' end.
    void FeedLater(const std::string& data, RecordingTarget* target = nullptr,
                   size_t completions = 0) {
        feeder_ = std::thread([this, data, target, completions] {
            if (target != nullptr) {
                EXPECT_TRUE(target->WaitForCompletions(completions));
            }
            // Without a reader left there is nobody to feed: never wait for one.
            int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            ssize_t written = write(fd, data.data(), data.size());
            (void)written;
            close(fd);
        });
    }
    void TearDown() override {
        if (feeder_.joinable()) feeder_.join();
        AsyncFileHandleTest::TearDown();
    }

    std::string fifo_;
    std::thread feeder_;
};

TEST_P(AsyncPipeTest, CancelledRequestsCompleteWithEcanceled) {
    AsyncFileHandle handle(fifo_, &target_, GetParam());
    ASSERT_TRUE(handle.Open(kOpenReadWrite, false));  // never waits for a writer
    char first[4], second[4];
    IoStatus first_status{-1, 99}, second_status{-1, 99};
    const int reading = gates::ThreadsReadingPipes();
    ASSERT_EQ(handle.ReadAt(first, 4, 0, &first_status), 0u);
    ASSERT_EQ(handle.ReadAt(second, 4, 0, &second_status), 0u);
    ASSERT_NO_FATAL_FAILURE(WaitForBlockedRead(reading));

    EXPECT_EQ(handle.CancelPending(), AIO_NOTCANCELED);  // the running read stays
    ASSERT_TRUE(target_.WaitForCompletions(1));
    EXPECT_EQ(second_status.error, ECANCELED);
    EXPECT_EQ(second_status.count, 0u);

    FeedLater("data");
    ASSERT_TRUE(target_.WaitForCompletions(2));
    EXPECT_EQ(first_status.error, 0);
    EXPECT_EQ(first_status.count, 4u);
    EXPECT_EQ(std::string(first, 4), "data");
}

// A request the system cannot end on its own (a read of a silent pipe) is
// waited for only as long as the caller says.
TEST_P(AsyncPipeTest, WaitingForARequestIsBounded) {
    AsyncFileHandle handle(fifo_, &target_, GetParam());
    ASSERT_TRUE(handle.Open(kOpenReadWrite, false));
    char buffer[4];
    IoStatus status{-1, 99};
    ASSERT_EQ(handle.ReadAt(buffer, 4, 0, &status), 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.WaitForPending(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(handle.GetPendingCount(), 1);
    FeedLater("done");
    EXPECT_TRUE(handle.WaitForPending(20s));
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.count, 4u);
    EXPECT_TRUE(handle.WaitForPending(0ms));  // nothing left: at once
}

// No completion runs after its handle is gone: destroying the handle cancels
// what is queued and waits for the rest (ASan would see the target used after
// it went, since it dies right after the handle).
TEST_P(AsyncPipeTest, NoCompletionOutlivesItsHandle) {
    auto target = std::make_unique<RecordingTarget>();
    auto handle = std::make_unique<AsyncFileHandle>(fifo_, target.get(), GetParam());
    ASSERT_TRUE(handle->Open(kOpenReadWrite, false));
    char first[4], second[4];
    IoStatus first_status, second_status;
    const int reading = gates::ThreadsReadingPipes();
    ASSERT_EQ(handle->ReadAt(first, 4, 0, &first_status), 0u);
    ASSERT_EQ(handle->ReadAt(second, 4, 0, &second_status), 0u);
    EXPECT_EQ(handle->GetPendingCount(), 2);
    ASSERT_NO_FATAL_FAILURE(WaitForBlockedRead(reading));
    // Ends the read that cannot be cancelled once the destructor cancelled
    // the queued one.
    FeedLater("late", target.get(), 1);
    handle.reset();
    EXPECT_EQ(target->Completed().size(), 2u);
    feeder_.join();
    target.reset();
    EXPECT_EQ(second_status.error, ECANCELED);
    // The first read was running, unless the machine was too slow to start it.
    EXPECT_TRUE((first_status.error == 0 && first_status.count == 4u) ||
                first_status.error == ECANCELED)
        << first_status.error << " " << first_status.count;
}

TEST_P(AsyncFileHandleTest, ClosingWithManyRequestsInFlightWaitsForThemAll) {
    for (int round = 0; round < 3; ++round) {
        RecordingTarget target;
        std::vector<char> buffer(8192 * 32);
        std::vector<IoStatus> statuses(32);
        {
            AsyncFileHandle handle(path_, &target, GetParam());
            ASSERT_TRUE(handle.Open(kOpenRead, false));
            for (size_t i = 0; i < statuses.size(); ++i) {
                handle.ReadAt(buffer.data() + i * 8192, 8192, 0, &statuses[i]);
            }
        }
        ASSERT_EQ(target.Completed().size(), statuses.size());
        for (const IoStatus& status : statuses) {
            EXPECT_TRUE((status.error == 0 && status.count == 8192u) ||
                        (status.error == ECANCELED && status.count == 0u))
                << status.error << " " << status.count;
        }
    }
}

TEST_P(AsyncFileHandleTest, ATargetMayLetTheHandleGoFromItsCompletion) {
    auto handle = std::make_shared<AsyncFileHandle>(path_, &target_, GetParam());
    ASSERT_TRUE(handle->Open(kOpenRead, false));
    std::mutex mutex;
    target_.on_completed = [&](AsyncRequest*) {
        std::lock_guard<std::mutex> lock(mutex);
        handle.reset();  // the last reference goes inside the completion
    };
    char buffer[64];
    IoStatus status;
    {
        // The submitter holds its handle until the submission returned.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(handle->ReadAt(buffer, sizeof buffer, 0, &status), 0u);
    }
    ASSERT_TRUE(target_.WaitForCompletions(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(status.count, 64u);
}

TEST_P(AsyncFileHandleTest, SequentialTransfersStaySynchronous) {
    AsyncFileHandle handle(path_, &target_, GetParam());
    ASSERT_TRUE(handle.Open(kOpenRead, false));
    char buffer[5];
    EXPECT_EQ(handle.Read(buffer, 5), 5u);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_TRUE(target_.Started().empty());
    EXPECT_EQ(handle.CancelPending(), AIO_ALLDONE);
}

std::string BackEndName(const testing::TestParamInfo<AsyncBackEnd>& info) {
    return info.param == AsyncBackEnd::kSystemAio ? "SystemAio" : "OwnThread";
}

INSTANTIATE_TEST_SUITE_P(BackEnds, AsyncFileHandleTest,
                         testing::Values(AsyncBackEnd::kSystemAio, AsyncBackEnd::kOwnThread),
                         BackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, AsyncPipeTest,
                         testing::Values(AsyncBackEnd::kSystemAio, AsyncBackEnd::kOwnThread),
                         BackEndName);

}  // namespace
}  // namespace async_file_handle_test
