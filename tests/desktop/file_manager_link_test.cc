/*
 * Checks the link between the sync program and a file manager extension, which talk through a
 * shared JSON file (the suite) and bare signals. A test plays the extension: Send writes a payload
 * under the prefixed member name and then signals, and Read fetches what the link wrote back.
 * FileManagerLink asks the host for folders, entries and commands, keeps the watched paths with
 * their statuses, and announces changes through the poster. The fakes record these calls and hold
 * delayed work until a test runs it. The last test drives the suite alone, from two threads.
 */
#include "sync/desktop/file_manager_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sync/util/benc_json.h"
#include "tests/support/temp_folder.h"

namespace fml = file_manager_link;

namespace {

// Stands in for the program's core. Tests set the clock, folders and entries directly, and read
// back the recorded lookups and commands.
class FakeLinkHost : public FileManagerLinkHost {
public:
    bool CoreRunning() override { return running; }
    std::map<std::string, LinkFolderRecord> ListFolders() override { return folders; }
    LinkEntryFacts LookupEntry(const std::string& path) override {
        looked_up.push_back(path);
        auto found = entries.find(path);
        // An unlisted path gives default facts, which the link takes as an entry it need not
        // watch.
        return found == entries.end() ? LinkEntryFacts{} : found->second;
    }
    int32_t Download(const std::string& path) override {
        calls.push_back("download " + path);
        return 0;
    }
    int32_t Remove(const std::string& path, bool all) override {
        calls.push_back((all ? "remove all " : "remove ") + path);
        // Removal and stop succeed with 0 for paths below a Docs folder and fail with 404
        // elsewhere, so one test can cover both outcomes.
        return path.find("/Docs/") != std::string::npos ? 0 : 404;
    }
    int32_t Stop(const std::string& path) override {
        calls.push_back("stop " + path);
        return path.find("/Docs/") != std::string::npos ? 0 : 404;
    }
    int64_t NowSeconds() override { return now; }
    void RunLater(int64_t delay, std::function<void()> work) override {
        EXPECT_EQ(delay, 300);
        later.push_back(std::move(work));
    }
    void RunPending() {
        // The list is moved out before it runs, so work that schedules more work adds to a fresh
        // list and not to the one being walked.
        auto work = std::move(later);
        later.clear();
        for (auto& w : work) w();
    }

    bool running = true;
    int64_t now = 1000;
    std::map<std::string, LinkFolderRecord> folders;
    std::map<std::string, LinkEntryFacts> entries;
    std::vector<std::string> looked_up;
    std::vector<std::string> calls;
    std::vector<std::function<void()>> later;
};

class RecordingPoster : public LinkSignalPoster {
public:
    void Post(const std::string& member) override { posted.push_back(member); }
    std::vector<std::string> posted;
};

class FileManagerLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[] = "/tmp/fm-link-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        dir_ = temp;
        // The suite is made before the link, which is handed a reference to it. Start posts a
        // ping, so the poster is not empty when a test begins.
        suite_ = std::make_unique<LinkDefaultsSuite>(dir_ + "/" + fml::kSuiteName);
        link_ = std::make_unique<FileManagerLink>(host_, poster_, *suite_);
        link_->Start();
    }
    void TearDown() override {
        // The link goes first because it refers to the suite.
        link_.reset();
        unlink(suite_->path().c_str());
        rmdir(dir_.c_str());
    }
    // What the extension does: its payload in the suite, then its signal.
    void Send(const char* member, const std::string& json) {
        // The payload has to be in the file before the signal, because the signal carries the
        // member's name alone and the link reads the file on receiving it.
        ASSERT_TRUE(suite_->Write(std::string(fml::kPrefix) + member, json));
        link_->OnSignal(member);
    }
    // What the extension reads of a member's payload; `holder` keeps it.
    BencodedDict* Read(std::unique_ptr<BencJson>& holder, const char* member) {
        std::ifstream in(suite_->path());
        std::stringstream text;
        text << in.rdbuf();
        holder = std::make_unique<BencJson>(text.str().c_str());
        BencodedDict* dict = holder->GetResultDict();
        // The returned dictionary belongs to the holder and is valid as long as the holder is
        // kept. The result is null when the file has no dictionary at its top.
        return dict ? dict->GetDict((std::string(fml::kPrefix) + member).c_str()) : nullptr;
    }

    std::string dir_;
    FakeLinkHost host_;
    RecordingPoster poster_;
    std::unique_ptr<LinkDefaultsSuite> suite_;
    std::unique_ptr<FileManagerLink> link_;
};

