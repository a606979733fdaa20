// Two real programs share a folder whose second side lives in a cloud store
// on loopback, an S3 bucket (s3rver), an Azure blob container (azurite), a
// Google storage bucket or an Azure file share (the test servers of those
// stores' own tests): a large file written on the first device arrives in the
// store complete (a multipart upload, a block list, a compose, or ranges of a
// temporary file copied into place) with the same bytes, a change and a
// deletion follow, a bucket the second device cannot list makes it send no
// deletions, and a file deleted in the store by another client is deleted on
// the first. The bucket is read and written with curl, signed as the service
// asks; the container and the share with a small client of the Azure
// services' own (azure_blob_tool.py), the Google bucket with one of its own
// (gs_tool.py).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cloud/cloud_test_support.h"
#include "tests/program/two_devices.h"

namespace {

using program_test::Device;
using program_test::ReadFile;
using program_test::WaitFor;

constexpr const char* kCloudFolderBucket = "vudi-cloud";
// Signed with the store's key pair; the service wants the payload's digest
// header, which this curl does not add itself.
constexpr const char* kSigned =
    "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 aws:amz:us-east-1:s3 "
    "--user S3RVER:S3RVER";

class CloudFolderProgramTest : public program_test::TwoDevicesTest {
protected:
    void SetUp() override {
        program_test::TwoDevicesTest::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
        MakeDevices();
    }
    void TearDown() override {
        a_.Kill();
        b_.Kill();
        store_.reset();
        azurite_.reset();
        gs_.reset();
        af_.reset();
        program_test::TwoDevicesTest::TearDown();
    }

    // Again on the same port and data after a stop.
    void StartStore() {
        store_ =
            std::make_unique<cloudtest::S3rver>(dir_ + "/s3rver", kCloudFolderBucket, store_port_);
        store_port_ = store_->port();
        ASSERT_TRUE(store_->ok()) << "s3rver did not start";
        endpoint_ = store_->Credentials().endpoint;
    }
    void StartAzurite() {
        azurite_ = std::make_unique<cloudtest::Azurite>(dir_ + "/azurite");
        ASSERT_TRUE(azurite_->ok()) << "azurite did not start";
        const AzCredentials c = azurite_->Container(kCloudFolderBucket);
        endpoint_ = c.endpoint;
        // The system only uses containers that exist.
        ASSERT_EQ(AzureTool("create " + std::string(kCloudFolderBucket)), 201);
    }

    void StartAzureFiles() {
        af_ = std::make_unique<cloudtest::AfFakeServer>(dir_);
        ASSERT_NE(af_->port(), 0) << "the Azure Files server did not start";
    }
    void StartGoogleStorage() {
        gs_ = std::make_unique<cloudtest::GSFakeServer>(dir_);
        ASSERT_NE(gs_->port(), 0) << "the Google storage server did not start";
    }

    // The store's credentials in the saved form of the core's "cloud" entry.
    std::string CredentialsFile() const {
        auto b = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
        std::string entry;
        if (af_) {
            const AfCredentials c = af_->Share(kCloudFolderBucket);
            entry = b("af_creds") + "d" + b(kCloudFolderBucket) + "d" + b("account") +
                    b(c.account) + b("container") + b(c.container) + b("endpoint") + b(c.endpoint) +
                    b("key") + b(c.key) + b("proto") + b(c.protocol) + "ee";
        } else if (gs_) {
            const GSCredentials c = gs_->Bucket(kCloudFolderBucket);
            entry = b("gs_creds") + "d" + b(kCloudFolderBucket) + "d" + b("access_id") +
                    b(c.access_id) + b("access_secret") + b(c.access_secret) + b("endpoint") +
                    b(c.endpoint) + b("project") + b(c.project) + b("proto") + b(c.protocol) + "ee";
        } else if (azurite_) {
            const AzCredentials c = azurite_->Container(kCloudFolderBucket);
            entry = b("az_creds") + "d" + b(kCloudFolderBucket) + "d" + b("account") +
                    b(c.account) + b("container") + b(c.container) + b("endpoint") + b(c.endpoint) +
                    b("key") + b(c.key) + b("proto") + b(c.protocol) + "ee";
        } else {
            const S3Credentials c = store_->Credentials();
            entry = b("s3_creds") + "d" + b(kCloudFolderBucket) + "d" + b("access_id") +
                    b(c.access_id) + b("access_secret") + b(c.access_secret) + b("endpoint") +
                    b(c.endpoint) + b("proto") + b(c.protocol) + b("region") + b(c.region) + "ee";
        }
        const std::string path = dir_ + "/cloud-credentials";
        std::ofstream(path, std::ios::binary) << "d" << entry << "e";
        return path;
    }
    std::string FolderLocation() const {
        if (gs_) return std::string("cloud:/gs/acct/") + kCloudFolderBucket + "/shared";
        if (af_)
            return "cloud:/af/" + af_->Share(kCloudFolderBucket).account + "/" +
                   kCloudFolderBucket + "/shared";
        if (azurite_) {
            return "cloud:/azure/" + azurite_->Container(kCloudFolderBucket).account + "/" +
                   kCloudFolderBucket + "/shared";
        }
        return std::string("cloud:/s3/acct/") + kCloudFolderBucket + "/shared";
    }

