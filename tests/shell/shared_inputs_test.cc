// The shared inputs through the program's own formatter and zip reader: what
// the Windows build must reproduce under wine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/util/data_container.h"
#include "sync/util/strfmt.h"
#include "sync/util/zip/zip_archive.h"
#include "tests/shell/shared_cases.h"

namespace {

// Each row expands to a block of its own, so every case gets a fresh buffer and a failed text does
// not stop the rows after it. An expected text can have at most 127 characters, since the buffer
// also holds the terminator.
TEST(ShellSharedInputs, ProgramFormatterTable){
#define SHELL_CHECK_FORMAT(label, expected, format, ...)              \
    {                                                                 \
        char buffer[128];                                             \
        Strfmt_Snprintf(buffer, sizeof(buffer), format, __VA_ARGS__); \
        EXPECT_STREQ(buffer, expected) << label;                      \
    }
    SHELL_FORMAT_CASES(SHELL_CHECK_FORMAT)
#undef SHELL_CHECK_FORMAT
}

TEST(ShellSharedInputs, ProgramZipReaderOnTheSharedArchive) {
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(
        std::make_shared<MemoryData>(shell_cases::kZipArchive, sizeof(shell_cases::kZipArchive))));
    ByteVector bytes;
    ASSERT_TRUE(archive.ReadFile("english.txt", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), shell_cases::EnglishText());
    // The same vector is read into again, so ReadFile has to replace the earlier text; appending
    // would break the size of 32 checked next. This name is asked for with a leading slash, the
    // one above without.
    ASSERT_TRUE(archive.ReadFile("/dir/stored.bin", bytes));
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[31], 31);
    // Asserted, because index 2 is read right after.
    ASSERT_EQ(archive.GetEntryNames().size(), 3u);
    EXPECT_EQ(archive.GetEntryNames()[2], std::string(300, 'x'));
}

}  // namespace
