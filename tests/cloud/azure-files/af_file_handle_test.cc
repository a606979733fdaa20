// The Azure Files file handle against af_fake_server.py, which keeps a
// share's files in memory, creates files at their full size and refuses
// writes past a file's end: files made only when first needed, written in
// place by ranges, grown, truncated, read, stamped, copied and deleted.
#include "sync/cloud/azure-files/af_file_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sync/util/files/file_io.h"
#include "tests/cloud/cloud_test_support.h"
#include "tests/support/soft_assert.h"

namespace {

using cloudtest::Pattern;

// The requests since the last Forget, without the account and share, each
// named by what it does.
std::vector<std::string> Kinds(const std::vector<std::string>& sent) {
    std::vector<std::string> kinds;
    for (const std::string& line : sent) {
        if (line.rfind("HEAD ", 0) == 0) {
            kinds.push_back("properties");
        } else if (line.find("comp=range") != std::string::npos) {
            kinds.push_back("range");
        } else if (line.find("comp=properties") != std::string::npos) {
            kinds.push_back("set");
        } else if (line.rfind("PUT ", 0) == 0) {
            kinds.push_back("create");
        } else if (line.rfind("DELETE ", 0) == 0) {
            kinds.push_back("delete");
        } else if (line.rfind("GET ", 0) == 0) {
            kinds.push_back("get");
        } else {
            kinds.push_back(line);
        }
    }
    return kinds;
}

using Seq = std::vector<std::string>;

class AfFileHandleTest : public CloudServerTest {
protected:
    void SetUp() override {
        ASSERT_NE(server_.port(), 0);
        credentials_ = std::make_shared<CloudCredentialsStore>();
        credentials_->SetAfCredentials(server_.Share("files"));
        services_.credentials = credentials_;
        services_.pool = pool_;
        services_.pauses = pauses_.Pauses();
    }

    std::shared_ptr<AfFileHandle> Handle(const std::string& name) {
        return std::make_shared<AfFileHandle>("cloud:/af/vudiacct/files/" + name, services_);
    }
    std::shared_ptr<AfFileHandle> Opened(const std::string& name, int32_t mode) {
        auto handle = Handle(name);
        EXPECT_TRUE(handle->Open(mode, true, 0, 0, false)) << handle->GetLastError();
        return handle;
    }
    // The whole file as the share holds it; "<missing>" when it has none.
    std::string Contents(const std::string& name) {
        auto reader = Handle(name);
        if (!reader->Open(kOpenRead, true, 0, 0, false)) return "<missing>";
        std::string data(reader->GetSize(nullptr), '\0');
        IoStatus status;
        if (data.empty()) return data;
        data.resize(reader->ReadAt(data.data(), static_cast<uint32_t>(data.size()), 0, &status));
        return data;
    }
    void MakeFile(const std::string& name, const std::string& data) {
        auto handle = Opened(name, kOpenNew);
        IoStatus status;
        ASSERT_EQ(handle->WriteAt(data.data(), static_cast<uint32_t>(data.size()), 0, &status),
                  data.size());
        handle->Close();
    }