TEST(WatchStatusTest, StatusNumbersFollowSelectionAndPieces) {
    struct Case {
        LinkEntryFacts facts;
        int32_t status;
    };
    // The last two numbers are the pieces in total and the pieces present. Percentages are cut
    // down to a step of five: 3 of 7 is 42 percent and gives 40, 19 of 20 gives 95. An unselected
    // entry gives -1. A complete one gives 101 in a selective folder and 102 otherwise. The last
    // case has zero pieces and must not divide by them.
    const std::vector<Case> cases = {
        {{true, false, true, true, 7, 0}, -1},   {{true, true, true, true, 7, 3}, 40},
        {{true, true, true, true, 7, 7}, 101},   {{true, true, true, false, 7, 7}, 102},
        {{true, true, true, false, 20, 19}, 95}, {{true, true, true, false, 3, 0}, 0},
        {{true, true, false, true, 0, 0}, 101},
    };
    for (const Case& c : cases) EXPECT_EQ(WatchStatusOf(c.facts), c.status);
}

TEST(WatchStatusTest, FileUrlsBecomePathsAndOtherUrlsNothing) {
    EXPECT_EQ(PathOfFileUrl("file:///home/u/Docs/a%20b.txt"), "/home/u/Docs/a b.txt");
    // The host may be empty or localhost, and a trailing slash is dropped, so a folder has one
    // spelling as a key.
    EXPECT_EQ(PathOfFileUrl("file://localhost/home/u/x/"), "/home/u/x");
    EXPECT_EQ(PathOfFileUrl("https://example.com/a"), "");
    EXPECT_EQ(PathOfFileUrl("file://other/home"), "");
    // An encoded NUL would end the path early in C calls, so the whole URL is refused.
    EXPECT_EQ(PathOfFileUrl("file:///a%00b"), "");
}

TEST(WatchStatusTest, PathsThatClimbAreTold) {
    EXPECT_TRUE(HasDotSegment("/home/u/Docs/../x"));
    EXPECT_TRUE(HasDotSegment("/home/u/Docs/."));
    EXPECT_TRUE(HasDotSegment(".."));
    // Only a segment that is exactly one or two dots counts; names that merely begin with dots are
    // ordinary.
    EXPECT_FALSE(HasDotSegment("/home/u/Docs/..x/.y"));
    EXPECT_FALSE(HasDotSegment("/home/u/Docs/a.txt"));
}

TEST_F(FileManagerLinkTest, StartPingsAndTheExtensionCountsAsEnabledWhileItAnswers) {
    EXPECT_EQ(poster_.posted, (std::vector<std::string>{fml::kSyncPingAlive}));
    EXPECT_FALSE(link_->IsEnabled());
    link_->OnSignal(fml::kExtPingAlive);
    EXPECT_TRUE(link_->IsEnabled());
    // The answer came at second 1000. It still counts at 1030, and no longer at 1031.
    host_.now += 30;
    EXPECT_TRUE(link_->IsEnabled());
    host_.now += 1;
    EXPECT_FALSE(link_->IsEnabled());
}

