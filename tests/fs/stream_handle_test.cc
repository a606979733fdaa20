/*
 * Checks a handle that treats one extended attribute of a file as a small readable and writable
 * stream. The handle is addressed by a path made of the item's path and the stream's name, and
 * each name maps to one attribute in the user namespace. Open brings the value into memory, reads
 * and writes work on that copy, and Close or destruction stores a changed value as a whole. The
 * tests look at the attribute with the system's own calls before and after these steps, so an
 * error in the handle cannot hide itself. They need a temporary folder on a file system that keeps
 * user attributes.
 */
#include "sync/fs/handles/stream_handle.h"

#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sync/fs/handles/file_handle.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/stream_names.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"
#include "tests/support/temp_folder.h"

namespace stream_handle_test {
namespace {

// One regular file, item_, carries the streams. Stream() goes through the handle under test, while
// Raw() and SetRaw() go around it to the system.
class StreamHandleTest : public TempFolderTest {
protected:
    void SetUp() override {
        // item_ is built from the inherited dir_, so the base's set-up has to come first.
        TempFolderTest::SetUp();
        item_ = dir_ + "/item";
        Put(item_, "contents");
    }
    // The handle comes back unopened. Stream("note") addresses item/note, a path that does not
    // exist as a file: the last component is the attribute's name.
    StreamHandle Stream(const std::string& name) const {
        return StreamHandle(PathVector(item_ + "/" + name));
    }
    // The raw attribute, as the system keeps it; "<none>" when missing.
    std::string Raw(const std::string& name) const {
        // Linux allows no larger value, so a read into this buffer cannot fail for lack of room.
        char value[XATTR_SIZE_MAX];
        ssize_t n = lgetxattr(item_.c_str(), name.c_str(), value, sizeof value);
        return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
    }
    // Flags of 0 create the attribute or replace it. A failed assertion leaves just this helper;
    // the calling test goes on.
    void SetRaw(const std::string& name, const std::string& value) const {
        ASSERT_EQ(lsetxattr(item_.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
    }
    // One Read from the current position, so a value longer than 256 bytes would come back cut.
    // The position matters to callers: after a Write the text before it is not returned.
    static std::string ReadAll(StreamHandle& stream) {
        char buffer[256];
        uint32_t n = stream.Read(buffer, sizeof buffer);
        return std::string(buffer, n);
    }

    std::string item_;
};

TEST_F(StreamHandleTest, TheNameIsTheLastComponentAndTheItemTheRest) {
    // Nothing needs to exist at this path: name and item come from splitting at the last slash,
    // and the dots in the name do not count.
    StreamHandle stream(PathVector("/a/file/com.example.tag"));
    EXPECT_EQ(stream.GetName(), "com.example.tag");
    EXPECT_EQ(stream.GetFilePath(), "/a/file");
    EXPECT_EQ(stream.GetPath(), "/a/file/com.example.tag");
    EXPECT_EQ(stream.GetEntryType(), 5);
    EXPECT_EQ(stream.GetModificationTime(nullptr), -1);
}

TEST_F(StreamHandleTest, AMissingStreamOpensEmptyOnlyInTheCreatingModes) {
    struct Case {
        int32_t mode;
        bool opens;
    } cases[] = {
        {kOpenRead, false},           {kOpenReadWriteCreate, true}, {kOpenNew, true},
        {kOpenReadOnly, false},       {kOpenAppend, true},          {kOpenReadWrite, false},
        {kOpenCreateExclusive, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StreamHandle stream = Stream("missing");
        EXPECT_EQ(stream.Open(c.mode, false), c.opens);
        // ENODATA is what Linux reports for a missing attribute. A refused Open keeps it as the
        // last error, and the size reads as 0 either way.
        EXPECT_EQ(stream.GetLastError(), c.opens ? 0 : ENODATA);
        EXPECT_EQ(stream.GetSize(nullptr), 0u);
        stream.Close();  // nothing written: nothing stored
        EXPECT_EQ(Raw("user.missing"), "<none>");
    }
}

TEST_F(StreamHandleTest, WritesAreStoredAsOneUserAttributeOnClose) {
    StreamHandle stream = Stream("note");
    ASSERT_TRUE(stream.Open(kOpenReadWriteCreate, false));
    EXPECT_EQ(stream.Write("abc", 3), 3u);
    // The second write continues where the first ended, 3 + 4 = 7 bytes, and both reach the
    // attribute together.
    EXPECT_EQ(stream.Write("defg", 4), 4u);
    EXPECT_EQ(Raw("user.note"), "<none>");  // still in memory
    stream.Close();
    EXPECT_EQ(Raw("user.note"), "abcdefg");

    StreamHandle reader = Stream("note");
    ASSERT_TRUE(reader.Open(kOpenRead, false));
    EXPECT_EQ(reader.GetSize(nullptr), 7u);
    EXPECT_EQ(ReadAll(reader), "abcdefg");
    EXPECT_EQ(reader.Write("x", 1), 0u);  // a read mode never writes back
    reader.Close();
    EXPECT_EQ(Raw("user.note"), "abcdefg");
    IoStatus status;
    // A handle that was never opened still answers, taking the size from the stored attribute.
    EXPECT_EQ(Stream("note").GetSize(&status), 7u);
}

TEST_F(StreamHandleTest, ModeTwoRemovesAtOnceAndModeFourAppends) {
    SetRaw("user.gone", "old value");
    StreamHandle truncated = Stream("gone");
    ASSERT_TRUE(truncated.Open(kOpenNew, false));
    // Looked at before Close, since this mode removes the old value within Open itself. Close then
    // has nothing changed to store and must not bring the attribute back.
    EXPECT_EQ(Raw("user.gone"), "<none>");
    truncated.Close();
    EXPECT_EQ(Raw("user.gone"), "<none>");

    SetRaw("user.log", "12345");
    StreamHandle appended = Stream("log");
    ASSERT_TRUE(appended.Open(kOpenAppend, false));
    // Appending starts behind the five bytes already there, which gives seven.
    EXPECT_EQ(appended.Write("67", 2), 2u);
    appended.Close();
    EXPECT_EQ(Raw("user.log"), "1234567");
}

TEST_F(StreamHandleTest, DestructionStoresAChangedValue) {
    {
        // The inner block ends without a Close, so the destructor alone has to store the value.
        StreamHandle stream = Stream("scoped");
        ASSERT_TRUE(stream.Open(kOpenReadWriteCreate, false));
        stream.Write("kept", 4);
    }
    EXPECT_EQ(Raw("user.scoped"), "kept");
}

TEST_F(StreamHandleTest, PositionalReadsAndWritesLeaveThePositionAlone) {
    SetRaw("user.six", "abcdef");
    StreamHandle stream = Stream("six");
    ASSERT_TRUE(stream.Open(kOpenReadWrite, false));
    char buffer[10];
    IoStatus status;
    // The arguments are buffer, count, offset and status. Ten bytes are asked for at offset 4 of a
    // six-byte value, so two come back, and a short read is no error.
    EXPECT_EQ(stream.ReadAt(buffer, 10, 4, &status), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(stream.ReadAt(buffer, 10, 100, &status), 0u);  // beyond the end
    // Two bytes at offset 1 turn "abcdef" into "aXYdef" without changing the length.
    EXPECT_EQ(stream.WriteAt("XY", 2, 1, &status), 2u);
    EXPECT_EQ(status.count, 2u);
    EXPECT_EQ(ReadAll(stream), "aXYdef");  // the position is still 0
    stream.Close();
    EXPECT_EQ(Raw("user.six"), "aXYdef");
}

TEST_F(StreamHandleTest, GrowthLeavesZerosAndHasTheSystemsLimit) {
    StreamHandle stream = Stream("grown");
    ASSERT_TRUE(stream.Open(kOpenReadWriteCreate, false));
    // Seeking past the end of an empty value is allowed. The write then fills the gap: four zeros,
    // "z" at offset 4, and SetSize(8) adds three more zeros.
    EXPECT_TRUE(stream.Seek(4));
    EXPECT_EQ(stream.Write("z", 1), 1u);
    ASSERT_TRUE(stream.SetSize(8, nullptr));
    stream.Close();
    // The length is given because the literal holds zero bytes and would otherwise end at the
    // first.
    EXPECT_EQ(Raw("user.grown"), std::string("\0\0\0\0z\0\0\0", 8));

    ASSERT_TRUE(stream.Open(kOpenReadWrite, false));
    int32_t error = 0;
    EXPECT_FALSE(stream.SetSize(uint64_t{1} << 40, &error));
    EXPECT_EQ(error, E2BIG);
    // The position itself is accepted and the write is what fails. The end, UINT64_MAX - 1 + 1, is
    // far above the limit and must not be mistaken for a small size.
    EXPECT_TRUE(stream.Seek(UINT64_MAX - 1));
    EXPECT_EQ(stream.Write("x", 1), 0u);
    EXPECT_EQ(stream.GetLastError(), E2BIG);
    // One byte at offset XATTR_SIZE_MAX would make the value one byte too long.
    EXPECT_EQ(stream.WriteAt("x", 1, XATTR_SIZE_MAX, nullptr), 0u);
    EXPECT_EQ(stream.Read(nullptr, 0), 0u);
    EXPECT_TRUE(stream.SetSize(0, nullptr));
    stream.Close();
    // Cut to nothing: the value is stored empty.
    EXPECT_EQ(Raw("user.grown"), "");
}

TEST_F(StreamHandleTest, ResizingAStreamOpenedForReadingIsRefused) {
    StartTestLog();
    SetRaw("user.ro", "value");
    StreamHandle stream = Stream("ro");
    ASSERT_TRUE(stream.Open(kOpenRead, false));
    int32_t error = 0;
    {
        // A caller error: reported through the soft assertion.
        ExpectSoftAssert read_only("sync/fs/handles/stream_handle.cc");
        EXPECT_FALSE(stream.SetSize(2, &error));
    }
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(stream.GetLastError(), EBADF);
    EXPECT_TRUE(LogHasLine("assert failed"));
    EXPECT_TRUE(LogHasLine("stream_handle.cc"));
    // The refused resize left the loaded value whole: still five bytes, not two.
    EXPECT_EQ(stream.GetSize(nullptr), 5u);
    EXPECT_EQ(ReadAll(stream), "value");
}

// The user attributes on the item, as the system lists them.
std::vector<std::string> UserAttributes(const std::string& path) {
    // The system returns the names packed one after another, each ended by a zero byte.
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> found;
    // A failed listing returns -1, so the loop does not run and the result is empty.
    for (ssize_t at = 0; at < length;) {
        const std::string name(names + at);
        if (name.rfind("user.", 0) == 0) found.push_back(name);
        // The extra 1 steps over the ending zero: after "user.a", six characters, the next name
        // starts 7 bytes on.
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return found;
}

TEST_F(StreamHandleTest, EveryStreamNameIsOneUserAttributeNeverPrefixedTwice) {
    const struct Case {
        const char* stream;
        const char* attribute;
        // What a listing of the item calls it: the same stream.
        const char* listed;
    } cases[] = {
        {"com.example.tag", "user.com.example.tag", "com.example.tag"},
        {"user.com.vantrel.Vudi.test_stream", "user.com.vantrel.Vudi.test_stream",
         "com.vantrel.Vudi.test_stream"},
        {"user.xdg.origin.url", "user.xdg.origin.url", "xdg.origin.url"},
        {"user.user.twice", "user.user.twice", "user.user.twice"},
        // Other namespaces are never written or synced: such a name stays a
        // user attribute.
        {"security.capability", "user.security.capability", "security.capability"},
        {"trusted.overlay.opaque", "user.trusted.overlay.opaque", "trusted.overlay.opaque"},
        {"system.posix_acl_access", "user.system.posix_acl_access", "system.posix_acl_access"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        // The same item serves each case, so the streams are deleted at the end of a round;
        // otherwise the check for exactly one attribute would fail in the next.
        Put(item_, "contents");
        StreamHandle written = Stream(c.stream);
        ASSERT_TRUE(written.Open(kOpenReadWriteCreate, false));
        ASSERT_EQ(written.Write("value", 5), 5u);
        written.Close();
        EXPECT_EQ(UserAttributes(item_), std::vector<std::string>{c.attribute});
        EXPECT_EQ(Raw(c.attribute), "value");
        if (std::string(c.stream).rfind("user.", 0) != 0) {
            // Nothing under the stream's own name: no such attribute, or no
            // such namespace.
            errno = 0;
            EXPECT_LT(lgetxattr(item_.c_str(), c.stream, nullptr, 0), 0);
            EXPECT_TRUE(errno == ENODATA || errno == EOPNOTSUPP) << errno;
        }

        // Read back under the name it was written with.
        StreamHandle read = Stream(c.stream);
        ASSERT_TRUE(read.Open(kOpenRead, false));
        EXPECT_EQ(read.GetName(), c.stream);
        EXPECT_EQ(ReadAll(read), "value");
        read.Close();

        // The listing names the same stream, and that name reaches it too.
        SyncFileInfo info(item_, 0);
        ASSERT_TRUE(info.ReadStreamNames());
        ASSERT_EQ(info.GetStreamNames().size(), 1u);
        const std::string listed = info.GetStreamNames().front().name;
        EXPECT_EQ(listed, c.listed);
        // Both spellings must lead to one attribute. That is why "user.user.twice" is listed in
        // full: shortened to "user.twice" it would name a different attribute.
        EXPECT_EQ(StreamNameToUserAttribute(listed), StreamNameToUserAttribute(c.stream));
        StreamHandle again = Stream(listed);
        ASSERT_TRUE(again.Open(kOpenRead, false));
        EXPECT_EQ(ReadAll(again), "value");
        again.Close();

        EXPECT_TRUE(FileHandle(item_).DeleteStreams());
        EXPECT_TRUE(UserAttributes(item_).empty());
    }
}

TEST_F(StreamHandleTest, OnlyTheUserNamespaceIsEverReachable) {
    // A peer's stream named like a security attribute stays a user attribute.
    StreamHandle capability = Stream("security.capability");
    ASSERT_TRUE(capability.Open(kOpenReadWriteCreate, false));
    // The length is explicit because the value contains zero bytes.
    capability.Write("\x01\x00\x00\x02", 4);
    capability.Close();
    EXPECT_EQ(Raw("user.security.capability").size(), 4u);
    EXPECT_EQ(Raw("security.capability"), "<none>");

    // Attributes of the other namespaces are neither read nor removed.
    if (lsetxattr(item_.c_str(), "trusted.secret", "t", 1, 0) != 0) {
        GTEST_SKIP() << "trusted attributes need privileges";
    }
    // The name is looked up as user.trusted.secret, which does not exist, so Open and Delete
    // report ENODATA although trusted.secret is there.
    StreamHandle trusted = Stream("trusted.secret");
    EXPECT_FALSE(trusted.Open(kOpenRead, false));
    EXPECT_EQ(trusted.GetLastError(), ENODATA);
    int32_t error = 0;
    EXPECT_FALSE(trusted.Delete(false, &error));
    EXPECT_EQ(error, ENODATA);
    EXPECT_TRUE(FileHandle(item_).DeleteStreams());
    EXPECT_EQ(Raw("trusted.secret"), "t");
    EXPECT_EQ(Raw("user.security.capability"), "<none>");
}

TEST_F(StreamHandleTest, DeleteRemovesTheAttributeWithoutOpening) {
    SetRaw("user.old", "x");
    StreamHandle stream = Stream("old");
    // Starting from -1 shows that a successful Delete writes the 0 itself.
    int32_t error = -1;
    EXPECT_TRUE(stream.Delete(false, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Raw("user.old"), "<none>");
    EXPECT_FALSE(stream.Delete(false, &error));
    EXPECT_EQ(error, ENODATA);
    // Operations that suit files and not attributes: three answer false, while setting the valid
    // length reports success and does nothing visible, even with the attribute gone.
    EXPECT_FALSE(stream.Create(false));
    EXPECT_FALSE(stream.DeleteStreams());
    EXPECT_FALSE(stream.ClearLockedFlag());
    EXPECT_TRUE(stream.SetValidDataLength(1, nullptr));
}

TEST_F(StreamHandleTest, CopyFromTakesAWholeFileOrStream) {
    const std::string source = dir_ + "/source";
    Put(source, "file value");
    StreamHandle stream = Stream("copied");
    // CopyFrom works on an unopened handle and closes it again, so the value is already stored
    // when it returns.
    ASSERT_TRUE(stream.CopyFrom(source, kEntryFile));
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(Raw("user.copied"), "file value");

    StreamHandle again = Stream("again");
    // A stream as source is named by item path plus stream name; the type tells the two kinds of
    // source apart.
    ASSERT_TRUE(again.CopyFrom(item_ + "/copied", kEntryStream));
    EXPECT_EQ(Raw("user.again"), "file value");

    Put(dir_ + "/empty", "");
    // An empty source counts as a failure and leaves no attribute behind, not even an empty one.
    EXPECT_FALSE(Stream("none").CopyFrom(dir_ + "/empty", kEntryFile));
    EXPECT_EQ(Raw("user.none"), "<none>");
}

TEST_F(StreamHandleTest, TimesAreThoseOfTheItem) {
    StreamHandle stream = Stream("t");
    ASSERT_TRUE(stream.Open(kOpenReadWriteCreate, false));
    // The first time is the modification time, and it lands on the item that carries the stream.
    // The item's contents stay as they were.
    ASSERT_TRUE(stream.SetFileTimes(1000000000, -1, nullptr));
    struct stat st;
    ASSERT_EQ(stat(item_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(Get(item_), "contents");
}

}  // namespace
}  // namespace stream_handle_test
