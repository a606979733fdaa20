/*
 * Checks how a scan history record is written to and read from a bencoded dictionary, and when a
 * shared scan state reports its end. The record tests start from one filled record and vary its
 * status, since the status decides which keys are saved and which duration is written. The cached
 * steady clock is pinned where a running scan's duration depends on it. The last test drops shared
 * pointers one by one to see which release fires the callback.
 */
#include "sync/fs/scan_history.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/util_helpers.h"

namespace {

// The cached steady clock at a chosen value for one test.
class SteadyClockAt {
public:
    // Keeps the present reading before changing it, so that the destructor can put it back and the
    // chosen time does not leak into later tests.
    explicit SteadyClockAt(int64_t seconds) : saved_(GetCachedSteadySeconds()) {
        SetCachedSteadySeconds(seconds);
    }
    ~SteadyClockAt() { SetCachedSteadySeconds(saved_); }

private:
    int64_t saved_;
};

// The id has its top bit set, so it must be saved as 4275878552; a trip through a signed 32-bit
// value would make it negative. The size likewise needs more than 32 bits.
ScanHistoryRecord FilledRecord(int32_t status) {
    ScanHistoryRecord record;
    record.root = "/srv/folder";
    record.user = true;
    record.periodic = false;
    record.status = status;
    record.start_time = 1700000000;
    record.start_steady = 1000;
    record.duration = 42;
    record.files = 7;
    record.folders = 3;
    record.streams = 2;
    record.size = 123456789012;
    record.size_indexed = 1024;
    record.id = 0xfedcba98;
    return record;
}

std::string Saved(const ScanHistoryRecord& record) {
    BencodedDict dict;
    record.Serialize(&dict);
    return dict.SerializeToString();
}

TEST(ScanHistoryRecord, AFinishedRecordRoundTripsWithItsStoredDuration) {
    SteadyClockAt clock(5000);
    const ScanHistoryRecord record = FilledRecord(ScanHistoryRecord::kFinished);
    // With the clock at 5000 and the start at 1000, a duration taken from the clock would be 4000;
    // a finished record keeps its stored 42. The keys stand in sorted order, as bencoding
    // requires.
    EXPECT_EQ(Saved(record),
              "d8:durationi42e5:filesi7e7:foldersi3e2:idi4275878552e8:periodici0e"
              "4:root11:/srv/folder4:sizei123456789012e12:size_indexedi1024e"
              "10:start_timei1700000000e6:statusi2e7:streamsi2e4:useri1ee");

    BencodedDict dict;
    record.Serialize(&dict);
    ScanHistoryRecord loaded;
    loaded.Load(dict);
    EXPECT_EQ(loaded.root, record.root);
    EXPECT_TRUE(loaded.user);
    EXPECT_FALSE(loaded.periodic);
    EXPECT_EQ(loaded.status, ScanHistoryRecord::kFinished);
    EXPECT_EQ(loaded.start_time, record.start_time);
    EXPECT_EQ(loaded.duration, 42);
    EXPECT_EQ(loaded.files, 7);
    EXPECT_EQ(loaded.folders, 3);
    EXPECT_EQ(loaded.streams, 2);
    EXPECT_EQ(loaded.size, 123456789012);
    EXPECT_EQ(loaded.size_indexed, 1024);
    EXPECT_EQ(loaded.id, 0xfedcba98u);
    // The steady start of 1000 is not among the saved keys, so it comes back as 0.
    EXPECT_EQ(loaded.start_steady, 0);
    EXPECT_FALSE(loaded.sequence.has_value());
}

TEST(ScanHistoryRecord, ARunningScanReportsTheTimeSoFarAndLoadsAsInterrupted) {
    SteadyClockAt clock(1090);
    for (int32_t status : {ScanHistoryRecord::kRunning, ScanHistoryRecord::kRunningBehind}) {
        BencodedDict dict;
        FilledRecord(status).Serialize(&dict);
        // 1090 - 1000 gives 90; the stored 42 is passed over while the scan runs.
        EXPECT_EQ(dict.GetInt64("duration"), 90) << status;
        EXPECT_EQ(dict.GetInt64("files"), 7) << status;

        ScanHistoryRecord loaded;
        loaded.Load(dict);
        EXPECT_EQ(loaded.status, status == ScanHistoryRecord::kRunning
                                     ? ScanHistoryRecord::kInterrupted
                                     : ScanHistoryRecord::kRunningBehind);
    }
}

TEST(ScanHistoryRecord, InterruptedAndEmptyRecordsSaveNeitherDurationNorCounters) {
    for (int32_t status : {ScanHistoryRecord::kNone, ScanHistoryRecord::kInterrupted}) {
        // The counters, sizes and duration are all set in this record, yet none is written: the
        // status leaves them out, not a zero value.
        EXPECT_EQ(Saved(FilledRecord(status)),
                  "d2:idi4275878552e8:periodici0e4:root11:/srv/folder"
                  "10:start_timei1700000000e6:statusi" +
                      std::to_string(status) + "e4:useri1ee");
    }
    // Saved while running, loaded as interrupted, saved again without them.
    BencodedDict running;
    FilledRecord(ScanHistoryRecord::kRunning).Serialize(&running);
    ScanHistoryRecord loaded;
    loaded.Load(running);
    BencodedDict again;
    loaded.Serialize(&again);
    EXPECT_EQ(again.Find("duration"), nullptr);
    EXPECT_EQ(again.Find("files"), nullptr);
    EXPECT_EQ(again.GetInt("status"), ScanHistoryRecord::kInterrupted);
}

TEST(ScanHistoryRecord, MissingKeysLoadEmptyAndResetDrawsAFreshId) {
    ScanHistoryRecord record = FilledRecord(ScanHistoryRecord::kFinished);
    // Loading into a filled record shows that absent keys overwrite the old values instead of
    // leaving them.
    record.Load(BencodedDict());
    EXPECT_EQ(record.root, "");
    EXPECT_FALSE(record.user);
    EXPECT_EQ(record.status, 0);
    EXPECT_EQ(record.files, 0);
    EXPECT_EQ(record.id, 0u);

    record = FilledRecord(ScanHistoryRecord::kFinished);
    record.sequence = 4;
    record.Reset();
    EXPECT_EQ(record.root, "");
    EXPECT_EQ(record.status, 0);
    EXPECT_EQ(record.duration, 0);
    EXPECT_FALSE(record.sequence.has_value());
    // Two fresh ids agreeing would be a one-in-four-billion chance.
    ScanHistoryRecord other;
    other.Reset();
    EXPECT_NE(record.id, other.id);
}

TEST(SharedScanState, TheLastHolderHandsTheStateToTheFinishedCallback) {
    int calls = 0;
    std::string root_seen;
    auto state = std::make_shared<SharedScanState>([&](SharedScanState& finished) {
        ++calls;
        root_seen = finished.record.root;
    });
    state->record.root = "/srv/folder";
    // The second holder keeps the state alive through state.reset(); the callback comes with
    // job.reset() and can still read the record.
    std::shared_ptr<SharedScanState> job = state;
    state.reset();
    EXPECT_EQ(calls, 0);
    job.reset();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(root_seen, "/srv/folder");
}

}  // namespace