    // The Google tool's HTTP status for the object (-1 when it did not run).
    int GoogleTool(const std::string& key, const std::string& out,
                   const std::string& method = "GET") const {
        const std::string status = dir_ + "/tool.status";
        const std::string command = std::string("python3 '") + VUDI_SOURCE_DIR +
                                    "/tests/program/gs_tool.py' " + std::to_string(gs_->port()) +
                                    " " + kCloudFolderBucket + " shared/" + key + " '" + out +
                                    "' " + method + " > '" + status + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return -1;
        return std::atoi(ReadFile(status).c_str());
    }

    // The blob tool's HTTP status for the action (-1 when it did not run).
    int AzureTool(const std::string& action) const {
        std::string endpoint, account, key;
        if (af_) {
            const AfCredentials c = af_->Share(kCloudFolderBucket);
            endpoint = c.endpoint, account = c.account, key = c.key;
        } else {
            const AzCredentials c = azurite_->Container(kCloudFolderBucket);
            endpoint = c.endpoint, account = c.account, key = c.key;
        }
        const std::string out = dir_ + "/tool.status";
        const std::string command =
            std::string("python3 '") + VUDI_SOURCE_DIR + "/tests/program/azure_blob_tool.py' " +
            endpoint + " " + account + " '" + key + "' " + action + " > '" + out + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return -1;
        return std::atoi(ReadFile(out).c_str());
    }

    // Device b runs the driver that gives its core the bucket and adds the
    // folder there; it knows a as its only host.
    void StartCloudDevice(const std::string& secret) {
        const std::string config = b_.dir + "/sync.conf";
        std::ofstream(config) << "{\"agree_to_EULA\": \"yes\", \"listening_port\": " << b_.port
                              << ", \"use_upnp\": false, \"folder_rescan_interval\": 5}";
        b_.pid = program_test::LaunchWithConfig(
            b_.dir, config, -1, -1, VUDI_CLOUD_DRIVER,
            {"--cloud-credentials", CredentialsFile(), "--cloud-folder", FolderLocation(),
             "--cloud-secret", secret, "--cloud-known-host",
             "127.0.0.1:" + std::to_string(a_.port)});
    }

    // Runs curl against the bucket, signed with the store's key pair; its
    // output into `out` (a file), the HTTP status as the result.
    int Curl(const std::string& method, const std::string& key, const std::string& out) const {
        const std::string command = "curl -s -o '" + out + "' -w '%{http_code}' -X " + method +
                                    " " + kSigned + " 'http://" + endpoint_ + "/" +
                                    kCloudFolderBucket + "/shared/" + key + "' > '" + out +
                                    ".status' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return -1;
        return std::atoi(ReadFile(out + ".status").c_str());
    }
    // Puts the object as another client of the bucket would; true when the
    // store took it.
    bool PutObject(const std::string& key, const std::string& bytes) const {
        const std::string body = dir_ + "/put.body";
        std::ofstream(body, std::ios::binary) << bytes;
        const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X PUT " +
                                    std::string(kSigned) + " --data-binary '@" + body +
                                    "' 'http://" + endpoint_ + "/" + kCloudFolderBucket +
                                    "/shared/" + key + "' > '" + body + ".status' 2>/dev/null";
        if (std::system(command.c_str()) != 0) return false;
        return std::atoi(ReadFile(body + ".status").c_str()) == 200;
    }
    // How often the cloud device listed the folder's item `name` as a folder
    // (its keys with the delimiter).
    size_t FolderListings(const std::string& name) const {
        const std::string log = b_.Log();
        const std::string prefix = "prefix=shared%2F" + name + "%2F";
        size_t count = 0;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            if (line.find("sending GET") != std::string::npos &&
                line.find("delimiter=%2F") != std::string::npos &&
                line.find(prefix) != std::string::npos)
                ++count;
        }
        return count;
    }
    // The object's bytes, or "<status>" when the store has none.
    std::string Object(const std::string& key) const {
        const std::string out = dir_ + "/object";
        int status = 0;
        if (af_) {
            status = AzureTool("get-file " + std::string(kCloudFolderBucket) + " shared/" + key +
                               " '" + out + "'");
        } else if (gs_) {
            status = GoogleTool(key, out);
        } else if (azurite_) {
            status = AzureTool("get " + std::string(kCloudFolderBucket) + " shared/" + key + " '" +
                               out + "'");
        } else {
            status = Curl("GET", key, out);
        }
        return status == 200 ? ReadFile(out) : "<" + std::to_string(status) + ">";
    }
    // Deletes the object as another client of the store would; true when
    // the store took the deletion.
    bool DeleteObject(const std::string& key) const {
        const std::string out = dir_ + "/deleted";
        int status = 0;
        if (af_) {
            status = AzureTool("delete-file " + std::string(kCloudFolderBucket) + " shared/" + key +
                               " '" + out + "'");
        } else if (gs_) {
            status = GoogleTool(key, out, "DELETE");
        } else if (azurite_) {
            status = AzureTool("delete " + std::string(kCloudFolderBucket) + " shared/" + key +
                               " '" + out + "'");
        } else {
            status = Curl("DELETE", key, out);
        }
        return status == 202 || status == 204;
    }
    static void Write(const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(program_test::WriteWhole(path, bytes)) << path;
    }