    cloudtest::AfFakeServer server_{dir_.path()};
    std::shared_ptr<CloudCredentialsStore> credentials_;
    CloudServices services_;
};

// A file the open may create is made at the first write, at that write's
// size, in one request.
TEST_F(AfFileHandleTest, AMissingFileIsCreatedAtTheFirstWrite) {
    auto handle = Opened("new.txt", kOpenReadWriteCreate);
    EXPECT_EQ(handle->GetSize(nullptr), 0u);
    server_.Forget();
    IoStatus status;
    ASSERT_EQ(handle->WriteAt("0123456789", 10, 0, &status), 10u);
    EXPECT_EQ(status.count, 10u);
    EXPECT_EQ(Kinds(server_.Requests()), (Seq{"create", "range"}));
    EXPECT_EQ(handle->GetSize(nullptr), 10u);
    // Inside the size: only the range.
    server_.Forget();
    ASSERT_EQ(handle->WriteAt("ab", 2, 3, &status), 2u);
    EXPECT_EQ(Kinds(server_.Requests()), (Seq{"range"}));
    handle->Close();
    EXPECT_EQ(Contents("new.txt"), "012ab56789");
}

// Open then Close makes an empty file; Open then Delete sends nothing.
TEST_F(AfFileHandleTest, APromisedFileIsMadeOnCloseAndDroppedByDelete) {
    Opened("closed.txt", kOpenReadWriteCreate)->Close();
    EXPECT_EQ(Contents("closed.txt"), "");
    auto dropped = Opened("dropped.txt", kOpenReadWriteCreate);
    server_.Forget();
    int32_t error = -1;
    ASSERT_TRUE(dropped->Delete(false, &error));
    EXPECT_EQ(error, 0);
    dropped->Close();
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_EQ(Contents("dropped.txt"), "<missing>");
    // Destruction makes it too.
    Opened("destroyed.txt", kOpenAppend).reset();
    EXPECT_EQ(Contents("destroyed.txt"), "");
}

// The open modes against an existing and a missing file.
TEST_F(AfFileHandleTest, OpenModesFollowTheFileLayer) {
    MakeFile("there.txt", std::string(100, 'x'));
    struct Case {
        int32_t mode;
        bool exists;
        bool opens;
        int32_t error;
    };
    for (const Case& c :
         {Case{kOpenRead, false, false, ENOENT}, Case{kOpenReadOnly, false, false, ENOENT},
          Case{kOpenReadWrite, false, false, ENOENT},
          Case{kOpenCreateExclusive, true, false, EEXIST},
          Case{kOpenCreateExclusive, false, true, 0}, Case{kOpenRead, true, true, 0}}) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.exists);
        auto handle = Handle(c.exists ? "there.txt" : "absent.txt");
        EXPECT_EQ(handle->Open(c.mode, true, 0, 0, false), c.opens);
        EXPECT_EQ(handle->GetLastError(), c.error);
        if (c.opens && c.exists) {
            EXPECT_EQ(handle->GetSize(nullptr), 100u);
        }
        if (c.mode == kOpenCreateExclusive && !c.exists) {
            // Dropped before anything is made.
            int32_t error = 0;
            handle->Delete(false, &error);
        }
    }
    // Append: the position starts at the end, and growing sends the new
    // size before the range.
    auto appended = Opened("there.txt", kOpenAppend);
    server_.Forget();
    ASSERT_EQ(appended->Write("12345", 5), 5u);
    EXPECT_EQ(Kinds(server_.Requests()), (Seq{"set", "range"}));
    appended->Close();
    EXPECT_EQ(Contents("there.txt"), std::string(100, 'x') + "12345");
    // Create-and-truncate empties it with one change.
    server_.Forget();
    auto truncated = Opened("there.txt", kOpenNew);
    EXPECT_EQ(Kinds(server_.Requests()), (Seq{"properties", "set"}));
    EXPECT_EQ(truncated->GetSize(nullptr), 0u);
    truncated->Close();
    EXPECT_EQ(Contents("there.txt"), "");
}

