// The job engine outside a running core: request identities, the reply
// path, "cancel", the job's intake (cache, repeats, unknown commands), the
// dispatcher's held requests, the response cache in memory and in SQLite
// (limit, eviction, restart, damaged files), and "runfunction" running real
// scripts under /bin/sh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/sqlite/sqlite.h"
#include "sync/fs/script_launcher.h"
#include "sync/jobs/job_engine_cache.h"
#include "sync/jobs/job_engine_dispatcher.h"
#include "sync/jobs/job_engine_run_function.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_json.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/path_macros.h"
#include "sync/util/sync_serializer.h"
#include "tests/support/temp_folder.h"

using namespace HalvernCpu;

namespace {

// Returns a copy, as the parsed dictionary does not outlive the parser. If there is no dictionary
// at the top, the result is empty, which some cases below use to feed in text that is not an
// object.
BencodedDict Json(const std::string& text) {
    BencJson parsed(text.data(), text.size());
    BencodedDict dict;
    if (BencodedDict* top = parsed.GetResultDict()) dict.CopyFrom(*top);
    return dict;
}

std::string ToJson(const BencEntity& value) {
    return BencEntity::ToJsonString(value);
}

// Runs store jobs at once, on the calling thread.
void RunNow(std::unique_ptr<Worker::Job> job) {
    // A job whose Run gives false is dropped without Complete.
    if (job->Run()) job->Complete();
}

// The management client and the core as the job sees them: replies kept,
// scripts run to their end at once or held for the test to run.
class FakeServer : public IServerMsgCallback {
public:
    void SendResponse(BencodedDict& reply) override {
        // The mark is written into the caller's own dictionary before it is turned into text, so
        // the replies kept here contain "m" beside what the command filled in.
        reply.SetText("m", "halvernCpu");
        replies.push_back(ToJson(reply));
    }
    // Null makes GetOrCreateFolder fail once it has its policy transfer, and the test of pending
    // transfers counts on that.
    BaseTransfer* CreateJobFolder(const std::shared_ptr<FolderKey>&, const BencodedDict&) override {
        return nullptr;
    }
    BaseTransfer* FindFolder(const FolderKey&, const std::string&) override { return nullptr; }
    BaseTransfer* FindFolderBySecret(const std::string&) override { return nullptr; }
    void RemoveFolder(BaseTransfer*) override {}
    void LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) override {
        // Counts held scripts as well as those run, so a test can tell that a command was refused
        // before it got this far.
        ++launched;
        if (hold_scripts) {
            held.push_back(std::move(job));
            return;
        }
        // The job is moved out of the caller's pointer before it runs. Running and completing then
        // work on an object owned here, even if completing ends the command that launched it.
        std::unique_ptr<ExecuteScriptJob> taken = std::move(job);
        // The temporary root has to be set before Run. Held scripts skip this line, so the tests
        // that run them later set it themselves.
        taken->SetTempRoot(temp_root);
        taken->Run();
        taken->Complete();
    }
    ICache* GetResponseCache() override { return cache.get(); }

    std::vector<std::string> replies;
    std::shared_ptr<ICache> cache = std::make_shared<InMemoryResponseCache>(1 << 20, RunNow);
    bool hold_scripts = false;
    std::vector<std::unique_ptr<ExecuteScriptJob>> held;
    int launched = 0;
    std::string temp_root;
};

// A command that stays running until the test ends it.
class LongCommand : public AbstractRequest {
public:
    using AbstractRequest::AbstractRequest;
    bool Run(RunningRequests&) override {
        ++runs;
        return true;
    }
    static inline int runs = 0;
};

}  // namespace

TEST(JobEngineRequestIdTest, TheKeyIsTheSortedJsonSoMemberOrderDoesNotMatter) {
    // Members in another order and with a space after the colon. The key comes out compact and
    // sorted, so a and b are the same identity.
    const RequestId a(*Json(R"({"reqId": 7, "job": "j1"})").AsDict());
    const RequestId b(*Json(R"({"job":"j1","reqId":7})").AsDict());
    const RequestId c(*Json(R"({"job":"j1","reqId":7,"try":2})").AsDict());
    EXPECT_EQ(a.GetKey(), R"({"job":"j1","reqId":7})");
    EXPECT_EQ(a, b);
    // The whole object is the identity, not just "job" and "reqId": the added "try" makes c a
    // different request.
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a.GetJob(), "j1");
    // A "job" that is no text names no job.
    EXPECT_EQ(RequestId(*Json(R"({"job":5})").AsDict()).GetJob(), "");
    // From the key text: the same identity.
    EXPECT_EQ(RequestId(std::string(R"({ "reqId":7,"job":"j1" })")), a);
    // Only an object can be an id. A list, a text, empty input and an object cut short each throw,
    // with the input repeated at the end of the message.
    for (const std::string bad : {"[1,2]", "\"text\"", "", "{\"job\":"}) {
        try {
            RequestId ignored(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "RequestId failed parsing json " + bad);
        }
    }
}

