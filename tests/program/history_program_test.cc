// The history of a running program: each folder's own hourly events log
// under the storage folder, and a managed agent's upload of its records to
// the test management server in confirmed batches, kept across a restart.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/http/http_test_servers.h"
#include "tests/management/test_management_server.h"
#include "tests/program/program_launch.h"
#include "tests/program/started_program_test.h"

namespace {

using management_test::MakeServerCertificate;
using management_test::ServerCertificate;
using management_test::TestManagementServer;
using program_test::Contains;
using program_test::ReadFile;

using program_test::WaitFor;

std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// The text of every hourly log of a folder's directory.
std::string HourLogs(const std::string& dir) {
    std::string text;
    for (const std::string& name : List(dir))
        if (name.rfind("events_log_", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".txt") == 0)
            text += ReadFile(dir + "/" + name);
    return text;
}

std::string HistorySecretOf(uint8_t seed) {
    std::string secret = "A";
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    for (int i = 0; i < 32; ++i) secret += alphabet[(seed * 7 + i * 3) % 32];
    return secret;
}

class HistoryProgramTest : public program_test::StartedProgramTest {
protected:
    HistoryProgramTest() : StartedProgramTest({"/one", "/two"}) {}

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
};

TEST_F(HistoryProgramTest, EachFolderWritesItsOwnHourlyLogAndTheApplicationsRecordsGoIntoEvery) {
    std::ofstream(dir_ + "/one/first.txt") << "first";
    std::ofstream(dir_ + "/two/second.txt") << "second";
    std::string folders;
    const char* names[] = {"one", "two"};
    for (int i = 0; i < 2; ++i) {
        if (i != 0) folders += ", ";
        folders += "{\"secret\": \"" + HistorySecretOf(static_cast<uint8_t>(i + 1)) +
                   "\", \"dir\": \"" + dir_ + "/" + names[i] +
                   "\", \"use_tracker\": false, \"search_lan\": false}";
    }
    std::ofstream(dir_ + "/sync.conf")
        << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"history\", "
           "\"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
           "\"folder_defaults.lan_discovery_mode\": 0, \"config_refresh_interval\": 0, "
           "\"shared_folders\": ["
        << folders << "]}";
    pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf");
    const std::string root = dir_ + "/store/events";
    ASSERT_TRUE(WaitFor([&] {
        return Contains(HourLogs(root + "/one"), "first.txt") &&
               Contains(HourLogs(root + "/two"), "second.txt");
    })) << Log();
    const std::string one = HourLogs(root + "/one");
    const std::string two = HourLogs(root + "/two");
    EXPECT_FALSE(Contains(one, "second.txt")) << one;
    EXPECT_FALSE(Contains(two, "first.txt")) << two;
    // Each line: time | level | source | meta | message | data.
    const std::string line = one.substr(0, one.find('\n'));
    EXPECT_EQ(5u, program_test::CountOf(line, " | ")) << line;
    // The next start's records of no folder ("Startup") go into both logs.
    Stop();
    std::ofstream(dir_ + "/sync.conf", std::ios::trunc)
        << "{\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"device_name\": \"renamed\", "
           "\"folder_defaults.use_tracker\": false, \"folder_defaults.use_relay\": false, "
           "\"folder_defaults.lan_discovery_mode\": 0, \"config_refresh_interval\": 0}";
    const size_t one_before = HourLogs(root + "/one").size();
    pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf");
    EXPECT_TRUE(WaitFor([&] {
        const std::string a = HourLogs(root + "/one"), b = HourLogs(root + "/two");
        return a.size() > one_before && program_test::CountOf(a, "| App |") >= 1 &&
               program_test::CountOf(b, "| App |") >= 1;
    })) << HourLogs(root + "/one")
        << "\n--\n"
        << HourLogs(root + "/two");
    Stop();
    // Owner-only, as the user's file names are in them.
    struct stat info;
    for (const char* name : {"one", "two"})
        for (const std::string& file : List(root + "/" + name)) {
            ASSERT_EQ(0, stat((root + "/" + name + "/" + file).c_str(), &info));
            EXPECT_EQ(0u, info.st_mode & 077) << file;
        }
}

class HistoryUploadProgramTest : public program_test::StartedProgramTest {
protected:
    void SetUp() override {
        StartedProgramTest::SetUp();
        std::ofstream(dir_ + "/store/debug.txt") << "FFFFFFFF\n0\n";
        certificate_ = MakeServerCertificate(dir_, "server");
        server_ = std::make_unique<TestManagementServer>();
        ASSERT_TRUE(server_->Start(certificate_));
        port_ = program_test::Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
            "print(s.getsockname()[1])'");
        port_ = port_.substr(0, port_.find('\n'));
    }
    void Launch(const std::string& extra = std::string()) {
        std::ofstream(dir_ + "/sync.conf", std::ios::trunc)
            << "{" << extra
            << "\"agree_to_EULA\": \"yes\", \"use_upnp\": false, \"listening_port\": " << port_
            << ", \"device_name\": \"agent\", \"folder_defaults.use_tracker\": false, "
               "\"folder_defaults.use_relay\": false, \"folder_defaults.lan_discovery_mode\": 0, "
               "\"config_refresh_interval\": 0, \"management_server\": {\"host\": \""
            << server_->address() << "\"}}";
        pid_ = program_test::LaunchWithConfig(dir_, dir_ + "/sync.conf");
    }
    void Stop(int signal_number = SIGTERM) {
        kill(pid_, signal_number);
        int status = 0;
        WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        pid_ = -1;
    }
    // The next "events" message; its confirmation answered with `data`.
    std::optional<minijson::Value> NextBatch(const std::string& data) {
        std::optional<minijson::Value> batch = server_->Expect("events", 120);
        if (batch && batch->operator[]("confirmId").kind == minijson::Value::kString)
            server_->SendText(R"({"m":"confirm","id":")" + (*batch)["confirmId"].text +
                              R"(","data":)" + data + "}");
        return batch;
    }
    // The next batch that holds records, every one before it confirmed.
    std::optional<minijson::Value> NextFullBatch(const std::string& data) {
        for (int i = 0; i < 20; ++i) {
            std::optional<minijson::Value> peek = server_->Expect("events", 120);
            if (!peek) return peek;
            const bool full = !(*peek)["events"].array.empty();
            server_->SendText(R"({"m":"confirm","id":")" + (*peek)["confirmId"].text +
                              R"(","data":)" + (full ? data : std::string(R"({"priority":0})")) +
                              "}");
            if (full) return peek;
        }
        return std::nullopt;
    }
    // Whether the stored index names no record up to `last`: each events
    // file's entry keeps the first id it still holds, so every one past
    // `last` means the confirmation of `last` reached the disk.
    bool StoredPast(int64_t last) const {
        const std::string index = ReadFile(dir_ + "/store/clienthistory.dat");
        if (index.empty()) return false;
        const std::string key = "8:first_idi";
        for (size_t at = index.find(key); at != std::string::npos;
             at = index.find(key, at + key.size()))
            if (std::atoll(index.c_str() + at + key.size()) <= last) return false;
        return true;
    }
    static std::vector<int64_t> Ids(const minijson::Value& batch) {
        std::vector<int64_t> ids;
        for (const minijson::Value& event : batch["events"].array)
            ids.push_back(event["id"].integer);
        return ids;
    }
    std::string FolderPolicy(int id, const std::string& folder) {
        return R"({"m":"policy","id":)" + std::to_string(id) + R"(,"folders":{"items":[{"id":")" +
               folder + R"(","name":")" + folder + R"(","secret":")" +
               HistorySecretOf(static_cast<uint8_t>(id + 10)) + R"(","path":")" + dir_ + "/" +
               folder +
               R"(","preferences":{"folder_defaults.lan_discovery_mode":0,)"
               R"("folder_defaults.use_relay":false,"folder_defaults.use_tracker":false}}]}})";
    }

    void TearDown() override {
        for (pid_t pid : events_servers_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        StartedProgramTest::TearDown();
    }
    // An events server in `dir` with the certificate of that name ("server"
    // names 127.0.0.1, "other" another host); its address.
    std::string StartEventsServer(const std::string& dir, const std::string& certificate) {
        mkdir(dir.c_str(), 0700);
        if (!httptest::MakeTestCertificates(dir)) return std::string();
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string script =
                std::string(VUDI_SOURCE_DIR) + "/tests/program/events_server.py";
            execlp("python3", "python3", script.c_str(), dir.c_str(),
                   (dir + "/" + certificate + ".pem").c_str(),
                   (dir + "/" + certificate + ".key").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        events_servers_.push_back(pid);
        if (!WaitFor([&] { return !ReadFile(dir + "/port").empty(); }, std::chrono::seconds(60)))
            return std::string();
        return "https://127.0.0.1:" + ReadFile(dir + "/port") + "/events";
    }
    static std::string WithEventsServer(const std::string& policy, const std::string& url) {
        return policy.substr(0, policy.size() - 1) +
               R"(,"connectivity_settings":{"events_servers":")" + url + R"("}})";
    }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t from = 0;
        for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
            lines.push_back(text.substr(from, at - from));
        return lines;
    }

    ServerCertificate certificate_;
    std::unique_ptr<TestManagementServer> server_;
    std::string port_;
    std::vector<pid_t> events_servers_;
};

