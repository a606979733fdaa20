// The front end a core is started with hears the main loop's messages
// through the poster the start made for that core, on the posting thread,
// and nothing once the loop has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/app/main_loop_poster.h"
#include "sync/app/sync_manager.h"
#include "sync/app/wndmain.h"
#include "sync/desktop/app_command.h"
#include "sync/gui/ui_front_end.h"
#include "tests/support/program_core_start.h"

namespace {

// Counts the loop's messages it hears, by id and first parameter.
class LoopHearingFrontEnd : public HeadlessUiFrontEnd {
public:
    void OnUIMessage(uint32_t message, uint64_t w_param, void*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.emplace_back(message, w_param);
    }
    size_t Count(uint32_t message, uint64_t w_param = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const auto& [id, param] : heard_) count += id == message && param == w_param;
        return count;
    }
    size_t Total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, uint64_t>> heard_;
};

// A command no part of the program posts or handles.
constexpr uint32_t kLoopHeardCommand = 4242;

// The first check of RunACoreThatTellsItsFrontEnd that failed.
enum LoopFrontEndCheck : int {
    kLoopFrontEndEveryCheckHeld = 0,
    kLoopFrontEndNoFolder = 1,
    kLoopFrontEndStartFailed = 2,
    kLoopFrontEndNoPoster = 3,
    kLoopFrontEndCommandUnheard = 4,
    kLoopFrontEndLoopCode = 5,
    kLoopFrontEndTickUnheard = 6,
    kLoopFrontEndEndUnheard = 7,
    kLoopFrontEndHeardAfterTheLoop = 8,
};

// The program's start and loop in a folder of their own, with a front end
// that records what it hears. The start leaves the process's core running,
// so this runs in a process of its own.
int RunACoreThatTellsItsFrontEnd() {
    // A loop that never ends ends the process instead of the test run.
    alarm(120);
    ProgramCoreStart program("vudi_loop_front_end");
    auto front_end = std::make_shared<LoopHearingFrontEnd>();
    const int started = program.Start(front_end);
    if (started == ProgramCoreStart::kNoFolder) return kLoopFrontEndNoFolder;
    if (started != -1) return kLoopFrontEndStartFailed;
    std::shared_ptr<MainLoopPoster> poster = program.run().core()->GetLoopPoster();
    if (!poster) return kLoopFrontEndNoPoster;

    // A command posted on another thread reaches the front end there, before
    // the loop has taken it.
    std::thread([] { PostAppCommand(kLoopHeardCommand, nullptr); }).join();
    if (front_end->Count(kAppCommandMessage, kLoopHeardCommand) != 1)
        return kLoopFrontEndCommandUnheard;
    // A tick the loop takes hands its notice to the front end.
    poster->PostToLoop(kMainTickMessage);
    SyncManager::Quit(9, "ended by the test");
    if (program.run().RunMainLoop() != 9) return kLoopFrontEndLoopCode;
    if (front_end->Count(kTickNoticeMessage) < 1) return kLoopFrontEndTickUnheard;
    if (front_end->Count(kEndOfLoopMessage) != 1) return kLoopFrontEndEndUnheard;

    // Once the loop ended, neither a command nor a poster that outlived the
    // loop reaches the front end.
    const size_t heard = front_end->Total();
    PostAppCommand(kLoopHeardCommand, nullptr);
    poster->PostToLoop(kMainTickMessage);
    if (front_end->Total() != heard) return kLoopFrontEndHeardAfterTheLoop;
    return kLoopFrontEndEveryCheckHeld;
}

TEST(LoopFrontEndDeathTest, TheStartsFrontEndHearsTheLoopUntilItEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(RunACoreThatTellsItsFrontEnd()),
                testing::ExitedWithCode(kLoopFrontEndEveryCheckHeld), "");
}

// A poster with no front end only queues; given one, that front end hears
// each message once, whether or not it names a queue.
TEST(LoopFrontEndTest, APosterQueuesWhatNamesTheQueueAndTellsItsFrontEnd) {
    AppMessageQueue queue;
    MainLoopPoster poster;
    EXPECT_TRUE(poster.Post({&queue, kAppCommandMessage, kLoopHeardCommand, nullptr}));
    EXPECT_EQ(queue.Count(), 1);

    auto front_end = std::make_shared<LoopHearingFrontEnd>();
    poster.SetFrontEnd(front_end);
    EXPECT_TRUE(poster.Post({&queue, kAppCommandMessage, kLoopHeardCommand, nullptr}));
    EXPECT_TRUE(poster.Post({nullptr, kTickNoticeMessage, 0, nullptr}));
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_EQ(front_end->Count(kAppCommandMessage, kLoopHeardCommand), 1u);
    EXPECT_EQ(front_end->Count(kTickNoticeMessage), 1u);
    while (queue.Count() > 0) delete queue.Take(0);
}

}  // namespace
