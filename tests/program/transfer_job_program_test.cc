// Transfer jobs between two running programs on loopback, driven with curl
// through the command-style local API: a sending job with its scripts on
// one, a receiving job on the other, through commit, download, scripts,
// seeding and completion, and both programs restarted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sync/keys/sync_secret.h"
#include "sync/util/benc_json.h"
#include "tests/program/program_launch.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Contains;
using program_test::ReadFile;
using program_test::Shell;
using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(180);
// A job in iterations takes a round of merges and an exchange of pieces per
// iteration, and one iteration an entry under a limit of one: on a loaded
// machine far more than one wait.
constexpr auto kIterationsLimit = 3 * kLimit;

std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// One program with the command API on; its folders and jobs may lie only
// under "data"; its jobs know the other program as their one host.
class Program {
public:
    explicit Program(const std::string& dir) : dir_(dir) {
        mkdir(dir_.c_str(), 0700);
        for (const char* name : {"/home", "/store", "/data"}) mkdir((dir_ + name).c_str(), 0700);
        peer_port_ = program_test::FreePort();
    }
    ~Program() { Kill(); }

    // `extra`: more members of the configuration, each with its leading comma.
    bool Start(int other_port, const std::string& extra = std::string()) {
        std::ofstream(dir_ + "/sync.conf")
            << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": "
            << peer_port_
            << ", \"webui\": {\"listen\": \"127.0.0.1:0\"}, \"net.enable_api\": true, "
               "\"directory_root\": \""
            << dir_
            << "/data\", \"folder_defaults.use_tracker\": false, "
               "\"folder_defaults.use_relay\": false, \"folder_defaults.lan_discovery_mode\": 0, "
               "\"folder_defaults.known_hosts\": \"127.0.0.1:"
            << other_port << "\"" << extra << "}";
        pid_ =
            program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf", -1, -1, VUDI_EXECUTABLE, {});
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
            port_ = ReadFile(dir_ + "/store/http.port");
            if (!port_.empty() && Contains(Get("method=get_version"), "version")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // SIGTERM and the wait for the end; killed when it does not end.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Kill();
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string Get(const std::string& query) {
        return Shell("curl -s -m 60 'http://127.0.0.1:" + port_ + "/api?" + query + "'");
    }
    std::string Change(const std::string& query) {
        return Get(query + "&pid_as_token=" + std::to_string(pid_));
    }
    std::string Log() { return ReadFile(dir_ + "/store/sync.log"); }
    const std::string& dir() const { return dir_; }
    int peer_port() const { return peer_port_; }

private:
    std::string dir_;
    int peer_port_ = -1;
    std::string port_;
    pid_t pid_ = -1;
};

// The record of job `id` in a get_transfers reply, as its JSON.
class Jobs {
public:
    explicit Jobs(const std::string& text) : json_(text.c_str()) {}
    const BencodedDict* Find(int64_t id) {
        const BencEntity* root = json_.GetResult().GetAt(0);
        const BencodedList* list = root != nullptr ? root->AsList() : nullptr;
        for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
            const BencodedDict* job = list->GetDictAt(i);
            if (job != nullptr && job->GetInt64("id", -1) == id) return job;
        }
        return nullptr;
    }
    size_t Count() {
        const BencEntity* root = json_.GetResult().GetAt(0);
        return root != nullptr && root->AsList() != nullptr ? root->AsList()->GetCount() : 0;
    }

private:
    BencJson json_;
};

std::string JobField(Program& program, int64_t id, const char* key) {
    Jobs jobs(program.Get("method=get_transfers"));
    const BencodedDict* job = jobs.Find(id);
    return job != nullptr ? job->GetText(key) : std::string();
}

int64_t AddedId(const std::string& reply) {
    BencJson json(reply.c_str());
    const BencodedDict* dict = json.GetResultDict();
    if (dict == nullptr || dict->GetInt64("error", -1) != 0) return -1;
    return dict->GetInt64("id", -1);
}

class TransferJobProgramTest : public TempFolderTest {
protected:
    // A continuous sending job of `source` on `a` (both programs running)
    // and its receiver at `dest` on `b`; the receiver's id, -1 when either
    // was refused. `sender`, when given, gets the sending job's id.
    static int64_t FollowContinuousSender(Program& a, Program& b, const std::string& source,
                                          const std::string& dest, int64_t* sender = nullptr) {
        const std::string secret = SyncSecret::GenerateA();
        const int64_t sending =
            AddedId(a.Change("method=add_transfer&secret=" + secret + "&dir=" + Escaped(source)));
        if (sender != nullptr) *sender = sending;
        if (sending <= 0) return -1;
        return AddedId(b.Change(
            "method=add_transfer&secret=" + SyncSecret::Create(secret)->GetReadOnlySecretText() +
            "&dir=" + Escaped(dest)));
    }
};

TEST_F(TransferJobProgramTest, ASentJobArrivesWholeRunsItsScriptsSeedsAndCompletes) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();

    // The source: files of a few sizes in nested folders.
    const std::string source = a.dir() + "/data/src";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/docs").c_str(), 0700), 0);
    const std::string big = program_test::Bytes(3 << 20, 5);
    const std::string small = program_test::Bytes(1000, 6);
    std::ofstream(source + "/big.bin", std::ios::binary) << big;
    std::ofstream(source + "/docs/small.txt", std::ios::binary) << small;

    const int64_t sender = AddedId(a.Change("method=add_transfer"));
    ASSERT_GT(sender, 0);
    Jobs listed(a.Get("method=get_transfers"));
    ASSERT_NE(listed.Find(sender), nullptr);
    EXPECT_EQ(listed.Find(sender)->GetText("type"), "master");
    EXPECT_EQ(listed.Find(sender)->GetText("state"), "WAITING_COMMIT");
    const std::string secret = listed.Find(sender)->GetText("secret");
    ASSERT_FALSE(secret.empty());
    const std::string read_only = SyncSecret::Create(secret)->GetReadOnlySecretText();