TEST_F(HistoryUploadProgramTest, RecordsGoInConfirmedBatchesAndWhatIsConfirmedNeverComesBack) {
    Launch();
    ASSERT_TRUE(server_->Expect("id", 120)) << Log();
    server_->Approve();
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "Auth req approved"); })) << Log();
    // Until a server has answered, a message only asks for the priority.
    std::optional<minijson::Value> first = NextBatch(R"({"priority":0})");
    ASSERT_TRUE(first) << Log();
    EXPECT_EQ(2, (*first)["priority"].integer);
    EXPECT_TRUE(Ids(*first).empty());
    // A policy starts the intake: the records kept until then and the new
    // folder's, numbered from 0.
    server_->SendText(FolderPolicy(1, "docs"));
    std::optional<minijson::Value> second = NextFullBatch(R"({"priority":0})");
    ASSERT_TRUE(second) << Log();
    std::vector<int64_t> ids = Ids(*second);
    EXPECT_EQ(0, ids.front());
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i - 1] + 1, ids[i]);
    int64_t last = ids.back();

    // A rejected batch comes again, at once.
    server_->SendText(FolderPolicy(2, "more"));
    std::optional<minijson::Value> rejected = NextFullBatch(R"({"priority":0,"rejected":true})");
    ASSERT_TRUE(rejected) << Log();
    std::optional<minijson::Value> again = NextFullBatch(R"({"priority":0})");
    ASSERT_TRUE(again) << Log();
    EXPECT_EQ(Ids(*rejected), Ids(*again));
    EXPECT_GT(Ids(*again).front(), last);
    last = Ids(*again).back();

    // Killed once that was confirmed, restarted: nothing confirmed comes
    // back, and the numbers go on.
    ASSERT_TRUE(WaitFor([&] { return StoredPast(last); })) << Log();
    Stop(SIGKILL);
    EXPECT_FALSE(ReadFile(dir_ + "/store/clienthistory.dat").empty());
    Launch();
    if (server_->Expect("id", 60)) server_->Approve();
    server_->SendText(FolderPolicy(3, "third"));
    std::optional<minijson::Value> after = NextFullBatch(R"({"priority":0})");
    ASSERT_TRUE(after) << Log();
    for (int64_t id : Ids(*after)) EXPECT_GT(id, last) << minijson::ToText(*after);
    Stop();
}