TEST(JobEngineReplyTest, TextIsTrimmedErrorsAreNotAndOutputIsReadAsJsonWherePossible) {
    EXPECT_EQ(AbstractRequest::Trim("  ok\t\r\n"), "ok");
    // The length 3 is passed explicitly, since a string made from the bare literal would end at
    // the zero byte. Trim itself cuts there and leaves "a".
    EXPECT_EQ(AbstractRequest::Trim(std::string("a\0b", 3)), "a");
    // Output that parses as JSON keeps its type, so 12 is a number. Otherwise it becomes trimmed
    // text: the unfinished list "[1, 2" stays as written, and the 8 bytes of "hi", a zero and
    // "there" end at the zero.
    struct Case {
        std::string output;
        std::string value_json;
    } cases[] = {
        {"{\"a\":1}\n", R"({"a":1})"},
        {"word\n", R"("word")"},
        {"[1, 2", R"("[1, 2")"},
        {std::string("hi\0there", 8), R"("hi")"},
        {"  \n", R"("")"},
        {"\"quoted\"", R"("quoted")"},
        {"12", "12"},
    };
    for (const Case& c : cases) {
        ByteVector bytes(c.output.begin(), c.output.end());
        EXPECT_EQ(ToJson(AbstractRequest::ReadOutput(bytes)), c.value_json) << c.output;
    }
}

class JobEngineJobTest : public ::testing::Test {
protected:
    void SetUp() override { LongCommand::runs = 0; }
    FakeServer server_;
    // Declared after server_, which it points to, so that it is destroyed first.
    JobImpl job_{"run1", &server_};
};

TEST_F(JobEngineJobTest, AnEmptyCancelRepliesOkWithTheWholeIdAndIsCachedUnderItsKey) {
    // "reqId" stands before "job" here and after it in the repeat below. Both have the same sorted
    // key, which is why the second request finds the first one's reply.
    job_.ProcessRequest(Json(R"({"m":"halvernCpu","id":{"reqId":"r1","job":"run1"},"cmd":"cancel",
                                 "cancel":[]})"));
    ASSERT_EQ(server_.replies.size(), 1u);
    EXPECT_EQ(server_.replies[0],
              R"({"m":"halvernCpu","reqId":{"job":"run1","reqId":"r1"},"value":"ok"})");
    // The index is not part of ICache, so the cast goes to the base class that the in-memory cache
    // and the database cache share.
    auto* cache = static_cast<CacheBase*>(server_.cache.get());
    ASSERT_EQ(cache->GetIndex().size(), 1u);
    EXPECT_EQ(cache->GetIndex().front().id.GetKey(), R"({"job":"run1","reqId":"r1"})");
    // Asked again, the cache answers the same.
    job_.ProcessRequest(Json(R"({"id":{"job":"run1","reqId":"r1"},"cmd":"cancel","cancel":[]})"));
    ASSERT_EQ(server_.replies.size(), 2u);
    EXPECT_EQ(server_.replies[1], server_.replies[0]);
}

TEST_F(JobEngineJobTest, CancelListsOfTheWrongShapeAreRefusedAndCancelsMadeStay) {
    // The held script keeps request 1 in the running list, so there is something for the cancel
    // requests to name.
    server_.hold_scripts = true;
    job_.ProcessRequest(Json(R"({"id":{"job":"run1","reqId":1},"cmd":"runfunction","lang":"sh",
                                 "name":"n","text":"sleep 30","args":[],"shell":"/bin/sh"})"));
    ASSERT_EQ(job_.GetRunning().size(), 1u);
    // In turn: a number, an object, no "cancel" at all, and a list whose element is no object. The
    // id "c" can be used four times because the error replies are not cached.
    for (const char* bad :
         {R"("cancel":5)", R"("cancel":{"a":1})", R"("x":1)", R"("cancel":[1])"}) {
        EXPECT_THROW(
            job_.ProcessRequest(Json(
                std::string(R"({"id":{"job":"run1","reqId":"c"},"cmd":"cancel",)") + bad + "}")),
            std::runtime_error);
    }
    // Each malformed cancel does both: it throws and it sends its error to the client.
    ASSERT_EQ(server_.replies.size(), 4u);
    for (const std::string& reply : server_.replies)
        EXPECT_NE(reply.find(R"("error":"cancel function is incorrectly formatted")"),
                  std::string::npos)
            << reply;
    // The first element names the running request: it is cancelled, and the
    // number after it still makes the reply an error.
    EXPECT_THROW(
        job_.ProcessRequest(Json(
            R"({"id":{"job":"run1","reqId":"c2"},"cmd":"cancel","cancel":[{"reqId":1,"job":"run1"},3]})")),
        std::runtime_error);
    EXPECT_NE(server_.replies.back().find("incorrectly formatted"), std::string::npos);
    // The script, started now, is stopped at once; it leaves without a reply.
    ASSERT_EQ(server_.held.size(), 1u);
    // LaunchScript returned before setting a temporary root for this script, so it is given one
    // here.
    server_.held[0]->SetTempRoot(testing::TempDir());
    server_.held[0]->Run();
    server_.held[0]->Complete();
    EXPECT_TRUE(job_.GetRunning().empty());
    // Four malformed lists and request "c2" make five. The cancelled script added none.
    EXPECT_EQ(server_.replies.size(), 5u);
    // Errors are not cached: the cache holds nothing.
    EXPECT_TRUE(static_cast<CacheBase*>(server_.cache.get())->GetIndex().empty());
}

TEST_F(JobEngineJobTest, UnknownOrMissingCommandsAreRefusedWithoutAReply) {
    struct Case {
        std::string cmd_json;
        std::string message;
    } cases[] = {
        {R"("cmd":"copyfiles",)", "unknown command `copyfiles`"},
        {R"("cmd":5,)", "unknown command ``"},
        {"", "unknown command ``"},
    };
    // An unknown command throws without replying, while a malformed "cancel" does both. A "cmd"
    // that is a number is read as empty text and gives the same message as a missing one.
    for (const Case& c : cases) {
        try {
            job_.ProcessRequest(Json(R"({)" + c.cmd_json + R"("id":{"job":"run1","reqId":2}})"));
            ADD_FAILURE() << "no error for " << c.cmd_json;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_TRUE(server_.replies.empty());
}

TEST_F(JobEngineJobTest, ARepeatWhileRunningIsSkippedAndAnErrorIsNotKept) {
    // Holding the script leaves request 9 unfinished. Run to its end at once, it would be answered
    // from the cache and the check for running requests would not be tested.
    server_.hold_scripts = true;
    const std::string request =
        R"({"id":{"job":"run1","reqId":9},"cmd":"runfunction","lang":"sh","name":"n",
            "text":"echo hi","args":[],"shell":"/bin/sh"})";
    job_.ProcessRequest(Json(request));
    job_.ProcessRequest(Json(request));
    // The second request was recognised by its id while the first was running, so no second script
    // was launched and no reply was sent.
    EXPECT_EQ(server_.launched, 1);
    EXPECT_EQ(job_.GetRunning().size(), 1u);
    EXPECT_TRUE(server_.replies.empty());
    // An error reply is not cached: asked again, the command runs again.
    const std::string broken = R"({"id":{"job":"run1","reqId":10},"cmd":"runfunction","lang":"sh",
                                   "name":"n","text":"x","args":[]})";
    // "shell" is missing, so the command fails with a reply. The error does not reach the caller
    // as an exception, which is why these calls stand without a try.
    job_.ProcessRequest(Json(broken));
    job_.ProcessRequest(Json(broken));
    ASSERT_EQ(server_.replies.size(), 2u);
    EXPECT_EQ(server_.replies[0], server_.replies[1]);
    EXPECT_NE(
        server_.replies[0].find(R"("error":"This agent does not support scripts in sh, shell=")"),
        std::string::npos);
}

