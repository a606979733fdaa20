// Two real programs move a large file between them on loopback: it arrives
// whole and byte-identical, a receiver killed on the way takes the download
// up again from what it already held, a full disk on the receiving side is
// shown and caught up once there is room, and a sender that goes away in the
// middle leaves nothing unverified in the receiver's folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/program/small_file_system.h"
#include "tests/program/two_devices.h"

namespace {

using Clock = std::chrono::steady_clock;
using program_test::Device;
using program_test::SmallFileSystem;
using program_test::WriteFiller;

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr size_t kChunk = size_t(1) << 20;
// A gibibyte between two sanitized programs on a shared machine: some fifteen
// times what it takes on a quiet one, and within the time a shard of the
// program tests may take, so that a stall fails here with its logs.
constexpr std::chrono::seconds kLargeLimit(5 * 60);

std::string LargeTransferHex(const unsigned char* bytes, unsigned length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Streams SHA-1 over what is fed to it, a chunk at a time.
class Sha1 {
public:
    Sha1() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr);
    }
    void Add(const void* data, size_t length) { EVP_DigestUpdate(context_.get(), data, length); }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        return LargeTransferHex(digest, length);
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// The SHA-1 of a file read a chunk at a time; empty when it cannot be read.
std::string HashOfFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    Sha1 sha;
    std::vector<char> buffer(kChunk);
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) sha.Add(buffer.data(), size_t(n));
    close(fd);
    return n < 0 ? std::string() : sha.Hex();
}

// Writes `size` random bytes to `path`; their SHA-1, empty on failure.
std::string WriteRandomFile(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string();
    Sha1 sha;
    std::vector<char> buffer(kChunk);
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
        const size_t length = size_t(std::min<uint64_t>(left, buffer.size()));
        for (size_t filled = 0; ok && filled < length;) {
            const ssize_t got = getrandom(buffer.data() + filled, length - filled, 0);
            ok = got > 0;
            if (ok) filled += size_t(got);
        }
        ok = ok && write(fd, buffer.data(), length) == ssize_t(length);
        sha.Add(buffer.data(), length);
        left -= length;
    }
    ok = close(fd) == 0 && ok;
    return ok ? sha.Hex() : std::string();
}

// The size of a file, -1 when there is none.
int64_t SizeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? int64_t(info.st_size) : -1;
}

size_t LargeTransferCount(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The names in a folder, hidden ones too, "." and ".." left out.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* item = readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets a file's times a day back, making it the older of two versions.
bool MakeADayOld(const std::string& path) {
    struct timeval day_ago[2];
    gettimeofday(&day_ago[0], nullptr);
    day_ago[0].tv_sec -= 86400;
    day_ago[1] = day_ago[0];
    return utimes(path.c_str(), day_ago) == 0;
}

// Whether a file of the folder's archive holds the content of this hash.
bool ArchiveHolds(const std::string& folder, const std::string& hash) {
    const std::string archive = folder + "/.sync/Archive";
    for (const std::string& name : Names(archive))
        if (HashOfFile(archive + "/" + name) == hash) return true;
    return false;
}

class LargeTransferProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        TwoDevicesTest::SetUp();
        MakeDevices();
        if (HasFatalFailure()) return;
        // The transfer's own lines are debug lines.
        for (Device* device : {&sender_, &receiver_})
            std::ofstream(device->dir + "/store/debug.txt") << "FFFFFFFF\n0\n";
        secret_ = program_test::DeviceSecret();
    }

    void StartSender() { sender_.Start(secret_, false, Address(receiver_)); }
    void StartReceiver() { receiver_.Start(secret_, false, Address(sender_)); }
    static std::string Address(const Device& device) {
        return "127.0.0.1:" + std::to_string(device.port);
    }
    // The ends of both logs: a gibibyte's transfer logs megabytes.
    std::string Logs() {
        auto tail = [](const std::string& log) {
            constexpr size_t kTail = 256 * 1024;
            return log.size() > kTail ? log.substr(log.size() - kTail) : log;
        };
        return "sender:\n" + tail(sender_.Log()) + "\nreceiver:\n" + tail(receiver_.Log());
    }

    // Waits until `path` holds `size` bytes, the file having been put in
    // place whole; then its hash.
    std::string WaitForArrival(const std::string& path, uint64_t size, std::chrono::seconds limit) {
        if (!program_test::WaitFor([&] { return SizeOf(path) == int64_t(size); }, limit))
            return std::string();
        return HashOfFile(path);
    }

    // Neither program asserted, and both end cleanly when stopped.
    void ExpectCleanEnd() {
        const std::string logs = Logs();
        EXPECT_EQ(logs.find("assert failed"), std::string::npos)
            << program_test::AssertContext(logs);
        EXPECT_EQ(receiver_.Stop(), 0) << receiver_.Output();
        EXPECT_EQ(sender_.Stop(), 0) << sender_.Output();
    }

    Device& sender_ = a_;
    Device& receiver_ = b_;
    std::string secret_;
};

