// The crash reports of earlier runs: which files of the storage folder are
// sent, where, and what becomes of each after the server's answer.
#include "sync/notifications/crash/crash_uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sync/notifications/crash/crash_handler.h"
#include "tests/notifications/feedback_test_support.h"
#include "tests/support/temp_folder.h"

namespace {

// Uses lstat, so a symbolic link counts as present on its own account, even when its target is
// gone.
bool DumpExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

class CrashUploaderTest : public ::testing::Test {
protected:
    // The client callback reads client_ through this at the time of the call, so an uploader built
    // from these sources must not outlive the fixture.
    CrashReportUploader::Sources Sources() {
        CrashReportUploader::Sources sources;
        sources.client = [this] { return client_; };
        sources.server = [] { return std::string("https://maker.test/"); };
        sources.storage_folder = folder_.path();
        sources.packed_version = 50397186;
        sources.platform = "linux";
        return sources;
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_.Path(name), std::ios::binary) << text;
    }

    TempFolder folder_{"vudi_crash"};
    std::shared_ptr<feedback_test::ScriptedClient> client_ =
        std::make_shared<feedback_test::ScriptedClient>();
};

TEST_F(CrashUploaderTest, ReportsAreSentOneByOneAndDeletedOnlyOnceTaken) {
    Write("crash_12.dmp", "first");
    Write("crash_7.dmp", "second");
    Write("crash_x.dmp", "not a report name");
    Write("crash_8.dmp.bad", "kept aside earlier");
    Write("sync.dat", "state");
    // The link's name has the form of a report, so only its being a link can keep it from being
    // sent.
    ASSERT_EQ(symlink(folder_.Path("sync.dat").c_str(), folder_.Path("crash_9.dmp").c_str()), 0);
    // The first request is answered with 500, the second with 302. The expected order is that of
    // the names as text: crash_12 comes before crash_7, although 12 is greater than 7.
    client_->statuses = {500, 302};
    CrashReportUploader uploader(Sources());
    uploader.Start();
    // Runs until no answer is left to give, so a request made in reaction to an earlier answer is
    // served too.
    while (client_->AnswerOne()) {
    }
    ASSERT_EQ(client_->requests.size(), 2u);
    for (const auto& sent : client_->requests)
        EXPECT_EQ(sent.url, "https://maker.test/dump.php?pl=linux&cl=Vantrel%20Vudi&v=50397186");
    EXPECT_EQ(client_->requests[0].body, "first");
    EXPECT_EQ(client_->requests[1].body, "second");
    // Refused: kept for the next start; taken: gone.
    EXPECT_TRUE(DumpExists(folder_.Path("crash_12.dmp")));
    // 302 counts as taken and deletes the file, while 500 above leaves it in place.
    EXPECT_FALSE(DumpExists(folder_.Path("crash_7.dmp")));
    // A link is never followed, nor is its target touched.
    EXPECT_TRUE(DumpExists(folder_.Path("crash_9.dmp")));
    EXPECT_TRUE(DumpExists(folder_.Path("sync.dat")));
    EXPECT_TRUE(DumpExists(folder_.Path("crash_x.dmp")));
}

TEST_F(CrashUploaderTest, AFileTooLargeToBeAReportIsKeptAsideUnsent) {
    // One byte over the limit, the smallest size that must be refused.
    Write("crash_3.dmp", std::string(CrashReportUploader::kMaxReportBytes + 1, 'x'));
    CrashReportUploader uploader(Sources());
    uploader.Start();
    EXPECT_TRUE(client_->requests.empty());
    EXPECT_FALSE(DumpExists(folder_.Path("crash_3.dmp")));
    // The added suffix takes the file out of later runs: the test above shows that crash_8.dmp.bad
    // is not sent.
    EXPECT_TRUE(DumpExists(folder_.Path("crash_3.dmp.bad")));
}

}  // namespace

namespace {

TEST(CrashReportValuesTest, ArgumentsKeepNoCredential) {
    std::vector<std::string> args = {"/usr/bin/vudi", "--config",       "/c.conf",    "--server",
                                     "h:1?tok=s3",    "--identity=abc", "--Identity", "xyz"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until the call
    // below returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    const auto values = CrashReportValues(static_cast<int>(argv.size()), argv.data(), true);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].first, "PNVERSION");
    // The program path is left out here and comes as the next value. A masked option loses its
    // value in both spellings, after a space or after "=", and in either case of letters, while
    // the value of --config stays.
    EXPECT_EQ(values[1],
              std::make_pair(std::string("PNARGS"), std::string("--config /c.conf --server *** "
                                                                "--identity=*** --Identity ***")));
    EXPECT_EQ(values[2].second, "/usr/bin/vudi");
    EXPECT_EQ(values[3].second, "1");
}

}  // namespace