    std::string Logs() const {
        return "a:\n" + a_.Log() + "\nb:\n" + b_.Log() + "\nb out:\n" + b_.Output();
    }

    // The s3rver will be started again on the same port.
    void StartCloudFolder(const std::string& secret);
    // Large files, a change and a deletion reach the store.
    void ShareFiles();
    // The shared large file, deleted in the store by another client, leaves
    // the first device into its archive.
    void DeleteInTheStore();
    // `stored`: how many temporary items show that the download has begun.
    void DeleteMidDownload(const cloudtest::ScriptServer& server, size_t stored);

    std::unique_ptr<cloudtest::S3rver> store_;
    std::unique_ptr<cloudtest::Azurite> azurite_;
    std::unique_ptr<cloudtest::GSFakeServer> gs_;
    std::unique_ptr<cloudtest::AfFakeServer> af_;
    uint16_t store_port_ = 0;
    std::string endpoint_;
};

void CloudFolderProgramTest::StartCloudFolder(const std::string& secret) {
    a_.Start(secret, false, "127.0.0.1:" + std::to_string(b_.port));
    StartCloudDevice(secret);
    ASSERT_TRUE(WaitFor([&] {
        // The program sends its standard output to its log once it runs.
        return (b_.Output() + b_.Log()).find("cloud: folder added") != std::string::npos;
    })) << b_.Output()
        << b_.Log();
}

void CloudFolderProgramTest::ShareFiles() {
    // 20 MiB: parts of at least 5 MiB, completed into one object.
    const std::string big = program_test::Bytes(20 * 1024 * 1024, 21);
    const std::string folder = a_.dir + "/folder";
    Write(folder + "/big.bin", big);
    Write(folder + "/small.txt", "a small file\n");
    ASSERT_TRUE(WaitFor([&] { return Object("big.bin") == big; })) << Logs();
    // The two uploads go side by side: the small one may end after the big.
    EXPECT_TRUE(WaitFor([&] { return Object("small.txt") == "a small file\n"; }))
        << Object("small.txt");
    if (af_) {
        // A share's file is written in ranges: into a temporary file, copied
        // into place on the share's side once complete.
        EXPECT_NE(b_.Log().find("%21sync?comp=range]: sending PUT"), std::string::npos);
        const AfCredentials c = af_->Share(kCloudFolderBucket);
        EXPECT_NE(b_.Log().find("x-ms-copy-source: http://" + c.endpoint + "/" + c.account + "/" +
                                kCloudFolderBucket + "/shared%2F.sync%2F"),
                  std::string::npos);
    } else {
        // It came as an upload in parts (of a temporary object for S3, copied
        // into place on the store's side; of the blob itself for Azure), joined
        // once all its parts were stored.
        EXPECT_NE(b_.Log().find("have all parts"), std::string::npos);
    }

    // A change of the large file, then a deletion.
    const std::string changed = program_test::Bytes(20 * 1024 * 1024 + 12345, 22);
    Write(folder + "/big.bin", changed);
    ASSERT_TRUE(WaitFor([&] { return Object("big.bin") == changed; })) << Logs();
    ASSERT_EQ(unlink((folder + "/small.txt").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Object("small.txt") == "<404>"; })) << Logs();
    EXPECT_EQ(ReadFile(folder + "/big.bin"), changed);
}