TEST_F(JobEngineJobTest, CancellingEveryRequestSendsNoReply) {
    server_.hold_scripts = true;
    for (int id : {1, 2})
        job_.ProcessRequest(Json(R"({"id":{"job":"run1","reqId":)" + std::to_string(id) +
                                 R"(},"cmd":"runfunction","lang":"sh","name":"n","text":"sleep 5",
                                    "args":[],"shell":"/bin/sh"})"));
    ASSERT_EQ(job_.GetRunning().size(), 2u);
    EXPECT_TRUE(job_.CancelAllRequests());
    EXPECT_TRUE(job_.GetRunning().empty());
    // Destroys the held scripts without running them. Even then the cancelled commands must stay
    // silent.
    server_.held.clear();
    EXPECT_TRUE(server_.replies.empty());
}

class JobEngineDispatcherTest : public ::testing::Test {
protected:
    // The hooks capture the fixture: now reads now_, so a test moves time by changing it, and
    // keep_jobs records each set it is given. A dispatcher made here must not be used after the
    // fixture is gone.
    std::shared_ptr<DispatcherImpl> Make() {
        DispatcherImpl::Hooks hooks;
        hooks.now = [this] { return now_; };
        hooks.keep_jobs = [this](const std::set<std::string>& jobs) { kept_.push_back(jobs); };
        hooks.find_job = [this](const std::string& id) -> Job* {
            // The policy knows its job by "entry1", while the jobs in these tests are named "run1"
            // and the like. Before job_ is made, this id finds nothing either.
            return id == "entry1" && job_ ? job_.get() : nullptr;
        };
        return std::make_shared<DispatcherImpl>(std::move(hooks));
    }
    // A cancel with an empty list is answered "ok" by whichever job receives it, so counting
    // replies counts the requests delivered.
    static std::string Cancel(const std::string& job, int id) {
        return R"({"id":{"job":")" + job + R"(","reqId":)" + std::to_string(id) +
               R"(},"cmd":"cancel","cancel":[]})";
    }
    time_t now_ = 1000000;
    std::vector<std::set<std::string>> kept_;
    std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
    std::unique_ptr<Job> job_;
};

TEST_F(JobEngineDispatcherTest, RequestsBeforeTheirJobWaitAndArriveInOrderOnceItIsRegistered) {
    auto dispatcher = Make();
    dispatcher->ProcessRequest(Json(Cancel("run1", 1)));
    dispatcher->ProcessRequest(Json(Cancel("run2", 5)));
    dispatcher->ProcessRequest(Json(Cancel("run1", 2)));
    // Without an id object nothing is held or answered.
    dispatcher->ProcessRequest(Json(R"({"id":"run1","cmd":"cancel"})"));
    dispatcher->ProcessRequest(Json(R"({"cmd":"cancel"})"));
    // Three of the five requests are held. Registering run1 takes its two out in the order they
    // came, and the one for run2 stays, which gives the count of 1 below.
    EXPECT_EQ(dispatcher->GetPendingCount(), 3u);
    job_ = std::make_unique<Job>("run1", server_, dispatcher);
    dispatcher->RegisterJob(job_.get());
    ASSERT_EQ(server_->replies.size(), 2u);
    EXPECT_NE(server_->replies[0].find(R"("reqId":1)"), std::string::npos);
    EXPECT_NE(server_->replies[1].find(R"("reqId":2)"), std::string::npos);
    EXPECT_EQ(dispatcher->GetPendingCount(), 1u);
    // Later requests go straight to the job.
    dispatcher->ProcessRequest(Json(Cancel("run1", 3)));
    EXPECT_EQ(server_->replies.size(), 3u);
    EXPECT_EQ(job_->GetTransferKind(), 2);
}