TEST_F(LargeTransferProgramTest, AGibibyteFileArrivesByteIdentical) {
    const std::string made = sender_.dir + "/folder/large.bin";
    const std::string hash = WriteRandomFile(made, kGiB);
    ASSERT_FALSE(hash.empty());
    const auto started = Clock::now();
    StartSender();
    StartReceiver();
    const std::string arrived = receiver_.dir + "/folder/large.bin";
    EXPECT_EQ(WaitForArrival(arrived, kGiB, kLargeLimit), hash) << Logs();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    GTEST_LOG_(INFO) << "1 GiB moved in " << seconds << " s";
    const std::string logs = Logs();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(receiver_.Stop(), 0) << receiver_.Output();
    EXPECT_EQ(sender_.Stop(), 0) << sender_.Output();
    // Nothing of the download is left beside the file.
    EXPECT_EQ(Names(receiver_.dir + "/folder"), (std::vector<std::string>{".sync", "large.bin"}));
    for (const std::string& name : Names(receiver_.dir + "/folder/.sync"))
        EXPECT_EQ(name.find(".!sync"), std::string::npos) << name;
}

// How a file's pieces can be checked when the receiver starts again: by the
// hashes the sender indexed the file with, or (as a first start has it, the
// file indexed lazily) only once the sender has read the whole file.
struct KillCase {
    const char* name;
    bool hashes_known;
};

class KilledReceiverTest : public LargeTransferProgramTest,
                           public testing::WithParamInterface<KillCase> {};

// The receiver is killed outright a third of the way in and started again
// on the same storage folder and configuration. With the file's hashes known
// it checks the partial download against them and fetches only the rest;
// either way the file ends identical.
TEST_P(KilledReceiverTest, ResumesAndEndsIdentical) {
    const KillCase& kase = GetParam();
    const std::string made = sender_.dir + "/folder/large.bin";
    const std::string hash = WriteRandomFile(made, kGiB);
    ASSERT_FALSE(hash.empty());
    if (kase.hashes_known) {
        for (Device* device : {&sender_, &receiver_})
            device->global_extra = "\"lazy_indexing\": false";
    }
    StartSender();
    StartReceiver();
    constexpr char kPieceDone[] = "complete (downloaded)";
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return LargeTransferCount(receiver_.Log(), kPieceDone) >= 350; }, kLargeLimit))
        << Logs();
    receiver_.Kill();
    const std::string first = receiver_.Log();
    const size_t held = LargeTransferCount(first, kPieceDone);
    ASSERT_LT(held, 1024u) << "the file was whole before the kill";
    const std::string arrived = receiver_.dir + "/folder/large.bin";
    EXPECT_EQ(SizeOf(arrived), -1) << "a partial file was put in place";

    StartReceiver();
    EXPECT_EQ(WaitForArrival(arrived, kGiB, kLargeLimit), hash) << Logs();
    const std::string second = receiver_.Log().substr(first.size());
    EXPECT_EQ(receiver_.Stop(), 0) << receiver_.Output();
    EXPECT_EQ(sender_.Stop(), 0) << sender_.Output();
    const size_t fetched = LargeTransferCount(second, kPieceDone);
    const size_t kept = LargeTransferCount(second, "checknextpiece: valid piece");
    GTEST_LOG_(INFO) << held << " pieces before the kill; after it " << kept << " kept, " << fetched
                     << " fetched";
    const std::string logs = first + second + sender_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    if (kase.hashes_known) {
        // What was written before the kill is found again (pieces still in
        // the program's write cache at the kill may be lost), and only the
        // rest travels.
        EXPECT_GE(kept, held / 2) << second;
        EXPECT_LE(fetched + kept, 1024u) << second;
        EXPECT_LT(fetched, 1024u - held / 2) << second;
    }
}

