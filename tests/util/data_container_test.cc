/*
 * Checks containers that expose bytes as a pointer, a size and a failure code. FileData loads a
 * file or takes over a byte buffer, while MemoryData only views memory that belongs to the caller.
 * The difference shows in Release, which hands out the pointer and empties the first kind but
 * returns null and changes nothing for the second.
 */
#include "sync/util/data_container.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

class DataContainerTest : public TempFolderTest {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(DataContainerTest, MissingFileFailsWithNoBytes) {
    FileData data(dir_ + "/missing");
    EXPECT_EQ(data.IsFailed(), FileData::kCannotOpen);
    EXPECT_EQ(data.GetData(), nullptr);
    EXPECT_EQ(data.GetSize(), 0u);
}

TEST_F(DataContainerTest, WholeFileIsReadIncludingZeroBytes) {
    // The explicit length keeps the embedded zeros; 14 is thirteen written bytes plus the
    // literal's terminator.
    const std::string bytes("PK\x03\x04\0\0archive", 14);
    std::shared_ptr<DataContainer> data = std::make_shared<FileData>(Write("a.zip", bytes));
    ASSERT_EQ(data->IsFailed(), 0);
    ASSERT_EQ(data->GetSize(), bytes.size());
    EXPECT_EQ(memcmp(data->GetData(), bytes.data(), bytes.size()), 0);
}

TEST_F(DataContainerTest, EmptyFileIsGoodButHasNoData) {
    FileData data(Write("empty", ""));
    EXPECT_EQ(data.IsFailed(), 0);
    EXPECT_EQ(data.GetSize(), 0u);
    // Null data alone does not mean failure, so callers need IsFailed to tell an empty file from
    // an unreadable one.
    EXPECT_EQ(data.GetData(), nullptr);
}

TEST_F(DataContainerTest, DirectoryCannotBeReadAsData) {
    FileData data(dir_);
    EXPECT_EQ(data.IsFailed(), FileData::kCannotOpen);
}

TEST(FileDataTest, EmptyBufferIsAnError) {
    FileData data(ByteVector{});
    // An empty buffer is reported as an error, whereas an empty file on disk is not.
    EXPECT_EQ(data.IsFailed(), FileData::kEmptyBuffer);
    EXPECT_EQ(data.GetData(), nullptr);
}

TEST(FileDataTest, ReleaseHandsOutThePointerAndEmptiesTheContainer) {
    const char text[] = "language table";
    // sizeof includes the terminating zero, which the string comparison at the end relies on.
    FileData data(ByteVector(text, sizeof text));
    const uint8_t* before = data.GetData();
    // The container still owns the storage after Release, so the pointer must not be freed or used
    // beyond data's lifetime.
    const uint8_t* released = data.Release();
    EXPECT_EQ(released, before);
    EXPECT_EQ(data.GetSize(), 0u);
    EXPECT_EQ(data.GetData(), nullptr);
    // The storage stays readable until the container goes.
    EXPECT_STREQ(reinterpret_cast<const char*>(released), text);
}

TEST(MemoryDataTest, ViewsCallerMemoryWithoutCopying) {
    static const char kBlock[] = "caller-owned";
    // Subtracting one leaves out the terminator, so the view covers just the visible characters.
    MemoryData data(kBlock, sizeof kBlock - 1);
    EXPECT_EQ(data.GetData(), reinterpret_cast<const uint8_t*>(kBlock));
    EXPECT_EQ(data.GetSize(), sizeof kBlock - 1);
    EXPECT_EQ(data.IsFailed(), 0);
    EXPECT_EQ(data.Release(), nullptr);
    EXPECT_EQ(data.GetSize(), sizeof kBlock - 1);
}

}  // namespace
