// An upload cut off by killing the program that ran it: a second process
// (the test) loads the credentials store's saved state, resumes the upload
// from its pending record with the parts or blocks the first process stored,
// sends only the rest and ends with the file byte for byte. Against the
// fault server's S3 store (s3rver lists no parts), azurite and the Google
// storage server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sync/cloud/azure/az_file_handle.h"
#include "sync/cloud/gs/gs_file_handle.h"
#include "sync/cloud/s3/s3_file_handle.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_io.h"
#include "tests/cloud/cloud_test_support.h"

namespace {

using cloudtest::CountRequests;
using cloudtest::Pattern;
using cloudtest::WritePart;

// These tests check that an upload survives the death of its process. A fixture holds one
// credentials store and the services that point to it; each test puts a bucket or container into
// that store, cuts an upload short in a child process, then resumes it here on a new handle. The
// saved store file is the only state passed from child to test, so credentials must be set before
// the cut, and handles made after it.
constexpr uint64_t kResumeMiB = 1024 * 1024;

class CloudUploadResumeTest : public CloudServerTest {
protected:
    void SetUp() override {
        store_ = std::make_shared<CloudCredentialsStore>();
        // The fixture and the services share one store, so a record that a handle writes or clears
        // is visible to the tests through store_.
        services_.credentials = store_;
        services_.pool = pool_;
        services_.pauses = pauses_.Pauses();
    }

