// Access-control records of files: their dictionary form, what makes one
// complete, and what applying one does to a file.
#include "sync/fs/acl/fs_acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sync/fs/sync_file_entry.h"
#include "sync/util/file_kinds.h"
#include "tests/fs/entry_test_util.h"
#include "tests/fs/log_lines.h"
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

class FSAclDiskTest : public TempFolderTest {
protected:
    // The account files here are given to: the process's own, or, for the
    // superuser (whom no record may name), "bin" (2:2).
    static uint32_t OwnUid() { return geteuid() == 0 ? 2 : getuid(); }
    static uint32_t OwnGid() { return geteuid() == 0 ? 2 : getgid(); }

    // A file owned by OwnUid/OwnGid with the mode.
    std::string MakeOwned(const std::string& name, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        Put(path, "x");
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), OwnUid(), OwnGid()), 0);
        }
        return path;
    }
    static struct stat Stat(const std::string& path, bool follow) {
        struct stat st {};
        EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

// A record from a peer that names the superuser or its group, by ids or by
// names that resolve to them, never hands the file over: the owner and group
// stay, but the record's mode bits apply (a refusal of the whole record left
// a file shared read-only by a root-owned device unreadable everywhere).
TEST_F(FSAclDiskTest, RecordsNamingTheSuperuserApplyOnlyTheirMode) {
    const ControllerLines lines;
    NewLogLines();
    const std::string path = MakeOwned("f", 0600);
    const FSAclPosix records[] = {
        FSAclPosix(0, OwnGid(), 0644, "", "", 1),
        FSAclPosix(OwnUid(), 0, 0644, "", "", 1),
        FSAclPosix(0, 0, 0644, "root", "root", 2),
    };
    for (const FSAclPosix& acl : records) {
        SCOPED_TRACE(acl.GetUid());
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        EXPECT_TRUE(acl.ApplyToPath(path, kEntryFile));
        struct stat st = Stat(path, true);
        EXPECT_EQ(st.st_uid, OwnUid());
        EXPECT_EQ(st.st_gid, OwnGid());
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(CountLines(NewLogLines(), "left as it is, only its mode is applied"), 1);

        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(acl.ApplyToHandle(fd));
        close(fd);
        st = Stat(path, true);
        EXPECT_EQ(st.st_uid, OwnUid());
        EXPECT_EQ(st.st_gid, OwnGid());
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(CountLines(NewLogLines(), "left as it is, only its mode is applied"), 1);
    }
}

// A link gets its own owner and nothing else; what it points to keeps its
// owner and bits, also when a file's record meets a link in its place.
TEST_F(FSAclDiskTest, ALinkIsNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs the superuser";
    const std::string target = MakeOwned("target", 0644);
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const FSAclPosix acl(1, 1, 0600, "", "", 1);

    EXPECT_TRUE(acl.ApplyToPath(link, kEntrySymlink));
    EXPECT_EQ(Stat(link, false).st_uid, 1u);
    EXPECT_EQ(Stat(link, false).st_gid, 1u);
    EXPECT_EQ(Stat(target, true).st_uid, 2u);
    EXPECT_EQ(Stat(target, true).st_mode & 07777, 0644u);

    // The record of a file, applied where a link now stands: refused.
    EXPECT_FALSE(acl.ApplyToPath(link, kEntryFile));
    EXPECT_EQ(Stat(target, true).st_uid, 2u);
    EXPECT_EQ(Stat(target, true).st_mode & 07777, 0644u);

    // A plain file takes owner, group and bits.
    const std::string file = MakeOwned("plain", 0644);
    EXPECT_TRUE(acl.ApplyToPath(file, kEntryFile));
    EXPECT_EQ(Stat(file, true).st_uid, 1u);
    EXPECT_EQ(Stat(file, true).st_gid, 1u);
    EXPECT_EQ(Stat(file, true).st_mode & 07777, 0600u);
}

// A peer's record sets the permission bits of the file, never the setuid,
// setgid or sticky bits, and a file's own record reads back equal.
TEST_F(FSAclDiskTest, ApplyingSetsOnlyPermissionBits) {
    const std::string path = dir_ + "/f";
    Put(path, "x");
    FSAclPosix acl(OwnUid(), OwnGid(), 07640, "", "", 1);
    ASSERT_TRUE(acl.ApplyToPath(path, kEntryFile));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    FSAclMap read = FSAcl::ReadFromPath(SyncFileInfo::Create(path, 0), 1);
    ASSERT_EQ(read.count(0), 1u);
    EXPECT_TRUE(FSAclPosix(OwnUid(), OwnGid(), 0640, "", "", 1).Equals(*read.at(0)));
    EXPECT_TRUE(FSAcl::ReadFromPath(SyncFileInfo::Create(path, 0), 0).empty());

    // An entry applies its valid records and reports the first failure.
    SyncFileEntry entry;
    FSAclMap acls;
    acls.emplace(0, std::make_unique<FSAclPosix>(OwnUid(), OwnGid(), 0600, "", "", 1));
    entry.SetAcls(acls);
    EXPECT_EQ(entry.ApplyAcls(-1, path), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entry.ApplyAcls(-1, dir_ + "/missing"), 4);
}

}  // namespace