    // A path that leaves the allowed folders, and a link, are refused.
    EXPECT_TRUE(Contains(a.Change("method=add_transfer_path&id=" + std::to_string(sender) +
                                  "&path=" + Escaped(dir_) + "&tree_path=x"),
                         "\"error\":1"));
    EXPECT_TRUE(Contains(a.Change("method=add_transfer_path&id=" + std::to_string(sender) +
                                  "&path=" + Escaped(source) + "&tree_path=src"),
                         "{\"error\":0}"));
    // The pre-indexing script runs in the source before it is indexed: what
    // it writes there is sent. Its text is a script, not a command line.
    const std::string pre = "echo \"made $(echo before) indexing; ok\" > pre.txt\necho pre-line";
    const std::string post_marker = b.dir() + "/post.txt";
    const std::string post =
        "ls big.bin docs/small.txt > '" + post_marker +
        "'\nprintf 'copied all files' > .sync/transfer_job_status.txt\necho post done";
    const std::string complete = "echo complete > '" + b.dir() + "/complete.txt'";
    std::string answer = a.Change("method=set_transfer_command&id=" + std::to_string(sender) +
                                  "&command=" + Escaped(post) + "&master_command=" + Escaped(pre) +
                                  "&complete_command=" + Escaped(complete) + "&commit=1");
    EXPECT_TRUE(Contains(answer, "{\"error\":0}")) << answer;

    // The receiver follows with the read-only secret into its destination.
    // The sender indexed lazily: its files are hashed as the receiver asks
    // for them, and its commit waits for those hashes.
    const std::string dest = b.dir() + "/data/dest";
    const int64_t receiver =
        AddedId(b.Change("method=add_transfer&secret=" + read_only + "&dir=" + Escaped(dest)));
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(a, sender, "state") == "SEEDING"; }, kLimit))
        << a.Get("method=get_transfers") << a.Log();
    EXPECT_EQ(ReadFile(source + "/pre.txt"), "made before indexing; ok\n");
    // Committed once: a second commit and a later path are refused.
    EXPECT_TRUE(Contains(a.Change("method=add_transfer_path&id=" + std::to_string(sender) +
                                  "&path=" + Escaped(source) + "&tree_path=src"),
                         "\"error\":1"));
    // A receiving job has no pre-indexing script and no commit.
    EXPECT_TRUE(Contains(b.Change("method=set_transfer_command&id=" + std::to_string(receiver) +
                                  "&command=&commit=1"),
                         "\"error\":3"));
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    Jobs received(b.Get("method=get_transfers"));
    ASSERT_NE(received.Find(receiver), nullptr);
    EXPECT_EQ(received.Find(receiver)->GetText("type"), "slave");
    EXPECT_EQ(received.Find(receiver)->GetText("dir"), dest);
    EXPECT_EQ(received.Find(receiver)->GetText("script_status_file"), "transfer_job_status.txt");
    EXPECT_EQ(ReadFile(dest + "/big.bin"), big);
    EXPECT_EQ(ReadFile(dest + "/docs/small.txt"), small);
    EXPECT_EQ(ReadFile(dest + "/pre.txt"), "made before indexing; ok\n");
    EXPECT_EQ(ReadFile(post_marker), "big.bin\ndocs/small.txt\n");
    // Nothing else arrived: the destination holds the committed files only.
    EXPECT_EQ(Shell("cd '" + dest + "' && find . -path ./.sync -prune -o -type f -print | sort"),
              "./big.bin\n./docs/small.txt\n./pre.txt\n");
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return JobField(b, receiver, "status") == "copied all files"; }, kLimit))
        << b.Get("method=get_transfers");
    // The scripts' output lines reach the log of each run (its writer a
    // moment after the state they led to).
    EXPECT_TRUE(program_test::WaitFor(
        [&] { return Contains(a.Log(), "executed Pre-indexing script, exit_code = 0"); }, kLimit))
        << a.Log();
    EXPECT_TRUE(program_test::WaitFor(
        [&] { return Contains(b.Log(), "executed Post-download script, exit_code = 0"); }, kLimit))
        << b.Log();

    // Both programs stop and start again: the jobs go on where they were.
    a.Stop();
    b.Stop();
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    Jobs a_jobs(a.Get("method=get_transfers"));
    Jobs b_jobs(b.Get("method=get_transfers"));
    ASSERT_EQ(a_jobs.Count(), 1u) << a.Get("method=get_transfers");
    ASSERT_EQ(b_jobs.Count(), 1u) << b.Get("method=get_transfers");
    BencJson b_list(b.Get("method=get_transfers").c_str());
    const BencodedDict* restored = b_list.GetResult().GetAt(0)->AsList()->GetDictAt(0);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->GetText("state"), "SEEDING");
    const int64_t restored_id = restored->GetInt64("id", -1);

    // Completed: the complete script runs and the job ends.
    EXPECT_TRUE(
        Contains(b.Change("method=set_transfer_completed&id=" + std::to_string(restored_id)),
                 "{\"error\":0}"));
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return JobField(b, restored_id, "state") == "COMPLETED"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    EXPECT_EQ(ReadFile(b.dir() + "/complete.txt"), "complete\n");
    // The delivered files stay with the job's removal.
    EXPECT_TRUE(Contains(b.Change("method=remove_transfer&id=" + std::to_string(restored_id)),
                         "{\"error\":0}"));
    EXPECT_EQ(ReadFile(dest + "/big.bin"), big);
    EXPECT_EQ(Jobs(b.Get("method=get_transfers")).Count(), 0u);
}

