// The pieces of the agent's reports: a folder's error records as the
// server reads them, traffic figures, volumes and the upload backlog.
#include "sync/management/agent_reports.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/folder_status/files_tree.h"
#include "sync/folder_status/transfer_error.h"
#include "sync/folder_status/transfer_warning.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/net/sock_addr.h"

namespace {

using Records = std::deque<std::shared_ptr<BaseTransferError>>;

// Runs the records through WriteFolderErrors and returns the whole report as JSON, so a test
// compares keys, order and texts in a single string.
std::string ErrorsJson(const Records& records) {
    BencodedDict report;
    WriteFolderErrors(records, report);
    BencodedList* list = report.GetList("errors");
    EXPECT_NE(list, nullptr);
    // The update time is the record's own clock: the texts and codes are
    // what is compared.
    for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
        // The time is checked for and then removed, since it differs from run to run. A missing
        // list has already failed the expectation above, and the loop condition keeps it from
        // being used.
        BencodedDict* entry = list->GetDictAt(i);
        EXPECT_NE(entry->Find("updateTime"), nullptr);
        entry->Erase("updateTime");
    }
    return BencEntity::ToJsonString(report);
}

// The warning type is named by the caller. The order of the paths matters, as the texts name the
// first one and count the rest.
template <class Warning>
std::shared_ptr<Warning> WithFiles(std::initializer_list<const char*> paths) {
    auto warning = std::make_shared<Warning>();
    for (const char* path : paths) warning->AddFile(path);
    return warning;
}

// A read-only device's edited files, kept as a tree of the paths given.
std::shared_ptr<TransferWarningInvalidatedFiles> ReadOnlyEditsWarning(
    std::initializer_list<std::vector<const char*>> paths) {
    // All parts of a path but the last become nested folders and the last becomes a file: {"docs",
    // "deep", "a.txt"} gives a.txt in deep in docs. Each path needs at least one part, because
    // back() is called on it.
    auto tree = std::make_shared<FilesTree>();
    for (const std::vector<const char*>& path : paths) {
        FilesTree* level = tree.get();
        // Keeps the folder just returned alive while the plain pointer `level` refers to it. The
        // next folder is fetched through `level` before the assignment lets the former one go.
        std::shared_ptr<FilesTree> hold;
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            hold = level->GetOrAddFolder(path[i]);
            level = hold.get();
        }
        level->AddFile(path.back());
    }
    // Called once, when the last path is in and before the warning takes the tree.
    tree->Finalize();
    return std::make_shared<TransferWarningInvalidatedFiles>(tree);
}

