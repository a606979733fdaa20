/*
 * Drives the checks a start runs on a configuration, then the main message loop, its periodic tick
 * and the run time counters. The state behind these functions is global: the settings, the exit
 * status, the message queue, the posted commands and the cached clock. A test therefore restores
 * what it changed, empties what an earlier test may have left, or compares differences instead of
 * totals. In the loop test the messages are posted first and then dispatched by RunMainLoop on the
 * same thread, so the order of posting decides what the loop sees.
 */
#include "sync/core/wndmain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/core/config_file.h"
#include "sync/core/global_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/mac/app_command.h"
#include "sync/torrent/torrent_session.h"
#include "sync/util/exit_status.h"
#include "sync/util/util_helpers.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The four inputs are copied into a SyncConfig as they stand, an empty string meaning that the
// value is not given. The message is what must reach standard output, without its final newline.
struct CredentialCase {
    const char* password;
    const char* hash;
    const char* unified;
    const char* salt;
    const char* message;  // null: accepted
};

TEST(WndMainTest, WebUiCredentialPairsAreRefusedWithTheLastConflictNamed) {
    // The row with password, hash and unified hash holds three conflicting pairs at once, yet
    // expects only the text for the two hashes. The row with just a unified hash and its salt is
    // accepted, since those two belong together.
    const CredentialCase cases[] = {
        {"p", "", "", "", nullptr},
        {"", "h", "", "s", "Using 'password_hash' and 'password_hash_salt_unified' at the same time is prohibited!"},
        {"p", "h", "", "", "Using 'password' and 'password_hash' at the same time is prohibited!"},
        {"p", "", "u", "", "Using 'password' and 'password_hash_unified' at the same time is prohibited!"},
        {"", "h", "u", "", "Using 'password_hash' and 'password_hash_unified' at the same time is prohibited!"},
        {"p", "h", "u", "", "Using 'password_hash' and 'password_hash_unified' at the same time is prohibited!"},
        {"", "", "u", "s", nullptr},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(std::string(c.password) + "/" + c.hash + "/" + c.unified + "/" + c.salt);
        SyncConfig config;
        config.config_path = "/tmp/sync.conf";
        config.password = c.password;
        config.password_hash = c.hash;
        config.password_hash_unified = c.unified;
        config.password_hash_salt_unified = c.salt;
        testing::internal::CaptureStdout();
        // True means refused, so a caller goes on only when this returns false.
        bool refused = CheckWebUiCredentials(config);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(refused, c.message != nullptr);
        // Compares the whole output, so a second conflict message printed before the last one
        // would fail the test too.
        EXPECT_EQ(out, c.message ? std::string(c.message) + "\n" : std::string());

        // Only a configuration read from a file is checked.
        config.config_path.clear();
        EXPECT_FALSE(CheckWebUiCredentials(config));
    }
}

TEST(WndMainTest, TermsAreCheckedOnlyForAConfigurationFile) {
    SyncConfig config;
    // The settings outlive this test, so the agreed version is put back at the end.
    int32_t saved = g_settings.agreed_userterms_version.load();
    g_settings.agreed_userterms_version.store(0);
    // Version 0 counts as not agreed, but without a configuration path the terms are not asked for
    // and the start may go on.
    EXPECT_FALSE(CheckEulaAgreement(config));
    config.config_path = "/tmp/sync.conf";
    CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CheckEulaAgreement(config));
    std::string out = testing::internal::GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(out, GetEulaRefusalText() + "\n");
    EXPECT_NE(out.find("/legal/eula."), std::string::npos);
    // The same configuration passes as soon as version 1 is recorded.
    g_settings.agreed_userterms_version.store(1);
    EXPECT_FALSE(CheckEulaAgreement(config));
    g_settings.agreed_userterms_version.store(saved);
}