TEST_F(FileManagerLinkTest, TheFolderListCarriesEachFoldersRights) {
    // The two folders have opposite rights, so a flag written as a constant would fail for one of
    // them.
    host_.folders["/home/u/Docs"] = {true, false, false};
    host_.folders["/home/u/Photos"] = {false, true, true};
    link_->OnListOfFoldersChanged();
    EXPECT_EQ(poster_.posted.back(), fml::kSyncFoldersChanged);
    std::unique_ptr<BencJson> json;
    BencodedDict* folders = Read(json, fml::kSyncFoldersChanged);
    ASSERT_NE(folders, nullptr);
    EXPECT_EQ(folders->GetCount(), 2u);
    const BencodedDict* docs = folders->GetDict("/home/u/Docs");
    const BencodedDict* photos = folders->GetDict("/home/u/Photos");
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(photos, nullptr);
    EXPECT_TRUE(docs->GetBool(fml::kIsReadWriteKey));
    EXPECT_FALSE(docs->GetBool(fml::kIsSelectiveKey));
    EXPECT_FALSE(photos->GetBool(fml::kIsReadWriteKey));
    EXPECT_TRUE(photos->GetBool(fml::kIsSelectiveKey));
    EXPECT_TRUE(photos->GetBool(fml::kIsDisableRemoveFromAllDevicesKey));
    struct stat info {};
    ASSERT_EQ(stat(suite_->path().c_str(), &info), 0);
    // The suite lists the user's paths, so its mode must give access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // While the core stops, nothing is sent.
    host_.running = false;
    const size_t posted = poster_.posted.size();
    link_->OnListOfFoldersChanged();
    EXPECT_EQ(poster_.posted.size(), posted);
}

TEST_F(FileManagerLinkTest, WatchedItemsAreReportedAtOnceAndRemovalsAloneAreNot) {
    host_.entries["/home/u/Docs/a.txt"] = {true, true, true, true, 7, 3};
    host_.entries["/home/u/Docs/b.txt"] = {true, true, true, true, 4, 4};
    host_.entries["/home/u/Docs/c.txt"] = {true, false, true, true, 4, 0};
    poster_.posted.clear();
    // Of six items three are watched. The unknown file, the number and the http URL are dropped
    // without spoiling the rest of the list.
    Send(fml::kExtFilesChanged,
         "[\"file:///home/u/Docs/a.txt\",\"file:///home/u/Docs/b.txt\","
         "\"file:///home/u/Docs/c.txt.vtls\",\"file:///home/u/Docs/none\",7,\"http://x/y\"]");
    EXPECT_EQ(poster_.posted, (std::vector<std::string>{fml::kSyncUpdateStatuses}));
    // The placeholder is looked up as its file, reported under its own name.
    EXPECT_EQ(link_->watch_info(),
              (std::map<std::string, int32_t>{{"/home/u/Docs/a.txt", 40},
                                              {"/home/u/Docs/b.txt", 101},
                                              {"/home/u/Docs/c.txt.vtls", -1}}));
    std::unique_ptr<BencJson> json;
    BencodedDict* statuses = Read(json, fml::kSyncUpdateStatuses);
    ASSERT_NE(statuses, nullptr);
    // The default -9 is no status, so a missing key cannot pass for the real value -1.
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/a.txt", -9), 40);
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/c.txt.vtls", -9), -1);

    // Only removals: no report.
    poster_.posted.clear();
    // The extension sends its full set of visible items, not a change to it, so b.txt and the
    // placeholder drop out by being absent.
    Send(fml::kExtFilesChanged, "[\"file:///home/u/Docs/a.txt\"]");
    EXPECT_TRUE(poster_.posted.empty());
    EXPECT_EQ(link_->watch_info().size(), 1u);
    // A known path is not looked up again.
    host_.looked_up.clear();
    Send(fml::kExtFilesChanged, "[\"file:///home/u/Docs/a.txt\",\"file:///home/u/Docs/b.txt\"]");
    // b.txt was dropped by the previous list, so it counts as new and is looked up again, while
    // a.txt keeps its stored status.
    EXPECT_EQ(host_.looked_up, (std::vector<std::string>{"/home/u/Docs/b.txt"}));
    EXPECT_EQ(poster_.posted, (std::vector<std::string>{fml::kSyncUpdateStatuses}));
}