TEST_F(JobEngineDispatcherTest, AnIdOfAnyOtherTypeIsDroppedWithoutAReply) {
    auto dispatcher = Make();
    job_ = std::make_unique<Job>("run1", server_, dispatcher);
    dispatcher->RegisterJob(job_.get());
    // Not one of these ids is an object, including the list that has a proper id inside it. They
    // are dropped on arrival, so nothing remains that a later registration could deliver.
    for (const char* id : {"1", "-2.5", "true", "null", "\"run1\"", "[{\"job\":\"run1\"}]",
                           "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]"}) {
        dispatcher->ProcessRequest(
            Json(std::string(R"({"cmd":"cancel","cancel":[],"id":)") + id + "}"));
    }
    EXPECT_EQ(dispatcher->GetPendingCount(), 0u);
    EXPECT_TRUE(server_->replies.empty());
    // An object whose "job" is no text names no job: it waits, answered by
    // nobody, and leaves after a day.
    dispatcher->ProcessRequest(
        Json(R"({"cmd":"cancel","cancel":[],"id":{"job":{"deep":[[[[1]]]]},"reqId":1}})"));
    EXPECT_EQ(dispatcher->GetPendingCount(), 1u);
    // The same request id under another job is another request.
    dispatcher->ProcessRequest(Json(Cancel("run1", 1)));
    dispatcher->ProcessRequest(Json(Cancel("run2", 1)));
    // The request for run1 went straight to its registered job and was answered. The one for run2
    // joins the request without a job name, which makes two waiting.
    EXPECT_EQ(server_->replies.size(), 1u);
    EXPECT_EQ(dispatcher->GetPendingCount(), 2u);
}

TEST_F(JobEngineDispatcherTest, ARequestHeldOverADayGoesAtTheNextRegistrationOfAnyJob) {
    auto dispatcher = Make();
    dispatcher->ProcessRequest(Json(Cancel("old", 1)));
    now_ += 3600;
    dispatcher->ProcessRequest(Json(Cancel("recent", 1)));
    // The clock now stands 86401 seconds after the first request, one more than a day, and 82801
    // seconds after the second. The next registration therefore drops "old" and leaves "recent".
    now_ += 86400 - 3600 + 1;
    Job other("someone", server_, dispatcher);
    // Old requests are cleared out when a job registers, even one that neither of them names. The
    // dropped request gets no reply.
    dispatcher->RegisterJob(&other);
    EXPECT_EQ(dispatcher->GetPendingCount(), 1u);
    EXPECT_TRUE(server_->replies.empty());
    Job recent("recent", server_, dispatcher);
    dispatcher->RegisterJob(&recent);
    EXPECT_EQ(server_->replies.size(), 1u);
    EXPECT_EQ(dispatcher->GetPendingCount(), 0u);
}

TEST_F(JobEngineDispatcherTest, RemovingAJobUnregistersItAndTheCacheKeepsOnlyTheOthers) {
    auto dispatcher = Make();
    job_ = std::make_unique<Job>("run1", server_, dispatcher);
    Job second("run2", server_, dispatcher);
    dispatcher->RegisterJob(job_.get());
    dispatcher->RegisterJob(&second);
    EXPECT_TRUE(job_->RemoveSelf(false, false));
    ASSERT_FALSE(kept_.empty());
    // On removal the hook receives the names of the jobs still registered, which is the set that
    // KeepJobs of a response cache takes.
    EXPECT_EQ(kept_.back(), std::set<std::string>{"run2"});
    // Its requests wait again.
    dispatcher->ProcessRequest(Json(Cancel("run1", 4)));
    EXPECT_EQ(dispatcher->GetPendingCount(), 1u);
    EXPECT_TRUE(server_->replies.empty());
    // The core's removal notice does the same for the other.
    dispatcher->OnTransferRemoved(&second, false);
    // The last job is gone, so the set is empty, and a cache given an empty set drops all its
    // replies.
    EXPECT_EQ(kept_.back(), std::set<std::string>{});
}

TEST_F(JobEngineDispatcherTest, AJobIsKindTwoAtTheFoldersLocationWithoutFilesOrRecord) {
    auto dispatcher = Make();
    Job job("run1", server_, dispatcher);
    auto general = std::make_shared<GeneralSettings>();
    general->folders_storage_path.Set("/srv/core");
    // Given its own settings, this job takes its path from them. The job above has none and uses
    // the settings of the process.
    Job of_core("run2", server_, dispatcher, general);
    // These settings are shared by the whole process, so the old value is kept and put back below,
    // before later tests run.
    const std::string saved = ProcessGeneralSettings()->folders_storage_path.Copy();
    ProcessGeneralSettings()->folders_storage_path.Set("/srv/one");
    EXPECT_EQ(job.GetPath(), "/srv/one");
    ProcessGeneralSettings()->folders_storage_path.Set("/srv/two");
    // The same job reports the new location, so the path is read at each call and not stored when
    // the job is made.
    EXPECT_EQ(job.GetPath(), "/srv/two");
    EXPECT_EQ(of_core.GetPath(), "/srv/core");
    ProcessGeneralSettings()->folders_storage_path.Set(saved);
    EXPECT_EQ(job.GetTransferKind(), 2);
    EXPECT_TRUE(job.CanUnload());
    EXPECT_EQ(job.GetFolderKey(), nullptr);
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
    job.SetKey(key);
    // The same pointer comes back: the job holds the key it was given and does not build another.
    EXPECT_EQ(job.GetFolderKey(), key.get());
    SyncSerializer out;
    // Serializing reports success but writes no bytes, so success alone does not mean there is a
    // record.
    EXPECT_TRUE(job.Serialize(out));
    EXPECT_EQ(out.Length(), 0u);
}