TEST(AgentReportsTest, FolderErrorsAreToldWithTheTextsOfTheirKind) {
    struct Case {
        const char* what;
        Records records;
        const char* json;
    };
    // The number in a text is the count of the other files: three locked files give 'a.txt' and 2
    // more. Records that have nothing to tell leave no entry, so the list can be empty, but the
    // key "errors" is still there.
    const Case cases[] = {
        {"three locked files: the several-files text, the first path and 2",
         {WithFiles<TransferWarningFileLocked>({"a.txt", "b.txt", "c.txt"})},
         "{\"errors\":[{\"code\":\"SE_FS_LOCKED_FILES\",\"description\":\"File 'a.txt' and 2 more "
         "files are locked\"}]}"},
        {"one locked file: the single-file text",
         {WithFiles<TransferWarningFileLocked>({"only.doc"})},
         "{\"errors\":[{\"code\":\"SE_FS_LOCKED_FILES\",\"description\":\"File 'only.doc' is "
         "locked\"}]}"},
        {"a path that looks like a format is taken as it is",
         {WithFiles<TransferWarningFilePermissions>({"%s%d%n.txt", "x"})},
         "{\"errors\":[{\"code\":\"SE_FS_FILE_PERMISSIONS_ERROR\",\"description\":\"There is not "
         "enough permission to access the file '%s%d%n.txt' and 1 more\"}]}"},
        {"a warning listing no file gives nothing",
         {std::make_shared<TransferWarningReadACL>()},
         "{\"errors\":[]}"},
        {"a coded error keeps its code and text; code 0 is left out",
         {std::make_shared<TransferError>(kSavedErrorScope, SE_FS_NO_FOLDER, "gone"),
          std::make_shared<TransferError>(kSavedErrorScope, SE_NO_ERROR, "nothing")},
         "{\"errors\":[{\"code\":\"SE_FS_NO_FOLDER\",\"description\":\"gone\"}]}"},
        {"records keep the folder's order",
         {WithFiles<TransferWarningInvalidFileName>({"b?d"}),
          WithFiles<TransferWarningSetModificationTIme>({"t1", "t2"})},
         "{\"errors\":[{\"code\":\"SE_FS_INVALID_FILENAME\",\"description\":\"Can't download file "
         "'b?d': filename contains unsupported characters\"},{\"code\":\"SE_FS_CANNOT_SET_"
         "MODIFICATION_TIME\",\"description\":\"Can't set modification time to file 't1' and 1 "
         "more, they won't be synced\"}]}"},
        {"one file edited on a read-only device: its path below the root",
         {ReadOnlyEditsWarning({{"docs", "plan.txt"}})},
         "{\"errors\":[{\"code\":\"SE_FS_INVALIDATED_FILE\",\"description\":\"File "
         "'docs/plan.txt' was changed on Read-Only agent, it won't be synced\"}]}"},
        {"several: a level's files come before its folders, then the others' count",
         {ReadOnlyEditsWarning({{"docs", "deep", "a.txt"}, {"docs", "z.txt"}, {"top", "b"}})},
         "{\"errors\":[{\"code\":\"SE_FS_INVALIDATED_FILE\",\"description\":\"File "
         "'docs/z.txt' and 2 more were changed on Read-Only agent, they won't be synced\"}]}"},
        {"an emptied tree of edited files gives nothing",
         {std::make_shared<TransferWarningInvalidatedFiles>(std::make_shared<FilesTree>())},
         "{\"errors\":[]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorsJson(c.records), c.json);
    }

    // The user chose not to see it: nor does the server.
    auto ignored = WithFiles<TransferWarningFileLocked>({"a"});
    // The record does hold a file, so the empty list below comes from the flag and not from a lack
    // of content.
    ignored->SetIgnored(true);
    EXPECT_EQ(ErrorsJson({ignored}), "{\"errors\":[]}");

    auto names = std::make_shared<TransferWarningConflictFileName>();
    // The two calls pass paths that differ in case alone, with the same second argument. They
    // still count as two files: after the second call the text names the first path and 1 more.
    names->SetFile("/srv/f/Readme", "README");
    EXPECT_EQ(ErrorsJson({names}),
              "{\"errors\":[{\"code\":\"SE_FS_CONFLICT_FILENAME\",\"description\":\"There is "
              "unresolved file name conflict on file '/srv/f/Readme'\"}]}");
    names->SetFile("/srv/f/readme", "README");
    EXPECT_EQ(ErrorsJson({names}),
              "{\"errors\":[{\"code\":\"SE_FS_CONFLICT_FILENAME\",\"description\":\"There is "
              "unresolved file name conflict on file '/srv/f/Readme' and 1 more\"}]}");
}

// A warning of trackers out of reach: per tracker its IPv4 and IPv6 text
// ("" for none) and its failed connections.
std::shared_ptr<TransferWarningTrackerError> TrackersOutOfReach(
    const std::vector<std::pair<std::pair<const char*, const char*>, std::vector<TrackerAttempt>>>&
        servers) {
    auto warning = std::make_shared<TransferWarningTrackerError>();
    for (const auto& [addresses, attempts] : servers) {
        // An empty text becomes an address without a value, of the IPv4 family for false and of
        // the IPv6 family for true. The expected JSON then has no "ipv4" or "ipv6" key for that
        // tracker, as with the second tracker of the two below.
        const SockAddr ipv4 = *addresses.first ? SockAddr::Parse(addresses.first) : SockAddr(false);
        const SockAddr ipv6 =
            *addresses.second ? SockAddr::Parse(addresses.second) : SockAddr(true);
        warning->SetServer(ipv4, ipv6, attempts);
    }
    return warning;
}

TEST(AgentReportsTest, TrackersOutOfReachAreToldWithEachFailedConnection) {
    // An attempt is a protocol number, an error code and a text. In the expected descriptions 0
    // and 3 go with the IPv4 address, as UTP and TCP, and 1 and 2 with the IPv6 address, again as
    // UTP and TCP. The description joins the attempts of all trackers with " | ", while "data"
    // keeps them grouped by tracker. The code is a name under "code" and a number in the
    // description.
    const struct {
        const char* what;
        std::shared_ptr<TransferWarningTrackerError> warning;
        const char* json;
    } cases[] = {
        {"one tracker known by IPv4 only, its TCP connection closed",
         TrackersOutOfReach(
             {{{"127.0.0.1:3000", ""},
               {{3, SE_TRACKER_CONNECTION_CLOSED, "Tracker connection is closed by server"}}}}),
         R"({"errors":[{"code":"SE_NO_TRACKER_CONNECTION","data":{"trackers":[{"errors":[)"
         R"({"code":"SE_TRACKER_CONNECTION_CLOSED","protocol":3,"str":"Tracker connection is )"
         R"(closed by server"}],"ipv4":"127.0.0.1:3000"}]},"description":"Failed to connect to )"
         R"(tracker: 127.0.0.1:3000/TCP code=32770 error=Tracker connection is closed by )"
         R"(server"}]})"},
        {"each connection dials the address of its family; pieces of all trackers in order",
         TrackersOutOfReach(
             {{{"10.0.0.1:3000", "[2001:db8::1]:3000"},
               {{0, SE_NET_TIMEOUT, "t0"}, {1, SE_NET_TIMEOUT, "t1"}, {2, SE_NET_TIMEOUT, "t2"}}},
              {{"", "[2001:db8::2]:4000"}, {{1, SE_NET_TIMEOUT, "t3"}}}}),
         R"({"errors":[{"code":"SE_NO_TRACKER_CONNECTION","data":{"trackers":[{"errors":[)"
         R"({"code":"SE_NET_TIMEOUT","protocol":0,"str":"t0"},{"code":"SE_NET_TIMEOUT",)"
         R"("protocol":1,"str":"t1"},{"code":"SE_NET_TIMEOUT","protocol":2,"str":"t2"}],)"
         R"("ipv4":"10.0.0.1:3000","ipv6":"[2001:db8::1]:3000"},{"errors":[{"code":)"
         R"("SE_NET_TIMEOUT","protocol":1,"str":"t3"}],"ipv6":"[2001:db8::2]:4000"}]},)"
         R"("description":"Failed to connect to tracker: 10.0.0.1:3000/UTP code=32772 )"
         R"(error=t0 | [2001:db8::1]:3000/UTP code=32772 error=t1 | [2001:db8::1]:3000/TCP )"
         R"(code=32772 error=t2 | [2001:db8::2]:4000/UTP code=32772 error=t3"}]})"},
        {"an error text that looks like a format is taken as it is",
         TrackersOutOfReach({{{"10.0.0.1:3000", ""}, {{3, SE_NET_TIMEOUT, "%s%d%n"}}}}),
         R"({"errors":[{"code":"SE_NO_TRACKER_CONNECTION","data":{"trackers":[{"errors":[)"
         R"({"code":"SE_NET_TIMEOUT","protocol":3,"str":"%s%d%n"}],"ipv4":"10.0.0.1:3000"}]},)"
         R"("description":"Failed to connect to tracker: 10.0.0.1:3000/TCP code=32772 )"
         R"(error=%s%d%n"}]})"},
        {"every tracker answered again: nothing", TrackersOutOfReach({}), R"({"errors":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorsJson({c.warning}), c.json);
    }
}