INSTANTIATE_TEST_SUITE_P(LargeTransferProgramTest, KilledReceiverTest,
                         testing::Values(KillCase{"HashesKnown", true},
                                         KillCase{"IndexedLazily", false}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

// Bytes of storage a file takes: its allocated blocks, not its length.
int64_t AllocatedOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? int64_t(info.st_blocks) * 512 : -1;
}

// A sparse file of `size` bytes holding random data only in the ranges
// given (offset, length), holes between them; its SHA-1, empty on failure.
std::string WriteSparseFile(const std::string& path, uint64_t size,
                            const std::vector<std::pair<uint64_t, uint64_t>>& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string();
    bool ok = ftruncate(fd, off_t(size)) == 0;
    for (const auto& [offset, length] : data) {
        std::vector<char> bytes(length);
        ok = ok && getrandom(bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) &&
             pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
    }
    ok = close(fd) == 0 && ok;
    return ok ? HashOfFile(path) : std::string();
}

// A file that is mostly holes arrives taking about the room it takes on the
// sender, not its whole length: the zeros between its data stay holes.
TEST_F(LargeTransferProgramTest, ASparseFileArrivesSparse) {
    constexpr uint64_t kMiB = 1 << 20;
    constexpr uint64_t kSize = 256 * kMiB;
    const std::string made = sender_.dir + "/folder/sparse.img";
    const std::string hash = WriteSparseFile(
        made, kSize,
        {{0, kMiB}, {64 * kMiB + 12345, kMiB}, {150 * kMiB, 3 * kMiB}, {kSize - kMiB, kMiB}});
    ASSERT_FALSE(hash.empty());
    const int64_t sent = AllocatedOf(made);
    if (sent >= int64_t(kSize / 2)) GTEST_SKIP() << "this file system keeps no holes";
    StartSender();
    StartReceiver();
    const std::string arrived = receiver_.dir + "/folder/sparse.img";
    EXPECT_EQ(WaitForArrival(arrived, kSize, kLargeLimit), hash) << Logs();
    const int64_t received = AllocatedOf(arrived);
    GTEST_LOG_(INFO) << "allocated: " << sent / 1024 << " KiB sent, " << received / 1024
                     << " KiB received, of " << kSize / 1024 << " KiB";
    // The data's pieces are whole pieces on the receiver: some slack beside
    // the sender's own blocks, far below the file's length.
    EXPECT_LE(received, sent + int64_t(16 * kMiB)) << "the holes arrived as written zeros";
    ExpectCleanEnd();
}

// The receiving side's folder lies on a small file system with too little
// room for the file: the folder shows "not enough free space" (102) and the
// program goes on; once room is made the file arrives whole.
TEST_F(LargeTransferProgramTest, AFullDiskIsShownAndTheSyncCompletesOnceSpaceIsFreed) {
    const std::string volume = receiver_.dir + "/volume";
    SmallFileSystem small(volume, "size=64m,mode=0700");
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(small.Error());
    receiver_.folder = volume + "/folder";
    ASSERT_EQ(mkdir(receiver_.folder.c_str(), 0700), 0);
    // The filler lies beside the folder, not in it, so that it is not synced.
    constexpr uint64_t kFileSize = 24 << 20;
    const std::string filler = volume + "/filler";
    ASSERT_GT(small.Free(), uint64_t(8 << 20));
    ASSERT_TRUE(WriteFiller(filler, small.Free() - (8 << 20)));
    ASSERT_LT(small.Free(), kFileSize);

    const std::string hash = WriteRandomFile(sender_.dir + "/folder/large.bin", kFileSize);
    ASSERT_FALSE(hash.empty());
    StartSender();
    StartReceiver();
    constexpr char kShown[] = "folder error 102 (scope 3)";
    ASSERT_TRUE(
        program_test::WaitFor([&] { return receiver_.Log().find(kShown) != std::string::npos; },
                              std::chrono::seconds(120)))
        << Logs();
    const std::string arrived = receiver_.folder + "/large.bin";
    EXPECT_EQ(SizeOf(arrived), -1) << "a partial file was put in place";
    ASSERT_EQ(kill(receiver_.pid, 0), 0) << "the program ended on a full disk";

    // The drives are looked at once a minute.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(WaitForArrival(arrived, kFileSize, std::chrono::seconds(180)), hash) << Logs();
    const std::string log = receiver_.Log();
    EXPECT_NE(log.find("folder error 102 (scope 3) cleared"), std::string::npos) << log;
    EXPECT_EQ(receiver_.Stop(), 0) << receiver_.Output();
    EXPECT_EQ(sender_.Stop(), 0) << sender_.Output();
    EXPECT_EQ((log + sender_.Log()).find("assert failed"), std::string::npos);
}

// The sender is killed while the receiver fetches a new version of a file it
// holds and a file it does not have yet: each path in the receiver's folder
// holds either what the user had there or the whole new version, never part
// of it; once the sender is back, both arrive.
TEST_F(LargeTransferProgramTest, ASenderGoneMidTransferLeavesNothingUnverifiedInPlace) {
    constexpr uint64_t kSize = 128 << 20;
    const std::string old_hash = WriteRandomFile(receiver_.dir + "/folder/doc.bin", 1 << 20);
    ASSERT_FALSE(old_hash.empty());
    // The user's own copy is a day older than the sender's.
    const std::string old_copy = receiver_.dir + "/folder/doc.bin";
    ASSERT_TRUE(MakeADayOld(old_copy));
    const std::string doc_hash = WriteRandomFile(sender_.dir + "/folder/doc.bin", kSize);
    const std::string new_hash = WriteRandomFile(sender_.dir + "/folder/new.bin", kSize);
    ASSERT_FALSE(doc_hash.empty());
    ASSERT_FALSE(new_hash.empty());
    StartSender();
    StartReceiver();
    constexpr char kPieceDone[] = "complete (downloaded)";
    ASSERT_TRUE(
        program_test::WaitFor([&] { return LargeTransferCount(receiver_.Log(), kPieceDone) >= 40; },
                              std::chrono::seconds(150)))
        << Logs();
    // The receiver's folder logs the sender's short id (its id's last four
    // digits) once its last tunnel to the sender is gone: the TCP ones close
    // at once, the uTP ones only when they time out, some thirty seconds on.
    const std::string sender_id = sender_.PeerId();
    ASSERT_EQ(sender_id.size(), 40u) << Logs();
    const std::string lost = " [" + sender_id.substr(36) + "]: peer lost";
    const size_t lost_before = LargeTransferCount(receiver_.Log(), lost);
    sender_.Kill();
    ASSERT_TRUE(program_test::WaitFor(
        [&] { return LargeTransferCount(receiver_.Log(), lost) > lost_before; },
        std::chrono::seconds(120)))
        << "the receiver never noticed its peer went\n"
        << Logs();
    ASSERT_EQ(kill(receiver_.pid, 0), 0) << "the receiver ended when its peer went";
    const std::string doc_now = HashOfFile(receiver_.dir + "/folder/doc.bin");
    const std::string new_now = SizeOf(receiver_.dir + "/folder/new.bin") < 0
                                    ? ""
                                    : HashOfFile(receiver_.dir + "/folder/new.bin");
    EXPECT_TRUE(doc_now == old_hash || doc_now == doc_hash) << doc_now;
    EXPECT_TRUE(new_now.empty() || new_now == new_hash) << new_now;
    EXPECT_FALSE(doc_now == doc_hash && new_now == new_hash) << "nothing was mid-transfer";
    for (const std::string& name : Names(receiver_.dir + "/folder"))
        EXPECT_TRUE(name == "doc.bin" || name == "new.bin" || name == ".sync") << name;

    StartSender();
    EXPECT_EQ(WaitForArrival(receiver_.dir + "/folder/new.bin", kSize, std::chrono::seconds(150)),
              new_hash)
        << Logs();
    EXPECT_EQ(WaitForArrival(receiver_.dir + "/folder/doc.bin", kSize, std::chrono::seconds(150)),
              doc_hash)
        << Logs();
    // The user's own version was replaced only by a whole one, and is kept in
    // the folder's archive.
    EXPECT_TRUE(ArchiveHolds(receiver_.dir + "/folder", old_hash))
        << "the user's version was not archived";
    ExpectCleanEnd();
}

// The other device holds its own older copy of a file of the same size,
// never synced; both index lazily, so neither holds a hash of its copy. The
// owner's newer version still arrives, and the user's copy is archived.
TEST_F(LargeTransferProgramTest, ANewerVersionOfTheSameSizeArrivesWhenBothIndexLazily) {
    constexpr uint64_t kSize = 16 << 20;
    const std::string old_copy = receiver_.dir + "/folder/same.bin";
    const std::string old_hash = WriteRandomFile(old_copy, kSize);
    ASSERT_FALSE(old_hash.empty());
    ASSERT_TRUE(MakeADayOld(old_copy));
    const std::string new_hash = WriteRandomFile(sender_.dir + "/folder/same.bin", kSize);
    ASSERT_FALSE(new_hash.empty());
    StartSender();
    StartReceiver();
    EXPECT_TRUE(program_test::WaitFor([&] { return HashOfFile(old_copy) == new_hash; },
                                      std::chrono::seconds(150)))
        << Logs();
    EXPECT_TRUE(ArchiveHolds(receiver_.dir + "/folder", old_hash))
        << "the user's version was not archived";
    ExpectCleanEnd();
}

// With the default lazy indexing, the owner rewrites a file the other device
// already holds, keeping its size: the other side cannot tell its copy from
// the new version by size and needs the owner's hash, which the owner has to
// compute for an edited file; the new version arrives.
TEST_F(LargeTransferProgramTest, AFileEditedKeepingItsSizeArrivesWhenIndexedLazily) {
    constexpr uint64_t kSize = 16 << 20;
    const std::string made = sender_.dir + "/folder/edited.bin";
    const std::string first_hash = WriteRandomFile(made, kSize);
    ASSERT_FALSE(first_hash.empty());
    StartSender();
    StartReceiver();
    const std::string arrived = receiver_.dir + "/folder/edited.bin";
    ASSERT_EQ(WaitForArrival(arrived, kSize, std::chrono::seconds(150)), first_hash) << Logs();

    const std::string second_hash = WriteRandomFile(made, kSize);
    ASSERT_FALSE(second_hash.empty());
    ASSERT_NE(second_hash, first_hash);
    // The rewrite is a later change by its time too, whatever the clock's
    // grain on this file system.
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 2;
    later[1] = later[0];
    ASSERT_EQ(utimes(made.c_str(), later), 0);
    EXPECT_TRUE(program_test::WaitFor([&] { return HashOfFile(arrived) == second_hash; },
                                      std::chrono::seconds(150)))
        << Logs();
    ExpectCleanEnd();
}

}  // namespace