TEST_F(JobEngineDispatcherTest, PolicyTransfersReachOnlyJobsThePolicyDefines) {
    auto dispatcher = Make();
    // find_job gives null for this id, and the transfer is refused by the return value and not by
    // an exception.
    EXPECT_FALSE(dispatcher->AddTransferFromPolicy(nullptr, Json(R"({"workflowTransferId":"x"})")));
    job_ = std::make_unique<Job>("run1", server_, dispatcher);
    EXPECT_TRUE(
        dispatcher->AddTransferFromPolicy(nullptr, Json(R"({"workflowTransferId":"entry1"})")));
}

TEST_F(JobEngineDispatcherTest, HeldRequestsHaveABound) {
    auto dispatcher = Make();
    // Five more than the bound. The count stays at kMaxPending because older requests make room
    // for new ones.
    for (size_t i = 0; i < DispatcherImpl::kMaxPending + 5; ++i)
        dispatcher->ProcessRequest(Json(Cancel("never", static_cast<int>(i))));
    EXPECT_EQ(dispatcher->GetPendingCount(), DispatcherImpl::kMaxPending);
    // Large requests are bounded by their bytes as well.
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) {
        BencodedDict request = Json(Cancel("never", i));
        request.SetText("pad", big);
        dispatcher->ProcessRequest(request);
    }
    EXPECT_LE(dispatcher->GetPendingBytes(), DispatcherImpl::kMaxPendingBytes);
    // The lower limit makes sure that going over the bound drops just enough old requests and does
    // not empty the queue.
    EXPECT_GT(dispatcher->GetPendingBytes(), DispatcherImpl::kMaxPendingBytes / 2);
    // The newest stay: they still reach their job once it exists.
    Job never("never", server_, dispatcher);
    dispatcher->RegisterJob(&never);
    EXPECT_EQ(dispatcher->GetPendingBytes(), 0u);
    ASSERT_FALSE(server_->replies.empty());
    // Number 99 was the last request sent, and it arrives last.
    EXPECT_NE(server_->replies.back().find(R"("reqId":99)"), std::string::npos);
}

namespace {

// A reply of exactly `size` bencoded bytes.
BencodedDict ReplyOfSize(const RequestId& id, size_t size) {
    BencodedDict reply;
    reply.InsertCopy("reqId", id.GetId());
    reply.SetText("value", "");
    const size_t base = BencEntity::SerializeToByteVector(reply).size();
    // Adds one character at a time until the size is reached. Not every size can be: in bencode 9
    // characters take 11 bytes and 10 take 13, as the length gains a digit, so a text never takes
    // 12. The check after the loop catches such a size, and prints the size with an empty value.
    for (size_t n = 1; n < size; ++n) {
        reply.Erase("value");
        reply.SetText("value", std::string(n, 'x'));
        if (BencEntity::SerializeToByteVector(reply).size() >= size) break;
    }
    EXPECT_EQ(BencEntity::SerializeToByteVector(reply).size(), size) << base;
    return reply;
}

// Builds ids of the usual form, such as {"job":"a","reqId":1}. The cache reads the job from the id
// when it decides whose replies to keep.
RequestId Id(const std::string& job, int n) {
    return RequestId(
        *Json(R"({"job":")" + job + R"(","reqId":)" + std::to_string(n) + "}").AsDict());
}

struct Collector : public FakeServer, public JobImpl {
    // The object is the job and also that job's server, so what a cache hands to the job ends up
    // in its own replies. FakeServer comes first among the bases because it has to exist before
    // JobImpl is given its address.
    Collector() : JobImpl("run1", this) {}
};

int64_t CountRows(const std::string& path) {
    SQLiteDB db(path);
    db.Open();
    // Stays -1 if no row could be read, so a failed query is not taken for an empty table, which
    // counts 0.
    int64_t count = -1;
    SQLiteQuery query(&db, "SELECT count(*) FROM cache");
    if (query != SQLiteQuery::End()) query.Row() >> count;
    return count;
}

}  // namespace

class JobEngineCacheTest : public ::testing::Test {
protected:
    DbResponseCache::Options Options() {
        DbResponseCache::Options options;
        // The path is the same on each call within a test, so making a second cache from it acts
        // as a restart over the same file.
        options.path = dir_.Path("hcpuCache.db");
        return options;
    }
    TempFolder dir_{"job_engine_cache"};
};

TEST_F(JobEngineCacheTest, TheOldestReplyGoesAtTheLimitAndOneReplyAsLargeAsItEmptiesTheCache) {
    // Round 0 uses the in-memory cache and round 1 the one over SQLite. The limit and the eviction
    // must behave alike in both.
    for (int store = 0; store < 2; ++store) {
        SCOPED_TRACE(store);
        std::shared_ptr<ICache> cache =
            store == 0
                ? std::shared_ptr<ICache>(std::make_shared<InMemoryResponseCache>(100, RunNow))
                : MakeResponseCache(Options(), 100, RunNow);
        auto* base = static_cast<CacheBase*>(cache.get());
        cache->Put(Id("a", 1), ReplyOfSize(Id("a", 1), 60));
        // 60 + 60 = 120 is over the limit of 100, so the oldest entry goes and the total returns
        // to 60.
        cache->Put(Id("a", 2), ReplyOfSize(Id("a", 2), 60));
        ASSERT_EQ(base->GetIndex().size(), 1u);
        EXPECT_EQ(base->GetIndex().front().id, Id("a", 2));
        EXPECT_EQ(base->GetTotal(), 60u);
        Collector collector;
        // Get tells by its return value whether the id is known. False means that nothing will be
        // sent and the command has to run.
        EXPECT_FALSE(cache->Get(Id("a", 1), &collector));
        EXPECT_TRUE(cache->Get(Id("a", 2), &collector));
        ASSERT_EQ(collector.replies.size(), 1u);
        // A reply of 100 bytes already counts as too large for a limit of 100. It is not kept, and
        // the smaller reply stored before it goes as well.
        cache->Put(Id("a", 3), ReplyOfSize(Id("a", 3), 100));
        EXPECT_TRUE(base->GetIndex().empty());
        EXPECT_EQ(base->GetTotal(), 0u);
        EXPECT_FALSE(cache->Get(Id("a", 3), &collector));
    }
}

