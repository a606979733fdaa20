/*
 * Runs FSProbesController against real temporary folders and against cloud paths that need not
 * exist. A test hands the controller a path and perhaps a saved state through Init, lets it take
 * its probes, then reads each result as an optional, where no value means there is nothing to
 * report. Saved state goes in as literal bencoded text and comes out through Save, so the tests
 * can compare it byte for byte. The last test combines restored results with transfer settings and
 * checks the decisions that follow.
 */
#include "sync/fs/fs_probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "sync/fs/s3_endpoints.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/sync_serializer.h"
#include "tests/support/temp_folder.h"

namespace fs_probes_test {
namespace {

// The controller's saved state as the files controller writes it: one
// dictionary holding what Save wrote.
BencodedDict SavedState(const FSProbesController& probes) {
    SyncSerializer out;
    // Save writes only its key and value, so the dictionary around them is opened and closed here.
    // For a fresh controller the text is d9:fs_probesdee, whose first d and last e are these two
    // tokens.
    out.AppendToken(SyncSerializer::DictBegin);
    probes.Save(&out);
    out.AppendToken(SyncSerializer::DictEnd);
    ByteVector bytes;
    out.CopyTo(&bytes);
    return BencodedDict(bytes);
}

// Puts a complete bencoded value under the key fs_probes. The 9 is the key's length in bytes and
// the final e closes the outer dictionary: d8:async_ioi0ee becomes d9:fs_probesd8:async_ioi0eee.
BencodedDict StateWithProbes(const char* bencoded_probes) {
    const std::string text = std::string("d9:fs_probes").append(bencoded_probes).append("e");
    return BencodedDict(ByteVector(text.begin(), text.end()));
}

class FSProbesTest : public TempFolderTest {
protected:
    // Only initializes: the probes wait for the test's own TakeProbes call, so a test can look at
    // the restored state, or prepare the folder, before anything is probed.
    void Start(const std::string& path, const BencodedDict* state = nullptr) {
        probes_.Init(nullptr, path, '/', state, "probe test");
    }
    bool ProbeFileLeft() const { return std::filesystem::exists(dir_ + "/.fsprobe"); }

