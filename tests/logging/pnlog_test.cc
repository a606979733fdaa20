#include "sync/logging/pnlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/util/util_helpers.h"
#include "sync/util/version.h"
#include "tests/support/soft_assert.h"

// The logger takes no format known only at run time: such a text goes
// through "%s".
template <typename Format>
concept LoggerTakesFormat = requires(Format format) {
    LogAlways(format);
};
static_assert(!LoggerTakesFormat<const char*>);
static_assert(!LoggerTakesFormat<std::string>);

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class PnlogTest : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        options_ = DebugOptions::Get();
        ASSERT_NE(options_, nullptr);
        InitLogFile();
        options_->SetDebugLogging(false);
    }
    void TearDown() override { options_->SetDebugLogging(false); }

    DebugOptions* options_ = nullptr;
};

enum class Call { kLogMessage, kDebugLog, kDebugLogRaw };

struct FilterCase {
    uint32_t mask;  // set through SetDebugLogging(true) when all ones
    Call call;
    uint32_t category;
    bool written;
};

void SetMask(DebugOptions* options, uint32_t mask) {
    if (mask == 0xFFFFFFFF) {
        options->SetDebugLogging(true);
    } else {
        options->SetLogMask(mask);
    }
    ASSERT_EQ(options->GetLogMask(), mask);
}