TEST_F(JobEngineCacheTest, KeepJobsDropsTheRepliesOfJobsNotKept) {
    auto cache = MakeResponseCache(Options(), 1 << 20, RunNow);
    auto* base = static_cast<CacheBase*>(cache.get());
    for (const char* job : {"a", "b", "c"}) cache->Put(Id(job, 1), ReplyOfSize(Id(job, 1), 50));
    // Naming all three jobs must drop nothing. The next call names only "b", and the replies of
    // the other two go.
    cache->KeepJobs({"a", "b", "c"});
    EXPECT_EQ(base->GetIndex().size(), 3u);
    cache->KeepJobs({"b"});
    ASSERT_EQ(base->GetIndex().size(), 1u);
    EXPECT_EQ(base->GetIndex().front().id.GetJob(), "b");
    cache->KeepJobs({});
    EXPECT_TRUE(base->GetIndex().empty());
    // The cache is released before its file is read, so the count comes from what was left on
    // disk. Zero rows show that the replies were deleted there and not just from the index.
    cache.reset();
    EXPECT_EQ(CountRows(Options().path), 0);
}

TEST_F(JobEngineCacheTest, TheDatabaseAnswersAfterARestartAndIsPrivate) {
    {
        auto cache = MakeResponseCache(Options(), 1 << 20, RunNow);
        // Makes sure the database is really in use. With the fallback to memory there would be no
        // file for the second cache to read.
        ASSERT_NE(dynamic_cast<DbResponseCache*>(cache.get()), nullptr);
        cache->Put(Id("run1", 1), ReplyOfSize(Id("run1", 1), 70));
        cache->Put(Id("run1", 2), ReplyOfSize(Id("run1", 2), 80));
    }
    struct stat info {};
    ASSERT_EQ(stat(Options().path.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for the group
    // or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto cache = MakeResponseCache(Options(), 1 << 20, RunNow);
    auto* base = static_cast<CacheBase*>(cache.get());
    ASSERT_EQ(base->GetIndex().size(), 2u);
    // The total of 70 + 80 bytes is rebuilt from the rows of the file, so the limit still holds
    // for replies stored before the restart.
    EXPECT_EQ(base->GetTotal(), 150u);
    Collector collector;
    EXPECT_TRUE(cache->Get(Id("run1", 2), &collector));
    ASSERT_EQ(collector.replies.size(), 1u);
    EXPECT_NE(collector.replies[0].find(R"("reqId":{"job":"run1","reqId":2})"), std::string::npos);
}

TEST_F(JobEngineCacheTest, AFileThatIsNoDatabaseOrHoldsABadKeyFallsBackToMemory) {
    {
        std::ofstream junk(Options().path);
        // The stream closes at the end of this block, so the text is on disk before the cache
        // tries to open the file.
        junk << "this is not an SQLite database, only text that looks nothing like one";
    }
    auto cache = MakeResponseCache(Options(), 1 << 20, RunNow);
    EXPECT_NE(dynamic_cast<InMemoryResponseCache*>(cache.get()), nullptr);
    // It still answers repeats within the run.
    cache->Put(Id("j", 1), ReplyOfSize(Id("j", 1), 40));
    Collector collector;
    EXPECT_TRUE(cache->Get(Id("j", 1), &collector));
    EXPECT_EQ(collector.replies.size(), 1u);
    // The damaged file is left as it was, for whoever looks at it.
    std::ifstream kept(Options().path);
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    // rfind with position 0 can match only at the start, so this asks whether the text still
    // begins as it was written.
    EXPECT_EQ(text.rfind("this is not", 0), 0u);

    // A folder of its own, because the first one still holds the damaged file.
    TempFolder other("job_engine_cache_key");
    DbResponseCache::Options options;
    options.path = other.Path("hcpuCache.db");
    {
        SQLiteDB db(options.path);
        ASSERT_TRUE(db.Open());
        db.Exec(
            "CREATE TABLE cache(key TEXT NOT NULL PRIMARY KEY, jobRunId TEXT NOT NULL, "
            "value BLOB NOT NULL)");
        // The table itself is sound, but the key is no JSON object and so cannot become a
        // RequestId. One such row is enough for the whole database to be given up in favour of
        // memory.
        db.Exec("INSERT INTO cache VALUES ('[not an object]', 'j', x'00')");
    }
    EXPECT_NE(dynamic_cast<InMemoryResponseCache*>(MakeResponseCache(options, 100, RunNow).get()),
              nullptr);
}

class JobEngineRunFunctionTest : public ::testing::Test {
protected:
    void SetUp() override { server_.temp_root = dir_.path(); }
    std::string Run(const std::string& text, const std::string& args = "[]") {
        // Each call takes a new request id, since a repeated one would be answered from the cache
        // without running the script. The first call in a test has id 1.
        BencodedDict request = Json(R"({"id":{"job":"run1","reqId":)" + std::to_string(++next_) +
                                    R"(},"cmd":"runfunction","lang":"sh","name":"test",
                                        "shell":"/bin/sh","cwd":")" +
                                    dir_.path() + R"(","args":)" + args + "}");
        // The script is set as a member and not pasted into the JSON above, so its quotes and
        // backslashes need no escaping.
        request.SetText("text", text);
        const size_t before = server_.replies.size();
        try {
            job_.ProcessRequest(request);
        } catch (const std::exception&) {
            // A refused command has replied its error before.
        }
        // Empty when the call brought no reply, as with a held script. Comparing counts keeps an
        // older reply from being returned by mistake.
        return server_.replies.size() > before ? server_.replies.back() : std::string();
    }
    TempFolder dir_{"job_engine_run"};
    FakeServer server_;
    JobImpl job_{"run1", &server_};
    int next_ = 0;
};

TEST_F(JobEngineRunFunctionTest, ArgumentsBecomeVariablesByTheRules) {
    // Unnamed arguments become _1 and _2 by position, and an object arrives as compact sorted
    // JSON. An argument called HOME does not replace the script's HOME. With both transforms
    // "%HOME%//y" is expanded and then normalised.
    struct Case {
        std::string args;
        std::string script;
        std::string value;
    } cases[] = {
        {R"([{"value":"a b"},{"value":"c"}])", "printf '%s|%s' \"$_1\" \"$_2\"", R"("a b|c")"},
        {R"([{"name":"N","value":5}])", "printf %s \"$N\"", "5"},
        {R"([{"name":"O","value":{"b":1,"a":["x"]}}])", "printf %s \"$O\"", R"({"a":["x"],"b":1})"},
        {R"([{"name":"HOME","value":"mine"}])", "test \"$HOME\" != mine && echo macro",
         R"("macro")"},
        {R"([{"name":"P","value":"%HOME%//y","transforms":["expandVars","normalizePath"]}])",
         "printf %s \"$P\"",
         "\"" + NormalizePath(ExpandPathMacros("%HOME%", PathMacroMap()) + "/y") + "\""},
        {R"x([{"name":"Q","value":"$(touch pwned)","transforms":[]}])x", "printf %s \"$Q\"",
         R"x("$(touch pwned)")x"},
    };
    for (const Case& c : cases) {
        const std::string reply = Run(c.script, c.args);
        EXPECT_NE(reply.find(R"("value":)" + c.value), std::string::npos) << c.args << " " << reply;
    }
    // Scripts run in dir_, so the file would be here if the shell had executed the argument's
    // value instead of passing it on as text.
    EXPECT_NE(access(dir_.Path("pwned").c_str(), F_OK), 0);
}

// A script without "cwd" runs in the folders location of the job's core,
// not the process's.
TEST_F(JobEngineRunFunctionTest, WithoutCwdAScriptRunsInItsCoresFoldersLocation) {
    const std::string saved = ProcessGeneralSettings()->folders_storage_path.Copy();
    // The two locations differ on purpose: the process's points to a path below dir_, the job's to
    // dir_ itself.
    ProcessGeneralSettings()->folders_storage_path.Set(dir_.Path("process"));
    auto general = std::make_shared<GeneralSettings>();
    general->folders_storage_path.Set(dir_.path());
    // A job of its own, because the fixture's has no settings of a core.
    JobImpl job("run1", &server_, general);
    BencodedDict request = Json(R"({"id":{"job":"run1","reqId":1},"cmd":"runfunction",
                                    "lang":"sh","name":"test","shell":"/bin/sh","args":[]})");
    // The -P option prints the path with symbolic links resolved. The expected path goes through
    // realpath for the same reason, as the temporary folder may lie behind a link.
    request.SetText("text", "pwd -P");
    job.ProcessRequest(request);
    // Restored before the first assertion, since a failing ASSERT leaves the function and later
    // tests would run with the changed location.
    ProcessGeneralSettings()->folders_storage_path.Set(saved);
    ASSERT_FALSE(server_.replies.empty());
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    EXPECT_NE(server_.replies.back().find(std::string(R"("value":")") + real), std::string::npos)
        << server_.replies.back();
}

TEST_F(JobEngineRunFunctionTest, MalformedArgumentsAndTransformsAreRefused) {
    // A name has to suit a shell variable, so "A=B" and "1X" are refused, and "value" may not be
    // missing. A transform that is no text is reported under an empty name.
    struct Case {
        std::string args;
        std::string error;
    } cases[] = {
        {R"([5])", "runfunction is incorrectly formatted"},
        {R"([{"name":"X"}])", "runfunction is incorrectly formatted"},
        {R"([{"name":"A=B","value":1}])", "runfunction is incorrectly formatted"},
        {R"([{"name":"1X","value":1}])", "runfunction is incorrectly formatted"},
        {R"([{"name":"X","value":1,"transforms":["rot13"]}])",
         "Unsupported transformation function: rot13"},
        {R"([{"name":"X","value":1,"transforms":[7]}])", "Unsupported transformation function: "},
        {R"({"a":1})", "runfunction is incorrectly formatted"},
    };
    for (const Case& c : cases) {
        const std::string reply = Run("echo no", c.args);
        EXPECT_NE(reply.find(R"("error":")" + c.error + "\""), std::string::npos)
            << c.args << " " << reply;
    }
    // The whole list is checked before anything starts, so none of the cases reached LaunchScript.
    EXPECT_EQ(server_.launched, 0);
}

TEST_F(JobEngineRunFunctionTest, TheReplyIsTheOutputAnErrorOrTheExitCode) {
    // Writing to the error stream makes the reply an error even when the script exits with 0, and
    // the normal output "out" is then lost. On a failing exit code the normal output follows the
    // message. Error text keeps its line ends, so "oops" arrives with two, while "word" is
    // trimmed.
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {"echo '{\"ok\": [1, 2]}'", R"("value":{"ok":[1,2]})"},
        {"echo word", R"("value":"word")"},
        {"echo oops >&2; echo out", R"("error":"oops\n\n")"},
        {"echo partial; exit 3", R"("error":"Failed to execute script, err=3\npartial\n\n")"},
        {"exit 0", R"("value":"")"},
    };
    for (const Case& c : cases) {
        const std::string reply = Run(c.script);
        EXPECT_NE(reply.find(c.expected), std::string::npos) << c.script << " " << reply;
    }
}

