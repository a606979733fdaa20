// Share-files jobs outside a running core: the sending job's path rules,
// its name and its gathered copies at the commit, its time to live, the
// removal rule for expired jobs, job links made and read back, and the
// receiving job a link makes (through a core stand-in that records what it
// was asked).
#include "sync/jobs/share_files_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sync/core/desktop/stat.h"
#include "sync/core/run_context.h"
#include "sync/core/sync_core_listener.h"
#include "sync/jobs/job_links.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_link.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"

namespace {

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string, so
// a match against non-empty text also shows that the file exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Storage, sources and downloads are siblings under dir_, so a path in one is never inside
// another. Jobs and hosts of a test share the one context_, and senders read their time from now_.
class ShareFilesJobTest : public TempFolderTest {
protected:
    void SetUp() override {
        // The base comes first because the paths below are built from dir_, which belongs to it.
        TempFolderTest::SetUp();
        RefreshCachedClocks();
        context_->storage_path = dir_ + "/storage";
        mkdir(context_->storage_path.c_str(), 0700);
        mkdir((dir_ + "/src").c_str(), 0700);
        mkdir((dir_ + "/downloads").c_str(), 0700);
        // Must be in place before a sender is made: creation already takes the default time to
        // live from these settings.
        context_->general_settings = std::make_shared<GeneralSettings>();
    }
    // Each sender gets a freshly generated secret, and with it a folder key of its own. The path
    // is empty because a sender's content arrives through AddPath.
    std::unique_ptr<MasterShareFilesJob> MakeSender() {
        std::unique_ptr<TransferJob> job =
            TransferJob::Create(context_, TransferJob::kMasterShareFilesJob,
                                FolderKey::CreateFromSecret(SyncSecret::GenerateA()), "", nullptr);
        EXPECT_NE(job, nullptr);
        // The lambda reads now_ through this at each call, so the job must not outlive the
        // fixture. Times worked out during Create came from the real clock, since this one is set
        // afterwards.
        job->SetClock([this] { return now_; }, [] { return int64_t{0}; });
        // The downcast relies on the type asked of Create above. release() hands ownership
        // straight to the new pointer, so the job is neither freed early nor freed twice.
        return std::unique_ptr<MasterShareFilesJob>(
            static_cast<MasterShareFilesJob*>(job.release()));
    }
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the path is returned. The parent folder must already exist; a file already there is
    // overwritten.
    std::string File(const std::string& relative, const std::string& text) {
        const std::string path = dir_ + "/" + relative;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    // A fixed epoch second, so expirations can be compared exactly instead of within a tolerance.
    int64_t now_ = 1700000000;
};

TEST_F(ShareFilesJobTest, NamesFollowTheFirstPathAndTheCount) {
    using Pair = TransferJob::PathPair;
    // The name is the last component of the first path, followed by the number of paths left:
    // three paths give "and 2 more". A trailing slash on a folder does not empty the name. The
    // paths need not exist, as the function is static and works on the list alone.
    struct Case {
        std::vector<Pair> paths;
        const char* name;
    } cases[] = {
        {{}, "Empty"},
        {{{"/a/b/report.txt", ""}}, "report.txt"},
        {{{"/a/b/report.txt", ""}, {"/a/c", "c"}, {"/x", ""}}, "report.txt and 2 more"},
        {{{"/a/b/album/", "album"}, {"/a/b/x.txt", ""}}, "album and 1 more"},
        {{{"/a/b/Ünïcode name.txt", ""}}, "Ünïcode name.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MasterShareFilesJob::NameForPaths(c.paths), c.name);
    }
}

// The rows run against one job in order, so a row can depend on what earlier rows added.
TEST_F(ShareFilesJobTest, PathsMustBeOwnFilesOrFoldersOutsideTheStorage) {
    std::unique_ptr<MasterShareFilesJob> job = MakeSender();
    const std::string file = File("src/report.txt", "report");
    mkdir((dir_ + "/src/album").c_str(), 0700);
    // The link points at an existing file by absolute path, so it is refused for being a link and
    // not for dangling.
    ASSERT_EQ(symlink(file.c_str(), (dir_ + "/src/link.txt").c_str()), 0);
    // The file really exists, so its row is refused for lying in the storage and not for being
    // missing.
    File("storage/settings.dat", "private");
    mkdir((dir_ + "/other").c_str(), 0700);
    // Same base name as the first file but in another folder: the clash is between names in the
    // share, not between paths on disk.
    const std::string same_name = File("other/report.txt", "other");

    struct Case {
        std::string path;
        std::string tree_path;
        bool added;
    } cases[] = {
        {file, "", true},
        {dir_ + "/src/album", "album", true},
        {dir_ + "/src/missing.txt", "", false},
        {dir_ + "/src/link.txt", "", false},
        {"src/report.txt", "", false},
        {dir_ + "/storage/settings.dat", "", false},
        {dir_ + "/storage", "storage", false},
        // The name is already taken by the first file.
        {same_name, "", false},
        {dir_ + "/src/album", "..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(job->AddPath(c.path, c.tree_path), c.added);
    }
    // Two rows of the table are accepted, so a refused path must leave no entry behind.
    ASSERT_EQ(job->GetPathList().size(), 2u);
    // The folder that holds both accepted entries.
    EXPECT_EQ(job->GetWorkingDirectory(), dir_ + "/src");
}

TEST_F(ShareFilesJobTest, CommitGathersTheChosenEntriesAndTakesNoMorePaths) {
    std::unique_ptr<MasterShareFilesJob> job = MakeSender();
    const std::string file = File("src/report.txt", "report body");
    mkdir((dir_ + "/src/album").c_str(), 0700);
    mkdir((dir_ + "/src/album/deep").c_str(), 0700);
    // 70000 bytes is more than 64 KiB (65536), so a copy that stopped after one buffer of that
    // size would fail the comparison below.
    File("src/album/deep/photo.jpg", std::string(70000, 'p'));
    // Following this link would gather a system folder from outside the chosen one.
    ASSERT_EQ(symlink("/etc", (dir_ + "/src/album/escape").c_str()), 0);
    File("src/unchosen.txt", "stays home");
    ASSERT_TRUE(job->AddPath(file, ""));
    ASSERT_TRUE(job->AddPath(dir_ + "/src/album", "album"));

    EXPECT_TRUE(job->CommitPaths());
    EXPECT_EQ(job->GetName(), "report.txt and 1 more");
    EXPECT_TRUE(job->IsCommitted());
    // A commit happens once: a second one is refused, and so is a path added later, even a valid
    // one. The gathered copies therefore stay as they were at the first commit.
    EXPECT_FALSE(job->CommitPaths());
    EXPECT_FALSE(job->AddPath(dir_ + "/src/unchosen.txt", ""));

    // The copies live in a folder named by the hex id of the job's folder key, which keeps the
    // copies of different jobs apart.
    const std::string staged =
        context_->storage_path + "/share_files/" + job->GetFolderKey()->GetIdHex();
    // Entries sit under their tree path: the file by its own name, as it was added with an empty
    // one, and the folder under "album" with its nested levels kept.
    EXPECT_EQ(ReadAll(staged + "/report.txt"), "report body");
    EXPECT_EQ(ReadAll(staged + "/album/deep/photo.jpg"), std::string(70000, 'p'));
    struct stat status;
    // The link is not taken along, and nothing unchosen is there.
    EXPECT_NE(lstat((staged + "/album/escape").c_str(), &status), 0);
    EXPECT_NE(lstat((staged + "/unchosen.txt").c_str(), &status), 0);
    // The user's own files are untouched.
    EXPECT_EQ(ReadAll(file), "report body");
    EXPECT_EQ(ReadAll(dir_ + "/src/unchosen.txt"), "stays home");
    // The working directory still names the user's folder after the commit, not the storage folder
    // with the copies.
    EXPECT_EQ(job->GetWorkingDirectory(), dir_ + "/src");

    // Removing the job takes its gathered copies and nothing of the user's.
    EXPECT_TRUE(job->RemoveSelf(true, false));
    // A non-zero lstat means that the folder itself is gone, not merely emptied.
    EXPECT_NE(lstat(staged.c_str(), &status), 0);
    EXPECT_EQ(ReadAll(file), "report body");
    EXPECT_EQ(ReadAll(dir_ + "/src/album/deep/photo.jpg"), std::string(70000, 'p'));
}

TEST_F(ShareFilesJobTest, AJobWithNoPathsIsNamedEmptyAndDoesNotCommit) {
    std::unique_ptr<MasterShareFilesJob> job = MakeSender();
    // The refused commit must also leave the job uncommitted, which the last check confirms.
    EXPECT_FALSE(job->CommitPaths());
    EXPECT_EQ(job->GetName(), "Empty");
    EXPECT_FALSE(job->IsCommitted());
}

TEST_F(ShareFilesJobTest, TimeToLiveComesFromTheSettingAndIsCapped) {
    // The setting counts days: 3 gives 3 * 86400 = 259200 seconds. It is stored before the sender
    // is made because creation reads it.
    context_->general_settings->share_file_ttl.store(3);
    std::unique_ptr<MasterShareFilesJob> job = MakeSender();
    // Made before the test's clock was set: the core's.
    EXPECT_NEAR(static_cast<double>(job->GetExpiration()),
                static_cast<double>(time(nullptr) + 3 * 86400), 600);
    // Zero means no expiry, and a positive value is added to the clock: 60 gives 1700000060. 1 <<
    // 40 seconds is cut to the maximum before it is added. -1 falls back to the setting, here
    // 1700000000 + 259200 = 1700259200.
    struct Case {
        int64_t seconds;
        int64_t expiration;
    } cases[] = {
        {0, 0},
        {60, now_ + 60},
        {int64_t{1} << 40, now_ + MasterShareFilesJob::kMaxTtlSeconds},
        {-1, now_ + 3 * 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        job->SetExpiration(c.seconds);
        EXPECT_EQ(job->GetExpiration(), c.expiration);
    }
    // With the setting at zero days the fallback means no expiry, so the result is 0 and not the
    // current time.
    context_->general_settings->share_file_ttl.store(0);
    job->SetExpiration(-1);
    EXPECT_EQ(job->GetExpiration(), 0);
}

TEST_F(ShareFilesJobTest, ExpiredShareJobsOfEitherSideAreRemovedAfterTheKeptDays) {
    const int64_t day = 86400;
    // Removal needs a share-files type, the expired state, a non-zero number of kept days and at
    // least that many days gone by. With 2 days kept, a job expired exactly 2 days ago goes and
    // one expired 1 day ago stays. Keeping 0 days turns removal off instead of removing at once.
    struct Case {
        int32_t type;
        int32_t state;
        int64_t expired_days_ago;
        int keep_days;
        bool removed;
    } cases[] = {
        {TransferJob::kMasterShareFilesJob, TransferJob::kExpired, 3, 2, true},
        {TransferJob::kSlaveShareFilesJob, TransferJob::kExpired, 3, 2, true},
        {TransferJob::kMasterShareFilesJob, TransferJob::kExpired, 2, 2, true},
        {TransferJob::kMasterShareFilesJob, TransferJob::kExpired, 1, 2, false},
        {TransferJob::kMasterShareFilesJob, TransferJob::kExpired, 3, 0, false},
        {TransferJob::kMasterShareFilesJob, TransferJob::kSeeding, 3, 2, false},
        {TransferJob::kMasterTransferJob, TransferJob::kExpired, 3, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.state << "/" << c.expired_days_ago);
        // c is a reference into the array, so the pointer difference is the row's index and each
        // row gets a folder of its own.
        const std::string path = dir_ + "/downloads/job" + std::to_string(&c - cases);
        mkdir(path.c_str(), 0700);
        std::unique_ptr<TransferJob> job = TransferJob::Create(
            context_, c.type, FolderKey::CreateFromSecret(SyncSecret::GenerateA()), path, nullptr);
        ASSERT_NE(job, nullptr);
        job->SetState(c.state);
        // IsExpired is given the time as an argument, so these jobs need no test clock; both sides
        // of the comparison start from now_.
        job->SetExpiryTime(now_ - c.expired_days_ago * day);
        ASSERT_TRUE(job->GetSettings()->SetFromText(TS_keep_expired_transfer_days,
                                                    std::to_string(c.keep_days)));
        EXPECT_EQ(job->IsExpired(now_), c.removed);
    }
}

TEST_F(ShareFilesJobTest, LinksEncodeTheNameAndReadBack) {
    const std::string secret = SyncSecret::GenerateA();
    // Letters, digits and - _ . ~ stay as they are; other bytes become % and two uppercase hex
    // digits. Names are encoded by UTF-8 byte, so Ü turns into %C3%9C. Encoding & as %26 matters
    // most, as a bare one would end the name field.
    struct Case {
        std::string name;
        int64_t expiry;
        const char* encoded;
    } cases[] = {
        {"report.txt", 0, "f=report.txt&"},
        {"my file-1_~.txt", 1800000000, "f=my%20file-1_~.txt&"},
        {"Ünï & co", 0, "f=%C3%9Cn%C3%AF%20%26%20co&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link =
            SyncLink::FormatTransferJobLink("https://link.example/", c.name, secret, c.expiry);
        // The name is the first field after the #, so the fields travel in the fragment, which
        // browsers do not send to the server.
        EXPECT_NE(link.find(std::string("#") + c.encoded), std::string::npos) << link;
        EXPECT_NE(link.find("&t=6&i=" + secret), std::string::npos);
        // A zero expiry is left out of the link, and reading such a link back gives zero again.
        EXPECT_EQ(link.find("&e=") != std::string::npos, c.expiry != 0);
        EXPECT_EQ(link.substr(link.size() - 6), "&v=3.1");
        const SyncLink parsed(link);
        ASSERT_TRUE(parsed.IsValid());
        EXPECT_EQ(parsed.type, SyncLink::kTransferJobLink);
        EXPECT_EQ(parsed.secret, secret);
        EXPECT_EQ(parsed.expiry, c.expiry);
    }
}

TEST_F(ShareFilesJobTest, AJobWithoutFilesControllerHasNoLink) {
    std::unique_ptr<MasterShareFilesJob> job = MakeSender();
    // This sender has committed nothing. The failure shows as an empty string, so callers must
    // check for that before handing the link on.
    EXPECT_EQ(TransferJob::CreateLink(*job, "x"), "");
}

// Counts the job links it hears of.
class ShareLinkNoticeListener : public SyncCoreListener {
public:
    // The pointers are kept to compare identity and are not owned.
    void OnTransferJobLinkCreated(BaseTransfer* job) override { made.push_back(job); }
    std::vector<BaseTransfer*> made;
};

TEST_F(ShareFilesJobTest, ListenersOfTheJobHearOfEveryLinkMade) {
    std::unique_ptr<MasterShareFilesJob> job = MakeSender();
    ShareLinkNoticeListener listener;
    ASSERT_TRUE(job->AddListener(CoreListenerEntry(&listener, "share link test")));
    // No link, no notice.
    EXPECT_EQ(TransferJob::CreateLink(*job, "x"), "");
    EXPECT_TRUE(listener.made.empty());
    ASSERT_TRUE(job->AddPath(File("src/report.txt", "report body"), ""));
    ASSERT_TRUE(job->CommitPaths());
    // Present once the commit has succeeded; it is what lets the same CreateLink call that failed
    // above give a link.
    ASSERT_TRUE(job->GetFilesController());
    // An empty name makes the link use the job's own name, here "report.txt" from its single path.
    const std::string link = TransferJob::CreateLink(*job, "");
    EXPECT_NE(link.find("#f=report.txt&t=6&i="), std::string::npos) << link;
    ASSERT_EQ(listener.made.size(), 1u);
    EXPECT_EQ(listener.made.front(), job.get());
    // Notices go out per link made, not per job, so a second link for the same job counts again.
    TransferJob::CreateLink(*job, "again");
    EXPECT_EQ(listener.made.size(), 2u);
    // The listener is declared after the job and so is destroyed before it; removing it first
    // keeps the job from holding a dangling pointer.
    job->RemoveListener(&listener);
    job->RemoveSelf(true, false);
}

// The core as opening a link sees it: the folders it already holds, and the
// jobs it was asked to make (kept here).
class RecordingHost : public JobLinkHost {
public:
    explicit RecordingHost(std::shared_ptr<RunContext> context) : context_(std::move(context)) {}
    // Folders are matched by key id, which is how a link opened twice is recognised. Jobs without
    // a key are passed over.
    bool HasTransferOfFolder(const ByteVector& id) override {
        for (const auto& job : jobs)
            if (job->GetFolderKey() != nullptr && job->GetFolderKey()->GetId() == id) return true;
        return false;
    }
    TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                   const std::string& path, SYNC_ERROR* error) override {
        // Counted before anything can fail, so a refused request shows up as well.
        ++asked;
        std::unique_ptr<TransferJob> job = TransferJob::Create(context_, type, key, path, nullptr);
        *error = job ? static_cast<SYNC_ERROR>(job->GetFolderState().GetErrorCode())
                     : SE_SM_INVALID_FOLDER_TYPE;
        // On an error the local pointer frees the job on return, so it never reaches the list and
        // its folder does not count as held.
        if (!job || *error != SE_NO_ERROR) return nullptr;
        jobs.push_back(std::move(job));
        return jobs.back().get();
    }
    std::vector<std::unique_ptr<TransferJob>> jobs;
    int asked = 0;

private:
    std::shared_ptr<RunContext> context_;
};

TEST_F(ShareFilesJobTest, OpeningALinkMakesOneReceiverInANewFolderOfTheDownloads) {
    RecordingHost host(context_);
    const std::string secret = SyncSecret::GenerateA();
    const std::string link = SyncLink::FormatTransferJobLink("https://link.example/",
                                                             "holiday photos", secret, 1900000000);
    const std::string downloads = dir_ + "/downloads";
    // Starts at a value that is not success, so the 0 checked below must have been written by the
    // call.
    int32_t code = -1;
    TransferJob* job = CreateJobFromLink(host, link, downloads, &code);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(job->GetJobType(), TransferJob::kSlaveShareFilesJob);
    EXPECT_FALSE(job->IsMaster());
    EXPECT_EQ(job->GetExpiration(), 1900000000);
    EXPECT_EQ(job->GetName(), "holiday photos");
    // The destination is one new folder inside the download folder.
    const std::string destination = job->GetDestination();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The next
    // check finds no further slash after the prefix, which leaves exactly one component.
    EXPECT_EQ(destination.rfind(downloads + "/", 0), 0u) << destination;
    EXPECT_EQ(destination.find('/', downloads.size() + 1), std::string::npos) << destination;

    // The same link again: the folder is here already, and nothing is made.
    EXPECT_EQ(CreateJobFromLink(host, link, downloads, &code), nullptr);
    EXPECT_EQ(code, SE_SM_DUPLICATE_FOLDER);
    // Still 1 after two openings: the duplicate is noticed before the host is asked to make a job.
    EXPECT_EQ(host.asked, 1);
}

// Whoever the sender finds through its link is a referred peer of the usage
// statistics, once; what a receiver finds is not.
TEST_F(ShareFilesJobTest, PeersTheSenderFindsAreReferredPeersOnce) {
    std::unique_ptr<MasterShareFilesJob> sender = MakeSender();
    // The ids differ in their last byte alone, so a comparison that stopped short of the full id
    // would merge the peers.
    const auto peer_numbered = [](uint8_t last) {
        PeerID id;
        id.bytes[0] = 0x72;
        id.bytes[PeerID::kSize - 1] = last;
        return id;
    };
    // The loopback address is shared by the peers, so they can be told apart by id but not by
    // where they are.
    const SockAddr address = SockAddr::FromIPv4(0x7F000001, 4000);
    sender->OnPeerFound(peer_numbered(1), address, TRANSPORT_TCP, 0x03010002, ByteVector(), false);
    sender->OnPeerFound(peer_numbered(1), address, TRANSPORT_TCP, 0x03010002, ByteVector(), false);
    sender->OnPeerFound(peer_numbered(2), address, TRANSPORT_TCP, 0x03010002, ByteVector(), false);
    // Three calls with two distinct ids give 2. The repeated peer adds neither to the statistics
    // nor to the sender's own list.
    EXPECT_EQ(context_->stat->CountReferredPeers(), 2u);
    EXPECT_EQ(sender->GetPeers().size(), 2u);

    // The receiver is made in the same context and so reports to the same statistics; the count
    // staying at 2 after a new id shows that its peers are left out.
    RecordingHost host(context_);
    const std::string link = SyncLink::FormatTransferJobLink("https://link.example/", "photos",
                                                             SyncSecret::GenerateA(), 1900000000);
    int32_t code = -1;
    TransferJob* receiver = CreateJobFromLink(host, link, dir_ + "/downloads", &code);
    ASSERT_NE(receiver, nullptr);
    receiver->OnPeerFound(peer_numbered(3), address, TRANSPORT_TCP, 0x03010002, ByteVector(),
                          false);
    EXPECT_EQ(context_->stat->CountReferredPeers(), 2u);
}

TEST_F(ShareFilesJobTest, MalformedLinksMakeNothing) {
    RecordingHost host(context_);
    const std::string secret = SyncSecret::GenerateA();
    const std::string downloads = dir_ + "/downloads";
    // The rows cover an empty link, plain text, a missing secret, an unreadable secret, an expiry
    // that is not a number, an overlong name and a name that climbs out of its folder. A code of
    // -1 marks the row with two acceptable outcomes.
    struct Case {
        std::string link;
        int32_t code;
    } cases[] = {
        {"", SE_SL_INVALID_LINK},
        {"not a link at all", SE_SL_INVALID_LINK},
        {"https://link.example/#f=a&t=6&v=3.1", SE_SL_INVALID_LINK},
        {"https://link.example/#f=a&t=6&i=notasecret&v=3.1", SE_SL_INVALID_LINK},
        {"https://link.example/#f=a&t=6&i=" + secret + "&e=soon&v=3.1", -1},
        {"https://link.example/#f=" + std::string(100000, 'a') + "&t=6&i=x", SE_SL_INVALID_LINK},
        {"https://link.example/#f=../up&t=6&i=" + secret + "&v=3.1", SE_SL_INVALID_LINK},
    };
    for (const Case& c : cases) {
        // The trace is cut to 80 characters because one row's link is over 100000 long.
        SCOPED_TRACE(c.link.substr(0, 80));
        // Reset to success for each row, so a non-zero code afterwards was set by this call and
        // not left over from the row before.
        int32_t code = 0;
        TransferJob* job = CreateJobFromLink(host, c.link, downloads, &code);
        if (c.code == -1) {
            // A bad expiry either refuses the link or reads as no expiry.
            if (job != nullptr) {
                EXPECT_EQ(job->GetExpiration(), 0);
                continue;
            }
            EXPECT_NE(code, 0);
            continue;
        }
        EXPECT_EQ(job, nullptr);
        EXPECT_NE(code, 0);
    }
    // A download folder that cannot be used makes no job and no folder.
    const std::string file = File("downloads/plain.txt", "x");
    int32_t code = 0;
    // This link is well formed, with a valid secret and no expiry, so the refusal is down to the
    // download path being a plain file.
    const std::string link =
        SyncLink::FormatTransferJobLink("https://l/", "n", SyncSecret::GenerateA(), 0);
    EXPECT_EQ(CreateJobFromLink(host, link, file, &code), nullptr);
    EXPECT_NE(code, 0);
}

TEST_F(ShareFilesJobTest, DestinationNamesAreOnePlainComponent) {
    const std::string downloads = dir_ + "/downloads";
    // The rows share one download folder and their order matters: the second "photos" finds the
    // name taken and becomes "photos (2)". Slashes, backslashes and control characters each turn
    // into one underscore. Both ".." and the empty name fall back to "Shared files", so the later
    // of them gets the number. The explicit length 5 counts x, newline, y, the control byte and z.
    struct Case {
        std::string name;
        std::string made;
    } cases[] = {
        {"photos", "photos"},   {"photos", "photos (2)"}, {"a/b\\c", "a_b_c"},
        {"..", "Shared files"}, {"", "Shared files (2)"}, {std::string("x\ny\x01z", 5), "x_y_z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MakeShareDestination(downloads, c.name), downloads + "/" + c.made);
    }
    // A download folder that is not an absolute path gives an empty string, which callers must
    // treat as failure.
    EXPECT_EQ(MakeShareDestination("relative", "x"), "");
}

}  // namespace