TEST_F(PnlogTest, CategoryFilterTable) {
    const FilterCase cases[] = {
        {0x80000000, Call::kLogMessage, LOG_FS, true},
        {0x80000000, Call::kDebugLog, LOG_FS, false},
        {0x80000000, Call::kDebugLog, LOG_NORMAL, true},
        {0x80000000, Call::kDebugLog, 0, true},
        {0x80000000, Call::kDebugLogRaw, LOG_NET, false},
        {0xFFFFFFEF, Call::kDebugLog, LOG_PORTMAP, false},
        {0xFFFFFFEF, Call::kDebugLog, LOG_FS, true},
        {0xFFFFFFEF, Call::kDebugLog, LOG_NORMAL | LOG_PORTMAP, false},
        {0xFFFFFFFF, Call::kDebugLog, LOG_NORMAL | LOG_PORTMAP, true},
        {0x00000002, Call::kLogMessage, LOG_FS, true},
        {0x00000002, Call::kLogMessage, LOG_NET, false},
        {0x00000002, Call::kLogMessage, LOG_FS | LOG_DETAIL1, false},
        {0x10000002, Call::kDebugLog, LOG_FS | LOG_DETAIL1, true},
        {0x10000002, Call::kDebugLogRaw, LOG_FS, true},
        {0x00000000, Call::kLogMessage, LOG_FS, false},
        {0x00000000, Call::kDebugLog, LOG_FS, false},
        {0x00000000, Call::kDebugLog, 0, true},
        {0x00000000, Call::kLogMessage, 0, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SetMask(options_, c.mask);
        std::string marker = "filter-row-" + std::to_string(row);
        CaptureStderr();
        switch (c.call) {
            case Call::kLogMessage:
                LogMessage(c.category, "filter-row-%d", row);
                break;
            case Call::kDebugLog:
                DebugLog(c.category, "filter-row-%d", row);
                break;
            case Call::kDebugLogRaw:
                DebugLogRaw(c.category, marker);
                break;
        }
        std::string out = GetCapturedStderr();
        EXPECT_EQ(out.find(marker) != std::string::npos, c.written)
            << "row " << row << " mask " << std::hex << c.mask << " output: " << out;
        if (c.call == Call::kDebugLog) {
            EXPECT_EQ(IsDebugLogEnabled(c.category), c.written) << "row " << row;
        }
        ++row;
    }
}

TEST_F(PnlogTest, LineFormatAndLongLines) {
    CaptureStderr();
    LogAlways("value=%d text=%s", 42, "abc");
    std::string out = GetCapturedStderr();
    // "[YYYYMMDD HH:MM:SS.mmm] text\n"
    ASSERT_GE(out.size(), 26u);
    EXPECT_EQ(out[0], '[');
    EXPECT_EQ(out.substr(22), "] value=42 text=abc\n");

    // Past the 256-byte stack buffer the line goes through the heap, whole.
    std::string long_text(1000, 'x');
    long_text += "END";
    CaptureStderr();
    LogMessage(LOG_CORE, "%s", long_text.c_str());
    out = GetCapturedStderr();
    EXPECT_NE(out.find(long_text + "\n"), std::string::npos);

    // Raw text is not formatted.
    options_->SetDebugLogging(true);
    CaptureStderr();
    DebugLogRaw(LOG_FS, "100%s done");
    LogWriteString("plain %d line");
    out = GetCapturedStderr();
    EXPECT_NE(out.find("] 100%s done\n"), std::string::npos);
    EXPECT_NE(out.find("] plain %d line\n"), std::string::npos);
}

// What a logged name (a file name, a peer's text) becomes in its line: it can
// neither start a line of its own nor leave bytes that are not UTF-8.
TEST_F(PnlogTest, LoggedNamesCannotForgeLinesOrSpoilTheEncoding) {
    struct NameCase {
        std::string name;
        const char* shown;
    };
    const NameCase cases[] = {
        // Ordinary names, ASCII or not, are written byte for byte.
        {"photos/2024 summer/IMG_0001.jpg", "photos/2024 summer/IMG_0001.jpg"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x8E\x89 !~\\%d",
         "Gr\xC3\xBC\xC3\x9F"
         "e/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x8E\x89 !~\\%d"},
        {"a\nSF[1111:2222]: removed \"b\"", "a\\x0ASF[1111:2222]: removed \"b\""},
        // A tab cannot start a line: it stays as it is.
        {"tab\there\rcr\x7F\x1B[31m", "tab\there\\x0Dcr\\x7F\\x1B[31m"},
        // Bytes that are not UTF-8: a lone continuation byte, Latin-1, a
        // sequence cut short at the end, an overlong form and a surrogate.
        {"caf\xE9 \x80x", "caf\\xE9 \\x80x"},
        {"end\xE2\x82", "end\\xE2\\x82"},
        {"\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        // C1 controls are control characters too; U+00A0 is not one.
        {"\xC2\x85\xC2\x9B\xC2\xA0", "\\xC2\\x85\\xC2\\x9B\xC2\xA0"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.shown);
        CaptureStderr();
        // %s, counted text and a padded field all go through the escaping.
        LogMessage(LOG_CORE, "SF[ABCD:EF01]: added \"%s\"", c.name.c_str());
        LogAlways("counted %.*m|", static_cast<int>(c.name.size()), c.name.data());
        std::string out = GetCapturedStderr();
        const std::string line = std::string("] SF[ABCD:EF01]: added \"") + c.shown + "\"\n";
        EXPECT_EQ(out.substr(22, line.size()), line) << out;
        EXPECT_NE(out.find(std::string("] counted ") + c.shown + "|\n"), std::string::npos) << out;
        // Two calls, two lines.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    }
    // A counted text may hold a zero byte, which would end the line early.
    CaptureStderr();
    LogAlways("counted %.*m|", 6, "nul\0in");
    EXPECT_NE(GetCapturedStderr().find("] counted nul\\x00in|\n"), std::string::npos);
    // The width counts what is shown.
    CaptureStderr();
    LogAlways("[%6s][%-6s]", "a\nb", "\t");
    EXPECT_NE(GetCapturedStderr().find("] [a\\x0Ab][\t     ]\n"), std::string::npos);
    // A keyed message is escaped once, not twice.
    CaptureStderr();
    LogKeyedMessage("net", "peer %s left", "p\n1");
    EXPECT_NE(GetCapturedStderr().find("] net: peer p\\x0A1 left\n"), std::string::npos);
}

TEST_F(PnlogTest, AlwaysAndKeyedIgnoreTheMask) {
    options_->SetLogMask(0);
    EXPECT_FALSE(IsLogEnabled());
    CaptureStderr();
    LogAlways("always %d", 1);
    LogKeyedMessage("net", "peer %s left", "p1");
    std::string out = GetCapturedStderr();
    EXPECT_NE(out.find("] always 1\n"), std::string::npos);
    EXPECT_NE(out.find("] net: peer p1 left\n"), std::string::npos);
    options_->SetDebugLogging(false);
    EXPECT_TRUE(IsLogEnabled());
}

TEST_F(PnlogTest, SoftAssertionLogsAndGoesOn) {
    ExpectSoftAssert fired("");
    bool went_on = false;
    CaptureStderr();
    const int line = __LINE__ + 1;
    SOFT_ASSERT(1 + 1 == 3);
    went_on = true;
    std::string out = GetCapturedStderr();
    EXPECT_TRUE(went_on);
    // The file as the source tree names it: never where the tree was built.
    EXPECT_NE(out.find("assert failed tests/logging/pnlog_test.cc:" + std::to_string(line)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(VUDI_SOURCE_DIR), std::string::npos) << out;

    // Without an open log file a soft assertion writes nothing.
    GetProcessLog().Close();
    EXPECT_FALSE(GetProcessLog().IsOpen());
    CaptureStderr();
    LogAssertFailed("some/file.cc", 7);
    out = GetCapturedStderr();
    InitLogFile();
    EXPECT_EQ(out.find("assert failed"), std::string::npos) << out;
    EXPECT_EQ(fired.count(), 2);
}

TEST_F(PnlogTest, HardAssertionPrintsVersionAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t packed = Version::GetCurrent().ToPacked();
    ASSERT_EQ(packed, 0x03010002u);
    const std::string pattern =
        "\nassert failed [^\n]*pnlog_test\\.cc:[0-9]+ \\(" + std::to_string(packed) + "\\)\n";
    // SIGINT ends the process unless the environment ignores it; then abort().
    auto interrupted_or_aborted = [](int status) {
        return WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGABRT);
    };
    EXPECT_EXIT(HARD_ASSERT(1 + 1 == 3), interrupted_or_aborted, pattern);
    // A true condition does nothing.
    HARD_ASSERT(1 + 1 == 2);
}

TEST_F(PnlogTest, SettersAndFeatures) {
    CaptureStderr();
    options_->SetLogMask(0x8000FFFF);
    options_->SetFeaturesMask(0x105);
    std::string out = GetCapturedStderr();
    EXPECT_EQ(options_->GetLogMask(), 0x8000FFEFu);
    EXPECT_NE(out.find("Debug log mask has been set to 8000FFFF"), std::string::npos);
    EXPECT_NE(out.find("Features mask has been set to 105"), std::string::npos);
    EXPECT_TRUE(HasDebugFeature(0x100));
    EXPECT_TRUE(HasDebugFeature(0x4 | 0x2));
    EXPECT_FALSE(HasDebugFeature(0x2));
    EXPECT_TRUE(options_->IsDebugLogging());

    options_->SetDebugLogging(true);
    EXPECT_EQ(options_->GetLogMask(), 0xFFFFFFFFu);
    options_->SetDebugLogging(false);
    EXPECT_EQ(options_->GetLogMask(), 0x80000000u);
    EXPECT_FALSE(options_->IsDebugLogging());
    options_->SetFeaturesMask(0);
    EXPECT_FALSE(HasDebugFeature(0xFFFFFFFF));
}

TEST_F(PnlogTest, ConsolePrintGoesToStdout) {
    CaptureStdout();
    ConsolePrint("a%d");
    ConsolePrintLine("line");
    EXPECT_EQ(GetCapturedStdout(), "a%dline\n");
}

// The masks are read on every thread without a lock while the core thread
// changes them; a reader must only ever see a value that was stored.
TEST_F(PnlogTest, MasksAreSafeToReadWhileChanging) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                uint32_t mask = options_->GetLogMask();
                if (mask != 0xFFFFFFFF && mask != 0x80000000) bad.fetch_add(1);
                (void)IsDebugLogEnabled(LOG_FS);
            }
        });
    }
    for (int i = 0; i < 20000; ++i) options_->SetDebugLogging(i % 2 == 0);
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