TEST_F(JobEngineRunFunctionTest, AScriptCancelledBeforeItStartsIsStoppedAndNotAnswered) {
    server_.hold_scripts = true;
    // Held, so this returns at once with an empty reply. It is the first Run of the test and
    // therefore request 1, the id named in the cancel below.
    Run("sleep 30; echo late");
    ASSERT_EQ(server_.held.size(), 1u);
    job_.ProcessRequest(Json(R"({"id":{"job":"run1","reqId":"c"},"cmd":"cancel",
                                 "cancel":[{"job":"run1","reqId":1}]})"));
    ASSERT_EQ(server_.replies.size(), 1u);
    EXPECT_NE(server_.replies[0].find(R"("value":"ok")"), std::string::npos);
    // The script starts now; its handle arrives and stops it at once.
    std::unique_ptr<ExecuteScriptJob> script = std::move(server_.held[0]);
    script->SetTempRoot(dir_.path());
    script->Run();
    script->Complete();
    // A result other than 0 shows that the script was stopped and did not run through to its end.
    EXPECT_NE(script->GetResult(), 0);
    // The one reply is the cancel's "ok". The script's own end adds nothing.
    EXPECT_EQ(server_.replies.size(), 1u);
    EXPECT_TRUE(job_.GetRunning().empty());
}

