// A management server for tests, written from the wire format alone: TLS
// (OpenSSL's server side) on a free loopback port, frames of a 4-byte
// big-endian length and one JSON object. It keeps what the agent sends and
// lets a test read like a script: wait for a connection, expect a message
// of a type within a time, approve, decline, send, confirm, end the
// connection. One connection at a time; a new one replaces the old. All TLS
// work runs on the server's own thread.
//
// Certificates come from the openssl command (MakeServerCertificate); the
// digest an agent pins is that of `openssl x509 -fingerprint -sha256`.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mini_json.h"
#include "tests/support/shell_output.h"

namespace management_test {

struct ServerCertificate {
    std::string cert_path;
    std::string key_path;
    // Lower-case hex of the SHA-256 digest, as the agent stores it.
    std::string fingerprint_hex;
};

// A self-signed certificate and key under `dir` named `name`.
inline ServerCertificate MakeServerCertificate(const std::string& dir, const std::string& name) {
    ServerCertificate made;
    made.cert_path = dir + "/" + name + ".crt";
    made.key_path = dir + "/" + name + ".key";
    test_support::Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=management.test -keyout '" +
        made.key_path + "' -out '" + made.cert_path + "' 2>/dev/null");
    const std::string line = test_support::Shell("openssl x509 -in '" + made.cert_path +
                                                 "' -noout -fingerprint -sha256");
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return made;
    for (char c : line.substr(equals + 1)) {
        if (isxdigit(static_cast<unsigned char>(c)))
            made.fingerprint_hex.push_back(
                static_cast<char>(tolower(static_cast<unsigned char>(c))));
    }
    return made;
}

class ConfirmIdWalk {
public:
    enum Outcome { kFound, kNone, kUnsure };
    explicit ConfirmIdWalk(const std::string& text) : text_(text) {}

    Outcome Run(std::string* id) {
        SkipSpace();
        if (!At('{')) return kUnsure;
        ++pos_;
        SkipSpace();
        bool found = false;
        if (At('}')) {
            ++pos_;
        } else {
            while (true) {
                SkipSpace();
                size_t key_start = 0;
                size_t key_end = 0;
                bool key_escaped = false;
                if (!SkipString(&key_start, &key_end, &key_escaped) || key_escaped) return kUnsure;
                SkipSpace();
                if (!At(':')) return kUnsure;
                ++pos_;
                SkipSpace();
                const bool is_id = text_.compare(key_start, key_end - key_start, "confirmId") == 0;
                if (is_id && At('"')) {
                    size_t start = 0;
                    size_t end = 0;
                    bool escaped = false;
                    if (!SkipString(&start, &end, &escaped) || escaped) return kUnsure;
                    id->assign(text_, start, end - start);
                    found = true;
                } else {
                    // The last of two members of one name is the one kept.
                    if (is_id) found = false;
                    if (!SkipValue(1)) return kUnsure;
                }
                SkipSpace();
                if (At(',')) {
                    ++pos_;
                    continue;
                }
                if (At('}')) {
                    ++pos_;
                    break;
                }
                return kUnsure;
            }
        }
        SkipSpace();
        if (pos_ != text_.size()) return kUnsure;
        return found ? kFound : kNone;
    }

private:
    bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    static bool IsHex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // The bytes between the quotes; an escape the reader takes is passed
    // over (a \u pair included), any other is a fault.
    bool SkipString(size_t* start, size_t* end, bool* escaped) {
        if (!At('"')) return false;
        *start = ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                *end = pos_++;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            ++pos_;
            if (c != '\\') continue;
            *escaped = true;
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            if (e == 'u') {
                if (pos_ + 4 > text_.size()) return false;
                for (int i = 0; i < 4; ++i)
                    if (!IsHex(text_[pos_++])) return false;
            } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                return false;
            }
        }
        return false;
    }
    bool SkipValue(int depth) {
        if (depth > 64) return false;
        SkipSpace();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            SkipSpace();
            if (At(close)) return ++pos_, true;
            while (true) {
                SkipSpace();
                if (c == '{') {
                    size_t start = 0;
                    size_t end = 0;
                    bool escaped = false;
                    if (!SkipString(&start, &end, &escaped)) return false;
                    SkipSpace();
                    if (!At(':')) return false;
                    ++pos_;
                }
                if (!SkipValue(depth + 1)) return false;
                SkipSpace();
                if (At(',')) {
                    ++pos_;
                    continue;
                }
                if (At(close)) return ++pos_, true;
                return false;
            }
        }
        if (c == '"') {
            size_t start = 0;
            size_t end = 0;
            bool escaped = false;
            return SkipString(&start, &end, &escaped);
        }
        for (const char* word : {"true", "false", "null"}) {
            const size_t size = std::strlen(word);
            if (text_.compare(pos_, size, word) == 0) {
                pos_ += size;
                return true;
            }
        }
        // Only a plain integer the reader surely takes: a fraction, an
        // exponent or a long run of digits goes to the reader itself.
        if (c == '-') ++pos_;
        const size_t digits = pos_;
        while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ == digits || pos_ - digits > 18) return false;
        if (pos_ < text_.size() && std::strchr(".eE+-", text_[pos_]) != nullptr &&
            text_[pos_] != '\0')
            return false;
        return true;
    }

    const std::string& text_;
    size_t pos_ = 0;
};