TEST_F(TransferJobProgramTest, CommandsRefuseWhatTheyCannotApply) {
    Program a(dir_ + "/a");
    ASSERT_TRUE(a.Start(1));
    const std::string data = a.dir() + "/data";
    const std::string read_only =
        SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText();
    mkdir((data + "/cont").c_str(), 0700);
    struct Case {
        std::string query;
        std::string expected;  // a part of the reply
    } cases[] = {
        {"method=add_transfer&type=6", "\"error\":3"},
        {"method=add_transfer&type=-1", "\"error\":3"},
        {"method=add_transfer&type=99999999999", "\"error\":3"},
        {"method=add_transfer&type=x", "\"error\":3"},
        // A receiving job needs its destination.
        {"method=add_transfer&secret=" + read_only, "\"error\":100"},
        {"method=add_transfer&secret=" + read_only + "&dir=" + Escaped(data + "/recv"),
         "\"error\":0,\"id\":"},
        {"method=add_transfer&dir=" + Escaped(data + "/cont"), "\"error\":0,\"id\":"},
        {"method=add_transfer&type=3&dir=" + Escaped(data + "/script"), "\"error\":0,\"id\":"},
        // Outside the directory root, or not a full path.
        {"method=add_transfer&type=2&secret=" + read_only + "&dir=" + Escaped(dir_ + "/out"),
         "\"error\":108"},
        {"method=add_transfer&type=2&secret=" + read_only + "&dir=relative", "\"error\":"},
        {"method=add_transfer&secret=nonsense", "\"error\":"},
        {"method=remove_transfer", "\"error\":2"},
        {"method=remove_transfer&id=0", "\"error\":3"},
        {"method=remove_transfer&id=abc", "\"error\":3"},
        {"method=remove_transfer&id=-5", "\"error\":3"},
        {"method=add_transfer_path&id=1", "\"error\":2"},
        {"method=set_transfer_command&id=1", "\"error\":2"},
        {"method=set_transfer_completed", "\"error\":2"},
        {"method=set_transfer_ttl&id=1", "\"error\":2"},
        {"method=set_transfer_ttl&id=999999&ttl=5", "\"error\":3"},
    };
    for (const Case& c : cases) {
        const std::string reply = a.Change(c.query);
        EXPECT_TRUE(Contains(reply, c.expected)) << c.query << " -> " << reply;
    }
    Jobs jobs(a.Get("method=get_transfers"));
    EXPECT_EQ(jobs.Count(), 3u) << a.Get("method=get_transfers");
    // The kinds the rules picked, by what each record lists.
    const std::string listing = a.Get("method=get_transfers");
    EXPECT_TRUE(Contains(listing, "\"dir\":\"" + data + "/recv\"")) << listing;
    EXPECT_TRUE(Contains(listing, "\"type\":\"slave\"")) << listing;
    EXPECT_TRUE(Contains(listing, "\"disk_path\":\"" + data + "/cont\"")) << listing;

    // A time to live: 0 is none, a number sets it, text is refused.
    BencJson list(listing.c_str());
    const int64_t id = list.GetResult().GetAt(0)->AsList()->GetDictAt(0)->GetInt64("id", -1);
    const std::string prefix = "method=set_transfer_ttl&id=" + std::to_string(id);
    EXPECT_EQ(a.Change(prefix + "&ttl=0"), "{\"expiration\":0}");
    EXPECT_TRUE(Contains(a.Change(prefix + "&ttl=abc"), "\"error\":3"));
    EXPECT_TRUE(Contains(a.Change(prefix + "&ttl=-1"), "\"error\":3"));
    EXPECT_TRUE(Contains(a.Change(prefix + "&ttl=18446744073709551615"), "\"error\":3"));
    // Expired once its second passed.
    EXPECT_TRUE(Contains(a.Change(prefix + "&ttl=1"), "\"expiration\":"));
    EXPECT_TRUE(
        program_test::WaitFor([&] { return JobField(a, id, "state") == "EXPIRED"; }, kLimit))
        << a.Get("method=get_transfers");
}

TEST_F(TransferJobProgramTest, AScriptRunsAsWrittenAndItsFailureGivesTheJobItsError) {
    Program a(dir_ + "/a");
    ASSERT_TRUE(a.Start(1));
    const std::string dir = a.dir() + "/data/script";
    const int64_t id = AddedId(a.Change("method=add_transfer&type=3&dir=" + Escaped(dir)));
    ASSERT_GT(id, 0);
    const std::string script = "echo 'quoted; $(not run)' \"$(echo ran)\" > out.txt\nexit 4";
    std::string answer = a.Change("method=set_transfer_command&id=" + std::to_string(id) +
                                  "&command=" + Escaped(script) + "&commit=");
    EXPECT_TRUE(Contains(answer, "{\"error\":0}")) << answer;
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(a, id, "state") == "COMPLETED"; }, kLimit))
        << a.Get("method=get_transfers") << a.Log();
    const std::string listing = a.Get("method=get_transfers");
    EXPECT_TRUE(Contains(listing, "Script failed with error code 4")) << listing;
    EXPECT_TRUE(Contains(listing, "\"error\":19")) << listing;
    // The launcher's line may reach the log just after the job's state.
    EXPECT_TRUE(program_test::WaitFor(
        [&] { return Contains(a.Log(), "executed Script, exit_code = 4"); }, kLimit))
        << a.Log();
    EXPECT_EQ(ReadFile(dir + "/out.txt"), "quoted; $(not run) ran\n");
}

}  // namespace