// A file written in chunks, read back in full and from a position.
TEST_F(AfFileHandleTest, SequentialChunksAreWrittenAndReadBack) {
    const std::string content = Pattern(3 * 1024 * 1024 + 17, 9);
    auto handle = Opened("dir-less.bin", kOpenNew);
    const size_t chunk = 1024 * 1024;
    for (size_t offset = 0; offset < content.size(); offset += chunk) {
        const size_t length = std::min(chunk, content.size() - offset);
        ASSERT_EQ(handle->Write(content.data() + offset, static_cast<uint32_t>(length)), length);
    }
    EXPECT_EQ(handle->GetSize(nullptr), content.size());
    ASSERT_TRUE(handle->Seek(50));
    std::string part(100, '\0');
    EXPECT_EQ(handle->Read(part.data(), 100), 100u);
    EXPECT_EQ(handle->Read(part.data() + 50, 50), 50u);
    EXPECT_EQ(part.substr(0, 50), content.substr(50, 50));
    EXPECT_EQ(part.substr(50), content.substr(150, 50));
    handle->Close();
    EXPECT_TRUE(Contents("dir-less.bin") == content);
    // Past the end: what is left.
    auto reader = Opened("dir-less.bin", kOpenRead);
    std::string tail(100, '\0');
    IoStatus status;
    EXPECT_EQ(reader->ReadAt(tail.data(), 100, content.size() - 7, &status), 7u);
    EXPECT_EQ(status.count, 7u);
    EXPECT_EQ(reader->ReadAt(tail.data(), 0, 0, &status), 0u);
    EXPECT_EQ(status.error, 0);
}

// Offsets and modes that cannot be written are errors of the call, with
// nothing sent.
TEST_F(AfFileHandleTest, WritesThatCannotBeMadeAreRefused) {
    MakeFile("kept.txt", "keep me");
    auto reader = Opened("kept.txt", kOpenRead);
    server_.Forget();
    IoStatus status;
    {
        ExpectSoftAssert expected("af_file_handle.cc");
        EXPECT_EQ(reader->WriteAt("x", 1, 0, &status), 0u);
    }
    EXPECT_EQ(status.error, EACCES);
    auto writer = Opened("kept.txt", kOpenReadWrite);
    server_.Forget();
    EXPECT_EQ(writer->WriteAt("x", 1, UINT64_MAX, &status), 0u);
    EXPECT_EQ(status.error, EINVAL);
    int32_t error = 0;
    EXPECT_FALSE(writer->SetSize(UINT64_MAX, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(writer->DeleteStreams());
    EXPECT_FALSE(writer->Create(false));
    EXPECT_EQ(writer->GetLastError(), EBUSY);
    // A closed handle answers, it does not crash.
    auto closed = Handle("kept.txt");
    char buffer[10];
    EXPECT_EQ(closed->ReadAt(buffer, sizeof(buffer), 0, &status), 0u);
    EXPECT_EQ(status.error, EBADF);
    EXPECT_FALSE(closed->SetSize(1, &error));
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(Contents("kept.txt"), "keep me");
}

// Times and attributes reach the share; a read-only file is made writable
// to be deleted.
TEST_F(AfFileHandleTest, TimesAttributesCopiesAndDeletes) {
    MakeFile("stamped.txt", "stamped");
    auto handle = Opened("stamped.txt", kOpenReadWrite);
    int32_t error = -1;
    ASSERT_TRUE(handle->SetFileTimes(1700000000, -1, &error)) << error;
    EXPECT_EQ(handle->GetModificationTime(nullptr), 1700000000);
    ASSERT_TRUE(handle->SetAttributes(kAfReadOnly | kAfArchive, &error)) << error;
    handle->Close();

    auto copy = Handle("copy.txt");
    ASSERT_TRUE(copy->CopyFrom("cloud:/af/vudiacct/files/stamped.txt", kEntryFile));
    EXPECT_EQ(Contents("copy.txt"), "stamped");
    EXPECT_FALSE(copy->CopyFrom("cloud:/af/vudiacct/files/absent.txt", kEntryFile));
    EXPECT_EQ(copy->GetLastError(), ENOENT);

    server_.Forget();
    auto gone = Handle("stamped.txt");
    ASSERT_TRUE(gone->Delete(false, &error)) << error;
    EXPECT_EQ(Kinds(server_.Requests()), (Seq{"delete", "properties", "set", "delete"}));
    EXPECT_EQ(Contents("stamped.txt"), "<missing>");
    EXPECT_FALSE(gone->Delete(false, &error));
    EXPECT_EQ(error, ENOENT);

    auto made = Handle("made.txt");
    ASSERT_TRUE(made->Create(false));
    EXPECT_EQ(Contents("made.txt"), "");
}

}  // namespace
