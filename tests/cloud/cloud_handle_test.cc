/*
 * Checks how a cloud reply becomes an error code and how a handle's base keeps that code, with
 * replies built in memory instead of sent by a server. Reply builds the client's response,
 * CloudResponse judges and logs it, and CheckResponseError carries a failure into the handle's
 * last error. TestCloudHandle adds little beyond the mode that Open stores, so the handle tests
 * see the base's own behaviour, including the guards that run before a ranged read or write.
 */
#include "sync/cloud/cloud_handle.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/core/http/http_client.h"
#include "sync/settings/sync_error.h"
#include "sync/util/files/file_io.h"
#include "tests/fs/log_lines.h"
#include "tests/support/soft_assert.h"

namespace {

// The least a store's handle must add to the base.
class TestCloudHandle : public CloudHandle {
public:
    using CloudHandle::CloudHandle;
    bool Seek(uint64_t) override { return false; }
    bool SetSize(uint64_t, int32_t*) override { return false; }
    // Takes the mode as a store's handle does once its connection is made.
    bool Open(int32_t mode, bool, int32_t, int32_t, bool) override {
        // MayWriteRange judges by this mode: after kOpenRead it refuses with EACCES, after
        // kOpenReadWrite it goes on to the connection.
        open_mode_ = mode;
        return true;
    }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IoStatus*) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IoStatus*) override { return 0; }
    bool CopyFrom(const std::string&, int32_t) override { return false; }
    bool Delete(bool, int32_t*) override { return false; }
    int32_t GetEntryType() override { return 1; }
};

// A status of 0 with a non-zero error models a request that ended without an HTTP answer.
HttpClientResponse Reply(int32_t status, int32_t error, const std::string& body = "") {
    HttpClientResponse reply(error);
    reply.status = status;
    reply.body = ByteVector(body.data(), body.size());
    return reply;
}

TEST(CloudResponseTest, FailuresMapToOneErrorCode) {
    struct Case {
        int32_t status;
        int32_t error;
        bool failed;
        int32_t code;
    };
    // A client error is the code itself; with error 0 the status is, except that 404 becomes 2.
    // The rows 199 and 302 lie on either side of the 2xx range, so neither counts as success.
    const Case cases[] = {
        {404, 0, true, 2},     // a missing object reads like a missing file
        {204, 0, false, 204},  // no failure
        {200, 0, false, 200},
        {302, 0, true, 302},
        {403, 0, true, 403},
        {500, 0, true, 500},
        {0, SE_SHUTTING_DOWN, true, SE_SHUTTING_DOWN},
        {0, SE_HTTP_CLIENT_ERROR, true, SE_HTTP_CLIENT_ERROR},
        {199, 0, true, 199},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.error));
        CloudResponse response(Reply(c.status, c.error));
        EXPECT_EQ(response.IsError(), c.failed);
        if (c.failed) {
            EXPECT_EQ(response.GetErrorCode(), c.code);
        }
    }
}

TEST(CloudResponseTest, AFailedReplyIsLoggedWithItsErrorNameAndTheStartOfItsBody) {
    // The log has to be started first, because CloudResponse writes its line while it is
    // constructed.
    StartTestLog();
    CloudResponse missing(Reply(404, 0, "<Error><Code>NoSuchKey</Code></Error>"));
    EXPECT_TRUE(LogHasLine("CloudResponse error: SE_NO_ERROR  <Error><Code>NoSuchKey</Code>"));
    // A body as long as the client allows is shown only in part.
    const std::string huge(1 << 20, 'x');
    CloudResponse big(Reply(500, 0, huge));
    EXPECT_TRUE(LogHasLine("CloudResponse error: SE_NO_ERROR  xxxxxxxx"));
    // The body has 1048576 x's, so a logged run one longer than kLoggedBodyBytes would mean it was
    // not cut.
    EXPECT_FALSE(LogHasLine(std::string(CloudResponse::kLoggedBodyBytes + 1, 'x')));
}