TEST_F(FileManagerLinkTest, ProgressIsCoalescedIntoOneDelayedReport) {
    host_.entries["/home/u/Docs/a.txt"] = {true, true, true, true, 7, 3};
    Send(fml::kExtFilesChanged, "[\"file:///home/u/Docs/a.txt\"]");
    poster_.posted.clear();
    // The first call schedules the report and the second just replaces the value, so the single
    // report carries 60. The unwatched path neither schedules nor appears.
    link_->SetProgressForFile("/home/u/Docs/a.txt", 50);
    link_->SetProgressForFile("/home/u/Docs/a.txt", 60);
    link_->SetProgressForFile("/home/u/Docs/unwatched", 10);
    EXPECT_TRUE(link_->report_pending());
    EXPECT_EQ(host_.later.size(), 1u);
    EXPECT_TRUE(poster_.posted.empty());
    host_.RunPending();
    EXPECT_FALSE(link_->report_pending());
    EXPECT_EQ(poster_.posted, (std::vector<std::string>{fml::kSyncUpdateStatuses}));
    std::unique_ptr<BencJson> json;
    BencodedDict* statuses = Read(json, fml::kSyncUpdateStatuses);
    ASSERT_NE(statuses, nullptr);
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/a.txt", -9), 60);
    EXPECT_EQ(statuses->GetCount(), 1u);
}

TEST_F(FileManagerLinkTest, CommandsReachTheTasksAndStopsAndRemovalsChangeTheStatuses) {
    host_.entries["/home/u/Docs/a.txt"] = {true, true, true, true, 7, 3};
    host_.entries["/home/u/Docs/b.txt"] = {true, false, true, true, 7, 0};
    Send(fml::kExtFilesChanged,
         "[\"file:///home/u/Docs/a.txt\",\"file:///home/u/Docs/b.txt.vtls\"]");
    // The relative path is dropped by the link. Absolute paths are passed to the host as they are,
    // placeholder suffix included. Downloads schedule no report.
    Send(fml::kExtToDownload, "[\"/home/u/Docs/b.txt.vtls\",\"relative\",\"/etc/passwd\"]");
    EXPECT_TRUE(host_.later.empty());
    // The host answers 0 for a.txt, so its status becomes -1 at once, without waiting for the
    // report.
    Send(fml::kExtToStop, "[\"/home/u/Docs/a.txt\",\"/etc/passwd\"]");
    EXPECT_EQ(link_->watch_info().at("/home/u/Docs/a.txt"), -1);
    // The removal names the real file while the watched key is its placeholder, so the link has to
    // match both spellings.
    Send(fml::kExtToRemove, "[\"/home/u/Docs/b.txt\"]");
    Send(fml::kExtToRemoveCompletely, "[\"/elsewhere/x\"]");
    EXPECT_EQ(host_.calls,
              (std::vector<std::string>{"download /home/u/Docs/b.txt.vtls", "download /etc/passwd",
                                        "stop /home/u/Docs/a.txt", "stop /etc/passwd",
                                        "remove /home/u/Docs/b.txt", "remove all /elsewhere/x"}));
    // The removed file's placeholder is no longer watched.
    EXPECT_EQ(link_->watch_info().count("/home/u/Docs/b.txt.vtls"), 0u);
    // Stops and removals tell the extension once, later.
    EXPECT_EQ(host_.later.size(), 1u);
}

TEST_F(FileManagerLinkTest, BadPayloadsDoNothing) {
    // Valid JSON of the wrong shape: an object, a text, a list without texts, and null.
    const std::vector<std::string> payloads = {"{\"a\":1}", "\"text\"", "[1,2,{}]", "null"};
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        Send(fml::kExtToDownload, payload);
        Send(fml::kExtFilesChanged, payload);
    }
    // Not JSON at all.
    {
        // Written directly, since Write would not produce a file like this.
        std::ofstream out(suite_->path(), std::ios::trunc);
        out << "{not json";
    }
    link_->OnSignal(fml::kExtToRemove);
    // Too big: refused whole.
    {
        std::ofstream out(suite_->path(), std::ios::trunc);
        // Padded with spaces inside the list, the file remains well-formed JSON holding a usable
        // command. Its size is thus the sole ground for refusal.
        out << "{\"" << fml::kPrefix << fml::kExtToStop << "\":[\"/home/u/Docs/a\"";
        const std::string filler(fml::kMaxSuiteBytes, ' ');
        out << filler << "]}";
    }
    link_->OnSignal(fml::kExtToStop);
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(link_->watch_info().empty());
}