TEST_F(TransferJobProgramTest, AContinuousSenderCommitsAgainAndTheReceiverFollows) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    const std::string source = a.dir() + "/data/live";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    const std::string first = program_test::Bytes(200000, 1);
    std::ofstream(source + "/first.bin", std::ios::binary) << first;
    const std::string secret = SyncSecret::GenerateA();
    const int64_t sender =
        AddedId(a.Change("method=add_transfer&secret=" + secret + "&dir=" + Escaped(source)));
    ASSERT_GT(sender, 0);
    EXPECT_EQ(JobField(a, sender, "type"), "master");
    const std::string dest = b.dir() + "/data/live";
    const std::string read_only = SyncSecret::Create(secret)->GetReadOnlySecretText();
    const int64_t receiver =
        AddedId(b.Change("method=add_transfer&secret=" + read_only + "&dir=" + Escaped(dest)));
    ASSERT_GT(receiver, 0);
    const std::string count = b.dir() + "/runs.txt";
    EXPECT_TRUE(Contains(b.Change("method=set_transfer_command&id=" + std::to_string(receiver) +
                                  "&command=" + Escaped("echo run >> '" + count + "'")),
                         "{\"error\":0}"));
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log() << a.Log();
    EXPECT_EQ(ReadFile(dest + "/first.bin"), first);
    EXPECT_EQ(ReadFile(count), "run\n");

    // A change of the source: committed again, followed again.
    const std::string second = program_test::Bytes(100000, 2);
    ASSERT_TRUE(program_test::WriteWhole(source + "/second.bin", second));
    ASSERT_TRUE(program_test::WaitFor([&] { return ReadFile(count) == "run\nrun\n"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    // The script's line is written before the script ends.
    EXPECT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers");
    EXPECT_EQ(ReadFile(dest + "/second.bin"), second);
}

TEST_F(TransferJobProgramTest, AFailingPostDownloadScriptEndsTheReceiverWithItsError) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    const std::string source = a.dir() + "/data/out";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    std::ofstream(source + "/only.txt") << "one file";
    const std::string secret = SyncSecret::GenerateA();
    const int64_t sender =
        AddedId(a.Change("method=add_transfer&secret=" + secret + "&dir=" + Escaped(source)));
    ASSERT_GT(sender, 0);
    // The receivers' script travels with the commit.
    EXPECT_TRUE(Contains(a.Change("method=set_transfer_command&id=" + std::to_string(sender) +
                                  "&command=" + Escaped("echo failing; exit 3")),
                         "{\"error\":0}"));
    const std::string dest = b.dir() + "/data/in";
    const int64_t receiver = AddedId(b.Change(
        "method=add_transfer&secret=" + SyncSecret::Create(secret)->GetReadOnlySecretText() +
        "&dir=" + Escaped(dest)));
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(program_test::WaitFor([&] { return JobField(b, receiver, "state") == "COMPLETED"; },
                                      kLimit))
        << b.Get("method=get_transfers") << b.Log();
    const std::string listing = b.Get("method=get_transfers");
    EXPECT_TRUE(Contains(listing, "Post-download script failed with error code 3")) << listing;
    EXPECT_TRUE(Contains(listing, "\"error\":17")) << listing;
    // The state's log line may reach the log just after the state is listed.
    EXPECT_TRUE(program_test::WaitFor(
        [&] {
            return Contains(b.Log(),
                            "change state from \"EXECUTING_POST_SCRIPT\" to \"CRITICAL_ERROR\"");
        },
        kLimit))
        << b.Log();
    EXPECT_EQ(ReadFile(dest + "/only.txt"), "one file");
    // A finished job cannot be completed again.
    EXPECT_TRUE(Contains(b.Change("method=set_transfer_completed&id=" + std::to_string(receiver)),
                         "{\"error\":0}"));
    EXPECT_EQ(JobField(b, receiver, "state"), "COMPLETED");
}

TEST_F(TransferJobProgramTest, CleaningTheDestinationRemovesOnlyUnknownEntriesInsideIt) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port(), ", \"folder_defaults.delete_unknown_files\": true"))
        << b.Log();
    const std::string source = a.dir() + "/data/out";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    std::ofstream(source + "/kept.txt") << "committed";
    // The destination already holds what the sender never sent: a file, a
    // folder with a file, and a link to a file outside it.
    const std::string dest = b.dir() + "/data/in";
    ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dest + "/old").c_str(), 0700), 0);
    std::ofstream(dest + "/stale.txt") << "unknown";
    std::ofstream(dest + "/old/inner.txt") << "unknown";
    const std::string victim = b.dir() + "/victim.txt";
    std::ofstream(victim) << "outside";
    ASSERT_EQ(symlink(victim.c_str(), (dest + "/link").c_str()), 0);

    const std::string secret = SyncSecret::GenerateA();
    ASSERT_GT(AddedId(a.Change("method=add_transfer&secret=" + secret + "&dir=" + Escaped(source))),
              0);
    const int64_t receiver = AddedId(b.Change(
        "method=add_transfer&secret=" + SyncSecret::Create(secret)->GetReadOnlySecretText() +
        "&dir=" + Escaped(dest)));
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    EXPECT_EQ(ReadFile(dest + "/kept.txt"), "committed");
    EXPECT_EQ(Shell("cd '" + dest + "' && find . -path ./.sync -prune -o -print | sort"),
              ".\n./kept.txt\n");
    EXPECT_EQ(ReadFile(victim), "outside");
    EXPECT_TRUE(
        program_test::WaitFor([&] { return Contains(b.Log(), "to \"CLEANING_UP\""); }, kLimit))
        << b.Log();
}