    FSProbesController probes_;
};

TEST_F(FSProbesTest, DiskAndMemoryFileSystemsSupportStreamsAndAsyncIOWithExactTimes) {
    // /tmp lies on the machine's disk, /dev/shm in memory.
    for (const char* base : {"/tmp", "/dev/shm"}) {
        TempFolder folder("vudi_probe", base);
        // A base that can't be used fails the test but does not end it, so the other file system
        // is still checked.
        if (access(base, W_OK) != 0 || !folder.ok()) {
            ADD_FAILURE() << "no writable " << base;
            continue;
        }
        const std::string& pattern = folder.path();
        FSProbesController probes;
        probes.Init(nullptr, pattern, '/', nullptr, "probe test");
        probes.TakeProbes();
        EXPECT_TRUE(probes.AreProbesStarted());
        // Comparing whole optionals makes a probe without a result fail just as one that answered
        // false does.
        EXPECT_EQ(probes.GetAlternateDataStreams(), std::optional<bool>(true)) << base;
        EXPECT_EQ(probes.GetAsyncIO(), std::optional<bool>(true)) << base;
        // Whole seconds are kept exactly: no resolution to report.
        EXPECT_FALSE(probes.GetMTimeResolution().has_value()) << base;
        // TakeProbes leaves these two without a value here. A saved state can still carry them, as
        // the round trip below shows.
        EXPECT_FALSE(probes.GetOpenCreateNewApi().has_value());
        EXPECT_FALSE(probes.GetFinalPathByHandleApi().has_value());
        EXPECT_TRUE(std::filesystem::is_empty(pattern)) << "the test file is gone";
    }
}

TEST_F(FSProbesTest, ResultsRoundTripAndAreNeverTakenAgain) {
    // The literals join into one dictionary of five results. Booleans are stored as the integers 0
    // and 1, so i0e reads back as false, while i2e for mtime_resolution reads back as the number
    // 2.
    const BencodedDict state = StateWithProbes(
        "d22:alternate_data_streamsi0e8:async_ioi0e28:get_final_path_by_handle_apii1e"
        "16:mtime_resolutioni2e19:open_create_new_apii1ee");
    Start(dir_, &state);
    probes_.TakeProbes();
    // A fresh probe here would find streams and asynchronous I/O working.
    EXPECT_EQ(probes_.GetAlternateDataStreams(), std::optional<bool>(false));
    EXPECT_EQ(probes_.GetAsyncIO(), std::optional<bool>(false));
    EXPECT_EQ(probes_.GetMTimeResolution(), std::optional<int32_t>(2));
    EXPECT_EQ(probes_.GetFinalPathByHandleApi(), std::optional<bool>(true));
    EXPECT_EQ(probes_.GetOpenCreateNewApi(), std::optional<bool>(true));

    // Equal text means that all five keys were written again, including the two that TakeProbes
    // finds no value for by itself.
    EXPECT_EQ(SavedState(probes_).SerializeToString(), state.SerializeToString());
}

TEST_F(FSProbesTest, OnlyProbesWithAResultAreSavedAndTheRestAreTakenAtTheNextStart) {
    const BencodedDict state = StateWithProbes("d8:async_ioi0ee");
    Start(dir_, &state);
    EXPECT_EQ(SavedState(probes_).SerializeToString(), "d9:fs_probesd8:async_ioi0eee");

    probes_.TakeProbes();
    EXPECT_EQ(probes_.GetAsyncIO(), std::optional<bool>(false));
    EXPECT_EQ(probes_.GetAlternateDataStreams(), std::optional<bool>(true));
    // The restored 0 for async_io stays beside the stream result just taken. The time probe found
    // nothing to report, so its key is left out rather than written with some default.
    EXPECT_EQ(SavedState(probes_).SerializeToString(),
              "d9:fs_probesd22:alternate_data_streamsi1e8:async_ioi0eee");

    // Without Init or probes the key is still written, with an empty dictionary as its value.
    FSProbesController empty;
    EXPECT_EQ(SavedState(empty).SerializeToString(), "d9:fs_probesdee");
}

TEST_F(FSProbesTest, AMissingFolderGetsNoProbes) {
    const std::string missing = dir_ + "/gone";
    Start(missing);
    probes_.TakeProbes();
    // Started means that an attempt was made, not that it gave results: the three getters below
    // stay empty.
    EXPECT_TRUE(probes_.AreProbesStarted());
    EXPECT_FALSE(probes_.GetAlternateDataStreams().has_value());
    EXPECT_FALSE(probes_.GetAsyncIO().has_value());
    EXPECT_FALSE(probes_.GetMTimeResolution().has_value());
    // Probing must not create the folder just to have a place for its test file.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(FSProbesTest, AFolderPathNamingAFileIsProbedInItsDirectory) {
    Put(dir_ + "/single.txt", "x");
    Start(dir_ + "/single.txt");
    probes_.TakeProbes();
    // The controller's path itself moves to the parent directory, since no test file can be made
    // below a regular file.
    EXPECT_EQ(probes_.GetPath(), dir_);
    EXPECT_EQ(probes_.GetAlternateDataStreams(), std::optional<bool>(true));
    EXPECT_EQ(probes_.GetAsyncIO(), std::optional<bool>(true));
    EXPECT_FALSE(ProbeFileLeft());
    EXPECT_EQ(Get(dir_ + "/single.txt"), "x");
}

TEST_F(FSProbesTest, AUsersOwnProbeFileIsNeverTouchedAndTheProbesWait) {
    Put(dir_ + "/.fsprobe", "the user's notes");
    Start(dir_);
    probes_.TakeProbes();
    EXPECT_EQ(Get(dir_ + "/.fsprobe"), "the user's notes");
    EXPECT_FALSE(probes_.GetAlternateDataStreams().has_value());
    EXPECT_FALSE(probes_.GetAsyncIO().has_value());
    EXPECT_FALSE(probes_.GetMTimeResolution().has_value());

    // Once the name is free, the next start takes them.
    std::filesystem::remove(dir_ + "/.fsprobe");
    // The second call on the same controller plays the next start. It works only because the
    // blocked attempt left the results empty; a stored false would have been kept and never probed
    // again.
    probes_.TakeProbes();
    EXPECT_EQ(probes_.GetAlternateDataStreams(), std::optional<bool>(true));
    EXPECT_EQ(probes_.GetAsyncIO(), std::optional<bool>(true));
    EXPECT_FALSE(ProbeFileLeft());
}

TEST_F(FSProbesTest, AnAsyncRequestThatNeverCompletesIsGivenUpInTime) {
    // A pipe whose buffer is full blocks the probe's write until someone
    // reads: the stand-in for a mount that stopped answering.
    const std::string pipe = dir_ + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening for both reading and writing returns without waiting for another end, and keeps a
    // reader present so that writes don't fail for want of one. O_NONBLOCK makes the filling loop
    // below end with EAGAIN instead of blocking.
    const int fd = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    int64_t buffered = 0;
    // Counts what the pipe took, since exactly that much has to be read out later. With a capacity
    // of 65536 bytes, sixteen blocks fit and the seventeenth write returns -1.
    for (ssize_t n; (n = write(fd, block, sizeof block)) > 0;) buffered += n;
    ASSERT_EQ(errno, EAGAIN);

    Start(dir_);
    probes_.SetAsyncIOWaitLimit(200);
    const auto started = std::chrono::steady_clock::now();
    // Giving up counts as an answer: the result is false, not an empty optional.
    EXPECT_EQ(probes_.CheckAsyncIO(pipe), std::optional<bool>(false));
    // The bound is far wider than the limit set above, so a slow machine passes and only a real
    // hang fails.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // Let the abandoned write finish: read what was buffered and its bytes.
    int64_t left = buffered + 32;
    // With 65536 bytes buffered, left starts at 65568 and reaches 0 only once the 32 bytes of the
    // abandoned write have arrived too.
    while (left > 0) {
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            left -= n;
        } else if (n < 0 && errno == EAGAIN) {
            // The pipe is empty for the moment because the abandoned write has not resumed yet, so
            // wait a little and read again.
            usleep(1000);
        } else {
            break;
        }
    }
    EXPECT_EQ(left, 0);
    close(fd);
}

// The endpoint the credentials of one bucket name; other buckets have none.
class OneBucketEndpoint final : public S3EndpointLookup {
public:
    OneBucketEndpoint(std::string bucket, std::string endpoint)
        : bucket_(std::move(bucket)), endpoint_(std::move(endpoint)) {}
    // An empty host stands for a bucket whose credentials name no endpoint.
    std::string GetEndpointHost(const CloudPath& path) const override {
        return path.container == bucket_ ? endpoint_ : std::string();
    }

private:
    std::string bucket_;
    std::string endpoint_;
};

TEST(FSProbes, TimesOfS3BucketsOnOtherEndpointsCountAsTwoSecondsCoarse) {
    struct Case {
        const char* path;
        const char* endpoint;  // what the credentials of "bucket" name; null: no lookup
        std::optional<int32_t> expected;
    };
    // Only the first row expects a resolution. Each other row changes one thing: another bucket,
    // an empty endpoint, the default S3 host, no lookup at all, or a path that is not S3.
    const Case cases[] = {
        {"cloud:/s3/account/bucket", "minio.example.net", 1},
        {"cloud:/s3/account/other", "minio.example.net", std::nullopt},
        {"cloud:/s3/account/bucket", "", std::nullopt},
        {"cloud:/s3/account/bucket", kDefaultS3EndpointHost, std::nullopt},
        {"cloud:/s3/account/bucket", nullptr, std::nullopt},
        {"cloud:/gs/account/bucket", "minio.example.net", std::nullopt},
    };
    for (const Case& c : cases) {
        FSProbesController probes;
        if (c.endpoint != nullptr)
            probes.SetS3Endpoints(std::make_shared<OneBucketEndpoint>("bucket", c.endpoint));
        probes.Init(nullptr, c.path, '/', nullptr, "cloud");
        probes.TakeMTimeProbe();
        probes.TakeStreamProbe();
        probes.TakeAsyncIOProbe();
        EXPECT_EQ(probes.GetMTimeResolution(), c.expected)
            << c.path << " " << (c.endpoint ? c.endpoint : "(no lookup)");
        // The stream and asynchronous I/O probes were called above as well, but a cloud path gives
        // them no result.
        EXPECT_FALSE(probes.GetAlternateDataStreams().has_value());
        EXPECT_FALSE(probes.GetAsyncIO().has_value());
    }
}

TEST(FSProbes, TheFilesControllersDecisionsFollowResultsAndSettings) {
    // The three settings with their defaults, free to change (the full set
    // keeps async_io off and read-only on this platform).
    auto settings = std::make_shared<TransferSettings>();
    settings->Define<bool>(TS_async_io, "async_io", false, 0);
    settings->Define<bool>(TS_sync_extended_attributes, "sync_extended_attributes", true, 0);
    settings->Define<int>(TS_fs_mtime_resolution, "fs_mtime_resolution", -1, 0);
    FSProbesController probes;
    // Nothing probed: nothing is used, times compare exactly.
    EXPECT_FALSE(probes.UsesAsyncIO(*settings));
    EXPECT_FALSE(probes.SyncsStreams(*settings));
    EXPECT_EQ(probes.GetMTimeResolution(*settings), 0);

    const BencodedDict state =
        StateWithProbes("d22:alternate_data_streamsi1e8:async_ioi1e16:mtime_resolutioni1ee");
    // No probe is taken in this test, so the folder need not exist: the results come from the
    // state alone.
    probes.Init(nullptr, "/srv/folder", '/', &state, "decisions");
    EXPECT_FALSE(probes.UsesAsyncIO(*settings)) << "async_io is off by default";
    settings->Set<bool>(TS_async_io, true);
    // Takes both the probed true and the setting; the same probe result gave false two lines
    // earlier.
    EXPECT_TRUE(probes.UsesAsyncIO(*settings));
    EXPECT_TRUE(probes.SyncsStreams(*settings));
    settings->Set<bool>(TS_sync_extended_attributes, false);
    EXPECT_FALSE(probes.SyncsStreams(*settings));
    // At its default of -1 the setting leaves the choice to the probed value, 1. From 0 up the
    // setting wins, so 0 brings back exact comparison in spite of the probe.
    EXPECT_EQ(probes.GetMTimeResolution(*settings), 1);
    settings->Set<int>(TS_fs_mtime_resolution, 0);
    EXPECT_EQ(probes.GetMTimeResolution(*settings), 0);
    settings->Set<int>(TS_fs_mtime_resolution, 3);
    EXPECT_EQ(probes.GetMTimeResolution(*settings), 3);
}

}  // namespace
}  // namespace fs_probes_test
