/*
 * Tests how profiler samples become text lines, how those lines reach the profile file, and when
 * measuring takes place. A sample is written as start, end, count and kind, with an optional
 * payload. In the file tests Append hands it over, ProcessPending moves it on and decides about
 * rotation, and Flush makes it readable from outside. The clock is a lambda over now_, so stamps
 * and rotation times are exact.
 */
#include "sync/core/profiler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sync/settings/global_settings.h"
#include "tests/support/temp_folder.h"

namespace {

// Binary mode keeps the \r\n line ends as written. A missing file reads as an empty string, so the
// tests check with access() whether a file exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ProfilerMessage Sample(int32_t kind, uint64_t start, uint64_t end, uint64_t count) {
    ProfilerMessage sample(kind);
    sample.start = start;
    sample.end = end;
    sample.count = count;
    return sample;
}

TEST(ProfilerMessageTest, FormatsLinesAndDropsAPayloadThatDoesNotFit) {
    char buffer[64];
    ProfilerMessage plain = Sample(16, 10, 25, 0);
    int n = plain.Format(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, n), "10 25 0 16\r\n");

    ProfilerMessage with_data(3, "abc", 3);
    with_data.start = 1;
    with_data.end = 2;
    with_data.count = 4096;
    n = with_data.Format(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, n), "1 2 4096 3 abc\r\n");

    // "1 2 4096 3 " is 11 characters; 11 + 3 + 2 does not fit in 15.
    n = with_data.Format(buffer, 15);
    // The payload and the line end are dropped together, leaving the 11 header characters as the
    // returned length.
    EXPECT_EQ(std::string(buffer, n), "1 2 4096 3 ");

    ProfilerMessage odd = Sample(1, 1, 1, 1);
    odd.has_data = 2;
    EXPECT_EQ(odd.Format(buffer, sizeof(buffer)), 0);
}

TEST(ProfilerMessageTest, SixtyFourBitValuesAreWhole) {
    char buffer[96];
    // Each of the three values needs more than 32 bits: cut to 32, the start 4886718345 would
    // print as 591751049.
    ProfilerMessage big = Sample(7, 0x123456789ULL, 0xFFFFFFFFFFFFFFFFULL, 5000000000ULL);
    int n = big.Format(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, n), "4886718345 18446744073709551615 5000000000 7\r\n");
}

class ProfilerFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        path_ = dir_ + "/profiler.dat";
    }
    std::string path_;
    int64_t now_ = 900000;
};

TEST_F(ProfilerFileTest, WritesStampAndSamplesThenRotatesToOld) {
    Profiler profiler(path_, [this] { return now_; });
    profiler.OpenFile();
    profiler.Append(std::make_shared<ProfilerMessage>(Sample(16, 100, 150, 0)));
    profiler.Append(std::make_shared<ProfilerMessage>(Sample(6, 200, 260, 512)));
    profiler.ProcessPending();
    profiler.Flush();
    EXPECT_EQ(ReadAll(path_), "900000\r\n100 150 0 16\r\n200 260 512 6\r\n");

    now_ += 600;  // not more than 600 seconds: no rotation
    profiler.ProcessPending();
    EXPECT_NE(access((path_ + ".old").c_str(), F_OK), 0);

    // At 601 seconds the rotation is due. The sample appended before this pass still goes to the
    // old file, so it is written before the rename, and the new file holds just its stamp, 900601.
    now_ += 1;
    profiler.Append(std::make_shared<ProfilerMessage>(Sample(15, 300, 301, 0)));
    profiler.ProcessPending();
    profiler.Flush();
    EXPECT_EQ(ReadAll(path_ + ".old"),
              "900000\r\n100 150 0 16\r\n200 260 512 6\r\n300 301 0 15\r\n");
    EXPECT_EQ(ReadAll(path_), "900601\r\n");
}

TEST_F(ProfilerFileTest, UnopenableFileKeepsSamplesInTheBuffer) {
    Profiler profiler(dir_ + "/missing/profiler.dat", [this] { return now_; });
    profiler.OpenFile();
    profiler.Append(std::make_shared<ProfilerMessage>(Sample(16, 1, 2, 0)));
    profiler.ProcessPending();
    profiler.Flush();  // nothing to write to; no crash
    EXPECT_NE(access((dir_ + "/missing").c_str(), F_OK), 0);
}

TEST(ProfilerTest, MeasuresNothingWhileDisabled) {
    // Profiling is off by default.
    auto sample = Profiler::BeginMeasure(ProfilerMessage::kCoreThreadPass);
    EXPECT_EQ(sample, nullptr);
    Profiler::EndMeasure(sample, 1);  // empty: nothing happens
}

TEST(ProfilerTest, EnabledMeasurementKeepsCountAndTimes) {
    // The profiler times the whole process: its switch is the process's.
    ProcessGeneralSettings()->profiler_enabled = true;
    auto sample = Profiler::BeginMeasure(ProfilerMessage::kFileWrite);
    ASSERT_NE(sample, nullptr);
    Profiler::EndMeasure(sample, 4096);
    // The switch belongs to the process, so it is turned off again for the tests that run later.
    ProcessGeneralSettings()->profiler_enabled = false;
    EXPECT_EQ(sample->kind, ProfilerMessage::kFileWrite);
    EXPECT_EQ(sample->count, 4096u);
    EXPECT_GE(sample->end, sample->start);
    EXPECT_EQ(sample->has_data, 0);
}

TEST_F(ProfilerFileTest, ThreadWritesAtStop) {
    Profiler profiler(path_, [this] { return now_; });
    ThreadHandle handle{};
    profiler.Start(&handle);
    profiler.Append(std::make_shared<ProfilerMessage>(Sample(16, 7, 8, 0)));
    // The test calls neither OpenFile, ProcessPending nor Flush here, so the thread has to do that
    // work, and Stop may return only once the sample is in the file.
    profiler.Stop(&handle);
    EXPECT_EQ(ReadAll(path_), "900000\r\n7 8 0 16\r\n");
}

}  // namespace
