// What the cloud tests run against: the HTTP client's connection pool on a
// run context of their own, the S3-shaped fault server of s3_fault_server.py,
// the Google storage and Azure Files servers of gs_fake_server.py and
// af_fake_server.py, a real s3rver and a real azurite (from the npm
// lockfiles under tests/cloud/s3rver and tests/cloud/azurite, which the test
// command installs), each a process on loopback ended with its owner. Retry
// pauses are recorded instead of waited for.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sync/cloud/azure/requests/az_request.h"
#include "sync/cloud/cloud_connection.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/http/http_connection_pool.h"
#include "sync/util/util_helpers.h"
#include "tests/http/http_client_test_support.h"

namespace cloudtest {

// The pauses a connection asked for, in milliseconds, in order.
class PauseLog {
public:
    CloudRetryPauses Pauses(bool timers_wait = false) {
        CloudRetryPauses pauses;
        pauses.sleep = [this](uint32_t ms) { Add(ms); };
        pauses.timer_delay_us = [this, timers_wait](uint32_t ms) -> uint64_t {
            Add(ms);
            return timers_wait ? static_cast<uint64_t>(ms) * 1000 * 60 : 0;
        };
        return pauses;
    }
    std::vector<uint32_t> Taken() {
        std::lock_guard<std::mutex> hold(mutex_);
        return taken_;
    }

private:
    void Add(uint32_t ms) {
        std::lock_guard<std::mutex> hold(mutex_);
        taken_.push_back(ms);
    }
    std::mutex mutex_;
    std::vector<uint32_t> taken_;
};

// A server of one of the Python scripts under tests/cloud; every request it
// read is a line of Requests().
class ScriptServer {
public:
    ScriptServer(const std::string& script, const std::string& dir, const std::string& name)
        : record_(dir + "/" + name + "-requests.txt"),
          child_({"/usr/bin/env", "python3",
                  std::string(VUDI_SOURCE_DIR) + "/tests/cloud/" + script, record_},
                 true) {}

