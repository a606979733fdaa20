// One HTTP/1.1 connection of the client to one server, as the top layer of a
// pipe stack: it builds the stack below itself (TCP, with TLS for https),
// writes a request, reads the response (HttpReplyReader) and calls the
// sender's completion callback with itself once the response is complete or
// the exchange failed. It neither follows redirects nor retries. With
// keep-alive it holds the connection open for the next request while the
// server does.
//
// https servers are accepted only when their chain verifies against the
// trusted authorities (the system's, and the extra file the setting
// "net_http_ca_file" may name) and their certificate names the URL's host.
//
// What it logs never holds a credential: the values of "Authorization",
// "Proxy-Authorization", "Cookie" and "Set-Cookie" and a URL's user name and
// password are written as "***".
//
// Threads: made, used and ended on the thread of its DataPipeThreadConfig
// (the core message thread, or the connection pool's thread); the stack
// reports data, state and time-outs there and the callback runs there. Held
// by shared_ptr (usually from the ConnectionPool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/core/http/http_client.h"
#include "sync/http/http_reply_reader.h"
#include "sync/net/data_pipe.h"
#include "sync/util/arena/arena_span.h"

struct DataPipeThreadConfig;
struct RunContext;

class HttpClientPipe : public DataPipe, public std::enable_shared_from_this<HttpClientPipe> {
public:
    using Callback = std::function<void(HttpClientPipe*)>;

    enum Phase {
        kNew,         // no stack yet
        kConnecting,  // stack built, waiting for it to open
        kIdle,        // open, no request in flight
        kExchange,    // a request written, its response being read
        kClosed,
        kFailed,
    };

    HttpClientPipe(std::shared_ptr<RunContext> context,
                   std::shared_ptr<DataPipeThreadConfig> config, bool keep_alive);
    ~HttpClientPipe() override;
    // The most of a body file read ahead of the connection.
    static constexpr size_t kBodySlice = 256 * 1024;

    // Takes the request on a New or Idle connection (New connects first);
    // does nothing on any other. The callback runs once per taken request,
    // never before Send returns.
    void Send(HttpRequest request, Callback callback);
    // Closes the connection; a pending callback is dropped uncalled.
    void CloseConnection();
    // Closes the connection and answers a pending callback at once with
    // `error` and "aborted".
    void Abort(int32_t error);
    // New, connecting or idle: it can take a request.
    bool IsReusable() const { return phase_ <= kIdle; }
    Phase phase() const { return phase_; }

    // A network restart aborts the exchange.
    void OnNetworkReset() override;
    // Nothing above may change this layer's state.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void OnTimeout() override;
    void OnWritable() override;
    // Nothing stands above: what comes is dropped.
    bool Write(DataPipe* source, ArenaSpan& span) override;

    HttpClientResponse response;

private:
    void Connect();
    void WriteRequest();
    void FlushOutput();
    void Complete();
    void Fail(const std::string& reason);
    void CloseStack(const DataPipeError& error);
    void ArmTimer();
    uint32_t TimeoutSeconds() const;
    // The request's path and query, for the prefix of the log lines.
    const char* Tag();
    void LogResponse();

    std::shared_ptr<RunContext> context_;
    bool keep_alive_;
    Phase phase_ = kNew;
    HttpRequest request_;
    Callback callback_;
    HttpReplyReader reader_;
    // Request bytes the stack did not take yet.
    // The next slice of a body file into unsent_body_; false when none is
    // left (or the file failed, which aborts the exchange).
    bool ReadBodySlice();
    ArenaSpan unsent_head_;
    ArenaSpan unsent_body_;
    // A body sent from its file: the open file and the bytes still to read.
    int body_fd_ = -1;
    uint64_t body_left_ = 0;
    // The slices' memory; a slice the stack still holds keeps its buffer.
    SpanPool body_slices_;
    std::string tag_;
};

// The URL as logs may show it: user name and password as "***".
std::string MaskedUrl(const ParsedUrl& url);
// A header line as logs may show it: a credential's value as "***".
std::string MaskedHeaderLine(const std::string& line);