// With no file the call returns false and must leave the caller's text alone. With one file the
// first format is used; the second, with its %d for the number of others, is for several files.
TEST(AgentReportsTest, TheFileTextNeedsAFile) {
    TransferWarningFileModified none;
    std::string text = "untouched";
    EXPECT_FALSE(FormatFileErrorText(none, "one %s", "%s and %d", text));
    EXPECT_EQ(text, "untouched");
    none.AddFile("x");
    EXPECT_TRUE(FormatFileErrorText(none, "one %s", "%s and %d", text));
    EXPECT_EQ(text, "one x");
}

// Bencoded integers are signed here, so both figures of the first volume are too large: capacity
// is 2^64-1, and free_space is 2^63, one more than the maximum. Both come out as
// 9223372036854775807 where a plain cast would turn them negative. The second volume shows that
// ordinary sizes pass unchanged.
TEST(AgentReportsTest, VolumesPastTheLargestSignedSizeAreClamped) {
    DriveInfo huge;
    huge.kind = DISK_KIND_NETWORK;
    huge.id = 7;
    huge.capacity = ~0ULL;
    huge.free_space = (1ULL << 63);
    huge.path = "/mnt/big";
    DriveInfo small;
    small.kind = DISK_KIND_SOLID_STATE;
    small.id = 8;
    small.capacity = 1000;
    small.free_space = 10;
    small.path = "/";
    BencodedList volumes;
    // The entries come out in the order given; the keys inside each entry are sorted.
    WriteVolumes(volumes, {huge, small});
    EXPECT_EQ(BencEntity::ToJsonString(volumes),
              "[{\"free\":9223372036854775807,\"id\":7,\"path\":\"/mnt/big\",\"total\":"
              "9223372036854775807,\"type\":4},{\"free\":10,\"id\":8,\"path\":\"/\",\"total\":1000,"
              "\"type\":2}]");
}