    // Runs the driver until it has written `parts` parts, then kills it
    // (SIGKILL: nothing is closed or saved on the way out). True when it got
    // that far.
    bool CutShort(const std::string& path, const std::string& temp_path, const std::string& content,
                  uint64_t part_size, uint64_t parts) {
        // One file carries the state both ways: the test writes the credentials here, the driver
        // is given its path, and it is read again after the kill.
        const std::string state = dir_.Path("cloud-state");
        {
            BencodedDict cloud;
            store_->Save(cloud);
            // The temporary stream closes at the end of the statement, so the whole state is on
            // disk before the driver starts.
            std::ofstream(state, std::ios::binary | std::ios::trunc) << cloud.SerializeToString();
            std::ofstream(dir_.Path("content"), std::ios::binary | std::ios::trunc) << content;
        }
        int out[2];
        if (pipe(out) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            // The pipe becomes the driver's standard output, which is how it reports its progress;
            // the two original descriptors are then no longer needed.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> argv = {VUDI_CLOUD_UPLOAD_DRIVER,
                                             state,
                                             path,
                                             temp_path,
                                             dir_.Path("content"),
                                             std::to_string(part_size),
                                             std::to_string(parts)};
            // These pointers lead into the strings of argv, which must stay unchanged until execv;
            // the null pointer ends the list.
            std::vector<char*> args;
            for (std::string& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would never see end of file
        // when the driver dies before printing a line.
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting comes before the state file is read: once the child is reaped it can write
        // nothing more.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the driver ended on its own: " << status;
        EXPECT_EQ(line, "written " + std::to_string(parts));
        // What the killed program last saved is what the next run loads.
        auto loaded = std::make_shared<CloudCredentialsStore>();
        const std::string saved = [&] {
            std::ifstream in(state, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        loaded->Load(BencodedDict(ByteVector(saved.data(), saved.size())));
        store_ = loaded;
        // The services must follow to the loaded store, or new handles would still look up records
        // in the one from before the cut.
        services_.credentials = store_;
        return line == "written " + std::to_string(parts);
    }

    // Resumes the upload of `handle` with the continue flag, checks that the
    // first `stored` parts came back, writes the rest and completes it.
    void Resume(CloudUploadHandle& handle, const std::string& temp_path, const std::string& content,
                uint64_t part_size, uint64_t stored) {
        ASSERT_TRUE(handle.Open(kOpenReadWriteCreate, true, 0, 0, false));
        int32_t error = -1;
        ASSERT_TRUE(handle.BeginUpload(content.size(), part_size, true, temp_path, &error))
            << error;
        ASSERT_EQ(handle.GetParts().size(), stored);
        // Stored parts are all full-sized, so two parts of 5 MiB give 10 MiB.
        EXPECT_EQ(handle.GetSize(nullptr), stored * part_size);
        // Rounds up for a short last part: 3 MiB + 5 bytes in 1 MiB parts makes 4, the last
        // holding 5 bytes.
        const uint64_t parts = (content.size() + part_size - 1) / part_size;
        for (uint64_t number = stored + 1; number <= parts; ++number) {
            ASSERT_TRUE(WritePart(handle, content, part_size, number));
        }
        ASSERT_TRUE(handle.Flush(&error)) << error;
        EXPECT_FALSE(handle.IsUploading());
        // Completing the upload must also clear its record, or a later run would try to resume a
        // finished upload.
        EXPECT_EQ(store_->GetPendingUpload(handle.GetPath()), "");
    }

    // A failed open gives an empty string and a short read a shorter one, so either fails the
    // caller's comparison.
    std::string ReadBack(SyncHandle& reader, uint64_t size) {
        if (!reader.Open(kOpenRead, true, 0, 0, false)) return std::string();
        std::string back(size, '\0');
        IoStatus status;
        back.resize(reader.ReadAt(back.data(), static_cast<uint32_t>(size), 0, &status));
        return back;
    }

    std::shared_ptr<CloudCredentialsStore> store_;
    CloudServices services_;
};

TEST_F(CloudUploadResumeTest, AnS3MultipartUploadResumesWithItsParts) {
    cloudtest::FaultServer fault(dir_.path(), "resume");
    ASSERT_NE(fault.port(), 0);
    store_->SetS3Credentials(fault.Bucket("mp"));
    const std::string path = "cloud:/s3/acct/mp/cut/short.bin";
    const std::string content = Pattern(20 * kResumeMiB, 21);
    ASSERT_TRUE(CutShort(path, "", content, 5 * kResumeMiB, 2));
    // Read before resuming, because completion clears the record; the id is needed below to show
    // that the same upload was completed.
    const std::string upload = store_->GetPendingUpload(path);
    ASSERT_FALSE(upload.empty()) << "the pending record was not saved";
    // Drops the driver's requests from the log, so the counts below cover the resumed half alone.
    fault.Forget();
    S3FileHandle handle(path, services_);
    Resume(handle, "", content, 5 * kResumeMiB, 2);
    const std::vector<std::string> sent = fault.Requests();
    EXPECT_EQ(CountRequests(sent, "partNumber=1&"), 0u) << "part 1 sent again";
    EXPECT_EQ(CountRequests(sent, "partNumber=2&"), 0u) << "part 2 sent again";
    // 20 MiB in 5 MiB parts is 4 parts; with 2 stored, only 3 and 4 are sent.
    EXPECT_EQ(CountRequests(sent, "partNumber="), 2u);
    EXPECT_EQ(CountRequests(sent, "?uploads"), 0u) << "a new upload was started";
    EXPECT_EQ(CountRequests(sent, "POST /mp/cut/short.bin?uploadId=" + upload), 1u);
    S3FileHandle reader(path, services_);
    EXPECT_TRUE(ReadBack(reader, content.size()) == content);
}

TEST_F(CloudUploadResumeTest, AnAzureBlockUploadResumesFromItsUncommittedBlocks) {
    const std::string missing = cloudtest::AzuriteMissing();
    if (!missing.empty()) GTEST_SKIP() << "azurite tests skipped: " << missing;
    cloudtest::Azurite azurite(dir_.Path("azurite"));
    ASSERT_TRUE(azurite.ok()) << "azurite did not start";
    store_->SetAzCredentials(azurite.Container("resumed"));
    {
        AzConnection connection(azurite.Container("resumed"), pool_, pauses_.Pauses());
        // The container has to exist before the driver sends its first block.
        ASSERT_TRUE(cloudtest::CreateAzureContainer(connection));
    }
    const std::string path = "cloud:/azure/devstoreaccount1/resumed/cut/short.bin";
    const std::string content = Pattern(20 * kResumeMiB, 22);
    ASSERT_TRUE(CutShort(path, "", content, 4 * kResumeMiB, 3));
    ASSERT_FALSE(store_->GetPendingUpload(path).empty()) << "the pending record was not saved";
    AzFileHandle handle(path, services_);
    // Here the proof of resuming is the count of parts taken back: 3 of 5 blocks, leaving 4 and 5
    // to write.
    Resume(handle, "", content, 4 * kResumeMiB, 3);
    AzFileHandle reader(path, services_);
    EXPECT_TRUE(ReadBack(reader, content.size()) == content);
}

TEST_F(CloudUploadResumeTest, AGoogleStorageUploadResumesWithItsPartObjects) {
    const std::string missing = cloudtest::GSFakeServer::HostMissing();
    if (!missing.empty()) GTEST_SKIP() << "Google storage tests skipped: " << missing;
    cloudtest::GSFakeServer server(dir_.path());
    ASSERT_NE(server.port(), 0);
    store_->SetGSCredentials(server.Bucket("resumed"));
    const std::string path = "cloud:/gs/acct/resumed/cut/short.bin";
    const std::string temp = "cloud:/gs/acct/resumed/cut/.sync/short.bin.!sync";
    const std::string content = Pattern(3 * kResumeMiB + 5, 23);
    ASSERT_TRUE(CutShort(path, temp, content, kResumeMiB, 2));
    // The record holds the temporary path's object name, without the scheme, account and bucket.
    EXPECT_EQ(store_->GetPendingUpload(path), "cut/.sync/short.bin.!sync");
    server.Forget();
    GSFileHandle handle(path, services_);
    Resume(handle, temp, content, kResumeMiB, 2);
    const std::vector<std::string> sent = server.Requests();
    // The log shows names percent-encoded, so the "!" of the temporary name appears as %21.
    EXPECT_EQ(CountRequests(sent, "PUT resumed /cut/.sync/short.bin.%21sync/part-1"), 0u);
    EXPECT_EQ(CountRequests(sent, "PUT resumed /cut/.sync/short.bin.%21sync/part-2"), 0u);
    EXPECT_EQ(CountRequests(sent, "PUT resumed /cut/.sync/short.bin.%21sync/part-3"), 1u);
    GSFileHandle reader(path, services_);
    EXPECT_TRUE(ReadBack(reader, content.size()) == content);
}

}  // namespace