void CloudFolderProgramTest::DeleteInTheStore() {
    // Once the store proves the folder is there, a file gone from it was
    // deleted, not lost to a failed listing.
    const std::string folder = a_.dir + "/folder";
    const std::string kept = ReadFile(folder + "/big.bin");
    ASSERT_TRUE(DeleteObject("big.bin"));
    ASSERT_TRUE(WaitFor([&] { return access((folder + "/big.bin").c_str(), F_OK) != 0; }))
        << Logs();
    EXPECT_EQ(ReadFile(folder + "/.sync/Archive/big.bin"), kept);
}

TEST_F(CloudFolderProgramTest, AFolderInAnS3BucketTakesLargeFilesChangesAndDeletions) {
    const std::string missing = cloudtest::S3rverMissing();
    if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
    StartStore();
    const std::string secret = program_test::DeviceSecret();
    StartCloudFolder(secret);
    ShareFiles();
    const std::string folder = a_.dir + "/folder";
    const std::string changed = ReadFile(folder + "/big.bin");

    // A store that cannot be listed is no empty folder: while it is down and
    // the cloud side rescans, nothing of the first device's goes. The rescan
    // has met the store down once its listing failed twice (no connection:
    // status 0).
    const size_t up = b_.Log().size();
    store_.reset();
    ASSERT_TRUE(WaitFor([&] {
        return program_test::CountOf(b_.Log().substr(up), "request failed, code = 0, ") >= 2;
    })) << b_.Log().substr(up);
    EXPECT_EQ(ReadFile(folder + "/big.bin"), changed);
    const size_t down = b_.Log().size();
    StartStore();
    EXPECT_EQ(Object("big.bin"), changed);
    // The rescan that met the store down lists it again once it is back; the
    // next one ends a rescan interval later, time for what the first made of
    // the store to reach the first device.
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = b_.Log();
        size_t passes = 0;
        for (size_t at = log.find("finished periodic scan for", down); at != std::string::npos;
             at = log.find("finished periodic scan for", at + 1))
            ++passes;
        return passes >= 2;
    })) << b_.Log().substr(down);
    EXPECT_EQ(ReadFile(folder + "/big.bin"), changed);

    DeleteInTheStore();

    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    // The bucket's record names the test's store, not the public endpoint.
    EXPECT_NE(b_.Log().find("set mtime resolution to 2 for non-default s3 endpoint"),
              std::string::npos);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// Objects put in the bucket by another client, at the folder's top and under
// a prefix the folder has never seen, reach the first device; no file of
// the folder is ever listed as if it were a prefix.
TEST_F(CloudFolderProgramTest, ObjectsAndPrefixesPutByAnotherClientReachTheOtherDevice) {
    const std::string missing = cloudtest::S3rverMissing();
    if (!missing.empty()) GTEST_SKIP() << "s3rver tests skipped: " << missing;
    StartStore();
    StartCloudFolder(program_test::DeviceSecret());
    const std::string folder = a_.dir + "/folder";
    Write(folder + "/hello.txt", "hello\n");
    ASSERT_TRUE(WaitFor([&] { return Object("hello.txt") == "hello\n"; })) << Logs();

    ASSERT_TRUE(PutObject("top.txt", "at the top\n"));
    ASSERT_TRUE(PutObject("newdir/n.txt", "under a new prefix\n"));
    ASSERT_TRUE(PutObject("newdir/deeper/d.txt", "two levels down\n"));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(folder + "/top.txt") == "at the top\n"; })) << Logs();
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(folder + "/newdir/n.txt") == "under a new prefix\n" &&
               ReadFile(folder + "/newdir/deeper/d.txt") == "two levels down\n";
    })) << Logs();
    // A missing item's record may ask whether keys lie under its name; a
    // listing of the name as a folder is another thing.
    EXPECT_EQ(FolderListings("hello.txt"), 0u) << Logs();
    EXPECT_EQ(FolderListings("top.txt"), 0u) << Logs();
    EXPECT_GE(FolderListings("newdir"), 1u);
    EXPECT_EQ(ReadFile(folder + "/hello.txt"), "hello\n");
}

