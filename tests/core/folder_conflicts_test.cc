/*
 * Checks which error a requested folder gets against folders already present, and the index that
 * narrows down which of them need checking. The first tests pin the codes for one pair and for a
 * list. The index tests then compare Candidates with those plain checks on random input and on
 * fixed sets of places. The index identifies a folder by its address, so the tests keep their
 * folder vectors at a fixed size once folders are added.
 */
#include "sync/core/folder_conflicts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

struct ConflictCase {
    const char* name;
    FolderConflictTarget folder;
    FolderConflictRequest request;
    SYNC_ERROR expected;
};

// The defaults describe a folder that can conflict: it has a files controller and a kind of 0.
// Every folder built here shares the key "key-one", so a test that needs a different key must set
// it afterwards.
FolderConflictTarget Folder(const std::string& path, bool can_write = true, bool selective = false,
                            int32_t controller_kind = 0) {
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
    // The key fields keep their defaults, so a request built here conflicts by place alone until a
    // test sets key_id and key_decides.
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
    // The path is unrelated to the folder's, so only the key can cause a conflict. The two copies
    // below each change one flag, and either change is enough to lift it.
    FolderConflictRequest same_key = Request("/elsewhere");
    same_key.key_id = "key-one";
    same_key.key_decides = true;
    FolderConflictRequest copy_of_share = same_key;
    copy_of_share.has_source_folder = true;
    FolderConflictRequest key_not_deciding = same_key;
    key_not_deciding.key_decides = false;

    // An equal place is a duplicate. For nesting, a link, a read-only folder or request kind 1
    // gives the "inside" codes, selective sync on either side gives the "nested" codes, and
    // otherwise nesting is allowed. Request kinds 2 to 4, folder kinds 2 and 4 and a missing files
    // controller rule out a conflict even for the same path.
    const ConflictCase cases[] = {
        {"same path", Folder(f), Request(f), SE_SM_DUPLICATE_FOLDER},
        // Cloud locations are compared as they are written, never resolved
        // on the local disk.
        {"same cloud place", Folder("cloud:/s3/a/b/x"), Request("cloud:/s3/a/b/x"),
         SE_SM_DUPLICATE_FOLDER},
        {"cloud place below a local folder's name", Folder(f), Request("cloud:/s3/a/b/x"),
         SE_NO_ERROR},
        {"local place beside a cloud folder", Folder("cloud:/s3/a/b/x"), Request(f), SE_NO_ERROR},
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
    // The request lies inside writable "/a", which is no conflict, so the search goes on to
    // read-only "/a/b" and stops there, before the exact match "/a/b/c". With the last two folders
    // swapped, the exact match comes first and its code is returned.
    std::vector<FolderConflictTarget> folders = {Folder("/a"), Folder("/a/b", false),
                                                 Folder("/a/b/c")};
    EXPECT_EQ(CheckFolderConflicts(folders, Request("/a/b/c")), SE_SM_FOLDER_INSIDE_SYNC_FOLDER);
    EXPECT_EQ(CheckFolderConflicts({folders[2], folders[1]}, Request("/a/b/c")),
              SE_SM_DUPLICATE_FOLDER);
    EXPECT_EQ(CheckFolderConflicts({}, Request("/a")), SE_NO_ERROR);
    EXPECT_EQ(CheckFolderConflicts({Folder("/a")}, Request("/a/x")), SE_NO_ERROR);
}

// ---- the index ----

std::set<const void*> CandidateSet(const FolderConflictIndex& index,
                                   const FolderConflictRequest& request) {
    // A set of addresses makes the comparison independent of the order in which candidates are
    // returned.
    std::set<const void*> found;
    for (const FolderConflictIndex::Candidate& candidate : index.Candidates(request))
        found.insert(candidate.folder);
    return found;
}

// The index against the plain check over every folder: whatever the places,
// keys and kinds, each folder the plain check finds in conflict is among the
// candidates, and the candidates hold only folders of the request's key or
// its line of places.
TEST(FolderConflictIndexTest, CandidatesHoldEveryConflictingFolder) {
    const std::vector<std::string> places = {"/",        "/a", "/a/b", "/a/b/c", "/a/bc",
                                             "/a/b/c/d", "/b", "/ab",  "/a/./b", "/b/a"};
    const std::vector<std::string> keys = {"", "k1", "k2"};
    // The fixed seed gives the same folders and requests on every run, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int round = 0; round < 200; ++round) {
        // Sized once, with one to eight folders, before any address goes into the index; growing
        // the vector later could move its elements.
        std::vector<FolderConflictTarget> folders(1 + pick(8));
        FolderConflictIndex index;
        for (FolderConflictTarget& folder : folders) {
            folder.path = places[pick(places.size())];
            folder.key_id = keys[pick(keys.size())];
            folder.has_files_controller = pick(4) != 0;
            folder.can_write = pick(2) != 0;
            folder.selective_sync = pick(3) == 0;
            index.Add(&folder, folder.path, folder.key_id);
        }
        FolderConflictRequest request;
        // CheckResolvedFolderConflict below needs a resolved request, and using the same one for
        // the plain check keeps the two results comparable.
        request.path = ResolveFolderPath(places[pick(places.size())]);
        request.key_id = keys[pick(keys.size())];
        request.key_decides = pick(2) != 0;
        request.has_source_folder = pick(4) == 0;
        request.kind = static_cast<int32_t>(pick(5));
        request.has_link = pick(4) == 0;
        request.selective_sync = pick(3) == 0;

        const std::set<const void*> candidates = CandidateSet(index, request);
        for (FolderConflictTarget& folder : folders) {
            SCOPED_TRACE(folder.path + " against " + request.path);
            // The test goes one way only: a conflict must be among the candidates, but a candidate
            // need not conflict. For a request at "/a", a folder at "/a/b" may be a candidate and
            // still be allowed when it is writable.
            if (CheckFolderConflict(folder, request) != SE_NO_ERROR) {
                EXPECT_TRUE(candidates.count(&folder));
            }
            // Resolving the folder's path beforehand must not change the result, as with "/a/./b",
            // which names the same place as "/a/b".
            FolderConflictTarget resolved = folder;
            resolved.path = ResolveFolderPath(folder.path);
            EXPECT_EQ(CheckResolvedFolderConflict(resolved, request),
                      CheckFolderConflict(folder, request));
        }
        EXPECT_LE(candidates.size(), folders.size());
    }
}

