// Access-control records of files: their dictionary form, what makes one
// complete, and what applying one does to a file.
#include "sync/fs/acl/fs_acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/support/temp_folder.h"

namespace {

using entrytest::B;
using entrytest::Cat;
using entrytest::Dict;
using entrytest::I;

TEST(FSAclTest, RecordsKeepTheirDictionaryForm) {
    const std::string posix = Cat({"d", B("gid"), I(20), B("gn"), B("staff"), B("perm"), I(0644),
                                   B("type"), I(0), B("uid"), I(501), B("un"), B("alice"), "e"});
    const std::string other =
        Cat({"d", B("data"), B("opaque"), B("type"), I(3), B("z"), I(1), "e"});
    for (const std::string& text : {posix, other}) {
        std::unique_ptr<FSAclBase> acl = FSAcl::Create(Dict(text), 2);
        ASSERT_TRUE(acl);
        EXPECT_TRUE(acl->IsComplete());
        EXPECT_EQ(entrytest::Text(acl->Encode()), text);
        EXPECT_TRUE(acl->Clone()->Equals(*acl));
        std::unique_ptr<FSAclBase> decoded = FSAcl::Decode(acl->Encode(), 2);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->Equals(*acl));
    }
    EXPECT_EQ(FSAcl::Create(Dict(other), 2)->GetType(), 3);
    // Records of another kind are kept but never applied here.
    EXPECT_FALSE(FSAcl::Create(Dict(other), 2)->IsValid());
    EXPECT_EQ(FSAcl::Decode(ByteVector{'i', '1', 'e'}, 1), nullptr);
}

TEST(FSAclTest, CompletenessAndEqualityFollowTheMode) {
    const struct {
        int32_t kind;
        bool names;
        bool complete;
    } cases[] = {{0, false, true}, {1, false, true}, {2, false, false}, {2, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        FSAclPosix acl(1, 2, 0600, c.names ? "u" : "", c.names ? "g" : "", c.kind);
        EXPECT_EQ(acl.IsComplete(), c.complete);
        EXPECT_EQ(acl.IsValid(), c.kind > 0);
    }
    // Mode 1 compares ids, mode 2 names; both compare the bits.
    EXPECT_TRUE(FSAclPosix(1, 2, 0600, "u", "g", 1).Equals(FSAclPosix(1, 2, 0600, "x", "y", 1)));
    EXPECT_FALSE(FSAclPosix(1, 2, 0600, "u", "g", 1).Equals(FSAclPosix(3, 2, 0600, "u", "g", 1)));
    EXPECT_TRUE(FSAclPosix(1, 2, 0600, "u", "g", 2).Equals(FSAclPosix(3, 4, 0600, "u", "g", 2)));
    EXPECT_FALSE(FSAclPosix(1, 2, 0600, "u", "g", 2).Equals(FSAclPosix(1, 2, 0600, "v", "g", 2)));
    EXPECT_FALSE(FSAclPosix(1, 2, 0600, "u", "g", 2).Equals(FSAclPosix(1, 2, 0644, "u", "g", 2)));
}

class FSAclDiskTest : public TempFolderTest {};

// A peer's record sets the permission bits of the file, never the setuid,
// setgid or sticky bits, and a file's own record reads back equal.
TEST_F(FSAclDiskTest, ApplyingSetsOnlyPermissionBits) {
    const std::string path = dir_ + "/f";
    Put(path, "x");
    FSAclPosix acl(getuid(), getgid(), 07640, "", "", 1);
    ASSERT_TRUE(acl.ApplyToPath(path, kEntryFile));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    FSAclMap read = FSAcl::ReadFromPath(SyncFileInfo::Create(path, 0), 1);
    ASSERT_EQ(read.count(0), 1u);
    EXPECT_TRUE(FSAclPosix(getuid(), getgid(), 0640, "", "", 1).Equals(*read.at(0)));
    EXPECT_TRUE(FSAcl::ReadFromPath(SyncFileInfo::Create(path, 0), 0).empty());

    // An entry applies its valid records and reports the first failure.
    SyncFileEntry entry;
    FSAclMap acls;
    acls.emplace(0, std::make_unique<FSAclPosix>(getuid(), getgid(), 0600, "", "", 1));
    entry.SetAcls(acls);
    EXPECT_EQ(entry.ApplyAcls(-1, path), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entry.ApplyAcls(-1, dir_ + "/missing"), 4);
}

}  // namespace