TEST_F(CloudFolderProgramTest, AFolderInAnAzureBlobContainerTakesLargeFilesChangesAndDeletions) {
    const std::string missing = cloudtest::AzuriteMissing();
    if (!missing.empty()) GTEST_SKIP() << "azurite tests skipped: " << missing;
    StartAzurite();
    StartCloudFolder(program_test::DeviceSecret());
    ShareFiles();
    DeleteInTheStore();
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

TEST_F(CloudFolderProgramTest, AFolderInAGoogleStorageBucketTakesLargeFilesChangesAndDeletions) {
    const std::string missing = cloudtest::GSFakeServer::HostMissing();
    if (!missing.empty()) GTEST_SKIP() << "Google storage tests skipped: " << missing;
    StartGoogleStorage();
    StartCloudFolder(program_test::DeviceSecret());
    ShareFiles();
    DeleteInTheStore();
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

TEST_F(CloudFolderProgramTest, AFolderInAnAzureFileShareTakesLargeFilesChangesAndDeletions) {
    StartAzureFiles();
    StartCloudFolder(program_test::DeviceSecret());
    ShareFiles();
    // The share cannot rename: the version the change replaced was copied
    // into the archive on the share's side before the new one took its place.
    EXPECT_EQ(Object(".sync/Archive/big.bin"), program_test::Bytes(20 * 1024 * 1024, 21));
    DeleteInTheStore();
    const std::string logs = a_.Log() + b_.Log();
    EXPECT_EQ(logs.find("assert failed"), std::string::npos) << program_test::AssertContext(logs);
    EXPECT_EQ(b_.Stop(), 0) << b_.Output();
    EXPECT_EQ(a_.Stop(), 0) << a_.Output();
}

// The temporary items of downloads (".!sync" files, their parts and
// intermediate objects) that a test server's request record shows put and
// never deleted.
std::vector<std::string> TemporaryItemsLeft(const std::vector<std::string>& requests) {
    std::vector<std::string> left;
    for (const std::string& line : requests) {
        const bool put = line.rfind("PUT ", 0) == 0 || line.rfind("POST ", 0) == 0;
        if (!put && line.rfind("DELETE ", 0) != 0) continue;
        std::string target = line.substr(line.rfind(' ') + 1);
        target = target.substr(0, target.find('?'));
        std::string path;
        for (size_t i = 0; i < target.size(); ++i) {
            if (target[i] == '%' && i + 2 < target.size()) {
                path.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                path.push_back(target[i]);
            }
        }
        if (path.find(".!sync") == std::string::npos) continue;
        const auto at = std::find(left.begin(), left.end(), path);
        if (put && at == left.end()) left.push_back(path);
        if (!put && at != left.end()) left.erase(at);
    }
    return left;
}

// A file deleted on the first device while the cloud side is still writing
// it: what that download stored (part objects of the upload, or the share's
// temporary file) goes with it.
void CloudFolderProgramTest::DeleteMidDownload(const cloudtest::ScriptServer& server,
                                               size_t stored) {
    StartCloudFolder(program_test::DeviceSecret());
    const std::string folder = a_.dir + "/folder";
    Write(folder + "/big.bin", program_test::Bytes(20 * 1024 * 1024, 31));
    ASSERT_TRUE(WaitFor([&] { return TemporaryItemsLeft(server.Requests()).size() >= stored; }))
        << Logs();
    ASSERT_EQ(unlink((folder + "/big.bin").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return TemporaryItemsLeft(server.Requests()).empty(); }))
        << ::testing::PrintToString(TemporaryItemsLeft(server.Requests())) << Logs();
    // A download that ended before the deletion reached the cloud side leaves
    // the file, which the deletion then takes from the store.
    EXPECT_TRUE(WaitFor([&] { return Object("big.bin") == "<404>"; })) << Logs();
    // Both programs end cleanly.
    EXPECT_EQ(std::make_pair(b_.Stop(), a_.Stop()), std::make_pair(0, 0))
        << b_.Output() << a_.Output();
}

TEST_F(CloudFolderProgramTest, AFileDeletedMidDownloadTakesItsPartObjectsFromAGoogleBucket) {
    const std::string missing = cloudtest::GSFakeServer::HostMissing();
    if (!missing.empty()) GTEST_SKIP() << "Google storage tests skipped: " << missing;
    StartGoogleStorage();
    DeleteMidDownload(*gs_, 2);
}

TEST_F(CloudFolderProgramTest, AFileDeletedMidDownloadTakesItsTemporaryFileFromAFileShare) {
    StartAzureFiles();
    DeleteMidDownload(*af_, 1);
}

}  // namespace