TEST_F(HistoryUploadProgramTest, AnEventsServerConfirmsByTheLastIdAndFailedPostsAreSentAgain) {
    const std::string good = StartEventsServer(dir_ + "/events", "server");
    ASSERT_FALSE(good.empty());
    const std::string wrong_name = StartEventsServer(dir_ + "/other", "other");
    ASSERT_FALSE(wrong_name.empty());
    // A status 500, a reply naming another id, a body that is no JSON, one
    // too big to take, one that comes a byte a second (never quiet for the
    // HTTP client's idle time-out): the same batch each time; then it is
    // confirmed.
    std::ofstream(dir_ + "/events/answers") << "500\nwrong\njunk\nhuge\nslow\n200\n";
    // A batch not confirmed goes again at the next send, every second here
    // instead of every ten.
    Launch("\"net_http_ca_file\": \"" + dir_ +
           "/events/ca.pem\", \"net_http_timeout\": 5, \"mc_events_send_interval\": 1, ");
    ASSERT_TRUE(server_->Expect("id", 120)) << Log();
    server_->SetAutoConfirm(true);
    server_->Approve();
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "Auth req approved"); })) << Log();

    // A server whose certificate names another host receives nothing.
    server_->SendText(WithEventsServer(FolderPolicy(1, "docs"), wrong_name));
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "policy[1] applying"); })) << Log();
    // The batch is refused at the handshake, and again when it is sent again.
    const std::string refused = "MCEvents: received invalid response from events server - code: 0";
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = Log();
        const size_t first = log.find(refused);
        return first != std::string::npos && log.find(refused, first + 1) != std::string::npos;
    })) << Log();
    EXPECT_TRUE(ReadFile(dir_ + "/other/posts").empty()) << ReadFile(dir_ + "/other/posts");

    server_->SendText(WithEventsServer(FolderPolicy(2, "docs"), good));
    auto posted = [&] { return Lines(ReadFile(dir_ + "/events/posts")); };
    ASSERT_TRUE(WaitFor([&] { return posted().size() >= 6; }, std::chrono::seconds(240)))
        << ReadFile(dir_ + "/events/posts") << Log();
    // "<n> <answer> <agent> <peer> <ids>": the first six carry one batch.
    auto ids_of = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
    std::vector<std::string> posts = posted();
    const std::string batch = ids_of(posts[0]);
    ASSERT_FALSE(batch.empty()) << posts[0];
    EXPECT_EQ(0u, batch.find('0')) << posts[0];
    for (int i = 1; i < 6; ++i) EXPECT_EQ(batch, ids_of(posts[i])) << posts[i];
    EXPECT_TRUE(Contains(Log(), "the events server did not answer within 5 seconds")) << Log();
    EXPECT_TRUE(Contains(posts[0], " agent ")) << posts[0];
    // Confirmed: a new record goes in a batch of its own.
    server_->SendText(WithEventsServer(FolderPolicy(4, "more"), good));
    ASSERT_TRUE(WaitFor([&] { return posted().size() >= 7; }, std::chrono::seconds(240)))
        << ReadFile(dir_ + "/events/posts") << Log();
    posts = posted();
    const std::string last = batch.substr(batch.rfind(',') + 1);
    const std::string next = ids_of(posts[6]);
    ASSERT_FALSE(next.empty()) << posts[6];
    EXPECT_GT(std::stoll(next.substr(0, next.find(','))), std::stoll(last)) << posts[6];
    // The server's junk never reaches the log unchecked.
    EXPECT_FALSE(Contains(Log(), "\x1b[2J"));

    // No events server: the batches go over the management connection again.
    while (server_->Expect("events", 0)) {
    }
    server_->SendText(R"({"m":"policy","id":3,"connectivity_settings":{"events_servers":""},)"
                      R"("folders":{"items":[]}})");
    EXPECT_TRUE(server_->Expect("events", 120)) << Log();
    Stop();
}