    uint16_t port() const { return child_.port(); }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
    std::vector<std::string> Requests() const {
        std::ifstream in(record_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void Forget() const { std::ofstream(record_, std::ios::trunc); }

private:
    std::string record_;
    httptest::Child child_;
};

// The server of s3_fault_server.py.
class FaultServer : public ScriptServer {
public:
    // `name` names its record file in `dir`.
    explicit FaultServer(const std::string& dir, const std::string& name = "fault")
        : ScriptServer("s3_fault_server.py", dir, name) {}

    // Credentials of a bucket of the server, path style over http.
    S3Credentials Bucket(const std::string& bucket) const {
        S3Credentials credentials;
        credentials.access_id = "FAULT";
        credentials.access_secret = "FAULT";
        credentials.bucket = bucket;
        credentials.region = "us-east-1";
        credentials.endpoint = Endpoint();
        credentials.protocol = "http";
        return credentials;
    }
};

inline std::string NodeProgram() {
    for (const char* path : {"/usr/bin/node", "/usr/bin/nodejs", "/usr/local/bin/node"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return std::string();
}

// Node starts slowly on a loaded machine.
inline bool WaitNodeServer(uint16_t port) {
    for (int i = 0; i < 6; ++i) {
        if (httptest::WaitAccepts(port)) return true;
    }
    return false;
}

inline std::string S3rverScript() {
    return std::string(VUDI_SOURCE_DIR) + "/tests/cloud/s3rver/node_modules/s3rver/bin/s3rver.js";
}

// Why s3rver cannot run here, or "" when it can.
inline std::string S3rverMissing() {
    if (NodeProgram().empty()) return "node is not installed";
    if (access(S3rverScript().c_str(), R_OK) != 0)
        return "s3rver is not installed: npm ci in tests/cloud/s3rver (the test command does)";
    return std::string();
}

// s3rver on a free loopback port with its documented key pair
// ("S3RVER"/"S3RVER"), its data in `dir`, the bucket made at its start;
// `port` 0 takes a free one (another port: a store started again).
class S3rver {
public:
    S3rver(const std::string& dir, const std::string& bucket, uint16_t port = 0)
        : port_(port != 0 ? port : httptest::FreePort()),
          // Its continuation tokens use a cipher that OpenSSL 3 keeps in
          // its legacy provider.
          child_({"/usr/bin/env", "NODE_OPTIONS=--openssl-legacy-provider", NodeProgram(),
                  S3rverScript(), "--silent", "-d", dir, "-a", "127.0.0.1", "-p",
                  std::to_string(port_), "--configure-bucket", bucket},
                 false),
          bucket_(bucket) {
        up_ = child_.ok() && WaitUp();
    }

    bool ok() const { return up_; }
    uint16_t port() const { return port_; }
    S3Credentials Credentials() const {
        S3Credentials credentials;
        credentials.access_id = "S3RVER";
        credentials.access_secret = "S3RVER";
        credentials.bucket = bucket_;
        credentials.region = "us-east-1";
        credentials.endpoint = "127.0.0.1:" + std::to_string(port_);
        credentials.protocol = "http";
        return credentials;
    }

private:
    bool WaitUp() const { return WaitNodeServer(port_); }

    uint16_t port_;
    httptest::Child child_;
    std::string bucket_;
    bool up_ = false;
};

// gs_fake_server.py: buckets are host names under "localhost".
class GSFakeServer : public ScriptServer {
public:
    explicit GSFakeServer(const std::string& dir) : ScriptServer("gs_fake_server.py", dir, "gs") {}
    GSCredentials Bucket(const std::string& bucket) const {
        GSCredentials credentials;
        credentials.access_id = "GOOGFAKE";
        credentials.access_secret = "GSFAKESECRET";
        credentials.bucket = bucket;
        credentials.project = "vudi-project";
        credentials.endpoint = "localhost:" + std::to_string(port());
        credentials.protocol = "http";
        return credentials;
    }
    // Why a bucket's host name cannot be reached here, or "" when it can.
    static std::string HostMissing() {
        addrinfo* list = nullptr;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo("vudi-bucket.localhost", "80", &hints, &list) != 0)
            return "names under localhost do not resolve (install libnss-myhostname)";
        freeaddrinfo(list);
        return std::string();
    }
};

// af_fake_server.py: shares of the account "vudiacct", path style.
class AfFakeServer : public ScriptServer {
public:
    explicit AfFakeServer(const std::string& dir) : ScriptServer("af_fake_server.py", dir, "af") {}
    AfCredentials Share(const std::string& share) const {
        AfCredentials credentials;
        credentials.account = "vudiacct";
        credentials.key = "dnVkaS1henVyZS1maWxlcy10ZXN0LWtleS0wMTIzNDU2Nzg5";
        credentials.container = share;
        credentials.endpoint = Endpoint();
        credentials.protocol = "http";
        return credentials;
    }
};

inline std::string AzuriteScript() {
    return std::string(VUDI_SOURCE_DIR) +
           "/tests/cloud/azurite/node_modules/azurite/dist/src/blob/main.js";
}

// Why azurite cannot run here, or "" when it can.
inline std::string AzuriteMissing() {
    if (NodeProgram().empty()) return "node is not installed";
    if (access(AzuriteScript().c_str(), R_OK) != 0)
        return "azurite is not installed: npm ci in tests/cloud/azurite (the test command does)";
    return std::string();
}

// azurite's blob service on a free loopback port, its data in `dir`, with
// its documented development account and key.
class Azurite {
public:
    explicit Azurite(const std::string& dir)
        : port_(httptest::FreePort()),
          child_({NodeProgram(), AzuriteScript(), "--silent", "--blobHost", "127.0.0.1",
                  "--blobPort", std::to_string(port_), "--location", dir},
                 false) {
        up_ = child_.ok() && WaitUp();
    }

    bool ok() const { return up_; }
    AzCredentials Container(const std::string& container) const {
        AzCredentials credentials;
        credentials.account = "devstoreaccount1";
        credentials.key =
            "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/"
            "KBHBeksoGMGw==";
        credentials.container = container;
        credentials.endpoint = "127.0.0.1:" + std::to_string(port_);
        credentials.protocol = "http";
        return credentials;
    }

private:
    bool WaitUp() const { return WaitNodeServer(port_); }

    uint16_t port_;
    httptest::Child child_;
    bool up_ = false;
};

// Makes the connection's container; the system itself only uses containers
// that exist.
class CreateContainerRequest : public AzRequest {
public:
    CreateContainerRequest() : AzRequest(std::string()) { AddParam("restype", "container"); }
    HttpRequest MakeHttpRequest(const AzCredentials& credentials) override {
        return Sign(HTTP_PUT, ByteVector(), credentials);
    }
    bool ParseResponse(HttpClientResponse& raw) override {
        response = AzResponse(raw);
        return true;
    }
    AzResponse response;
};

inline bool CreateAzureContainer(AzConnection& connection) {
    auto made = std::make_shared<CreateContainerRequest>();
    connection.Request(made);
    return !made->response.IsError();
}

// Bytes of a file's content that differ for each seed.
inline std::string Pattern(size_t size, uint32_t seed) {
    std::string text(size, '\0');
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return text;
}

// Writes the content's part of the number (1-based) at its place through
// the handle; true when all of it was written.
template <typename Handle>
bool WritePart(Handle& handle, const std::string& content, uint64_t part_size, uint64_t number) {
    const uint64_t offset = (number - 1) * part_size;
    const uint64_t length = std::min<uint64_t>(part_size, content.size() - offset);
    IoStatus status;
    return handle.WriteAt(content.data() + offset, static_cast<uint32_t>(length), offset,
                          &status) == length &&
           status.error == 0 && status.count == length;
}

// The lines of a server's record that hold the text.
inline size_t CountRequests(const std::vector<std::string>& sent, const std::string& text) {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// Sends the request through the store's blocking connection and hands it
// back as its own type, its response read.
template <typename Connection, typename Request>
std::shared_ptr<Request> Send(Connection& connection, std::shared_ptr<Request> request) {
    return std::static_pointer_cast<Request>(connection.Request(request));
}

inline ByteVector Bytes(const std::string& text) {
    return ByteVector(text.data(), text.size());
}

inline std::string Text(const ByteVector& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace cloudtest

class CloudServerTest : public HttpClientTest {
protected:
    CloudServerTest() {
        // Signatures carry the cached clock, which only a network loop
        // refreshes; a long test run must not sign with a stale time.
        RefreshCachedClocks();
    }
    void TearDown() override { pool_.reset(); }

    std::atomic<bool> quitting_{false};
    std::shared_ptr<HttpConnectionPool> pool_ =
        std::make_shared<HttpConnectionPool>(context_, [this] { return quitting_.load(); });
    cloudtest::PauseLog pauses_;
};
