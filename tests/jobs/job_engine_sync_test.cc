// The transfer commands outside a running core: how a request is read (the
// location rules, the secret and the files), the folder policy they write,
// which command takes a folder over and which is refused, "checkrecv"'s
// report, "stopsending", the timer's cadence, and a folder that is not the
// engine's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/jobs/job_engine_cache.h"
#include "sync/jobs/job_engine_job.h"
#include "sync/jobs/job_engine_sync_commands.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/transfer/service_folder.h"
#include "sync/util/benc_json.h"

namespace {

// The dictionary is copied because the one GetResultDict returns belongs to the parser, which ends
// with this function. Where the parser has no dictionary to give, the result stays empty, so a
// request misspelt in a test shows up as one with missing members.
BencodedDict SyncJson(const std::string& text) {
    BencJson parsed(text.data(), text.size());
    BencodedDict dict;
    if (BencodedDict* top = parsed.GetResultDict()) dict.CopyFrom(*top);
    return dict;
}

// Completes the job only if Run reports true. Whatever the cache hands over is finished on the
// calling thread, before the call that queued it returns.
void RunSyncStoreJob(std::unique_ptr<Worker::Job> job) {
    if (job->Run()) job->Complete();
}

// The core as the commands see it: one folder of the engine's kind per
// location, made from the stored policy transfer.
class SyncCommandServer : public HalvernCpu::IServerMsgCallback {
public:
    void SendResponse(BencodedDict& reply) override {
        replies.push_back(BencEntity::ToJsonString(reply));
    }
    // Adds one entry each to folders, folder_keys and folder_paths. FindFolder reads the three by
    // a shared index, so they have to grow together.
    BaseTransfer* CreateJobFolder(const std::shared_ptr<FolderKey>& key,
                                  const BencodedDict& transfer) override {
        made_policies.push_back(BencEntity::ToJsonString(transfer));
        auto folder = std::make_unique<HalvernCpuSyncFolder>(context);
        // The size is read before the folder is added, so ids start at 1: the first folder gets 0
        // + 1.
        folder->SetTransferId(folders.size() + 1);
        folder_keys.push_back(key);
        folder_paths.push_back(transfer.GetText("path"));
        folders.push_back(std::move(folder));
        return folders.back().get();
    }
    // A folder matches by key and by exact path text together. With no match the answer is
    // foreign, which is null until a test sets it and then stands for a folder found whatever key
    // and path were asked for.
    BaseTransfer* FindFolder(const FolderKey& key, const std::string& path) override {
        for (size_t i = 0; i < folders.size(); ++i)
            if (folder_keys[i]->IsSameFolder(key) && folder_paths[i] == path)
                return folders[i].get();
        return foreign;
    }
    BaseTransfer* FindFolderBySecret(const std::string&) override { return nullptr; }
    // Notes the pointer and leaves the folder in folders. That keeps the pointer valid for the
    // tests, which compare removed with folders[i].get() afterwards.
    void RemoveFolder(BaseTransfer* folder) override { removed.push_back(folder); }
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override {}
    HalvernCpu::ICache* GetResponseCache() override { return cache.get(); }

    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::vector<std::unique_ptr<HalvernCpuSyncFolder>> folders;
    std::vector<std::shared_ptr<FolderKey>> folder_keys;
    std::vector<std::string> folder_paths;
    std::vector<std::string> replies;
    std::vector<std::string> made_policies;
    std::vector<BaseTransfer*> removed;
    BaseTransfer* foreign = nullptr;
    // The limit is 1 << 20, or 1048576 bytes, far above the few short replies a test makes, so
    // none is pushed out while a repeat is being tested.
    std::shared_ptr<HalvernCpu::ICache> cache =
        std::make_shared<HalvernCpu::InMemoryResponseCache>(1 << 20, RunSyncStoreJob);
};

class JobEngineSyncTest : public ::testing::Test {
protected:
    // Stores a policy transfer for both secrets up front, since a folder is made from the transfer
    // stored under its key. The first one is found through ro_ as well as rw_, and its priority of
    // 3 is what the retry test looks for in the policy made.
    void SetUp() override {
        job_.AddTransfer(FolderKey::CreateFromSecret(rw_),
                         SyncJson(R"({"workflowTransferId":"wf","preferences":{"priority":3}})"));
        job_.AddTransfer(FolderKey::CreateFromSecret(other_), SyncJson("{}"));
    }
    // A transfer command of job "j" as the server writes it.
    static std::string Command(const std::string& cmd, int id, const std::string& secret_key,
                               const std::string& secret, const std::string& location,
                               const std::string& more = "") {
        // The pieces are joined without escaping, so arguments must already be fit for JSON text.
        // The value of more lands inside "opts" after the location and has to begin with a comma;
        // the closing braces then end "opts" and the request.
        return R"({"id":{"job":"j","reqId":)" + std::to_string(id) + R"(},"cmd":")" + cmd +
               R"(","opts":{")" + secret_key + R"(":")" + secret + R"(","location":")" + location +
               "\"" + more + "}}";
    }
    std::string Receive(int id, const std::string& location, int retry = 0,
                        const std::string& cmd = "recvfiles", const std::string& more = "") const {
        // Command ends in two braces, for "opts" and for the request. Cutting the last one and
        // adding it again after "retry" puts that member beside "opts" and not inside it.
        std::string text = Command(cmd, id, "ro_secret", ro_, location, more);
        return text.substr(0, text.size() - 1) + ",\"retry\":" + std::to_string(retry) + "}";
    }
    const HalvernCpu::RunningRequests& Running() const { return job_.GetRunning(); }