TEST(WndMainTest, LoopDispatchesUntilTheShutdownCommandAndReturnsTheExitCode) {
    DebugOptions::Create();
    MainLoopQueue* queue = CreateMainLoopQueue();
    ASSERT_EQ(GetMainLoopQueue(), queue);
    // RunMainLoop returns the recorded status, so a code left by another test would spoil the
    // first expectation of 0.
    ExitStatus::Set(0, "");
    // Neither the unknown message number nor the command 262 may end the loop or upset it; the
    // shutdown behind them must still be reached.
    AppMessage unknown{queue, 0x9999, 0, nullptr};
    AppMessage ignored{queue, kAppCommandMessage, 262, nullptr};
    AppMessage shutdown{queue, kAppCommandMessage, kShutdownCommand, nullptr};
    EXPECT_TRUE(PostAppMessage(unknown));
    EXPECT_TRUE(PostAppMessage(ignored));
    EXPECT_TRUE(PostAppMessage(shutdown));
    // Taken after the first shutdown but before the end of the loop: while
    // quitting it queues no second end.
    EXPECT_TRUE(PostAppMessage(shutdown));
    AppMessage tick{queue, kMainTickMessage, 0, nullptr};
    EXPECT_TRUE(PostAppMessage(tick));
    CaptureStderr();
    EXPECT_EQ(RunMainLoop(), 0);
    GetCapturedStderr();
    // The quitting state is cleared when the loop ends; otherwise the shutdown posted below would
    // be taken for a repeated one and queue no end.
    EXPECT_FALSE(IsQuitting());

    // Nothing was left behind the end of the loop: the next run ends at the
    // next shutdown, with the recorded code and message.
    ExitStatus::Set(4, "restart asked");
    EXPECT_TRUE(PostAppMessage(shutdown));
    CaptureStderr();
    EXPECT_EQ(RunMainLoop(), 4);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("**** ERROR ****\n**** restart asked\n"), std::string::npos) << err;
    ExitStatus::Set(0, "");
}

TEST(WndMainTest, TickActsOnASignalOnlyWhileTheSessionRuns) {
    DebugOptions::Create();
    // Discards commands that earlier tests posted, so that the counts below belong to this test
    // alone.
    TakePostedAppCommands();
    RecordTerminationSignal(15);
    ASSERT_TRUE(TorrentSession::IsSessionDown());
    MainLoopTick();
    // The signal is not used up by this tick: it stays recorded, and the first tick with a running
    // session acts on it.
    EXPECT_TRUE(TakePostedAppCommands().empty());

    TorrentSession::StartNetwork();
    CaptureStderr();
    MainLoopTick();
    // The second tick finds the signal already handled, which is why exactly one command is
    // expected below.
    MainLoopTick();
    std::string log = GetCapturedStderr();
    // Shut down before the assertions, because a failing ASSERT leaves the test at once and the
    // session would keep running.
    TorrentSession::PnShutdown();
    std::vector<PostedAppCommand> posted = TakePostedAppCommands();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].command, kShutdownCommand);
    EXPECT_NE(log.find("Received shutdown request via signal 15"), std::string::npos) << log;
}

TEST(WndMainTest, RunTimeCountersAddEachSecondOnce) {
    RefreshCachedClocks();
    // Puts the start 100 seconds back, so the first update has at least that much to add. The
    // check allows more because the clock may have moved on meanwhile.
    SetStartSeconds(GetCachedSteadySeconds() - 100);
    int64_t rt = g_settings.rt.load();
    int32_t born = g_settings.runtime_since_born.load();
    UpdateRunTimeCounters();
    int64_t first = g_settings.rt.load() - rt;
    EXPECT_GE(first, 100);
    EXPECT_EQ(g_settings.runtime_since_born.load() - born, first);
    // A second save in the same second adds nothing more.
    SetCachedSteadySeconds(GetStartSeconds() + 100);
    UpdateRunTimeCounters();
    // Both sides count from the value before the first update, so a second helping of the 100
    // seconds would show here.
    EXPECT_LE(g_settings.rt.load() - rt, first);
    EXPECT_EQ(g_settings.runtime_since_born.load() - born, g_settings.rt.load() - rt);
}

}  // namespace