TEST_F(TransferJobProgramTest, AMovedReceiverStartsOverAtItsNewDestinationAndLeavesTheOldOne) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    const std::string source = a.dir() + "/data/src";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/sub").c_str(), 0700), 0);
    const std::string one = program_test::Bytes(300000, 3);
    std::ofstream(source + "/one.bin", std::ios::binary) << one;
    std::ofstream(source + "/sub/two.txt") << "two";
    const std::string first = b.dir() + "/data/first";
    int64_t sender = -1;
    const int64_t receiver = FollowContinuousSender(a, b, source, first, &sender);
    ASSERT_GT(receiver, 0);
    const std::string runs = b.dir() + "/runs.txt";
    EXPECT_TRUE(Contains(b.Change("method=set_transfer_command&id=" + std::to_string(receiver) +
                                  "&command=" + Escaped("pwd >> '" + runs + "'")),
                         "{\"error\":0}"));
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    ASSERT_EQ(ReadFile(first + "/one.bin"), one);

    // Places a destination may not move to: each refused, nothing changed.
    const std::string data = b.dir() + "/data";
    ASSERT_EQ(mkdir((data + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((data + "/elsewhere").c_str(), (data + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((data + "/full").c_str(), 0700), 0);
    std::ofstream(data + "/full/own.txt") << "the user's";
    // Another folder's place, empty but for its own preferences folder.
    const std::string other = data + "/other";
    EXPECT_TRUE(Contains(
        b.Change("method=add_folder&dir=" + Escaped(other) + "&secret=" + SyncSecret::GenerateA()),
        "\"error\":0"));
    const std::string read_only_folder = data + "/ro";
    EXPECT_TRUE(Contains(
        b.Change("method=add_folder&dir=" + Escaped(read_only_folder) +
                 "&secret=" + SyncSecret::Create(SyncSecret::GenerateA())->GetReadOnlySecretText()),
        "\"error\":0"));
    const std::string set_path = "method=set_folder_path&id=" + std::to_string(receiver);
    const std::string refused[] = {
        data + "/link",               // a link, though to an allowed directory
        data + "/link/",              // the same, written as its directory
        data + "/full",               // not empty, and not forced
        first + "/inner",             // inside the destination itself
        data,                         // around it
        other,                        // another folder's
        read_only_folder + "/inner",  // inside a read-only folder
        b.dir() + "/store/in",        // the storage folder, outside the directory root
        "relative",
    };
    for (const std::string& dir : refused) {
        const std::string reply = b.Change(set_path + "&dir=" + Escaped(dir));
        EXPECT_TRUE(Contains(reply, "\"error\":")) << dir << " -> " << reply;
        EXPECT_FALSE(Contains(reply, "\"error\":0")) << dir << " -> " << reply;
        EXPECT_EQ(JobField(b, receiver, "dir"), first) << dir;
    }
    EXPECT_EQ(ReadFile(data + "/full/own.txt"), "the user's");
    EXPECT_FALSE(access((first + "/inner").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((read_only_folder + "/inner").c_str(), F_OK) == 0);
    // Only a receiving job moves.
    EXPECT_TRUE(Contains(a.Change("method=set_folder_path&id=" + std::to_string(sender) +
                                  "&dir=" + Escaped(a.dir() + "/data/moved")),
                         "\"error\":3"));
    EXPECT_EQ(JobField(b, receiver, "state"), "SEEDING");

    // Moved: the job follows the commit again at the new place, runs its
    // script there, and the files it delivered before stay where they are.
    const std::string second = data + "/second";
    EXPECT_EQ(b.Change(set_path + "&dir=" + Escaped(second)), "{\"error\":0}");
    EXPECT_EQ(JobField(b, receiver, "dir"), second);
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return ReadFile(runs) == first + "\n" + second + "\n"; }, kLimit))
        << ReadFile(runs) << b.Get("method=get_transfers") << b.Log();
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    EXPECT_EQ(ReadFile(second + "/one.bin"), one);
    EXPECT_EQ(ReadFile(second + "/sub/two.txt"), "two");
    EXPECT_EQ(ReadFile(first + "/one.bin"), one);
    EXPECT_EQ(ReadFile(first + "/sub/two.txt"), "two");

    // The new destination is what a restart finds.
    b.Stop();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    Jobs restored(b.Get("method=get_transfers"));
    ASSERT_EQ(restored.Count(), 1u);
    EXPECT_TRUE(Contains(b.Get("method=get_transfers"), "\"dir\":\"" + second + "\""))
        << b.Get("method=get_transfers");
}

TEST_F(TransferJobProgramTest, FilesOfferedWhileTheReceiversScriptRunsWaitUntilItEnds) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    const std::string source = a.dir() + "/data/live";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    std::ofstream(source + "/first.txt") << "first";
    const std::string dest = b.dir() + "/data/live";
    const int64_t receiver = FollowContinuousSender(a, b, source, dest);
    ASSERT_GT(receiver, 0);
    // The script lists its destination once the test lets it go on.
    const std::string started = b.dir() + "/started.txt";
    const std::string release = b.dir() + "/release";
    const std::string listings = b.dir() + "/listings.txt";
    const std::string script = "echo run >> '" + started + "'\nwhile [ ! -e '" + release +
                               "' ]; do sleep 0.2; done\nls >> '" + listings + "'\necho --- >> '" +
                               listings + "'";
    EXPECT_TRUE(Contains(b.Change("method=set_transfer_command&id=" + std::to_string(receiver) +
                                  "&command=" + Escaped(script)),
                         "{\"error\":0}"));
    ASSERT_TRUE(program_test::WaitFor([&] { return ReadFile(started) == "run\n"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    EXPECT_EQ(JobField(b, receiver, "state"), "EXECUTING_POST_SCRIPT");

    // The sender commits a changed tree; the receiver takes none of it while
    // its script runs, and says so once.
    const std::string later = program_test::Bytes(50000, 4);
    ASSERT_TRUE(program_test::WriteWhole(source + "/later.bin", later));
    const std::string refusal = "won't accept files from remote in state \"EXECUTING_POST_SCRIPT\"";
    ASSERT_TRUE(program_test::WaitFor([&] { return Contains(b.Log(), refusal); }, kLimit))
        << b.Log();
    EXPECT_FALSE(access((dest + "/later.bin").c_str(), F_OK) == 0);
    EXPECT_EQ(JobField(b, receiver, "state"), "EXECUTING_POST_SCRIPT");

    // Once the script is done the job follows the new commit from the start.
    std::ofstream(release) << "go";
    ASSERT_TRUE(program_test::WaitFor([&] { return ReadFile(started) == "run\nrun\n"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log();
    EXPECT_EQ(ReadFile(dest + "/later.bin"), later);
    EXPECT_EQ(ReadFile(listings), "first.txt\n---\nfirst.txt\nlater.bin\n---\n");
    const std::string log = b.Log();
    size_t lines = 0;
    for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1))
        ++lines;
    // One line per script run at most: the second run may meet the sender's
    // next state sync too.
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 2u) << log;
}

namespace {

// The numbers of the iterations a program's log names after `marker`, in
// the order it names them.
std::vector<int> IterationsLogged(const std::string& log, const std::string& marker) {
    std::vector<int> numbers;
    for (size_t at = log.find(marker); at != std::string::npos;
         at = log.find(marker, at + marker.size()))
        numbers.push_back(atoi(log.c_str() + at + marker.size()));
    return numbers;
}

// A sending job under a files limit hands on an iteration once its
// receiver holds it, and each side learns of the other's iteration at its
// next state notification and of what the receiver holds at its next peer
// statistics: at their defaults (ten and five seconds) most of each
// iteration's twenty seconds went to waiting for them. The files-limit
// tables, the nested folders and the restart take both at a second; the
// pieces exchange keeps its own pace.
constexpr char kQuickRounds[] = ", \"state_notify_interval\": 1, \"update_peer_stat_interval\": 1";

struct FilesLimitCase {
    const char* name;
    int limit;
    int files;
    // The sender's last iteration: each fills the limit until one does
    // not, whose commit ends the job.
    int last_iteration;
    size_t size;
};

class FilesLimitProgramTest : public TransferJobProgramTest,
                              public ::testing::WithParamInterface<FilesLimitCase> {};

}  // namespace

TEST_P(FilesLimitProgramTest, AFilesLimitSendsTheFilesInIterationsThatTheReceiverFollows) {
    const FilesLimitCase& c = GetParam();
    const std::string root =
        dir_ + "/limit" + std::to_string(c.limit) + "-" + std::to_string(c.size);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    Program a(root + "/a");
    Program b(root + "/b");
    ASSERT_TRUE(a.Start(
        b.peer_port(), ", \"transfer_job_files_limit\": " + std::to_string(c.limit) + kQuickRounds))
        << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port(), kQuickRounds)) << b.Log();
    const std::string source = a.dir() + "/data/src";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    std::vector<std::string> contents;
    std::string listing;
    for (int i = 0; i < c.files; ++i) {
        contents.push_back(program_test::Bytes(c.size + 1000 * i, 20 + i));
        const std::string name = "file" + std::to_string(i) + ".bin";
        ASSERT_TRUE(program_test::WriteWhole(source + "/" + name, contents.back()));
        listing += "./" + name + "\n";
    }
    const int64_t sender = AddedId(a.Change("method=add_transfer"));
    ASSERT_GT(sender, 0);
    const std::string secret = JobField(a, sender, "secret");
    ASSERT_FALSE(secret.empty());
    ASSERT_TRUE(Contains(a.Change("method=add_transfer_path&id=" + std::to_string(sender) +
                                  "&path=" + Escaped(source) + "&tree_path=src"),
                         "{\"error\":0}"));
    ASSERT_TRUE(Contains(
        a.Change("method=set_transfer_command&id=" + std::to_string(sender) + "&command=&commit=1"),
        "{\"error\":0}"));
    const std::string dest = b.dir() + "/data/dest";
    const int64_t receiver = AddedId(b.Change(
        "method=add_transfer&secret=" + SyncSecret::Create(secret)->GetReadOnlySecretText() +
        "&dir=" + Escaped(dest)));
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; },
                                      kIterationsLimit))
        << b.Get("method=get_transfers") << a.Get("method=get_transfers") << b.Log() << a.Log();
    EXPECT_EQ(JobField(a, sender, "state"), "SEEDING");
    // Every file arrived whole, and nothing else.
    for (int i = 0; i < c.files; ++i)
        EXPECT_EQ(ReadFile(dest + "/file" + std::to_string(i) + ".bin"), contents[i]) << i;
    EXPECT_EQ(Shell("cd '" + dest + "' && find . -path ./.sync -prune -o -type f -print | sort"),
              listing);
    // The sender went through its iterations one by one, and the
    // receiver followed each of them.
    std::vector<int> expected;
    for (int i = 1; i <= c.last_iteration; ++i) expected.push_back(i);
    EXPECT_EQ(IterationsLogged(a.Log(), "starting next iteration "), expected) << a.Log();
    EXPECT_EQ(IterationsLogged(b.Log(), "master node started next iteration "), expected)
        << b.Log();
    // Without a limit there is no iteration record at all.
    EXPECT_EQ(Contains(a.Log(), "created service entry \"transfer_job_prefs.!sync\""),
              c.limit != 0);
    a.Stop();
    b.Stop();
}