    const std::string rw_ = SyncSecret::GenerateA();
    // Derived from rw_, which must therefore be declared above it: members are initialised in the
    // order of declaration.
    const std::string ro_ = SyncSecret::Create(rw_)->GetReadOnlySecretText();
    const std::string other_ = SyncSecret::GenerateA();
    SyncCommandServer server_;
    // Declared after server_, whose address it keeps, so the job is destroyed while the server
    // still exists.
    HalvernCpu::JobImpl job_{"j", &server_};
};

TEST(JobEngineSyncLocationTest, TheLocationPicksThisMachinesPathByItsTraits) {
    // Fixed traits instead of MachineTraits, so the cases give the same result on whatever machine
    // runs them. Their order matters: system name first, then hardware, release and version.
    const std::vector<std::string> traits = {"Linux", "x86_64", "6.1.0", "#1 SMP"};
    struct Case {
        const char* location;
        const char* path;
        const char* error;
    } cases[] = {
        {R"("/plain")", "/plain", nullptr},
        // Another system's key and this one's in other letters.
        {R"({"Windows":"C:\\x","LINUX":"/mine"})", "/mine", nullptr},
        // The system name comes before the hardware, whatever the key order.
        {R"({"X86_64":"/by-hardware","linux":"/by-system"})", "/by-system", nullptr},
        {R"({"Darwin":"/mac","x86_64":"/by-hardware"})", "/by-hardware", nullptr},
        {R"({"#1 smp":"/by-version"})", "/by-version", nullptr},
        {R"({"Darwin":"/mac"})", nullptr,
         "No suitable location found for traits of this machine, traits=Linux, x86_64, 6.1.0, "
         "#1 SMP"},
        {R"({"linux":7})", nullptr, "Location should be a string"},
        {R"(["/a"])", nullptr, "Location should be either string or dictionary"},
        {R"(12)", nullptr, "Location should be either string or dictionary"},
    };
    for (const Case& c : cases) {
        // SyncJson yields a dictionary only, so each location, which may be plain text, a list or
        // a number, is wrapped under "l" and taken out again with Find.
        const BencodedDict wrapper = SyncJson(std::string(R"({"l":)") + c.location + "}");
        try {
            EXPECT_EQ(HalvernCpu::ChooseLocation(wrapper.Find("l"), traits), c.path) << c.location;
            EXPECT_EQ(c.error, nullptr) << c.location;
        } catch (const std::runtime_error& error) {
            // An assertion that ends the test, because the next line compares with c.error and
            // needs it not to be null.
            ASSERT_NE(c.error, nullptr) << c.location << ": " << error.what();
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    try {
        // Null is what Find gives for an absent member, so this is the request without a
        // "location".
        HalvernCpu::ChooseLocation(nullptr, traits);
        ADD_FAILURE() << "a missing location was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Location attribute is missing");
    }
    // Only the count can be checked here, as the values differ between machines. It matches the
    // four traits used above.
    EXPECT_EQ(HalvernCpu::MachineTraits().size(), 4u);
}

TEST_F(JobEngineSyncTest, MalformedRequestsAreRefusedBeforeTheCommandExists) {
    struct Case {
        std::string request;
        const char* error;
    } cases[] = {
        {R"({"id":{"job":"j","reqId":1},"cmd":"recvfiles"})",
         "sync command is incorrectly formatted"},
        {R"({"id":{"job":"j","reqId":1},"cmd":"recvfiles","opts":[1]})",
         "sync command is incorrectly formatted"},
        {Command("recvfiles", 1, "ro_secret", "", "/tmp/x"),
         "sync command is incorrectly formatted"},
        // The receiver's key is read under its own name only.
        {Command("recvfiles", 1, "rw_secret", ro_, "/tmp/x"),
         "sync command is incorrectly formatted"},
        {R"({"id":{"job":"j","reqId":1},"cmd":"sendfiles","opts":{"rw_secret":"x"}})",
         "Location attribute is missing"},
        {R"({"id":{"job":"j","reqId":1},"cmd":"sendfiles","opts":{"rw_secret":"x","location":""}})",
         "sync command is incorrectly formatted"},
    };
    // An absent location has its own message, while an empty one counts as bad formatting. The
    // exception is the whole answer in these cases: no reply goes out and nothing is left running,
    // unlike the refusals by retry or location below.
    for (const Case& c : cases) {
        try {
            job_.ProcessRequest(SyncJson(c.request));
            ADD_FAILURE() << "taken: " << c.request;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.request;
        }
    }
    EXPECT_TRUE(server_.replies.empty());
    EXPECT_TRUE(Running().empty());
}

TEST_F(JobEngineSyncTest, TheRequestBecomesTheFolderPolicyAndNamedFilesMakeItSelective) {
    const BencodedDict request = SyncJson(
        Command("recvfiles", 1, "ro_secret", ro_, "/tmp/../tmp//recv",
                R"(,"files":["a.txt",5,"dir"],"options":{"priority":9,"use_relay":false})"));
    // Built directly and not through ProcessRequest, so the policy can be examined without a
    // folder being made or a command being registered.
    HalvernCpu::RecvFunction recv(request, &job_);
    EXPECT_EQ(recv.GetLocation(), "/tmp/recv");
    ASSERT_TRUE(recv.GetFiles());
    // The number 5 is no text and turns into an empty name. It keeps its place, so the list still
    // has three entries.
    EXPECT_EQ(*recv.GetFiles(), (std::vector<std::string>{"a.txt", "", "dir"}));
    // Shows what filling changes in an existing policy: path goes from "/old" to the request's,
    // priority from 3 to the 9 in "options", and "keep" survives because nothing names it.
    BencodedDict policy = SyncJson(R"({"path":"/old","preferences":{"priority":3,"keep":1}})");
    recv.FillFolderPolicy(policy);
    EXPECT_EQ(BencEntity::ToJsonString(policy),
              R"({"path":"/tmp/recv","preferences":{"enable_placeholders":0,"keep":1,)"
              R"("priority":9,"sync_level":1,"use_relay":false},"secret":")" +
                  ro_ + R"("})");

    // A send names no files of its own: a directory is shared whole.
    HalvernCpu::SendFunction send(SyncJson(Command("sendfiles", 2, "rw_secret", rw_, "/tmp")),
                                  &job_);
    BencodedDict whole;
    send.FillFolderPolicy(whole);
    EXPECT_EQ(whole.Find("virtual"), nullptr);
    // The preferences dictionary is created even when the command has nothing to put in it.
    EXPECT_EQ(whole.GetDict("preferences")->GetCount(), 0u);
}

TEST_F(JobEngineSyncTest, ARetryDecidesWhichCommandTakesTheFolderOver) {
    job_.ProcessRequest(SyncJson(Receive(1, "/tmp/recv-a", 1)));
    ASSERT_EQ(Running().size(), 1u);
    ASSERT_EQ(server_.folders.size(), 1u);
    // The policy transfer got the command's path and secret.
    EXPECT_NE(server_.made_policies[0].find(R"("path":"/tmp/recv-a")"), std::string::npos);
    EXPECT_NE(server_.made_policies[0].find(R"("priority":3)"), std::string::npos);

    // The same retry: refused, and the running one stays.
    try {
        // Another request id, so this is no repeat of request 1. It fails on its retry number,
        // which is not above that of the command holding the folder.
        job_.ProcessRequest(SyncJson(Receive(2, "/tmp/recv-a", 1)));
        ADD_FAILURE() << "a second receive of the same retry was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("is expired, ignored"), std::string::npos);
        // The secret is never repeated back or logged.
        EXPECT_EQ(std::string(error.what()).find(ro_), std::string::npos);
    }
    // This refusal is both thrown and sent to the client.
    ASSERT_EQ(server_.replies.size(), 1u);
    EXPECT_NE(server_.replies[0].find("is expired, ignored"), std::string::npos);

    // A higher retry takes the folder over; the first goes without a reply.
    job_.ProcessRequest(SyncJson(Receive(3, "/tmp/recv-a", 2)));
    // Request 3 replaced request 1 in the list, and the folder count of 1 shows that the existing
    // folder was found again and no second one was made.
    ASSERT_EQ(Running().size(), 1u);
    EXPECT_EQ(Running()[0]->GetRequestId().GetKey(), R"({"job":"j","reqId":3})");
    EXPECT_EQ(server_.folders.size(), 1u);
    EXPECT_EQ(server_.replies.size(), 1u);

    // "checkrecv" of the same retry takes it over too, finds the folder
    // idle, reports what it was asked for and lets the folder go.
    job_.ProcessRequest(SyncJson(Receive(4, "/tmp/recv-a", 2, "checkrecv",
                                         R"(,"response":{"location":true,"missingFiles":0})")));
    EXPECT_TRUE(Running().empty());
    ASSERT_EQ(server_.replies.size(), 2u);
    // "location" was asked for with true and is reported; "missingFiles" was given as 0 and is
    // left out. "hash" appears without having been named.
    EXPECT_EQ(server_.replies[1],
              R"({"reqId":{"job":"j","reqId":4},"value":{"hash":"","location":"/tmp/recv-a"}})");
    ASSERT_EQ(server_.removed.size(), 1u);
    // The folder let go is the one made for request 1, passed on through each takeover.
    EXPECT_EQ(server_.removed[0], server_.folders[0].get());
}

TEST_F(JobEngineSyncTest, AnotherTransferAtTheLocationIsRefusedAndStopEndsOnlyASend) {
    job_.ProcessRequest(SyncJson(Command("sendfiles", 1, "rw_secret", rw_, "/tmp/share-x")));
    ASSERT_EQ(Running().size(), 1u);
    try {
        // other_ has its own transfer from SetUp, so the refusal comes from the occupied location
        // and not from a missing policy.
        job_.ProcessRequest(
            SyncJson(Command("recvfiles", 2, "ro_secret",
                             SyncSecret::Create(other_)->GetReadOnlySecretText(), "/tmp/share-x")));
        ADD_FAILURE() << "a second transfer took the location";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Location /tmp/share-x is being used for other transfer");
    }
    // A stop of another place finds nothing.
    job_.ProcessRequest(SyncJson(Command("stopsending", 3, "rw_secret", rw_, "/tmp/elsewhere")));
    // The first of the two is the refusal of request 2. A stop that finds no send replies with an
    // error but does not throw.
    ASSERT_EQ(server_.replies.size(), 2u);
    EXPECT_EQ(server_.replies[1],
              R"({"error":"no send operation in progress","reqId":{"job":"j","reqId":3}})");
    job_.ProcessRequest(SyncJson(Command("stopsending", 4, "rw_secret", rw_, "/tmp/share-x")));
    ASSERT_EQ(server_.replies.size(), 3u);
    // The value names the send that was ended, request 1. That send gets no reply of its own.
    EXPECT_EQ(server_.replies[2],
              R"({"reqId":{"job":"j","reqId":4},"value":{"stoppedSend":{"job":"j","reqId":1}}})");
    EXPECT_TRUE(Running().empty());
    ASSERT_EQ(server_.removed.size(), 1u);
    EXPECT_EQ(server_.removed[0], server_.folders[0].get());
    // Its repeat is answered from the cache, even though no send runs now.
    job_.ProcessRequest(SyncJson(Command("stopsending", 4, "rw_secret", rw_, "/tmp/share-x")));
    ASSERT_EQ(server_.replies.size(), 4u);
    // Had the stop run again it would have found no send and answered with the error of request 3,
    // so equal text shows the stored reply was used.
    EXPECT_EQ(server_.replies[3], server_.replies[2]);
}

TEST_F(JobEngineSyncTest, AFolderThatIsNotTheEnginesIsNeverTaken) {
    SyncFolder users(server_.context);
    // From here FindFolder returns a plain SyncFolder and not a HalvernCpuSyncFolder, which is how
    // the command can tell that it is not a job folder.
    server_.foreign = &users;
    try {
        job_.ProcessRequest(SyncJson(Receive(1, "/tmp/users")));
        ADD_FAILURE() << "the user's folder was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Location /tmp/users holds a folder that is not a job folder");
    }
    // Refusing must leave the folder where it is: the command neither keeps it nor asks the server
    // to remove it.
    EXPECT_TRUE(server_.removed.empty());
    EXPECT_TRUE(Running().empty());
}