class MemoryLogTest : public testing::Test {
protected:
    static constexpr size_t kSize = 128;

    void SetUp() override {
        memset(buffer_, 0xAA, sizeof buffer_);
        MemoryLogInit(buffer_, kSize);
        Version v = Version::GetCurrentFull();
        prefix_ = "SYNC_MEM_LOG_START " + v.ToString(4);
        header_ = buffer_ + prefix_.size();
        ring_ = header_ + 24;
        ring_size_ = kSize - prefix_.size() - 24;
    }
    void TearDown() override { MemoryLogInit(nullptr, 0); }

    int64_t Field(int i) const {
        int64_t v;
        memcpy(&v, header_ + i * 8, 8);
        return v;
    }

    char buffer_[kSize];
    std::string prefix_;
    char* header_ = nullptr;
    char* ring_ = nullptr;
    size_t ring_size_ = 0;
};

TEST_F(MemoryLogTest, LayoutAndRing) {
    ASSERT_EQ(std::string(buffer_, prefix_.size()), prefix_);
    EXPECT_EQ(prefix_, "SYNC_MEM_LOG_START 3.1.2.1076");
    int64_t start = Field(0);
    EXPECT_GT(start, 1600000000);
    EXPECT_EQ(Field(1), 0);
    EXPECT_EQ(Field(2), 0);

    MemoryLogAppend("ab", 2);  // too short: dropped
    EXPECT_EQ(Field(2), 0);
    EXPECT_EQ(Field(1), 0);

    MemoryLogAppend("hello");
    EXPECT_EQ(std::string(ring_), "hello");
    EXPECT_EQ(Field(2), 6);
    EXPECT_GE(Field(1), start);

    MemoryLogAppend("world");
    EXPECT_EQ(std::string(ring_ + 6), "world");
    EXPECT_EQ(Field(2), 12);

    // A line that does not fit in the rest of the ring goes to offset 0.
    std::string big(ring_size_ - 12, 'z');
    MemoryLogAppend(big.c_str());
    EXPECT_EQ(std::string(ring_), big);
    EXPECT_EQ(Field(2), static_cast<int64_t>(big.size() + 1));

    // A line as long as the ring is dropped.
    std::string huge(ring_size_, 'q');
    MemoryLogAppend(huge.data(), huge.size());
    EXPECT_EQ(std::string(ring_), big);
}

TEST_F(MemoryLogTest, PrintfPrefixesTheCoreClock) {
    SetCachedSteadySeconds(4242);
    MemoryLogPrintf("crash %S", "here");
    EXPECT_EQ(std::string(ring_), "4242 crash here");
}

TEST(MemoryLogSmallBuffer, NoRoomForARingWritesNothing) {
    char tiny[40];
    memset(tiny, 0, sizeof tiny);
    MemoryLogInit(tiny, sizeof tiny);
    MemoryLogAppend("hello");
    MemoryLogInit(nullptr, 0);
    EXPECT_EQ(std::string(tiny, sizeof tiny).find("hello"), std::string::npos);
}

}  // namespace
