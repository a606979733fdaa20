// Helpers for the TLS handler and context tests: a sink that records what a
// handler sends and hands up, certificates with their keys, and a driver
// that runs an `openssl` command-line tool for interoperability checks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/sync_discovery.h"
#include "tests/support/memory_tls_client.h"

extern char** environ;

namespace tlstest {

using RecordingSink = RecordingReturnPipe;

// Gives each side what the other sent until both are quiet; works for
// handlers and for connection contexts alike.
template <typename SideA, typename SideB>
void Pump(SideA& a, RecordingSink& a_sink, SideB& b, RecordingSink& b_sink) {
    for (int round = 0; round < 32; ++round) {
        std::string to_b = a_sink.TakeToPeer();
        std::string to_a = b_sink.TakeToPeer();
        if (to_b.empty() && to_a.empty()) return;
        if (!to_b.empty()) {
            size_t length = to_b.size();
            b.Decrypt(reinterpret_cast<const uint8_t*>(to_b.data()), &length, &b_sink);
        }
        if (!to_a.empty()) {
            size_t length = to_a.size();
            a.Decrypt(reinterpret_cast<const uint8_t*>(to_a.data()), &length, &a_sink);
        }
    }
}

template <typename Side, typename Sink>
bool Send(Side& from, Sink& sink, const std::string& text) {
    return from.Encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sink);
}

// Gives `bytes` to a fresh accepting side in one chunk; true when that
// delivered nothing, sent nothing and failed with `code`.
template <typename Side>
void ExpectRefused(Side& side, const std::string& bytes, int32_t code) {
    RecordingSink sink;
    size_t length = bytes.size();
    EXPECT_FALSE(side.Decrypt(reinterpret_cast<const uint8_t*>(bytes.data()), &length, &sink));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(side.GetError().code, code);
    EXPECT_GE(sink.errors_raised, 1);
    EXPECT_TRUE(sink.plain.empty());
}

// A folder of a fresh read-write secret registered with a run context's
// share registry for the life of this object.
struct RegisteredFolder {
    RegisteredFolder() {
        context->discovery = std::make_shared<SyncDiscovery>();
        key = FolderKey::CreateFromSecret(SyncSecret::GenerateA());
        if (key) context->discovery->RegisterShare(key);
    }
    ~RegisteredFolder() {
        if (key) context->discovery->UnregisterShare(key);
    }
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<FolderKey> key;
};

// A self-signed certificate (CA) for `subject_id`, holding its private key.
inline std::shared_ptr<X509SyncCertificate> SelfSigned(const ByteVector& subject_id,
                                                       int64_t serial = 7) {
    RSAKeyPair pair;
    auto certificate = X509SyncCertificate::CreateSelfSigned(
        pair.GetPrivateKey(), pair.GetPublicKey(), subject_id, serial);
    return certificate;
}

// A certificate issued by `issuer` for `subject_id`, holding its private key.
inline std::shared_ptr<X509SyncCertificate> Issued(
    const std::shared_ptr<X509SyncCertificate>& issuer, const ByteVector& subject_id,
    int64_t serial = 9) {
    RSAKeyPair pair;
    auto certificate =
        X509SyncCertificate::CreateIssued(issuer, pair.GetPublicKey(), subject_id, false, serial);
    if (certificate) certificate->SetPrivateKey(pair.GetPrivateKey());
    return certificate;
}

inline ByteVector Id(const char* text) {
    return ByteVector(text, std::char_traits<char>::length(text));
}

// One run of the `openssl` tool: its output (stdout and stderr together)
// is collected while it runs; the destructor ends it if still running.
class OpenSslTool {
public:
    explicit OpenSslTool(const std::vector<std::string>& arguments) {
        int input[2], output[2];
        if (pipe(input) != 0) return;
        if (pipe(output) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::vector<std::string> all = {"openssl"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int spawned = posix_spawnp(&child_, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        if (spawned != 0) {
            child_ = -1;
            close(output[0]);
            return;
        }
        reader_ = std::thread([this, fd = output[0]] {
            char chunk[4096];
            ssize_t count;
            while ((count = read(fd, chunk, sizeof(chunk))) > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                seen_.append(chunk, static_cast<size_t>(count));
            }
            close(fd);
        });
    }
    ~OpenSslTool() {
        Stop();
        if (reader_.joinable()) reader_.join();
    }
    OpenSslTool(const OpenSslTool&) = delete;
    OpenSslTool& operator=(const OpenSslTool&) = delete;

    bool Started() const { return child_ > 0; }
    std::string Output() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    // Waits until the output holds `text`; false after `seconds`.
    bool WaitFor(const std::string& text, int seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the tool (it is ours) and closes its input.
    void Stop() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (child_ > 0) {
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == 0) {
                kill(child_, SIGKILL);
                waitpid(child_, &status, 0);
            }
            child_ = -1;
        }
    }

private:
    pid_t child_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string seen_;
};

// The port after "ACCEPT 127.0.0.1:" in s_server's output; 0 when absent.
inline uint16_t AcceptedPort(const std::string& output) {
    const std::string marker = "ACCEPT 127.0.0.1:";
    size_t at = output.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(output.substr(at + marker.size())));
}

}  // namespace tlstest
