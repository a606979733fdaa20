// The null implementations of the interfaces later subsystems fill answer
// "not available" or failure, never success, and the interfaces themselves
// have no default that could answer for a missing override.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "sync/core/http/http_client.h"
#include "sync/desktop/app_command.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/folder_paths.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/torrent/null_torrent_controller.h"
#include "sync/transfer/base_transfer.h"
#include "sync/util/exit_status.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/files/path_vector.h"
#include "sync/util/platform/platform_services.h"

namespace {

// Each assert holds as long as one pure method is left in the class, so none of these can be
// created as it stands. An implementation that forgets such a method then fails to compile where
// it is created, instead of answering with a default.
static_assert(std::is_abstract_v<BaseTransfer>);
// Here the base is the concrete controller a running core's folders hold, so it cannot be asserted
// abstract. A method the null one does not override answers as the real one does, which is why the
// rows below ask it so many questions.
static_assert(std::is_base_of_v<SyncFilesController, NullSyncFilesController>);
static_assert(std::is_abstract_v<EntryTorrents>);
static_assert(std::is_abstract_v<TorrentController>);
static_assert(std::is_abstract_v<HttpClient>);
static_assert(std::is_abstract_v<PlatformServices>);

// One row of the table: the check returns a bool instead of asserting itself, so that the loop can
// name the row that failed.
struct NullCase {
    const char* what;
    // True when the null implementation answered as it must.
    std::function<bool()> answers_not_available;
};

// The objects are shared by the rows, which capture them by reference and run in table order.
// State left by one row, such as the started scan, is still there for the next.
TEST(NullImplementationsTest, EveryAnswerIsNotAvailableOrFailure) {
    NullSyncFilesController files;
    NullTorrentController torrents;
    NullHttpClient http;
    NullPlatformServices platform;
    const SyncFileEntry entry;

    const NullCase cases[] = {
        {"files: rescan", [&] { return !files.IsRescanEnabled(); }},
        {"files: periodic scan", [&] { return !files.IsPeriodicScanEnabled(); }},
        {"files: next scan never due",
         [&] { return files.GetNextScanTime() == std::numeric_limits<int64_t>::max(); }},
        {"files: a started scan does not run",
         [&] {
             // The start comes first: an untouched controller would report no scan anyway, so
             // asking without it would prove little.
             files.StartPeriodicScan();
             return !files.IsScanInProgress() && !files.IsTrashScanRunning();
         }},
        {"files: root not known", [&] { return files.GetRootPath().empty(); }},
        {"files: drive not known", [&] { return files.GetDriveId() == DriveInfo::kNoDrive; }},
        {"files: no tree", [&] { return files.GetTree() == nullptr; }},
        {"files: no placeholders", [&] { return !files.Store().UsesPlaceholders(); }},
        {"files: no path lies below an unknown root",
         [&] { return files.Paths().ToLocalPath("/srv/photos/a.jpg").empty(); }},
        {"files: no entry is found",
         [&] {
             PathVector path("a/b", '/');
             return files.FindEntryByPathVector(path) == nullptr &&
                    files.FindEntryByDiskPath(path) == nullptr;
         }},
        {"torrents: nothing loaded for an entry",
         [&] { return !torrents.HasTorrent(entry) && torrents.FindTorrent(entry) == nullptr; }},
        {"torrents: a removal leaves nothing loaded",
         [&] {
             // The entry was never loaded, so the three calls also have to cope with having
             // nothing to remove.
             torrents.RemoveTorrent(entry, "test");
             torrents.UnloadAll();
             torrents.ForceUnload();
             return torrents.IsEmpty() && !torrents.HasTorrent(entry);
         }},
        {"http: no exchange starts and no reply comes",
         [&] {
             // The flag is read right after the call, so it catches a callback made from inside
             // StartRequest. Names under .invalid are reserved and never resolve.
             bool replied = false;
             std::shared_ptr<HttpClientConnection> started =
                 http.StartRequest(HttpRequest(HTTP_GET, "https://example.invalid/sync.conf"),
                                   [&](HttpClientConnection*) { replied = true; });
             return started == nullptr && !replied;
         }},
        {"platform: ending the application ends nothing",
         [&] {
             // The exit status and the posted commands belong to the process, not to the platform
             // object. Both are cleared first, or leftovers of another test would be taken for an
             // effect of this call; the code 4 would show up in GetCode.
             ExitStatus::Set(0, "");
             TakePostedAppCommands();
             platform.TerminateApplication(4, "restart for the update");
             return ExitStatus::GetCode() == 0 && TakePostedAppCommands().empty();
         }},
        {"platform: no restart, and a request is refused",
         [&] {
             // The refusal comes back as kRestartUnderWay, so it is CanRestart that tells a caller
             // no restart is possible here.
             return !platform.CanRestart() &&
                    platform.RestartApplication() == PlatformServices::kRestartUnderWay;
         }},
        {"platform: no folder, name or opener",
         [&] {
             return platform.GetDownloadsDirectory().empty() &&
                    platform.GetSpecialFolder(0).empty() && platform.GetComputerName().empty() &&
                    !platform.OpenUrl("https://example.invalid/") &&
                    platform.BrowseForFolder().empty();
         }},
    };
    // EXPECT goes on after a failed row, so one run names each wrong answer.
    for (const NullCase& c : cases) EXPECT_TRUE(c.answers_not_available()) << c.what;
}

}  // namespace