TEST_F(JobEngineSyncTest, TheTimerChecksOncePerMinuteOrAtOnceAfterADownload) {
    job_.ProcessRequest(SyncJson(Receive(1, "/tmp/timed")));
    ASSERT_EQ(Running().size(), 1u);
    // The list owns the command. This pointer is good only while the command is listed there.
    auto* recv = dynamic_cast<HalvernCpu::RecvFunction*>(Running()[0].get());
    ASSERT_NE(recv, nullptr);
    time_t now = 1000;
    // The clock reads now by reference, so each assignment below moves the command's time.
    recv->SetClock([&now] { return now; });
    ASSERT_NE(recv->GetFolder(), nullptr);
    // The folder's events check at once.
    recv->OnPeersStatChanged(recv->GetFolder());
    EXPECT_EQ(recv->GetLastCheck(), 1000);
    // Exactly 60 seconds after the check at 1000 is still too early. At 1061 the difference is 61
    // and the timer checks.
    now = 1060;
    recv->OnTimer();
    EXPECT_EQ(recv->GetLastCheck(), 1000);
    now = 1061;
    recv->OnTimer();
    EXPECT_EQ(recv->GetLastCheck(), 1061);
    now = 1062;
    // A download sets the last check back to 0. The next timer call then sees 1062 seconds gone
    // by, though the previous check was one second ago, and checks at once.
    recv->OnFileDownloaded(nullptr, recv->GetFolder(), true);
    EXPECT_EQ(recv->GetLastCheck(), 0);
    recv->OnTimer();
    EXPECT_EQ(recv->GetLastCheck(), 1062);
    // An empty tree never completes a receive.
    EXPECT_TRUE(server_.replies.empty());

    // The folder leaves the core: the command goes without a reply.
    recv->OnTransferRemoved(recv->GetFolder(), false);
    EXPECT_TRUE(Running().empty());
    EXPECT_TRUE(server_.replies.empty());
}

TEST_F(JobEngineSyncTest, RemovingTheJobCancelsItsTransfersAndRemovesTheirFolders) {
    job_.ProcessRequest(SyncJson(Receive(1, "/tmp/gone-a")));
    // Uses the second secret, so the two commands belong to different transfers and each gets its
    // own folder.
    job_.ProcessRequest(SyncJson(Command("sendfiles", 2, "rw_secret", other_, "/tmp/gone-b")));
    ASSERT_EQ(Running().size(), 2u);
    job_.CancelAllRequests();
    EXPECT_TRUE(Running().empty());
    EXPECT_TRUE(server_.replies.empty());
    // Removal follows the order in which the commands came: the receive's folder first, then the
    // send's.
    ASSERT_EQ(server_.removed.size(), 2u);
    EXPECT_EQ(server_.removed[0], server_.folders[0].get());
    EXPECT_EQ(server_.removed[1], server_.folders[1].get());
}

}  // namespace