TEST(CloudHandleTest, AFailedReplyBecomesTheLastErrorAndASuccessChangesNothing) {
    TestCloudHandle handle("cloud:/s3/acct/bucket/dir/file.txt");
    EXPECT_EQ(handle.GetCloudPath().container, "bucket");
    EXPECT_EQ(handle.GetCloudPath().path, "dir/file.txt");
    int32_t error = 0;
    EXPECT_TRUE(handle.CheckResponseError(CloudResponse(Reply(404, 0)), &error));
    EXPECT_EQ(error, 2);
    EXPECT_EQ(handle.GetLastError(), 2);
    // 77 is a marker: a success leaves both the caller's error and the handle's earlier 2 as they
    // were, so the return value tells whether error was set.
    error = 77;
    EXPECT_FALSE(handle.CheckResponseError(CloudResponse(Reply(204, 0)), &error));
    EXPECT_EQ(error, 77);
    EXPECT_EQ(handle.GetLastError(), 2);
    // Without an error pointer the code still reaches GetLastError.
    EXPECT_TRUE(handle.CheckResponseError(CloudResponse(Reply(0, SE_SHUTTING_DOWN)), nullptr));
    EXPECT_EQ(handle.GetLastError(), SE_SHUTTING_DOWN);
    // The defaults a store's handle does not override.
    EXPECT_EQ(handle.GetModificationTime(nullptr), -1);
    EXPECT_EQ(handle.GetSize(nullptr), 0u);
    EXPECT_FALSE(handle.IsUploading());
    EXPECT_TRUE(handle.BeginUpload(10, 5, false, "", nullptr));
    EXPECT_FALSE(handle.AbortUpload("", nullptr));
    EXPECT_FALSE(handle.Flush(nullptr));
    EXPECT_TRUE(handle.SetValidDataLength(1, nullptr));
}

struct RangeGuardCase {
    const char* name;
    int32_t mode;
    bool connected;
    uint32_t length;
    bool read_goes_on;
    int32_t read_error;
    bool write_goes_on;
    int32_t write_error;
};

// The checks each store's ranged read and write open with, whatever the store.
TEST(CloudHandleTest, RangedReadsAndWritesGoOnOnlyWhenOpenAndConnected) {
    // The rows fix the order of the checks. A write looks at the mode before the connection, so
    // read-only and unconnected gives EACCES, not EBADF. A read looks at the connection before the
    // length, so an empty read gives EBADF when unconnected and stops with error 0 when connected.
    const RangeGuardCase cases[] = {
        {"read-only, connected", kOpenRead, true, 10, true, 0, false, EACCES},
        {"read-only, not connected", kOpenRead, false, 10, false, EBADF, false, EACCES},
        {"writing, connected", kOpenReadWrite, true, 10, true, 0, true, 0},
        {"writing, not connected", kOpenReadWrite, false, 10, false, EBADF, false, EBADF},
        {"new file, connected", kOpenNew, true, 10, true, 0, true, 0},
        // No range would ask for the whole object: nothing is sent.
        {"empty read, connected", kOpenRead, true, 0, false, 0, false, EACCES},
        {"empty read, not connected", kOpenReadWrite, false, 0, false, EBADF, false, EBADF},
        {"never opened", -1, true, 10, true, 0, false, EACCES},
    };
    for (const RangeGuardCase& row : cases) {
        SCOPED_TRACE(row.name);
        TestCloudHandle handle("cloud:/s3/acct/bucket/dir/file.txt");
        // A mode of -1 skips Open, leaving the mode the handle was constructed with, which permits
        // no writing.
        if (row.mode >= 0) {
            ASSERT_TRUE(handle.Open(row.mode, false, 0, 0, false));
        }
        IoStatus read_status;
        // 99 and 77 are values the guards do not produce, so a field that was set can be told from
        // one left alone; count is cleared even when the request may go on.
        read_status.count = 99;
        read_status.error = 77;
        EXPECT_EQ(handle.MayReadRange(row.connected, row.length, &read_status), row.read_goes_on);
        EXPECT_EQ(read_status.count, 0u);
        // A read that may go on leaves the outcome to the request.
        EXPECT_EQ(read_status.error, row.read_goes_on ? 77 : row.read_error);
        EXPECT_EQ(handle.MayReadRange(row.connected, row.length, nullptr), row.read_goes_on);

        IoStatus write_status;
        write_status.count = 99;
        write_status.error = 77;
        EXPECT_EQ(handle.MayWriteRange(row.connected, &write_status), row.write_goes_on);
        EXPECT_EQ(write_status.count, 0u);
        EXPECT_EQ(write_status.error, row.write_goes_on ? 77 : row.write_error);
        if (!row.write_goes_on) {
            EXPECT_EQ(handle.GetLastError(), row.write_error);
        }
    }
}

TEST(CloudHandleTest, ABackslashInThePathIsReportedAndThePathParsedAsItIs) {
    // Must exist before the handle, since the soft assert fires while the handle is being
    // constructed.
    ExpectSoftAssert expected("cloud_handle.cc");
    TestCloudHandle handle("cloud:/s3/acct/bucket/a\\b.txt");
    EXPECT_EQ(expected.count(), 1);
    EXPECT_EQ(handle.GetCloudPath().path, "a\\b.txt");
}

}  // namespace
