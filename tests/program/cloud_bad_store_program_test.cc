// Two real programs share a folder whose second side lives in an S3 bucket
// (s3rver) that misbehaves: a proxy between the second program and the store
// (s3_fault_proxy.py) answers 500 to every part of an upload, forgets an
// upload after its first parts, lists an upload still in progress, or
// refuses every write as full or over quota. In each case the file written on the
// first device never arrives broken, the second device's log shows the
// failure, and once the store is healthy again the file arrives whole while
// nothing is lost or cut short on either side. The same proxy also holds
// back the parts of an upload after its first two while the second program
// is stopped or killed, and its record shows which parts the restarted
// program sends again and that no upload is left unfinished.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud/cloud_test_support.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::ReadFile;
using program_test::WaitFor;

constexpr const char* kBadStoreBucket = "vudi-cloud";

// One way of misbehaving: the proxy's mode, and what shows the failure in
// the cloud side's log and in the proxy's record before the store recovers.
struct BadStore {
    const char* name;
    const char* mode;
    // Seen in the second device's log, unless empty.
    const char* logged;
    // Seen in the proxy's record `times` times, unless empty.
    const char* recorded;
    int times;
    // The file arrives while the store still misbehaves.
    bool arrives_meanwhile;
};

std::ostream& operator<<(std::ostream& out, const BadStore& store) {
    return out << store.name;
}

// The proxy of s3_fault_proxy.py in front of a store; its mode switched
// through its mode file.
class FaultProxy {
public:
    FaultProxy(const std::string& dir, uint16_t store_port)
        : mode_file_(dir + "/proxy.mode"),
          record_(dir + "/proxy-requests.txt"),
          child_({"/usr/bin/env", "python3",
                  std::string(VUDI_SOURCE_DIR) + "/tests/program/s3_fault_proxy.py",
                  std::to_string(store_port), mode_file_, record_},
                 true) {}

    uint16_t port() const { return child_.port(); }
    void SetMode(const std::string& mode) const {
        const std::string partial = mode_file_ + ".new";
        std::ofstream(partial) << mode << "\n";
        std::rename(partial.c_str(), mode_file_.c_str());
    }
    std::string Record() const { return ReadFile(record_); }

private:
    std::string mode_file_;
    std::string record_;
    httptest::Child child_;
};

class CloudStoreProxyTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        program_test::TwoDevicesTest::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
        const std::string missing = cloudtest::S3rverMissing();
        if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
        MakeDevices();
        store_ = std::make_unique<cloudtest::S3rver>(dir_ + "/s3rver", kBadStoreBucket);
        ASSERT_TRUE(store_->ok()) << "s3rver did not start";
        proxy_ = std::make_unique<FaultProxy>(dir_, store_->port());
        ASSERT_NE(proxy_->port(), 0) << "the proxy did not start";
    }
    void TearDown() override {
        a_.Kill();
        b_.Kill();
        proxy_.reset();
        store_.reset();
        program_test::TwoDevicesTest::TearDown();
    }

    // The bucket's credentials in the saved form of the core's "cloud"
    // entry, the proxy as the store's endpoint.
    std::string CredentialsFile() const {
        auto b = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
        const S3Credentials c = store_->Credentials();
        const std::string endpoint = "127.0.0.1:" + std::to_string(proxy_->port());
        const std::string path = dir_ + "/cloud-credentials";
        std::ofstream(path, std::ios::binary)
            << "d" << b("s3_creds") << "d" << b(kBadStoreBucket) << "d" << b("access_id")
            << b(c.access_id) << b("access_secret") << b(c.access_secret) << b("endpoint")
            << b(endpoint) << b("proto") << b(c.protocol) << b("region") << b(c.region) << "eee";
        return path;
    }

    // Device a has the folder on disk; device b, through the driver, in the
    // bucket behind the proxy.
    void StartDevices() {
        secret_ = program_test::DeviceSecret();
        a_.Start(secret_, false, "127.0.0.1:" + std::to_string(b_.port));
        StartCloudSide();
    }

    // Device b, again after a stop: the driver keeps the folder it finds.
    void StartCloudSide() {
        const std::string config = b_.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << b_.port
                              << ", \"use_upnp\": false, \"folder_rescan_interval\": 5}";
        b_.pid = program_test::LaunchWithConfig(
            b_.dir, config, -1, -1, VUDI_CLOUD_DRIVER,
            {"--cloud-credentials", CredentialsFile(), "--cloud-folder",
             std::string("cloud:/s3/acct/") + kBadStoreBucket + "/shared", "--cloud-secret",
             secret_, "--cloud-known-host", "127.0.0.1:" + std::to_string(a_.port)});
        ASSERT_TRUE(WaitFor([&] {
            const std::string out = b_.Output() + b_.Log();
            return out.find("cloud: folder added") != std::string::npos ||
                   out.find("cloud: folder kept") != std::string::npos;
        })) << b_.Output()
            << b_.Log();
    }

    // The object's bytes as the store itself (not the proxy) holds them,
    // or "<status>" when it has none.
    std::string Object(const std::string& key) const {
        const std::string out = dir_ + "/object";
        const std::string command =
            "curl -s -o '" + out +
            "' -w '%{http_code}' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
            "--aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER 'http://127.0.0.1:" +
            std::to_string(store_->port()) + "/" + kBadStoreBucket + "/shared/" + key + "' > '" +
            out + ".status' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return "<curl>";
        const int status = std::atoi(ReadFile(out + ".status").c_str());
        return status == 200 ? ReadFile(out) : "<" + std::to_string(status) + ">";
    }

    // Puts the bytes as the object straight into the store, as another
    // client of the bucket does; false when the store did not take them.
    bool Put(const std::string& key, const std::string& bytes) const {
        const std::string in = dir_ + "/put";
        if (!program_test::WriteWhole(in, bytes)) return false;
        const std::string command =
            "curl -s -o /dev/null -w '%{http_code}' -T '" + in +
            "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
            "--aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER 'http://127.0.0.1:" +
            std::to_string(store_->port()) + "/" + kBadStoreBucket + "/shared/" + key + "' > '" +
            in + ".status' 2>/dev/null";
        return std::system(command.c_str()) == 0 && ReadFile(in + ".status") == "200";
    }

    static void Write(const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(program_test::WriteWhole(path, bytes)) << path;
    }

    std::string Logs() const {
        return "a:\n" + a_.Log() + "\nb:\n" + b_.Log() + "\nb out:\n" + b_.Output() + "\nproxy:\n" +
               proxy_->Record();
    }

    // Waits for `passes` rescans of the cloud side to end after its log
    // reached `mark` bytes; the first may have begun before.
    bool WaitForRescans(size_t mark, int passes) {
        return WaitFor([&] {
            const std::string log = b_.Log();
            return log.size() > mark &&
                   Count(log.substr(mark), "finished periodic scan for") >= passes;
        });
    }

    static int Count(const std::string& text, const std::string& part) {
        int found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    std::string secret_;
    std::unique_ptr<cloudtest::S3rver> store_;
    std::unique_ptr<FaultProxy> proxy_;
};

class CloudBadStoreProgramTest : public CloudStoreProxyTest,
                                 public ::testing::WithParamInterface<BadStore> {};