// The string "confirmId" of a frame that is one JSON object, as the full
// reader would give it, without building the tree: the object is walked
// by the same grammar, and a frame the walk is not sure of (an escape in a
// key or in the id, a number the reader might refuse, a fault) goes to
// the full reader instead.
inline bool ConfirmIdOfFrame(const std::string& payload, std::string* id) {
    ConfirmIdWalk walk(payload);
    switch (walk.Run(id)) {
        case ConfirmIdWalk::kFound:
            return true;
        case ConfirmIdWalk::kNone:
            return false;
        case ConfirmIdWalk::kUnsure:
            break;
    }
    minijson::Value message;
    if (!minijson::Parse(payload, &message) || message.kind != minijson::Value::kObject)
        return false;
    if (message["confirmId"].kind != minijson::Value::kString) return false;
    *id = message["confirmId"].text;
    return true;
}

class TestManagementServer {
public:
    static constexpr uint32_t kMaxFrame = 16 << 20;

    TestManagementServer() = default;
    ~TestManagementServer() { Stop(); }
    TestManagementServer(const TestManagementServer&) = delete;
    TestManagementServer& operator=(const TestManagementServer&) = delete;

    // Listens on 127.0.0.1 (`port` 0: a free one) with the certificate.
    bool Start(const ServerCertificate& certificate, uint16_t port = 0) {
        // A write to an agent that went must fail, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr ||
            SSL_CTX_use_certificate_file(ctx_, certificate.cert_path.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, certificate.key_path.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        // The agent's records are small: read what the socket holds at once
        // rather than one record head and body at a time.
        SSL_CTX_set_read_ahead(ctx_, 1);
        // Not inherited by the programs a test starts meanwhile.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The same port again may stay taken for a moment after a stop.
        bool bound = false;
        for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
            bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!bound || listen(listener_, 8) != 0) {
            fprintf(stderr, "test management server: port %u: %s\n", port, strerror(errno));
            return false;
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        running_ = true;
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        if (running_.exchange(false) && thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Connections whose TLS handshake completed / failed so far.
    int connections() const { return connections_.load(); }
    int handshake_failures() const { return handshake_failures_.load(); }
    // Connections that ended (by either side) so far.
    int disconnections() const { return disconnections_.load(); }

    bool WaitForConnections(int count, int seconds) {
        return WaitUntil([&] { return connections_.load() >= count; }, seconds);
    }
    bool WaitForHandshakeFailures(int count, int seconds) {
        return WaitUntil([&] { return handshake_failures_.load() >= count; }, seconds);
    }
    bool WaitForDisconnections(int count, int seconds) {
        return WaitUntil([&] { return disconnections_.load() >= count; }, seconds);
    }

    // The first message of `type` not yet taken, waiting up to `seconds`.
    std::optional<minijson::Value> Expect(const std::string& type, int seconds) {
        std::unique_lock<std::mutex> hold(mutex_);
        std::optional<minijson::Value> found;
        changed_.wait_for(hold, std::chrono::seconds(seconds), [&] {
            ParseArrivedLocked();
            for (auto it = received_.begin(); it != received_.end(); ++it) {
                if ((*it)["m"].text == type) {
                    found = *it;
                    received_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Every message taken or not, in order of arrival.
    std::vector<minijson::Value> All() {
        std::lock_guard<std::mutex> hold(mutex_);
        ParseArrivedLocked();
        return all_;
    }
    // Frames that were not one JSON object.
    int bad_frames() {
        std::lock_guard<std::mutex> hold(mutex_);
        ParseArrivedLocked();
        return bad_frames_;
    }
    // Every message asking for a delivery confirmation gets one at once.
    void SetAutoConfirm(bool on) { auto_confirm_ = on; }

    // Queues one frame for the current connection.
    void SendText(const std::string& json) {
        std::string frame(4, '\0');
        const uint32_t length = static_cast<uint32_t>(json.size());
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (24 - 8 * i));
        SendRaw(frame + json);
    }
    void Send(const minijson::Value& message) { SendText(minijson::ToText(message)); }
    // Bytes as they are, framed or not.
    void SendRaw(const std::string& bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        outgoing_.push_back(bytes);
    }
    // Ends the current connection once what is queued went out.
    void CloseConnection() { SendRaw(std::string()); }

    void Auth(const std::string& status, const std::string& message = std::string(),
              const std::string& client_token = std::string()) {
        minijson::Value reply = minijson::Value::Object();
        reply.Set("m", minijson::Value::Str("status"));
        reply.Set("subsystem", minijson::Value::Str("auth"));
        reply.Set("status", minijson::Value::Str(status));
        if (!message.empty()) reply.Set("message", minijson::Value::Str(message));
        if (!client_token.empty()) reply.Set("client_token", minijson::Value::Str(client_token));
        Send(reply);
    }
    void Approve() { Auth("approved"); }
    void Decline(const std::string& message) { Auth("declined", message); }
    void AuthError(int64_t code) {
        minijson::Value reply = minijson::Value::Object();
        reply.Set("m", minijson::Value::Str("status"));
        reply.Set("subsystem", minijson::Value::Str("auth"));
        reply.Set("status", minijson::Value::Str("error"));
        reply.Set("error", minijson::Value::Int(code));
        Send(reply);
    }
    // The text the writer makes of {"m":"confirm","id":id}, written straight
    // out: a busy agent is confirmed once for every message it sends.
    void Confirm(const std::string& id) {
        std::string json = "{\"id\":";
        minijson::WriteString(id, &json);
        json += ",\"m\":\"confirm\"}";
        SendText(json);
    }

private:
    template <typename Done>
    static bool WaitUntil(Done done, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    void Run() {
        while (running_) {
            pollfd wait{listener_, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd);
        }
    }

    // One connection until it ends, a newer one waits or the server stops.
    void Serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (SSL_accept(ssl) != 1) {
            ++handshake_failures_;
            SSL_free(ssl);
            close(fd);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            outgoing_.clear();
        }
        ++connections_;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string buffer;
        bool open = true;
        while (open && running_) {
            if (!Flush(ssl, &open)) break;
            pollfd waits[2] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}};
            poll(waits, 2, 20);
            if (waits[1].revents & POLLIN) break;  // a newer connection replaces this one
            char piece[16384];
            while (true) {
                const int got = SSL_read(ssl, piece, sizeof piece);
                if (got > 0) {
                    buffer.append(piece, static_cast<size_t>(got));
                    continue;
                }
                const int error = SSL_get_error(ssl, got);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) open = false;
                break;
            }
            if (!TakeFrames(&buffer)) open = false;
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
        ++disconnections_;
    }

    // False once a queued close was reached.
    bool Flush(SSL* ssl, bool* open) {
        std::deque<std::string> queued;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queued.swap(outgoing_);
        }
        // What is queued leaves in as few records and writes as it fills, up to
        // a queued close: one write per confirmation bounded a busy agent.
        std::string bytes;
        bool closing = false;
        for (std::string& piece : queued) {
            if (piece.empty()) {
                closing = true;
                break;
            }
            if (bytes.empty())
                bytes.swap(piece);
            else
                bytes += piece;
        }
        {
            size_t sent = 0;
            while (sent < bytes.size()) {
                const int wrote =
                    SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (wrote > 0) {
                    sent += static_cast<size_t>(wrote);
                    continue;
                }
                const int error = SSL_get_error(ssl, wrote);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    *open = false;
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return !closing;
    }

    // The whole frames at the front of the buffer, which keeps the rest; the
    // taken bytes go in one erase (one per frame made many frames quadratic).
    bool TakeFrames(std::string* buffer) {
        size_t at = 0;
        bool good = true;
        std::vector<std::string> arrived;
        while (buffer->size() - at >= 4) {
            uint32_t length = 0;
            for (size_t i = 0; i < 4; ++i)
                length = (length << 8) | static_cast<unsigned char>((*buffer)[at + i]);
            if (length > kMaxFrame) {
                good = false;
                break;
            }
            if (buffer->size() - at < 4 + static_cast<size_t>(length)) break;
            const size_t start = at + 4;
            at += 4 + static_cast<size_t>(length);
            if (length == 0) continue;  // keep-alive
            std::string payload = buffer->substr(start, length);
            if (auto_confirm_) {
                std::string id;
                if (ConfirmIdOfFrame(payload, &id)) Confirm(id);
            }
            arrived.push_back(std::move(payload));
        }
        buffer->erase(0, at);
        if (!arrived.empty()) {
            std::lock_guard<std::mutex> hold(mutex_);
            for (std::string& payload : arrived) arrived_.push_back(std::move(payload));
            changed_.notify_all();
        }
        return good;
    }

    // Frames become messages only when a test reads them: a busy agent's
    // stream is only confirmed, and building every tree bounded it.
    void ParseArrivedLocked() {
        for (const std::string& payload : arrived_) {
            minijson::Value message;
            if (!minijson::Parse(payload, &message) || message.kind != minijson::Value::kObject) {
                ++bad_frames_;
                continue;
            }
            received_.push_back(message);
            all_.push_back(std::move(message));
        }
        arrived_.clear();
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> auto_confirm_{false};
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<int> handshake_failures_{0};
    std::atomic<int> disconnections_{0};
    int bad_frames_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Frames not yet read into messages, in order of arrival.
    std::vector<std::string> arrived_;
    std::deque<minijson::Value> received_;
    std::vector<minijson::Value> all_;
    std::deque<std::string> outgoing_;
};

}  // namespace management_test
