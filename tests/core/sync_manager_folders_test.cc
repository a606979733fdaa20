/*
 * Puts a SyncManager through its folder handling without starting the core: ordering, lookup,
 * removal, conflict checks, allowed places and requests that AddFolder refuses. Add makes a
 * FakeFolder on the heap, gives it a transfer id and hands it to the manager through
 * AddLoadedFolder. The fake answers the manager from plain fields, which a test may change after
 * the folder was added. RemoveSelf and the destructor write to one log shared through the fixture,
 * so a test can see which removal was asked for, with which flags, and when the object died.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/core/sync_manager.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/base_transfer.h"

namespace {

// The log pointer must outlive the object, since the destructor still writes to it.
struct FakeFolder : BaseTransfer {
    FakeFolder(std::string name, int32_t priority, std::vector<std::string>* log)
        : name(std::move(name)), priority(priority), log(log) {}
    ~FakeFolder() override { log->push_back("destroyed " + name); }
    int32_t GetPriority() const override { return priority; }
    std::string GetPath() const override { return path; }
    std::string GetKeyId() const override { return key; }
    bool IsLocalSyncCopy() const override { return copy; }
    bool IsServiceFolder() const override { return service; }
    bool CanWrite() const override { return true; }
    int32_t GetTransferKind() const override { return kind; }
    bool RemoveSelf(bool keep_files, bool keep_copies) override {
        // The entry is written before the answer is given, so a refused removal leaves a trace
        // too. With both flags set it reads "remove b keep-files keep-copies".
        log->push_back("remove " + name + (keep_files ? " keep-files" : "") +
                       (keep_copies ? " keep-copies" : ""));
        return !refuse;
    }

    std::string name;
    int32_t priority;
    std::vector<std::string>* log;
    // Here name is the member, not the constructor's parameter, which has been moved from by now.
    // It must stay declared above path and key, because members are initialized in declaration
    // order. "docs" gives "/srv/docs".
    std::string path = "/srv/" + name;
    std::string key = "key-" + name;
    bool copy = false;
    bool service = false;
    bool refuse = false;
    int32_t kind = 0;
};

class SyncManagerFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        SyncManager::Create();
        manager_ = SyncManager::GetInstance();
    }
    // Runs while log_ still exists, so a folder deleted during Destroy can write its last entry.
    void TearDown() override { SyncManager::Destroy(); }

    // The manager owns the folder from here on. A successful removal deletes it, so the returned
    // pointer is good only until then.
    FakeFolder* Add(const std::string& name, int32_t priority = 0) {
        auto* folder = new FakeFolder(name, priority, &log_);
        // Ids count up from 100 in the order of adding, so the 9999 and 12345 used below match no
        // folder.
        folder->SetTransferId(next_id_++);
        manager_->AddLoadedFolder(folder);
        return folder;
    }

    std::vector<std::string> Names(const std::vector<BaseTransfer*>& list) {
        std::vector<std::string> names;
        // The downcast is unchecked, so the list may hold nothing but FakeFolder objects.
        for (BaseTransfer* t : list) names.push_back(static_cast<FakeFolder*>(t)->name);
        return names;
    }

    SyncManager* manager_ = nullptr;
    std::vector<std::string> log_;
    uint64_t next_id_ = 100;
};

TEST_F(SyncManagerFoldersTest, ListsStayInPriorityOrderAndEqualPrioritiesKeepTheirArrival) {
    Add("low", 1);
    Add("high", 5);
    Add("mid", 3);
    Add("high2", 5);
    // Built by hand because Add would pass it to AddLoadedFolder. Its kind is set before the
    // manager sees it.
    auto* job = new FakeFolder("job", 9, &log_);
    job->kind = 1;
    manager_->AddTransferJob(job);
    EXPECT_EQ(Names(manager_->GetFolders()),
              (std::vector<std::string>{"high", "high2", "mid", "low"}));
    EXPECT_EQ(Names(manager_->GetTransferJobs()), (std::vector<std::string>{"job"}));
    // Priority 9 puts the job ahead of the folders. high stays before high2, both at 5, because it
    // was added first.
    EXPECT_EQ(Names(manager_->GetAllTransfers()),
              (std::vector<std::string>{"job", "high", "high2", "mid", "low"}));
}

TEST_F(SyncManagerFoldersTest, RefusedRemovalKeepsTheFolderInPlace) {
    Add("a", 3);
    FakeFolder* b = Add("b", 2);
    Add("c", 1);
    b->refuse = true;
    EXPECT_FALSE(manager_->RemoveFolder(b, true, false));
    EXPECT_EQ(Names(manager_->GetFolders()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(manager_->GetAllTransfers().size(), 3u);
    // The exact match also shows that b was not deleted, as its destructor would have added a
    // second entry.
    EXPECT_EQ(log_, (std::vector<std::string>{"remove b keep-files"}));

    // The refused folder is still alive, so the test can change its answer and try again.
    b->refuse = false;
    log_.clear();
    EXPECT_TRUE(manager_->RemoveFolderById(b->GetTransferId(), false, true));
    // RemoveSelf is asked first and the object is deleted only after it agreed. From here on b
    // points to a deleted object.
    EXPECT_EQ(log_, (std::vector<std::string>{"remove b keep-copies", "destroyed b"}));
    EXPECT_EQ(Names(manager_->GetFolders()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(manager_->GetAllTransfers().size(), 2u);

    // Not a folder of this manager, or none at all: nothing happens.
    FakeFolder stranger("stranger", 0, &log_);
    // The stranger would agree to its removal, so the false comes from the manager. An unchanged
    // list is not enough here: deleting this stack object would be an error in itself.
    EXPECT_FALSE(manager_->RemoveFolder(&stranger, false, false));
    EXPECT_FALSE(manager_->RemoveFolder(nullptr, false, false));
    EXPECT_FALSE(manager_->RemoveFolderById(9999, false, false));
}

TEST_F(SyncManagerFoldersTest, LookupsFindTheFirstMatchInListOrder) {
    FakeFolder* original = Add("photos", 1);
    FakeFolder* copy = Add("photos-copy", 2);
    copy->key = original->key;
    copy->copy = true;
    FakeFolder* service = Add("device", 0);
    service->service = true;

    // The list runs photos-copy 2, photos 1, device 0. The copy has the same key and stands first,
    // so a plain first match on the key would return the copy instead of the original.
    EXPECT_EQ(manager_->FindFolderByKey(original->key), original);
    EXPECT_TRUE(manager_->HasFolderWithKey(original->key));
    EXPECT_FALSE(manager_->HasFolderWithKey("key-none"));
    // Starts at a value that no index can have here, so the check proves that the lookup wrote it.
    // photos is at 1, behind the copy with its higher priority.
    size_t index = 99;
    EXPECT_EQ(manager_->FindFolderById(original->GetTransferId(), &index), original);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(manager_->FindTransferById(copy->GetTransferId()), copy);
    EXPECT_EQ(manager_->FindFolderById(12345), nullptr);
    // The path is brought to its plain form before it is compared: "/srv/x/../photos/./" becomes
    // "/srv/photos".
    EXPECT_EQ(manager_->FindFolderByPath("/srv/x/../photos/./"), original);
    // A mere prefix of a folder's path is no match.
    EXPECT_EQ(manager_->FindFolderByPath("/srv/photo"), nullptr);
    // Without a files controller a folder holds no paths.
    EXPECT_EQ(manager_->FindFolderContainingPath("/srv/photos/a.jpg"), nullptr);
    EXPECT_EQ(manager_->CountUserFolders(), 2u);
}

TEST_F(SyncManagerFoldersTest, RemovingAFolderTakesItsLocalCopiesAlong) {
    FakeFolder* original = Add("docs", 1);
    FakeFolder* copy = Add("docs-copy", 0);
    copy->key = original->key;
    copy->copy = true;
    Add("other", 0);
    // The copy carries the key of docs and has its copy flag set. The third folder has the same
    // priority as the copy but its own key, "key-other", and so it stays. The original's path
    // comes first in the result.
    std::vector<std::string> removed = manager_->RemoveFolderWithCopies(original, false, false);
    EXPECT_EQ(removed, (std::vector<std::string>{"/srv/docs", "/srv/docs-copy"}));
    EXPECT_EQ(Names(manager_->GetFolders()), (std::vector<std::string>{"other"}));
}

TEST_F(SyncManagerFoldersTest, ConflictCheckSkipsTheNamedFolder) {
    FakeFolder* a = Add("a");
    FolderConflictRequest request;
    // This is the very path that the fake gave to a, so only the missing files controller keeps it
    // from being a conflict.
    request.path = "/srv/a";
    // A folder without a files controller is passed over for paths, but the
    // key still decides when asked to.
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_NO_ERROR);
    request.key_id = a->key;
    request.key_decides = true;
    EXPECT_EQ(manager_->CheckFolderConflicts(nullptr, request), SE_SM_DUPLICATE_FOLDER);
    // The first argument names the folder to leave out. With nullptr the key of a counts as a
    // duplicate; with a given, its only match is skipped.
    EXPECT_EQ(manager_->CheckFolderConflicts(a, request), SE_NO_ERROR);
}

TEST_F(SyncManagerFoldersTest, DirectoryRootLimitsFolderPlaces) {
    // As long as no root is set, the default place is "/" and even "/etc" is allowed.
    EXPECT_EQ(manager_->GetDefaultFolderPath(false), "/");
    EXPECT_TRUE(manager_->IsPathAllowed("/etc", DirectoryRoot::kFolder, nullptr));
    // A directory that does not exist is refused as a root.
    EXPECT_FALSE(manager_->SetDirectoryRoot("/definitely/not/here"));
    ASSERT_TRUE(manager_->SetDirectoryRoot("/tmp"));
    manager_->SetDirectoryRootPolicy(DirectoryRoot::kBelowRoot);
    EXPECT_EQ(manager_->GetDefaultFolderPath(false), "/tmp");
    EXPECT_FALSE(manager_->IsPathAllowed("/etc", DirectoryRoot::kFolder, nullptr));
    // Under this policy the root itself is refused as well; a folder has to lie below it.
    EXPECT_FALSE(manager_->IsPathAllowed("/tmp", DirectoryRoot::kFolder, nullptr));
    std::string canonical;
    // A relative path is taken from the root, and the full path comes back through the last
    // argument.
    EXPECT_TRUE(manager_->IsPathAllowed("new-folder", DirectoryRoot::kFolder, &canonical));
    EXPECT_EQ(canonical, "/tmp/new-folder");
}

}  // namespace

namespace {

struct AddCase {
    const char* name;
    AddFolderParams params;
    SYNC_ERROR expected;
};

// Other fields of the request keep their defaults. A case that needs a secret or a link sets it on
// the returned object.
AddFolderParams Params(const std::string& path, int32_t type = 0, int32_t kind = 0) {
    AddFolderParams params;
    params.path = path;
    params.folder_type = type;
    params.kind = kind;
    return params;
}

TEST_F(SyncManagerFoldersTest, AddFolderRefusesBadRequestsBeforeMakingAnything) {
    ASSERT_TRUE(manager_->SetDirectoryRoot("/tmp"));
    manager_->SetDirectoryRootPolicy(DirectoryRoot::kBelowRoot);
    // "/tmp/x" lies below the root, so its path gives no reason to refuse and the secret has to
    // decide.
    AddFolderParams bad_secret = Params("/tmp/x");
    bad_secret.secret = "not a secret";
    AddFolderParams linked = Params("/tmp/x");
    linked.link = "https://link.example/#f=x";
    // "../etc/x" starts from the root "/tmp" and so means "/etc/x", which is outside. An empty
    // path gives SE_FS_NO_FOLDER for kinds 0 and 1, while the request of kind 2 gets as far as its
    // folder type, 99.
    const AddCase cases[] = {
        {"neither path nor link", Params(""), SE_FS_NO_FOLDER},
        {"neither, kind 1", Params("", 0, 1), SE_FS_NO_FOLDER},
        {"unparsable secret", bad_secret, SE_SM_INVALID_SECRET},
        {"outside the root", Params("/etc/x"), SE_FS_RESTRICTED_AREA},
        {"the root itself below-root", Params("/tmp"), SE_FS_RESTRICTED_AREA},
        {"relative path climbing out", Params("../etc/x"), SE_FS_RESTRICTED_AREA},
        {"unknown folder type", Params("/tmp/x", 99), SE_SM_INVALID_FOLDER_TYPE},
        {"path-less request of kind 2", Params("", 99, 2), SE_SM_INVALID_FOLDER_TYPE},
        {"share link without the user's identity", linked, SE_SM_NO_IDENTITY},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, so an error left from the case before cannot pass for this
        // one's.
        SYNC_ERROR error = SE_NO_ERROR;
        EXPECT_EQ(manager_->AddFolder(c.params, &error), nullptr);
        EXPECT_EQ(error, c.expected);
    }
    // Looked at after all cases, so a folder left behind by any one of them would show.
    EXPECT_TRUE(manager_->GetFolders().empty());
    EXPECT_TRUE(manager_->GetAllTransfers().empty());
}

}  // namespace