TEST_P(CloudBadStoreProgramTest, TheFileArrivesWholeOnceTheStoreRecovers) {
    const BadStore& bad = GetParam();
    StartDevices();
    const std::string folder = a_.dir + "/folder";
    // One file that arrives before the store fails, kept on both sides.
    const std::string before = "stored while the store was healthy\n";
    Write(folder + "/before.txt", before);
    ASSERT_TRUE(WaitFor([&] { return Object("before.txt") == before; })) << Logs();

    proxy_->SetMode(bad.mode);
    // 20 MiB: an upload of four parts.
    const std::string big = program_test::Bytes(20 * 1024 * 1024, 31);
    Write(folder + "/big.bin", big);
    auto count = &CloudStoreProxyTest::Count;
    ASSERT_TRUE(WaitFor([&] {
        return (*bad.logged == '\0' || b_.Log().find(bad.logged) != std::string::npos) &&
               (*bad.recorded == '\0' || count(proxy_->Record(), bad.recorded) >= bad.times);
    })) << Logs();
    if (bad.arrives_meanwhile) {
        ASSERT_TRUE(WaitFor([&] { return Object("big.bin") == big; })) << Logs();
    } else {
        // Whatever the store holds meanwhile is no part of the file.
        const std::string during = Object("big.bin");
        EXPECT_TRUE(during == "<404>" || during == big) << during.size() << " bytes";
    }

    proxy_->SetMode("healthy");
    ASSERT_TRUE(WaitFor([&] { return Object("big.bin") == big; })) << Logs();
    // Both sides keep every file whole, and nothing of the store's trouble
    // came back to the first device, a few rescans later too.
    ASSERT_TRUE(WaitForRescans(b_.Log().size(), 3)) << Logs();
    EXPECT_EQ(ReadFile(folder + "/big.bin"), big);
    EXPECT_EQ(ReadFile(folder + "/before.txt"), before);
    EXPECT_EQ(Object("big.bin"), big);
    EXPECT_EQ(Object("before.txt"), before);
    struct stat info {};
    EXPECT_NE(stat((folder + "/half-done.bin").c_str(), &info), 0);

    // A lost upload was given up at once: it was named by no request after
    // the part that found it gone, and one new upload took its place.
    const std::string record = proxy_->Record();
    const size_t lost = record.find("LOST ");
    if (lost != std::string::npos) {
        const std::string id = record.substr(lost + 5, record.find('\n', lost) - lost - 5);
        EXPECT_LE(count(record, "uploadId=" + id), 4) << record;
        EXPECT_LE(count(record, "?uploads="), 3) << record;
    }

    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    // No upload is left pending in the cloud side's saved state.
    EXPECT_NE(ReadFile(b_.dir + "/store/sync.dat").find("7:uploadsde"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CloudBadStoreProgramTest,
    ::testing::Values(
        // Retried as every request to a store is, after 1, 2 and 4 seconds
        // so far; the store recovers before the attempts run out.
        BadStore{"PartsFailWith500", "part-500", "code = 500, error = 0, retrying (2)",
                 "partNumber=1&", 3, false},
        // Not found is final: the write fails as a stale upload (116), the
        // folder shows it, and the file is uploaded again in a new upload.
        BadStore{"UploadIdLost", "lose-upload",
                 "Can't write cloud:/s3/acct/vudi-cloud/shared/big.bin, error: 116", "LOST ", 1,
                 false},
        // The folder's listing names a key whose upload has not finished,
        // which the store cannot serve yet: the upload goes on beside it.
        BadStore{"HalfFinishedUploadListed", "list-partial", "", "LISTED ", 3, true},
        // A full store: a server whose drives are full answers 507, retried
        // as any server error; one over its quota answers 403, final at once:
        // the folder shows the store's status, and the file waits for the
        // store.
        BadStore{"StoreFull", "full", "code = 507, error = 0, retrying (2)", "", 0, false},
        BadStore{"StoreOverQuota", "quota",
                 "Can't write cloud:/s3/acct/vudi-cloud/shared/big.bin, error: 403", "", 0, false}),
    [](const ::testing::TestParamInfo<BadStore>& info) { return std::string(info.param.name); });

// A store whose listings are broken: the proxy's mode, and the record's
// mark of each broken answer.
struct BadListing {
    const char* name;
    const char* mode;
    const char* recorded;
};

std::ostream& operator<<(std::ostream& out, const BadListing& listing) {
    return out << listing.name;
}

class CloudBadListingProgramTest : public CloudStoreProxyTest,
                                   public ::testing::WithParamInterface<BadListing> {};

// While every listing of the store is broken, through a rescan's request
// and all of its retries, no file is taken as deleted on either device; once the store is healthy
// again the folder syncs as before.
TEST_P(CloudBadListingProgramTest, NoFileIsDeletedWhileTheStoreAnswersBrokenListings) {
    const BadListing& bad = GetParam();
    StartDevices();
    const std::string folder = a_.dir + "/folder";
    const std::string top = "at the top\n";
    const std::string inner = "in a subfolder\n";
    Write(folder + "/top.txt", top);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    Write(folder + "/sub/inner.txt", inner);
    ASSERT_TRUE(WaitFor([&] {
        return Object("top.txt") == top && Object("sub/inner.txt") == inner;
    })) << Logs();

    proxy_->SetMode(bad.mode);
    // Six broken answers at least: a rescan's listing and its retries after
    // 1, 2, 4, 8 and 16 s.
    ASSERT_TRUE(WaitFor([&] { return Count(proxy_->Record(), bad.recorded) >= 6; })) << Logs();
    EXPECT_EQ(ReadFile(folder + "/top.txt"), top);
    EXPECT_EQ(ReadFile(folder + "/sub/inner.txt"), inner);

    proxy_->SetMode("healthy");
    const std::string after = "written once the store recovered\n";
    Write(folder + "/after.txt", after);
    ASSERT_TRUE(WaitFor([&] { return Object("after.txt") == after; })) << Logs();
    // A few healthy rescans later nothing of the broken listings came back
    // as a deletion.
    ASSERT_TRUE(WaitForRescans(b_.Log().size(), 3)) << Logs();
    EXPECT_EQ(ReadFile(folder + "/top.txt"), top);
    EXPECT_EQ(ReadFile(folder + "/sub/inner.txt"), inner);
    EXPECT_EQ(Object("top.txt"), top);
    EXPECT_EQ(Object("sub/inner.txt"), inner);
    struct stat info {};
    EXPECT_NE(stat((folder + "/.sync/Archive/top.txt").c_str(), &info), 0) << Logs();

    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudBadListingProgramTest,
                         ::testing::Values(
                             // A document cut short inside an element.
                             BadListing{"MalformedXml", "bad-list-xml", "BADLIST "},
                             // A body shorter than its Content-Length, then the connection closed.
                             BadListing{"CutBody", "cut-list", "CUTLIST "},
                             // A store that sheds its load for as long as the mode lasts.
                             BadListing{"Unavailable", "busy", " 503\n"}),
                         [](const ::testing::TestParamInfo<BadListing>& info) {
                             return std::string(info.param.name);
                         });

// The cloud side's peak resident memory so far, in KiB (0 when unknown).
long PeakResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// The highest page number of the proxy's huge listing that was served.
int LastHugePage(const std::string& record) {
    int last = -1;
    const std::string mark = "HUGELIST ";
    for (size_t at = record.find(mark); at != std::string::npos; at = record.find(mark, at + 1))
        last = std::max(last, std::atoi(record.c_str() + at + mark.size()));
    return last;
}

using CloudHugeListingProgramTest = CloudStoreProxyTest;

// A store whose folder lists a million keys: the listing stops at its bound
// (100 pages of 1,000) with a line, rescan after rescan, the cloud side's
// memory grows by far less than a million entries would take, and nothing
// is deleted on either device; once the store lists the folder as it is, the
// folder syncs again.
TEST_F(CloudHugeListingProgramTest, AMillionKeysStopTheListingAtItsBoundAndDeleteNothing) {
    StartDevices();
    const std::string folder = a_.dir + "/folder";
    const std::string top = "at the top\n";
    Write(folder + "/top.txt", top);
    ASSERT_TRUE(WaitFor([&] { return Object("top.txt") == top; })) << Logs();
    const long peak_before = PeakResidentKib(b_.pid);
    ASSERT_GT(peak_before, 0);

    proxy_->SetMode("huge-list");
    const std::string stopped = "listing stopped: the folder holds more than 100000 entries";
    ASSERT_TRUE(WaitFor([&] { return Count(b_.Log(), stopped) >= 2; })) << Logs();
    const long grown = PeakResidentKib(b_.pid) - peak_before;
    const std::string record = proxy_->Record();
    // Each listing asked for pages 0 to 99 and no further.
    EXPECT_EQ(LastHugePage(record), 99) << record.substr(0, 2000);
    // A million entries held at once take well over a gigabyte here; the
    // bound's 100,000 a fraction of that.
    EXPECT_LT(grown, 400L * 1024) << "KiB";
    EXPECT_EQ(ReadFile(folder + "/top.txt"), top);
    EXPECT_EQ(Object("top.txt"), top);
    struct stat info {};
    EXPECT_NE(stat((folder + "/k0000000").c_str(), &info), 0);

    proxy_->SetMode("healthy");
    const std::string after = "written once the store lists the folder again\n";
    Write(folder + "/after.txt", after);
    ASSERT_TRUE(WaitFor([&] { return Object("after.txt") == after; })) << Logs();
    EXPECT_EQ(ReadFile(folder + "/top.txt"), top);
    EXPECT_EQ(Object("top.txt"), top);
    EXPECT_NE(stat((folder + "/.sync/Archive/top.txt").c_str(), &info), 0) << Logs();

    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// A store whose object reads lie about their length: the proxy's mode and
// the record's mark of each such read.
struct LyingRead {
    const char* name;
    const char* mode;
    const char* recorded;
};

std::ostream& operator<<(std::ostream& out, const LyingRead& read) {
    return out << read.name;
}

class CloudLyingReadProgramTest : public CloudStoreProxyTest,
                                  public ::testing::WithParamInterface<LyingRead> {};

// While every read of an object comes back shorter or longer than the store
// holds it, a file new in the store and a file changed in it never reach the
// other device other than whole and as the store holds them; the synced file
// keeps its old bytes until then, and nothing is written to the store. Once
// the store answers truly, both arrive.
TEST_P(CloudLyingReadProgramTest, NoFileArrivesOtherThanWholeWhileTheStoreLiesAboutLengths) {
    const LyingRead& lying = GetParam();
    StartDevices();
    const std::string folder = a_.dir + "/folder";
    const std::string old_bytes = "synced before the store began to lie\n";
    Write(folder + "/changed.txt", old_bytes);
    ASSERT_TRUE(WaitFor([&] { return Object("changed.txt") == old_bytes; })) << Logs();

    proxy_->SetMode(lying.mode);
    // 3 MiB: more than one piece.
    const std::string fresh = program_test::Bytes(3 * 1024 * 1024, 47);
    const std::string new_bytes = program_test::Bytes(300 * 1024, 53);
    ASSERT_TRUE(Put("fresh.bin", fresh));
    ASSERT_TRUE(Put("changed.txt", new_bytes));
    // Several reads lied about (a cut read is retried with pauses, so the
    // second object may wait behind the first).
    ASSERT_TRUE(WaitFor([&] { return Count(proxy_->Record(), lying.recorded) >= 4; })) << Logs();
    struct stat info {};
    if (stat((folder + "/fresh.bin").c_str(), &info) == 0) {
        EXPECT_EQ(ReadFile(folder + "/fresh.bin"), fresh);
    }
    const std::string meanwhile = ReadFile(folder + "/changed.txt");
    EXPECT_TRUE(meanwhile == old_bytes || meanwhile == new_bytes) << meanwhile.size() << " bytes";

    proxy_->SetMode("healthy");
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(folder + "/fresh.bin") == fresh &&
               ReadFile(folder + "/changed.txt") == new_bytes;
    })) << Logs();
    // The store still holds what was put, and nothing was written over it.
    EXPECT_EQ(Object("fresh.bin"), fresh);
    EXPECT_EQ(Object("changed.txt"), new_bytes);
    const std::string record = proxy_->Record();
    EXPECT_EQ(Count(record, "PUT /" + std::string(kBadStoreBucket) + "/shared/fresh.bin"), 0)
        << record;
    EXPECT_EQ(Count(record, "PUT /" + std::string(kBadStoreBucket) + "/shared/changed.txt"), 1)
        << record;

    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CloudLyingReadProgramTest,
    ::testing::Values(
        // A whole answer, half the body, its Content-Length saying so.
        LyingRead{"ShorterThanTheObject", "short-get", "SHORTGET"},
        // The whole length announced, half the body sent, the connection closed.
        LyingRead{"CutShortOfItsLength", "cut-get", "CUTGET"},
        // More bytes than the range asked for.
        LyingRead{"LongerThanTheObject", "long-get", "LONGGET"}),
    [](const ::testing::TestParamInfo<LyingRead>& info) { return std::string(info.param.name); });