INSTANTIATE_TEST_SUITE_P(EachLimit, FilesLimitProgramTest,
                         ::testing::Values(
                             // Files whose download outlasts the first exchange of pieces after
                             // the receiver took the iteration's tree: the sender must learn
                             // again, once the download is done, that the receiver holds it all.
                             FilesLimitCase{"OneLargeFileAnIteration", 1, 3, 3, 16 << 20},
                             FilesLimitCase{"NoLimit", 0, 3, 0, 150000},
                             FilesLimitCase{"OneFileAnIteration", 1, 3, 3, 150000},
                             FilesLimitCase{"TwoFilesAnIteration", 2, 5, 2, 150000},
                             FilesLimitCase{"RoomForAll", 10, 4, 0, 150000}),
                         [](const ::testing::TestParamInfo<FilesLimitCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// The sending job of `source` with a files limit on `a` and its receiver
// at `dest` on `b`; false when either is refused.
bool StartIteratingJob(Program& a, Program& b, const std::string& source, const std::string& dest,
                       int64_t* sender, int64_t* receiver) {
    *sender = AddedId(a.Change("method=add_transfer"));
    const std::string secret = *sender > 0 ? JobField(a, *sender, "secret") : std::string();
    if (secret.empty() ||
        !Contains(a.Change("method=add_transfer_path&id=" + std::to_string(*sender) +
                           "&path=" + Escaped(source) + "&tree_path=src"),
                  "{\"error\":0}") ||
        !Contains(a.Change("method=set_transfer_command&id=" + std::to_string(*sender) +
                           "&command=&commit=1"),
                  "{\"error\":0}"))
        return false;
    *receiver = AddedId(b.Change(
        "method=add_transfer&secret=" + SyncSecret::Create(secret)->GetReadOnlySecretText() +
        "&dir=" + Escaped(dest)));
    return *receiver > 0;
}

// The destination's files (less the job's own folder), one "./path" a line.
std::string ListDestination(const std::string& dest) {
    return Shell("cd '" + dest + "' && find . -path ./.sync -prune -o -type f -print | sort");
}

}  // namespace

TEST_F(TransferJobProgramTest, IterationsGoOnAfterARestartAndSendEachFileOnce) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    const std::string limit = std::string(", \"transfer_job_files_limit\": 1") + kQuickRounds;
    ASSERT_TRUE(a.Start(b.peer_port(), limit)) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port(), kQuickRounds)) << b.Log();
    const std::string source = a.dir() + "/data/src";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    std::vector<std::string> contents;
    std::string listing;
    for (int i = 0; i < 3; ++i) {
        contents.push_back(program_test::Bytes(400000 + 7000 * i, static_cast<uint32_t>(40 + i)));
        const std::string name = "file" + std::to_string(i) + ".bin";
        ASSERT_TRUE(program_test::WriteWhole(source + "/" + name, contents.back()));
        listing += "./" + name + "\n";
    }
    const std::string dest = b.dir() + "/data/dest";
    int64_t sender = -1;
    int64_t receiver = -1;
    ASSERT_TRUE(StartIteratingJob(a, b, source, dest, &sender, &receiver));

    // Stopped in the second of the three iterations, once the receiver
    // follows it: both start again from what they stored. The receiver
    // names the iteration as it learns of it, before it has its file; the
    // sender goes on only once the receiver's download is done and the
    // pieces exchanged after it have told so, seconds after that line.
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return Contains(b.Log(), "master node started next iteration 1"); }, kLimit))
        << b.Log() << a.Log();
    a.Stop();
    b.Stop();
    const std::string a_before = a.Log();
    const std::string b_before = b.Log();
    ASSERT_TRUE(a.Start(b.peer_port(), limit)) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port(), kQuickRounds)) << b.Log();
    ASSERT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers") << a.Get("method=get_transfers") << b.Log() << a.Log();
    EXPECT_EQ(JobField(a, sender, "state"), "SEEDING");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadFile(dest + "/file" + std::to_string(i) + ".bin"), contents[i]) << i;
    EXPECT_EQ(ListDestination(dest), listing);
    // Each file went out in one iteration, none again after the restart:
    // three new iterations in all (the last one empty, which the commit
    // ends), on both sides.
    auto whole = [](const std::string& before, const std::string& after) {
        // The log of a restarted program goes on in the same file.
        return after.compare(0, before.size(), before) == 0 ? after : before + after;
    };
    const std::vector<int> expected = {1, 2, 3};
    EXPECT_EQ(IterationsLogged(whole(a_before, a.Log()), "starting next iteration "), expected)
        << a.Log();
    EXPECT_EQ(IterationsLogged(whole(b_before, b.Log()), "master node started next iteration "),
              expected)
        << b.Log();
    a.Stop();
    b.Stop();
}

