// Which implementation of each interface a later subsystem fills the running
// core holds: the real one where it exists, the null one where none does yet.
// A subsystem that brings its implementation changes its row here; one that
// forgets to install it fails this test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <typeinfo>

#include "sync/app/sync_manager.h"
#include "sync/core/add_folder_params.h"
#include "sync/core/http/http_client.h"
#include "sync/core/run_context.h"
#include "sync/fs/download_requests.h"
#include "sync/fs/entry_torrents.h"
#include "sync/fs/null_sync_files_controller.h"
#include "sync/http/pipe_http_client.h"
#include "sync/keys/sync_secret.h"
#include "sync/settings/sync_error.h"
#include "sync/torrent/torrent_controller_impl.h"
#include "sync/transfer/base_transfer.h"
#include "tests/core/core_storage_fixture.h"

namespace {

using InstalledImplementationsTest = CoreStorageTest;

TEST_F(InstalledImplementationsTest, RunningCoreHoldsTheNullOnesWhereNoRealOneExists) {
    SyncManager* manager = StartCore();
    ASSERT_NE(manager, nullptr);
    const std::string path = dir_ + "/photos";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    AddFolderParams params;
    params.path = path;
    params.secret = SyncSecret::GenerateA();
    ASSERT_FALSE(params.secret.empty());
    SYNC_ERROR error = SE_OPERATION_DENIED;
    BaseTransfer* folder = manager->AddFolder(params, &error);
    ASSERT_NE(folder, nullptr) << error;
    ASSERT_NE(folder->GetFilesController(), nullptr);
    ASSERT_NE(manager->GetRunContext(), nullptr);
    ASSERT_NE(manager->GetRunContext()->http_client, nullptr);

    struct Row {
        const char* what;
        const std::type_info& installed;
        const std::type_info& expected;
    };
    // Taken first: typeid of a call's result would make the call in the
    // operand, which clang warns of.
    const auto& torrent = *manager->GetTorrentController();
    const auto& files = *folder->GetFilesController();
    const auto& http = *manager->GetRunContext()->http_client;
    const Row rows[] = {
        {"torrent controller", typeid(torrent), typeid(TorrentControllerImpl)},
        // A folder of a running core is indexed by the real one.
        {"a folder's files controller", typeid(files), typeid(SyncFilesController)},
        {"the HTTP client", typeid(http), typeid(PipeHttpClient)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.installed, row.expected)
            << row.what << ": " << row.installed.name() << " instead of " << row.expected.name();
    }
    // A folder's entries stop and drop their transfers in the core's own
    // controller, the one the folders load them into.
    const EntryTorrents* core_torrents = manager->GetTorrentController();
    EXPECT_EQ(folder->GetFilesController()->Reports().GetEntryTorrents().get(), core_torrents);
    // Entries that lack their content ask the folder itself, which looks for
    // peers to fetch it from.
    const DownloadRequests* asked = &folder->GetFilesController()->Reports().GetDownloadRequests();
    EXPECT_EQ(asked, static_cast<const DownloadRequests*>(folder));
}

}  // namespace