TEST(FolderConflictIndexTest, OnlyTheLineOfPlacesAndTheKeyAreLookedAt) {
    std::vector<FolderConflictTarget> folders = {Folder("/srv/a"), Folder("/srv/a/in"),
                                                 Folder("/srv"),   Folder("/srv/ab"),
                                                 Folder("/other"), Folder("/srv/b")};
    folders[5].key_id = "key-b";
    FolderConflictIndex index;
    for (FolderConflictTarget& folder : folders) index.Add(&folder, folder.path, folder.key_id);
    FolderConflictRequest request = Request("/srv/a");
    request.key_id = "key-b";
    request.key_decides = true;
    // Folder 0 is the place itself, 1 lies below it, 2 above it, and 5 is found by its key alone.
    // "/srv/ab" shares only leading text with "/srv/a", and "/other" shares neither place nor key.
    EXPECT_EQ(CandidateSet(index, request),
              (std::set<const void*>{&folders[0], &folders[1], &folders[2], &folders[5]}));

    // A folder that left is no candidate; one added again is.
    index.Remove(&folders[1]);
    // Removing a folder that is no longer held does nothing, so the size drops by one and not two.
    index.Remove(&folders[1]);
    EXPECT_EQ(index.Size(), folders.size() - 1);
    EXPECT_EQ(CandidateSet(index, Request("/srv/a/in")),
              (std::set<const void*>{&folders[0], &folders[2]}));
    index.Add(&folders[1], "/srv/a/in", "key-one");
    // Adding the same address again leaves a single entry, so the size returns to six.
    index.Add(&folders[1], "/srv/a/in", "key-one");
    EXPECT_EQ(index.Size(), folders.size());
    EXPECT_EQ(CandidateSet(index, Request("/srv/a/in")),
              (std::set<const void*>{&folders[0], &folders[1], &folders[2]}));
    index.Clear();
    EXPECT_TRUE(index.Candidates(request).empty());
}

// A place is compared by its components, however its text is spelled.
TEST(FolderConflictIndexTest, SpellingsOfOnePlaceMeetThere) {
    // The first path reduces to "/srv/a" and the second to "/srv/b", since ".." cancels "c". In
    // the third request below, "x/.." cancels out and leaves "/srv/a/in", which lies below folder
    // 0 but not below "/srv/ab".
    std::vector<FolderConflictTarget> folders = {Folder("/srv//a/"), Folder("/srv/b/./c/.."),
                                                 Folder("/srv/ab")};
    FolderConflictIndex index;
    for (FolderConflictTarget& folder : folders)
        index.AddResolved(&folder, folder.path, folder.key_id);
    EXPECT_EQ(CandidateSet(index, Request("/srv/a")), (std::set<const void*>{&folders[0]}));
    EXPECT_EQ(CandidateSet(index, Request("/srv/b/")), (std::set<const void*>{&folders[1]}));
    EXPECT_EQ(CandidateSet(index, Request("//srv/./a/x/..//in")),
              (std::set<const void*>{&folders[0]}));
    EXPECT_EQ(CandidateSet(index, Request("/srv")),
              (std::set<const void*>{&folders[0], &folders[1], &folders[2]}));
}

TEST(FolderConflictIndexTest, AFolderIsHeldAtThePlaceItsLinksLeadTo) {
    TempFolder temp;
    ASSERT_TRUE(temp.ok());
    const std::string& dir = temp.path();
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
    // The "photos" folder is never created, so resolving has to follow the link and keep the
    // missing last part of the path.
    FolderConflictTarget folder = Folder(dir + "/link/photos");
    FolderConflictIndex index;
    index.Add(&folder, folder.path, folder.key_id);

    FolderConflictRequest request = Request(ResolveFolderPath(dir + "/real/photos"));
    std::vector<FolderConflictIndex::Candidate> found = index.Candidates(request);
    // An assertion, not an expectation, because the lines below read found[0].
    ASSERT_EQ(found.size(), 1u);
    // The expected path is resolved too, as the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(*found[0].resolved_path, ResolveFolderPath(dir + "/real") + "/photos");
    FolderConflictTarget target = folder;
    // The resolved check works on the paths it is given, so the candidate's resolved path must
    // replace the one spelled through the link before the two can match as duplicates.
    target.path = *found[0].resolved_path;
    EXPECT_EQ(CheckResolvedFolderConflict(target, request), SE_SM_DUPLICATE_FOLDER);
}

}  // namespace