namespace {

class NestedFoldersProgramTest : public TransferJobProgramTest,
                                 public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(NestedFoldersProgramTest, NestedFoldersUnderAFilesLimitArriveAtTheirPlaces) {
    // One entry an iteration, fewer than the folders are deep: folders stay
    // from one iteration to the next, with the adds below them put aside.
    // With room for a folder and its items, a folder's add ends within an
    // iteration while a subfolder's add below it still waits. Links that
    // leave the source are refused by a receiver, so they never reach its
    // tree: the sender must not wait for them. A limit of 0 is the rooted
    // form, beside it.
    struct NestedLink {
        const char* path;
        std::string target;
        bool arrives;
    };
    const int limit = GetParam();
    const std::string root = dir_ + "/limit" + std::to_string(limit);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    Program a(root + "/a");
    Program b(root + "/b");
    ASSERT_TRUE(a.Start(b.peer_port(),
                        ", \"transfer_job_files_limit\": " + std::to_string(limit) + kQuickRounds))
        << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port(), kQuickRounds)) << b.Log();
    const std::string source = a.dir() + "/data/src";
    for (const char* folder : {"", "/alpha", "/alpha/deep", "/beta", "/beta/in"})
        ASSERT_EQ(mkdir((source + folder).c_str(), 0700), 0) << folder;
    const std::vector<std::string> names = {"alpha/deep/one.bin", "alpha/top.bin",
                                            "beta/in/two.bin", "beta/three.bin", "gamma.bin"};
    std::vector<std::string> contents;
    std::string listing;
    for (size_t i = 0; i < names.size(); ++i) {
        contents.push_back(program_test::Bytes(200000 + 3000 * i, static_cast<uint32_t>(60 + i)));
        ASSERT_TRUE(program_test::WriteWhole(source + "/" + names[i], contents.back()));
        listing += "./" + names[i] + "\n";
    }
    const std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(program_test::WriteWhole(outside + "/private.txt", "not to be sent"));
    const NestedLink links[] = {
        {"beta/linkfile", outside + "/private.txt", false},
        {"alpha/updir", "../..", false},
        {"outdir", "../../../outside", false},
        {"beta/inlink", "../gamma.bin", true},
        {"toplink", "alpha/top.bin", true},
    };
    std::string link_listing;
    for (const NestedLink& link : links) {
        ASSERT_EQ(symlink(link.target.c_str(), (source + "/" + link.path).c_str()), 0) << link.path;
        if (link.arrives) link_listing += "./" + std::string(link.path) + "\n";
    }
    // A FIFO has nothing to send, at the top of the source as below it.
    for (const char* pipe : {"/pipe", "/alpha/pipe"})
        ASSERT_EQ(mkfifo((source + pipe).c_str(), 0600), 0) << pipe;
    const std::string dest = b.dir() + "/data/dest";
    int64_t sender = -1;
    int64_t receiver = -1;
    ASSERT_TRUE(StartIteratingJob(a, b, source, dest, &sender, &receiver));
    ASSERT_TRUE(program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; },
                                      kIterationsLimit))
        << b.Get("method=get_transfers") << a.Get("method=get_transfers") << b.Log() << a.Log();
    EXPECT_EQ(JobField(a, sender, "state"), "SEEDING");
    EXPECT_EQ(Shell("cd '" + dest + "' && find . -type p"), "");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(ReadFile(dest + "/" + names[i]), contents[i]) << names[i];
    EXPECT_EQ(ListDestination(dest), listing) << a.Log() << b.Log();
    // A link inside the source arrives as the same link; none leaving it
    // is made at the destination.
    EXPECT_EQ(Shell("cd '" + dest + "' && find . -path ./.sync -prune -o -type l -print | sort"),
              link_listing);
    for (const NestedLink& link : links) {
        if (!link.arrives) continue;
        char target[256] = {};
        const ssize_t length =
            readlink((dest + "/" + link.path).c_str(), target, sizeof(target) - 1);
        EXPECT_EQ(std::string(target, length > 0 ? static_cast<size_t>(length) : 0), link.target)
            << link.path;
    }
    // The receiver followed every iteration its sender started.
    EXPECT_EQ(IterationsLogged(b.Log(), "master node started next iteration "),
              IterationsLogged(a.Log(), "starting next iteration "))
        << a.Log() << b.Log();
    a.Stop();
    b.Stop();
}