// How the cloud side is cut off in the middle of an upload.
struct Cut {
    const char* name;
    bool kill;  // SIGKILL: nothing is saved on the way out; else SIGTERM
};

std::ostream& operator<<(std::ostream& out, const Cut& cut) {
    return out << cut.name;
}

class CloudResumeProgramTest : public CloudStoreProxyTest,
                               public ::testing::WithParamInterface<Cut> {
protected:
    // The upload ids of the record's lines "<word> <id>".
    static std::vector<std::string> Ids(const std::string& record, const std::string& word) {
        std::vector<std::string> ids;
        const std::string marker = word + " ";
        for (size_t at = record.find(marker); at != std::string::npos;
             at = record.find(marker, at + 1)) {
            if (at != 0 && record[at - 1] != '\n') continue;
            const size_t end = record.find('\n', at);
            ids.push_back(record.substr(at + marker.size(), end - at - marker.size()));
        }
        return ids;
    }
    // Parts of `upload` numbered `number` that the store took.
    static int PartsTaken(const std::string& record, const std::string& upload, int number) {
        int taken = 0;
        size_t line = 0;
        while (line < record.size()) {
            const size_t end = std::min(record.find('\n', line), record.size());
            const std::string text = record.substr(line, end - line);
            if (text.rfind("PUT ", 0) == 0 &&
                text.find("partNumber=" + std::to_string(number) + "&") != std::string::npos &&
                text.find("uploadId=" + upload) != std::string::npos && text.size() > 4 &&
                text.compare(text.size() - 4, 4, " 200") == 0)
                ++taken;
            line = end + 1;
        }
        return taken;
    }
};