// The backlog is late once the oldest record is older than two intervals. The delay is then its
// age cut down to whole minutes, in seconds: 130 gives 120 and 3725 gives 3720. At 21 seconds with
// an interval of 10 it is late, so the count is told, but the delay is still 0.
TEST(AgentReportsTest, TheBacklogIsToldOnlyWhenItIsLate) {
    struct Case {
        int64_t age;  // of the oldest record; -1: none waits
        uint64_t count;
        int64_t interval;
        int64_t queue;
        int64_t delay;
    };
    const Case cases[] = {
        {130, 40, 10, 40, 120},                     // late: the count and whole minutes
        {15, 40, 10, 0, 0},                         // within two intervals
        {20, 5, 10, 0, 0},                          // exactly two intervals is not late
        {21, 5, 10, 5, 0},                          // late, under a minute
        {3725, 9, 60, 9, 3720}, {-1, 0, 10, 0, 0},  // nothing waits
    };
    const int64_t now = 1700000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        BencodedDict events;
        // For a row with age -1 the time of the oldest record is passed as 0, which stands for no
        // record waiting.
        WriteEventsBacklog(events, now, c.age < 0 ? 0 : now - c.age, c.count, c.interval);
        // The default of -1 tells a missing key from a written 0: both keys must be present even
        // when there is nothing late to report.
        EXPECT_EQ(events.GetInt64("queue", -1), c.queue);
        EXPECT_EQ(events.GetInt64("delay", -1), c.delay);
    }
}

TEST(AgentReportsTest, TrafficFiguresHaveTheirKeys) {
    // Every field gets a different value, so two figures written under each other's keys would
    // show in the JSON. The largest unsigned value in active_connections must be clamped to the
    // signed maximum like the volume sizes.
    TrafficFigures figures;
    figures.eta_up = 1;
    figures.eta_down = 2;
    figures.left_up = 3;
    figures.left_down = 4;
    figures.speed_up = 5;
    figures.speed_down = 6;
    figures.disconnects = 7;
    figures.uploaded = 8;
    figures.downloaded = 9;
    figures.files_downloaded = 10;
    figures.connections = 11;
    figures.active_connections = ~0ULL;
    BencodedDict report;
    WriteTrafficStats(report, figures);
    // Checks the nesting too: the disconnects belong under "speed" and the number of downloaded
    // files under "transferred".
    EXPECT_EQ(BencEntity::ToJsonString(report),
              "{\"activeConnections\":9223372036854775807,\"connections\":11,\"diff\":{\"down\":4,"
              "\"up\":3},\"eta\":{\"down\":2,\"up\":1},\"speed\":{\"disconnects\":7,\"down\":6,"
              "\"up\":5},\"transferred\":{\"down\":9,\"files_down\":10,\"up\":8}}");
}

}  // namespace
