#include "sync/core/folder_conflicts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ConflictCase {
    const char* name;
    FolderConflictTarget folder;
    FolderConflictRequest request;
    SYNC_ERROR expected;
};

FolderConflictTarget Folder(const std::string& path, bool can_write = true,
                            bool selective = false, int32_t controller_kind = 0) {
    FolderConflictTarget folder;
    folder.path = path;
    folder.key_id = "key-one";
    folder.has_files_controller = true;
    folder.controller_kind = controller_kind;
    folder.can_write = can_write;
    folder.selective_sync = selective;
    return folder;
}

FolderConflictRequest Request(const std::string& path, int32_t kind = 0, bool link = false,
                              bool selective = false) {
    FolderConflictRequest request;
    request.path = path;
    request.kind = kind;
    request.has_link = link;
    request.selective_sync = selective;
    return request;
}

TEST(FolderConflictsTest, CodesFollowPlaceKindKeyAndSelectiveSync) {
    const std::string f = "/srv/share/f";
    FolderConflictTarget no_controller = Folder(f);
    no_controller.has_files_controller = false;
    FolderConflictRequest same_key = Request("/elsewhere");
    same_key.key_id = "key-one";
    same_key.key_decides = true;
    FolderConflictRequest copy_of_share = same_key;
    copy_of_share.has_source_folder = true;
    FolderConflictRequest key_not_deciding = same_key;
    key_not_deciding.key_decides = false;

    const ConflictCase cases[] = {
        {"same path", Folder(f), Request(f), SE_SM_DUPLICATE_FOLDER},
        // Cloud locations are compared as they are written, never resolved
        // on the local disk.
        {"same cloud place", Folder("cloud:/s3/a/b/x"), Request("cloud:/s3/a/b/x"),
         SE_SM_DUPLICATE_FOLDER},
        {"cloud place below a local folder's name", Folder(f), Request("cloud:/s3/a/b/x"),
         SE_NO_ERROR},
        {"local place beside a cloud folder", Folder("cloud:/s3/a/b/x"), Request(f),
         SE_NO_ERROR},
        {"bare scheme", Folder("cloud:"), Request("cloud:/s3/a/b/x"), SE_NO_ERROR},
        {"same path, trailing slash", Folder(f), Request(f + "/"), SE_SM_DUPLICATE_FOLDER},
        {"same path, dot components", Folder(f), Request("/srv/share/./x/../f"),
         SE_SM_DUPLICATE_FOLDER},
        {"inside a writable folder", Folder(f), Request(f + "/sub"), SE_NO_ERROR},
        {"inside, selective request", Folder(f), Request(f + "/sub", 0, false, true),
         SE_SM_PARENT_NESTED_FOLDER},
        {"inside, selective folder", Folder(f, true, true), Request(f + "/sub"),
         SE_SM_PARENT_NESTED_FOLDER},
        {"inside, from a link", Folder(f), Request(f + "/sub", 0, true),
         SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"inside a read-only folder", Folder(f, false), Request(f + "/sub"),
         SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"inside, request kind 1", Folder(f), Request(f + "/sub", 1),
         SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
        {"around a writable folder", Folder(f), Request("/srv/share"), SE_NO_ERROR},
        {"around, selective request", Folder(f), Request("/srv/share", 0, false, true),
         SE_SM_CHILD_NESTED_FOLDER},
        {"around, selective folder", Folder(f, true, true), Request("/srv"),
         SE_SM_CHILD_NESTED_FOLDER},
        {"around, from a link", Folder(f), Request("/srv/share", 0, true),
         SE_SM_SYNC_FOLDER_INSIDE_FOLDER},
        {"around a read-only folder", Folder(f, false), Request("/srv"),
         SE_SM_SYNC_FOLDER_INSIDE_FOLDER},
        {"name prefix is not nesting", Folder(f), Request(f + "2"), SE_NO_ERROR},
        {"unrelated", Folder(f), Request("/home/user/f"), SE_NO_ERROR},
        {"same key decides", Folder(f), same_key, SE_SM_DUPLICATE_FOLDER},
        {"local copy of the same share", Folder(f), copy_of_share, SE_NO_ERROR},
        {"key not asked to decide", Folder(f), key_not_deciding, SE_NO_ERROR},
        {"folder without files controller", no_controller, Request(f), SE_NO_ERROR},
        {"request kind 2", Folder(f), Request(f, 2), SE_NO_ERROR},
        {"request kind 3", Folder(f), Request(f, 3), SE_NO_ERROR},
        {"request kind 4", Folder(f), Request(f, 4), SE_NO_ERROR},
        {"folder controller kind 2", Folder(f, true, false, 2), Request(f), SE_NO_ERROR},
        {"folder controller kind 4", Folder(f, true, false, 4), Request(f), SE_NO_ERROR},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckFolderConflict(c.folder, c.request), c.expected);
    }
}

TEST(FolderConflictsTest, FirstConflictInListOrderWins) {
    std::vector<FolderConflictTarget> folders = {Folder("/a"), Folder("/a/b", false),
                                                 Folder("/a/b/c")};
    EXPECT_EQ(CheckFolderConflicts(folders, Request("/a/b/c")), SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
    EXPECT_EQ(CheckFolderConflicts({folders[2], folders[1]}, Request("/a/b/c")),
              SE_SM_DUPLICATE_FOLDER);
    EXPECT_EQ(CheckFolderConflicts({}, Request("/a")), SE_NO_ERROR);
    EXPECT_EQ(CheckFolderConflicts({Folder("/a")}, Request("/a/x")), SE_NO_ERROR);
}

}  // namespace
