/*
 * Checks the file, folder, link and stream handles on real files: opening, reading, writing,
 * copying and deleting, plus the helpers that read a whole file or delete a tree. A handle is
 * built from a path and opened later; some operations, such as Delete and SetFileTimes, also work
 * through the path while it is closed. Failures are reported by the return value together with
 * GetLastError or an error out-parameter. Results are mostly confirmed by a second route, such as
 * ReadBytes or SyncFileInfo, and not by the handle under test alone.
 */
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "sync/shell/win_file_info.h"
#include "sync/shell/win_handle.h"
#include "tests/shell/windows/wine_fixture.h"

namespace {

using shell::FileHandle;
using shell::FolderHandle;
using shell::StreamHandle;

class WinHandleTest : public shell_test::WineFolderTest {};

// Each row opens a path in one mode, writes "XY" and looks at what is left. The content tells the
// modes apart: writing at the start of "abcdef" without truncation gives "XYcdef", truncating
// gives "XY" and appending gives "abcdefXY".
TEST_F(WinHandleTest, OpenModesTable) {
    const struct {
        int32_t mode;
        bool exists_before;
        bool opens;
        const char* content_after;  // after writing "XY" when open
    } kCases[] = {
        {shell::kOpenRead, true, true, "abcdef"},
        {shell::kOpenRead, false, false, "<missing>"},
        {shell::kOpenReadWrite, true, true, "XYcdef"},
        {shell::kOpenReadWrite, false, true, "XY"},
        {shell::kOpenTruncate, true, true, "XY"},
        {shell::kOpenNoAccess, true, true, "abcdef"},
        {shell::kOpenAppend, true, true, "abcdefXY"},
        {shell::kOpenAppend, false, true, "XY"},
        {shell::kOpenExisting, true, true, "XYcdef"},
        {shell::kOpenExisting, false, false, "<missing>"},
        {shell::kOpenCreateNew, true, false, "abcdef"},
        {shell::kOpenCreateNew, false, true, "XY"},
    };
    int n = 0;
    for (const auto& row : kCases) {
        // A new name for each row keeps files left by earlier rows from deciding whether this one
        // exists.
        const std::wstring path = Path(L"mode" + std::to_wstring(n++));
        if (row.exists_before) {
            ASSERT_TRUE(shell_test::WriteBytes(path, "abcdef"));
        }
        FileHandle handle(path);
        EXPECT_EQ(handle.Open(row.mode, false), row.opens) << row.mode;
        EXPECT_EQ(handle.IsOpen(), row.opens) << row.mode;
        if (row.opens) {
            EXPECT_EQ(handle.GetOpenMode(), row.mode);
            // The result is not checked, because the read and no-access modes open well but must
            // not change the file; the content check below covers that.
            handle.Write("XY", 2);
        } else {
            EXPECT_NE(handle.GetLastError(), 0u) << row.mode;
        }
        handle.Close();
        // This holds for rows that never opened as well: the mode is -1 whenever the handle is
        // closed.
        EXPECT_EQ(handle.GetOpenMode(), -1);
        // The file is read after Close, so the handle's sharing mode plays no part. The text
        // "<missing>" stands for a file that does not exist, which shows that a refused open did
        // not create one.
        EXPECT_EQ(shell_test::ReadBytes(path), row.content_after)
            << row.mode << " " << row.exists_before;
    }
}

TEST_F(WinHandleTest, ReadSeekAndReadAt) {
    const std::wstring path = MakeFile(L"data.bin", "0123456789");
    FileHandle handle(path);
    ASSERT_TRUE(handle.Open(shell::kOpenRead, false));
    char buffer[16] = {};
    EXPECT_EQ(handle.Read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    ASSERT_TRUE(handle.Seek(8));
    // Only two of the ten bytes lie past offset 8, so a request for 16 is a short read and not an
    // error.
    EXPECT_EQ(handle.Read(buffer, 16), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    shell::ReadAtResult at;
    // The arguments are the length 3 and then the offset 5, which selects "567".
    EXPECT_EQ(handle.ReadAt(buffer, 3, 5, &at), 3u);
    EXPECT_EQ(at.bytes, 3u);
    EXPECT_EQ(at.error, 0u);
    EXPECT_EQ(std::string(buffer, 3), "567");
    // Starting from 1 shows that GetSize writes 0 on success and does not just leave the variable
    // alone.
    uint32_t error = 1;
    EXPECT_EQ(handle.GetSize(&error), 10);
    EXPECT_EQ(error, 0u);
    // The handle was built from a full path, but GetPath gives the last component only.
    EXPECT_EQ(handle.GetPath(), L"data.bin");
    EXPECT_EQ(handle.GetEntryType(), shell::kEntryFile);
}

TEST_F(WinHandleTest, ClosedHandleOperations) {
    FileHandle handle(MakeFile(L"closed.bin", "abc"));
    char buffer[4];
    EXPECT_FALSE(handle.Seek(1));
    EXPECT_EQ(handle.GetLastError(), 0u);  // Seek stores nothing
    EXPECT_EQ(handle.Read(buffer, 3), 0u);
    uint32_t error = 0;
    EXPECT_FALSE(handle.SetSize(1, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    // Reset so that the code left by SetSize cannot satisfy the check on Flush.
    error = 0;
    EXPECT_FALSE(handle.Flush(&error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(handle.SetValidDataLength(1, &error));
    EXPECT_FALSE(handle.IsDeletePending());
    EXPECT_FALSE(handle.ClearLockedFlag());
}

TEST_F(WinHandleTest, WriteModesOpenReadOnlyFiles) {
    const std::wstring path = MakeFile(L"locked.txt", "old");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    // Whether this account is refused a read-only file (wine lets root write
    // it): only then is the attribute cleared for the open.
    HANDLE probe = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    // GetLastError is read right after the failed open, before another API call can replace the
    // code.
    const bool refused = probe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED;
    // The probe shares reading only, so leaving it open would make the write open below fail with
    // a sharing violation.
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);

    FileHandle handle(path);
    ASSERT_TRUE(handle.Open(shell::kOpenTruncate, false));
    EXPECT_EQ(handle.GetLastError(), 0u);
    EXPECT_EQ(handle.Write("new", 3), 3u);
    handle.Close();
    EXPECT_EQ(shell_test::ReadBytes(path), "new");
    if (refused) {
        // The attribute is not put back when the handle closes.
        EXPECT_FALSE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
    }
    // Deleting a read-only file works too.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    uint32_t error = 0;
    // The handle is closed here, so Delete works from the stored path.
    EXPECT_TRUE(handle.Delete(&error));
    EXPECT_FALSE(shell_test::Exists(path));
}

TEST_F(WinHandleTest, SizesTimesAndAttributes) {
    const std::wstring path = MakeFile(L"times.bin", "0123456789");
    FileHandle handle(path);
    ASSERT_TRUE(handle.Open(shell::kOpenReadWrite, false));
    uint32_t error = 0;
    ASSERT_TRUE(handle.SetSize(4, &error));
    ASSERT_TRUE(handle.Flush(&error));
    EXPECT_EQ(handle.GetSize(&error), 4);

    // Creation times: wine derives them from the Linux file's times, so only
    // the last-write time is checked.
    ASSERT_TRUE(handle.SetFileTimes(1500000000, -1, &error));
    handle.Close();
    EXPECT_EQ(shell::SyncFileInfo::Create(path, 0)->GetModificationTime(), 1500000000);
    // Closed: through the path.
    ASSERT_TRUE(handle.SetFileTimes(1400000000, 1300000000, &error));
    EXPECT_EQ(shell::SyncFileInfo::Create(path, 0)->GetModificationTime(), 1400000000);
    EXPECT_EQ(handle.GetModificationTime(&error), 1400000000);
    // A missing file cannot take times.
    FileHandle missing(Path(L"missing.bin"));
    error = 0;
    EXPECT_FALSE(missing.SetFileTimes(1400000000, -1, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(handle.SetAttributes(FILE_ATTRIBUTE_HIDDEN, &error));
    EXPECT_TRUE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(WinHandleTest, CreateAndCopy) {
    FileHandle created(Path(L"created.txt"));
    EXPECT_TRUE(created.Create());
    // Create makes the file but does not leave the handle open; using it afterwards takes a
    // separate Open.
    EXPECT_FALSE(created.IsOpen());
    EXPECT_TRUE(shell_test::Exists(Path(L"created.txt")));

    const std::wstring source = MakeFile(L"source.txt", "copied bytes");
    FileHandle copy(Path(L"copy.txt"));
    EXPECT_TRUE(copy.CopyFrom(source, shell::kEntryFile));
    EXPECT_EQ(shell_test::ReadBytes(Path(L"copy.txt")), "copied bytes");
    // The entry type has to match the source: the file that was just copied is refused when it is
    // announced as a folder.
    EXPECT_FALSE(copy.CopyFrom(source, shell::kEntryFolder));
    EXPECT_FALSE(copy.CopyFrom(Path(L"missing"), shell::kEntryFile));
}

TEST_F(WinHandleTest, FoldersAndLinks) {
    FolderHandle folder(Path(L"made"));
    EXPECT_TRUE(folder.Create());
    EXPECT_TRUE(folder.Create());  // an existing folder is fine
    EXPECT_EQ(folder.GetEntryType(), shell::kEntryFolder);
    char buffer[4];
    // A folder handle has no data position, so Seek fails and Read gives nothing.
    EXPECT_FALSE(folder.Seek(0));
    EXPECT_EQ(folder.Read(buffer, 4), 0u);
    uint32_t error = 0;
    EXPECT_TRUE(folder.Delete(&error));
    EXPECT_FALSE(shell_test::Exists(Path(L"made")));

    // Create on a link handle reports success but puts nothing on disk. Write then takes the
    // target as UTF-16 text. The length argument is 0 here, yet the result is 11, the number of
    // characters in target\path.
    auto link = shell::CreateSyncHandle(Path(L"link"), shell::kEntrySymlink);
    EXPECT_TRUE(link->Create());
    EXPECT_FALSE(shell_test::Exists(Path(L"link")));
    EXPECT_EQ(link->Write(L"target\\path", 0), 11u);
    // The cast relies on CreateSyncHandle returning a SymlinkHandle for kEntrySymlink.
    EXPECT_EQ(static_cast<shell::SymlinkHandle*>(link.get())->GetTarget(), L"target\\path");
    EXPECT_EQ(link->Write(nullptr, 0), 0u);
}

TEST_F(WinHandleTest, StreamHandleNamesAndReads) {
    const std::wstring file = MakeFile(L"doc.txt", "main");
    // A stream is addressed as the owner's path, a backslash and the stream name. The handle
    // splits at the last backslash and puts a colon there for the Win32 name. GetPath gives the
    // stream name alone.
    StreamHandle parsed(file + L"\\com.vantrel.Vudi");
    EXPECT_EQ(parsed.GetStreamName(), L"com.vantrel.Vudi");
    EXPECT_EQ(parsed.GetOwnerPath(), file);
    EXPECT_EQ(parsed.GetWin32Name(), file + L":com.vantrel.Vudi");
    EXPECT_EQ(parsed.GetPath(), L"com.vantrel.Vudi");
    EXPECT_EQ(parsed.GetEntryType(), shell::kEntryStream);
    StreamHandle empty(L"");
    EXPECT_TRUE(empty.GetStreamName().empty());
    EXPECT_TRUE(empty.GetWin32Name().empty());
    EXPECT_TRUE(empty.GetOwnerPath().empty());

    // Missing stream: closed, the error stored, size 0 with the error.
    EXPECT_FALSE(parsed.Open(shell::kOpenRead, false));
    EXPECT_FALSE(parsed.IsOpen());
    EXPECT_EQ(parsed.GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    uint32_t error = 0;
    EXPECT_EQ(parsed.GetSize(&error), 0);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

    SetStream(file, L"com.vantrel.Vudi", "d10:pns_statusi37ee");
    ASSERT_TRUE(parsed.Open(shell::kOpenRead, false));
    EXPECT_EQ(parsed.GetSize(&error), 19);
    char buffer[32] = {};
    EXPECT_EQ(parsed.Read(buffer, 19), 19u);
    EXPECT_EQ(std::string(buffer, 19), "d10:pns_statusi37ee");
    // Opened for reading: writes do nothing, SetSize refuses.
    EXPECT_EQ(parsed.Write("zz", 2), 0u);
    EXPECT_EQ(parsed.GetLastError(), 0u);
    EXPECT_FALSE(parsed.SetSize(0, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    // No modification time is given for a stream, so the answer is -1 and not the owner's time.
    EXPECT_EQ(parsed.GetModificationTime(&error), -1);
    EXPECT_FALSE(parsed.SetAttributes(0, &error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
    parsed.Close();
    EXPECT_EQ(shell_test::ReadBytes(file), "main");  // the file's own data is untouched
}

TEST_F(WinHandleTest, StreamWritesCopiesAndDeletes) {
    const std::wstring file = MakeFile(L"target.txt", "main");
    StreamHandle stream(file + L"\\note");
    // Opening with kOpenTruncate creates the stream, which did not exist in the new file.
    ASSERT_TRUE(stream.Open(shell::kOpenTruncate, false));
    EXPECT_EQ(stream.Write("hello", 5), 5u);
    EXPECT_EQ(stream.Write("x", 0), 0u);
    // A null error pointer is accepted when the caller does not want the code.
    EXPECT_TRUE(stream.Flush(nullptr));
    stream.Close();
    EXPECT_EQ(shell_test::ReadBytes(file + L":note"), "hello");

    // A stream into a file, a file into a stream.
    FileHandle copy(Path(L"from_stream.txt"));
    // The source uses the backslash form too, and kEntryStream tells CopyFrom that the last
    // component is a stream and not a file in a folder.
    EXPECT_TRUE(copy.CopyFrom(file + L"\\note", shell::kEntryStream));
    EXPECT_EQ(shell_test::ReadBytes(Path(L"from_stream.txt")), "hello");
    StreamHandle second(file + L"\\second");
    EXPECT_TRUE(second.CopyFrom(Path(L"from_stream.txt"), shell::kEntryFile));
    EXPECT_EQ(shell_test::ReadBytes(file + L":second"), "hello");
    StreamHandle third(file + L"\\third");
    EXPECT_TRUE(third.CopyFrom(file + L"\\note", shell::kEntryStream));
    EXPECT_EQ(shell_test::ReadBytes(file + L":third"), "hello");
    // An empty stream copies nothing and says so.
    SetStream(file, L"empty", "");
    FileHandle none(Path(L"none.txt"));
    EXPECT_FALSE(none.CopyFrom(file + L"\\empty", shell::kEntryStream));

    uint32_t error = 0;
    // Deleting through the stream handle removes that stream alone; the file and its main data
    // stay.
    EXPECT_TRUE(stream.Delete(&error));
    EXPECT_EQ(shell_test::ReadBytes(file + L":note"), "<missing>");
    EXPECT_EQ(shell_test::ReadBytes(file), "main");
    FileHandle owner(file);
    // DeleteStreams has to return true even where the streams cannot be listed; their removal is
    // checked only where they can.
    EXPECT_TRUE(owner.DeleteStreams());
    EXPECT_EQ(shell_test::ReadBytes(file), "main");
    // Deleting every stream needs the stream list, which this wine may not give.
    if (shell::SyncFileInfo::Create(file, 0)->ReadStreamNames()) {
        EXPECT_EQ(shell_test::ReadBytes(file + L":second"), "<missing>");
    }
}

TEST_F(WinHandleTest, ReadWholeFile) {
    // Starting from 99, and again before the missing file, shows that the size is written in each
    // case, with 0 on failure.
    size_t size = 99;
    uint8_t* bytes = shell::ReadWholeFile(MakeFile(L"whole.txt", "every byte"), &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 10u);
    // The string is built without a length, so this relies on a zero byte after the ten that size
    // counts. The empty file has that byte too, which is why its result is not null.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), "every byte");
    free(bytes);
    bytes = shell::ReadWholeFile(MakeFile(L"empty.txt"), &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(bytes[0], 0);
    free(bytes);
    size = 99;
    EXPECT_EQ(shell::ReadWholeFile(Path(L"missing.txt"), &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(shell::ReadWholeFile(MakeFolder(L"a_folder"), &size), nullptr);
}

TEST_F(WinHandleTest, DeleteDirectoryTreeWithReadOnlyFiles) {
    MakeFolder(L"tree");
    MakeFolder(L"tree\\sub");
    MakeFolder(L"tree\\sub\\deeper");
    const std::wstring locked = MakeFile(L"tree\\sub\\locked.txt", "x");
    MakeFile(L"tree\\sub\\deeper\\plain.txt", "y");
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(shell::DeleteDirectoryTree(Path(L"tree")));
    EXPECT_FALSE(shell_test::Exists(Path(L"tree")));
    // The tree is already gone, and a missing folder counts as failure.
    EXPECT_FALSE(shell::DeleteDirectoryTree(Path(L"tree")));
}

TEST_F(WinHandleTest, DeleteDirectoryTreeRemovesLinksNotTheirTargets) {
    const std::wstring outside = MakeFolder(L"outside");
    const std::wstring kept = MakeFile(L"outside\\kept.txt", "keep me");
    MakeFolder(L"tree");
    const std::wstring link = Path(L"tree\\link");
    // The attribute is checked as well as the return value, because the test means something only
    // if a real reparse point was made and not a plain folder.
    if (!CreateSymbolicLinkW(link.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)) {
        GTEST_SKIP() << "this wine makes no directory links";
    }
    EXPECT_TRUE(shell::DeleteDirectoryTree(Path(L"tree")));
    EXPECT_FALSE(shell_test::Exists(Path(L"tree")));
    // Following the link would have deleted this file, so its content shows that only the link was
    // removed.
    EXPECT_EQ(shell_test::ReadBytes(kept), "keep me");
}

}  // namespace
#endif  // _WIN32