// A small tmpfs mounted over a folder of the storage folder (as root),
// unmounted when it goes.
struct HistorySmallDisk {
    explicit HistorySmallDisk(const std::string& at) : path(at) {
        mkdir(path.c_str(), 0700);
        mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~HistorySmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    void Fill() {
        std::ofstream filler(path + "/filler", std::ios::binary);
        const std::string block(16 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    void Free() { unlink((path + "/filler").c_str()); }
    // Whether a file is being written: the cache writes each file beside
    // its old one and moves it over when whole.
    bool Writing() const {
        for (const std::string& name : List(path))
            if (name.find(".new") != std::string::npos) return true;
        return false;
    }
    // The events cache's files and their bytes.
    std::map<std::string, std::string> CacheFiles() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : List(path))
            if (name.rfind("clienthistory", 0) == 0 && name.find(".new") == std::string::npos)
                files[name] = ReadFile(path + "/" + name);
        return files;
    }
    std::string path;
    bool mounted = false;
};

// The logs of `dir` and its archives (an hour that ends meanwhile is
// zipped).
std::string LogsAndArchives(const std::string& dir) {
    std::string all = HourLogs(dir);
    for (const std::string& name : List(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0)
            all += program_test::Shell("unzip -p '" + dir + "/" + name + "'");
    return all;
}

// Whether every whole line of `stored` is in them.
bool HistoryLinesKept(const std::string& dir, const std::string& stored) {
    const std::string all = LogsAndArchives(dir);
    size_t from = 0;
    for (size_t at; (at = stored.find('\n', from)) != std::string::npos; from = at + 1)
        if (!Contains(all, stored.substr(from, at + 1 - from))) return false;
    return true;
}

TEST_F(HistoryUploadProgramTest, AFullDiskLosesNoStoredHistoryAndTheRecordsGoOutOnceThereIsRoom) {
    HistorySmallDisk logs(dir_ + "/store/events");
    HistorySmallDisk cache(dir_ + "/store/clienthistorycache");
    if (!logs.mounted || !cache.mounted) GTEST_SKIP() << "no small tmpfs (needs root)";
    mkdir((dir_ + "/docs").c_str(), 0700);
    std::ofstream(dir_ + "/docs/before-full.txt") << "before";
    // File records pass the filter; the index and the newest file are saved
    // every second.
    Launch("\"config_save_interval\": 1, \"events_logging_level\": 5, ");
    ASSERT_TRUE(server_->Expect("id", 120)) << Log();
    server_->Approve();
    ASSERT_TRUE(WaitFor([&] { return Contains(Log(), "Auth req approved"); })) << Log();
    // The server wants no records for now: they stay in the cache.
    ASSERT_TRUE(NextBatch(R"({"priority":2})")) << Log();
    server_->SendText(FolderPolicy(1, "docs"));
    auto cached = [&] {
        std::string all;
        for (const auto& file : cache.CacheFiles()) all += file.second;
        return all;
    };
    ASSERT_TRUE(WaitFor([&] {
        return Contains(HourLogs(logs.path + "/docs"), "before-full.txt") &&
               Contains(cached(), "before-full.txt");
    })) << Log();

    // Both disks fill up; what they hold once the writes under way have
    // ended is what must stay. A cache file begun later finds no room and
    // leaves the old one; a log's line is kept once whole.
    logs.Fill();
    cache.Fill();
    ASSERT_TRUE(WaitFor([&] { return !cache.Writing(); })) << Log();
    const std::string stored_logs = HourLogs(logs.path + "/docs");
    const std::map<std::string, std::string> stored_cache = cache.CacheFiles();
    // Enough records to outgrow what the last page of a log still holds.
    auto full_name = [](int i) {
        return "while-full-" + std::string(120, 'w') + "-" + std::to_string(i) + ".txt";
    };
    for (int i = 0; i < 100; ++i) std::ofstream(dir_ + "/docs/" + full_name(i)) << i;
    EXPECT_TRUE(WaitFor([&] {
        const std::string log = Log();
        return (Contains(log, "MCEvents: Failed to write events file") ||
                Contains(log, "MCEvents: Failed to open evets file")) &&
               (Contains(log, "TransferEventHandler: Failed to write event") ||
                Contains(log, "TransferEventHandler: Failed to open handle"));
    })) << Log();
    ASSERT_EQ(0, kill(pid_, 0));
    EXPECT_TRUE(HistoryLinesKept(logs.path + "/docs", stored_logs)) << stored_logs;
    for (const auto& [name, bytes] : stored_cache)
        EXPECT_TRUE(bytes == ReadFile(cache.path + "/" + name)) << name;

    // Room again: every record the agent took goes out, none missing, the
    // ones of the full disk included, and the logs are written again.
    logs.Free();
    cache.Free();
    std::ofstream(dir_ + "/docs/after-room.txt") << "after";
    std::set<int64_t> ids;
    std::string sent;
    auto complete = [&] {
        return !ids.empty() && *ids.begin() == 0 &&
               static_cast<size_t>(*ids.rbegin() + 1) == ids.size() &&
               Contains(sent, full_name(99)) && Contains(sent, "after-room.txt");
    };
    for (int i = 0; i < 400 && !complete(); ++i) {
        std::optional<minijson::Value> batch = NextBatch(R"({"priority":0})");
        ASSERT_TRUE(batch) << Log();
        for (int64_t id : Ids(*batch)) ids.insert(id);
        sent += minijson::ToText(*batch);
    }
    EXPECT_TRUE(complete()) << sent;
    EXPECT_TRUE(WaitFor([&] {
        return Contains(LogsAndArchives(logs.path + "/docs"), "after-room.txt");
    })) << HourLogs(logs.path + "/docs");
    EXPECT_TRUE(HistoryLinesKept(logs.path + "/docs", stored_logs)) << stored_logs;
    Stop();
}

}  // namespace