INSTANTIATE_TEST_SUITE_P(EachLimit, NestedFoldersProgramTest, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "FilesLimit" + std::to_string(info.param);
                         });

TEST_F(TransferJobProgramTest, AContinuousSenderWithALinkLeavingItsSourceIsFollowedAtEachCommit) {
    Program a(dir_ + "/a");
    Program b(dir_ + "/b");
    ASSERT_TRUE(a.Start(b.peer_port())) << a.Log();
    ASSERT_TRUE(b.Start(a.peer_port())) << b.Log();
    const std::string outside = a.dir() + "/data/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(program_test::WriteWhole(outside + "/private.txt", "not to be sent"));
    const std::string source = a.dir() + "/data/live";
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    const std::string first = program_test::Bytes(100000, 7);
    ASSERT_TRUE(program_test::WriteWhole(source + "/first.bin", first));
    // The receiver refuses the link, so its tree never holds it: each commit
    // must name the tree as the receiver can hold it.
    ASSERT_EQ(symlink("../outside/private.txt", (source + "/away").c_str()), 0);
    const std::string dest = b.dir() + "/data/live";
    const int64_t receiver = FollowContinuousSender(a, b, source, dest);
    ASSERT_GT(receiver, 0);
    const std::string count = b.dir() + "/runs.txt";
    EXPECT_TRUE(Contains(b.Change("method=set_transfer_command&id=" + std::to_string(receiver) +
                                  "&command=" + Escaped("echo run >> '" + count + "'")),
                         "{\"error\":0}"));
    ASSERT_TRUE(program_test::WaitFor([&] { return ReadFile(count) == "run\n"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log() << a.Log();
    EXPECT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers");
    EXPECT_EQ(ReadFile(dest + "/first.bin"), first);

    // The next commit, over a tree that still holds the link.
    const std::string second = program_test::Bytes(50000, 8);
    ASSERT_TRUE(program_test::WriteWhole(source + "/second.bin", second));
    ASSERT_TRUE(program_test::WaitFor([&] { return ReadFile(count) == "run\nrun\n"; }, kLimit))
        << b.Get("method=get_transfers") << b.Log() << a.Log();
    EXPECT_TRUE(
        program_test::WaitFor([&] { return JobField(b, receiver, "state") == "SEEDING"; }, kLimit))
        << b.Get("method=get_transfers");
    EXPECT_EQ(ReadFile(dest + "/second.bin"), second);
    EXPECT_EQ(Shell("cd '" + dest + "' && find . -path ./.sync -prune -o -type l -print"), "");
}