TEST_F(JobEngineJobTest, AFolderWaitsForItsPolicyTransferAndASecretWithoutAKeyMakesNone) {
    int error = 0;
    EXPECT_THROW(job_.GetOrCreateFolder("not a secret", "/tmp/x", nullptr, &error),
                 std::runtime_error);
    const std::string secret = SyncSecret::GenerateA();
    try {
        job_.GetOrCreateFolder(secret, "/tmp/x", nullptr, &error);
        ADD_FAILURE() << "no folder without its policy transfer";
    } catch (const TransferPending& pending) {
        ASSERT_NE(pending.GetKey(), nullptr);
        EXPECT_EQ(std::string(pending.what()), "Transfer policy is not available yet");
        // The exception carries the key the job was looking for. Storing the transfer under that
        // key is what lets the same call get further next time.
        job_.AddTransfer(pending.GetKey(), Json(R"({"workflowTransferId":"wf","n":1})"));
    }
    // The customiser changes the stored transfer itself; the server makes
    // no folder here, which fails the command.
    int customised = 0;
    const auto customise = [&customised](BencodedDict& transfer) {
        // Reads n and writes back n + 1. The first round sees 1 and leaves 2, and the second sees
        // 2. Working on a copy, it would see 1 both times.
        customised = transfer.GetInt("n");
        transfer.Erase("n");
        transfer.SetInt("n", customised + 1);
    };
    for (int round = 1; round <= 2; ++round) {
        try {
            job_.GetOrCreateFolder(secret, "/tmp/x", customise, &error);
            ADD_FAILURE();
        } catch (const TransferPending&) {
            ADD_FAILURE() << "the transfer is known now";
        } catch (const std::runtime_error& failed) {
            // Here the transfer was found, and the call failed later, when FakeServer returned
            // null for the folder.
            EXPECT_EQ(std::string(failed.what()), "Failed setting up sync folder");
        }
        EXPECT_EQ(customised, round);
    }
}

TEST_F(JobEngineCacheTest, AReplyReadAfterItsJobWentIsDropped) {
    std::vector<std::unique_ptr<Worker::Job>> queued;
    // Keeps the cache's jobs instead of running them, so the test can end a JobImpl between the
    // request for a reply and its delivery.
    auto cache = MakeResponseCache(Options(), 1 << 20, [&queued](std::unique_ptr<Worker::Job> job) {
        queued.push_back(std::move(job));
    });
    cache->Put(Id("run1", 1), ReplyOfSize(Id("run1", 1), 50));
    FakeServer server;
    {
        JobImpl job("run1", &server);
        // True although the store job has not run yet: the index already knows the id when Put
        // returns, and reading the value is left to a second queued job.
        EXPECT_TRUE(cache->Get(Id("run1", 1), &job));
    }
    ASSERT_EQ(queued.size(), 2u);
    // The job that asked is destroyed by now. Reading still goes ahead, but its completion must
    // notice that and send nothing.
    for (auto& job : queued) RunNow(std::move(job));
    EXPECT_TRUE(server.replies.empty());
    // A job still there gets its reply.
    JobImpl job("run1", &server);
    EXPECT_TRUE(cache->Get(Id("run1", 1), &job));
    // The two finished jobs left empty pointers behind in the vector, so the new read is the third
    // entry and the last.
    ASSERT_EQ(queued.size(), 3u);
    RunNow(std::move(queued.back()));
    EXPECT_EQ(server.replies.size(), 1u);
}