// The cloud side is stopped or killed once the store took the first two
// parts of a 24 MiB upload; after the restart the file arrives whole. The
// pending record and the held pieces outlive a kill too, so the upload is
// resumed with the parts already stored, and it is never left unfinished in
// the store.
TEST_P(CloudResumeProgramTest, AnUploadCutOffByAStopEndsWholeAfterTheRestart) {
    // The big file's hash is known before a announces it: one a busy
    // machine hashes lazily changes its entry while b already stores it,
    // and an upload of a file that changed rightly begins again.
    a_.global_extra = "\"lazy_indexing\": false";
    StartDevices();
    const std::string folder = a_.dir + "/folder";
    const std::string before = "stored while the store was healthy\n";
    Write(folder + "/before.txt", before);
    ASSERT_TRUE(WaitFor([&] { return Object("before.txt") == before; })) << Logs();

    proxy_->SetMode("stall-parts");
    const std::string big = program_test::Bytes(24 * 1024 * 1024, 43);
    Write(folder + "/big.bin", big);
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::string> started = Ids(proxy_->Record(), "STARTED");
        return started.size() == 1 && PartsTaken(proxy_->Record(), started[0], 1) == 1 &&
               PartsTaken(proxy_->Record(), started[0], 2) == 1;
    })) << Logs();
    const std::string first = Ids(proxy_->Record(), "STARTED")[0];
    // The pending record is saved about a second after the upload began,
    // the held pieces once each part is stored; the periodic saves are
    // minutes away.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (GetParam().kill) {
        b_.Kill();
        proxy_->SetMode("healthy");
    } else {
        // One signal only: a second one ends the program at once. The part
        // the proxy holds back goes on once the stop began.
        kill(b_.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        proxy_->SetMode("healthy");
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(b_.pid, &status, WNOHANG) == b_.pid; })) << Logs();
        b_.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << b_.Output();
    }
    StartCloudSide();
    ASSERT_TRUE(WaitFor([&] { return Object("big.bin") == big; })) << Logs();
    EXPECT_EQ(ReadFile(folder + "/big.bin"), big);
    EXPECT_EQ(Object("before.txt"), before);

    const std::string record = proxy_->Record();
    const std::vector<std::string> started = Ids(record, "STARTED");
    const std::vector<std::string> completed = Ids(record, "COMPLETED");
    const std::vector<std::string> aborted = Ids(record, "ABORTED");
    // Every upload begun was completed or abandoned: none is left unfinished.
    for (const std::string& id : started) {
        EXPECT_EQ(std::count(completed.begin(), completed.end(), id) +
                      std::count(aborted.begin(), aborted.end(), id),
                  1)
            << id << "\n"
            << record;
    }
    // The first upload was resumed, not begun again: the parts the store
    // took before the cut were not sent again.
    EXPECT_EQ(std::count(completed.begin(), completed.end(), first), 1) << record;
    EXPECT_EQ(started.size(), 1u) << record;
    EXPECT_EQ(PartsTaken(record, first, 1), 1) << record;
    EXPECT_EQ(PartsTaken(record, first, 2), 1) << record;
    EXPECT_NE(b_.Log().find("continue_upload = 1"), std::string::npos) << b_.Log();
    EXPECT_EQ(b_.Log().find("missing or broken suffix file"), std::string::npos) << b_.Log();

    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
    EXPECT_NE(ReadFile(b_.dir + "/store/sync.dat").find("7:uploadsde"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CloudResumeProgramTest,
                         ::testing::Values(Cut{"Stopped", false}, Cut{"Killed", true}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