TEST_F(FileManagerLinkTest, AHugeListIsTakenOnlyUpToItsBound) {
    std::string payload = "[";
    // Fifty items more than the bound; the surplus is dropped and the items within the bound are
    // still carried out.
    for (size_t i = 0; i < fml::kMaxPayloadItems + 50; ++i)
        payload += (i ? ",\"/home/u/Docs/f" : "\"/home/u/Docs/f") + std::to_string(i) + "\"";
    payload += "]";
    Send(fml::kExtToDownload, payload);
    EXPECT_EQ(host_.calls.size(), fml::kMaxPayloadItems);
}

TEST_F(FileManagerLinkTest, ASelectiveModeChangeDropsTheFoldersItemsAndLooksAgain) {
    host_.entries["/home/u/Docs/a.txt"] = {true, true, true, false, 7, 7};
    host_.folders["/home/u/Docs"] = {true, false, false};
    Send(fml::kExtFilesChanged, "[\"file:///home/u/Docs/a.txt\"]");
    EXPECT_EQ(link_->watch_info().at("/home/u/Docs/a.txt"), 102);
    host_.entries["/home/u/Docs/a.txt"].folder_selective = true;
    host_.folders["/home/u/Docs"].selective = true;
    poster_.posted.clear();
    // Watched paths are not looked up again by themselves, so the stored 102 would outlive the
    // switch. The folder's items have to be dropped and looked up anew, which turns the complete
    // file into 101.
    link_->OnSelectiveSyncModeChanged("/home/u/Docs");
    EXPECT_EQ(link_->watch_info().at("/home/u/Docs/a.txt"), 101);
    EXPECT_EQ(poster_.posted,
              (std::vector<std::string>{fml::kSyncFoldersChanged, fml::kSyncUpdateStatuses}));
}

TEST_F(FileManagerLinkTest, TheSuiteIsNeverWrittenThroughALink) {
    const std::string target = dir_ + "/elsewhere";
    // The target does not exist, so opening the link for writing would create it, and the check
    // below would find it.
    ASSERT_EQ(symlink(target.c_str(), suite_->path().c_str()), 0);
    std::vector<std::string> out;
    EXPECT_FALSE(suite_->ReadStringArray("x", &out));
    // The write replaces the link itself; the target is never made.
    EXPECT_TRUE(suite_->Write("k", "[]"));
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    struct stat info {};
    // lstat looks at the entry itself; stat would follow a link and hide that it was still there.
    ASSERT_EQ(lstat(suite_->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

// The program and the extension each write the shared file as they like:
// two writers at once, each with keys of its own that it never writes
// again, keep every key.
TEST(LinkDefaultsSuiteTest, TwoWritersAtOnceLoseNoKey) {
    TempFolder temp("link_suite");
    ASSERT_TRUE(temp.ok());
    const std::string path = temp.Path(fml::kSuiteName);
    constexpr int kKeysPerWriter = 150;
    auto writer = [&](const std::string& side) {
        // Each thread has its own suite object, as two processes would, so the two share nothing
        // but the file. A Write must read, change and replace the file as one step under the lock;
        // otherwise a writer holding an older copy would erase the other's newest key.
        LinkDefaultsSuite suite(path);
        for (int i = 0; i < kKeysPerWriter; ++i)
            EXPECT_TRUE(suite.Write(side + std::to_string(i), "[\"" + side + "\"]"));
    };
    std::thread program(writer, "program");
    std::thread extension(writer, "extension");
    program.join();
    extension.join();
    // Read back through a third object, after both threads have ended, so the result comes from
    // the file and not from a writer's memory.
    LinkDefaultsSuite reader(path);
    int missing = 0;
    for (const char* side : {"program", "extension"}) {
        for (int i = 0; i < kKeysPerWriter; ++i) {
            std::vector<std::string> value;
            if (!reader.ReadStringArray(side + std::to_string(i), &value) ||
                value != std::vector<std::string>{side})
                ++missing;
        }
    }
    EXPECT_EQ(missing, 0);
    // The lock beside the suite is the user's alone and no link.
    struct stat info {};
    ASSERT_EQ(lstat((path + fml::kSuiteLockSuffix).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
