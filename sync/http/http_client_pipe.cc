/*
 * Runs one HTTP exchange at a time over a pipe stack. Send stores the request; a new connection
 * goes through Connect and writes once the stack reports OPEN, an idle one writes at once.
 * WriteRequest frames the head, and FlushOutput pushes it and then any body file in slices,
 * resuming from OnWritable. Incoming data goes to reader_ until Complete or Fail hands over the
 * response. phase_ decides which events count, and callback_ is emptied before it is called, so it
 * cannot run twice for one request.
 */
#include "sync/http/http_client_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/outgoing_connection_builder.h"
#include "sync/net/tls_encrypt_handlers.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"

namespace {

constexpr uint32_t kLogCategory = LOG_NET;
constexpr char kUserAgent[] = "Vantrel Vudi";
constexpr char kMask[] = "***";

// Header names compare without regard to case; only ASCII letters are folded, so the locale plays
// no part. The whole name must match.
bool IsCredentialHeader(const std::string& name) {
    static const char* const kNames[] = {"authorization", "proxy-authorization", "cookie",
                                         "set-cookie"};
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* credential : kNames) {
        if (lower == credential) return true;
    }
    return false;
}

// The host as the resolver and the certificate know it: an IPv6 literal
// without its brackets.
std::string ConnectHost(const std::string& host) {
    // "[::1]" becomes "::1"; a name or an IPv4 address passes unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

std::string MaskedUrl(const ParsedUrl& url) {
    if (!url.has_credentials) return url.ToString();
    ParsedUrl masked = url;
    masked.user_info = kMask;
    return masked.ToString();
}

std::string MaskedHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    // A request line may hold a colon too: in "GET /a:b HTTP/1.1" the part before it is no
    // credential name, so the line comes back whole. "Cookie: a=b" comes back as "Cookie: ***".
    if (colon == std::string::npos || !IsCredentialHeader(line.substr(0, colon))) return line;
    return line.substr(0, colon) + ": " + kMask;
}

HttpClientPipe::HttpClientPipe(std::shared_ptr<RunContext> context,
                               std::shared_ptr<DataPipeThreadConfig> config, bool keep_alive)
    : DataPipe(std::move(config)), context_(std::move(context)), keep_alive_(keep_alive) {
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(thread_config()));
}

HttpClientPipe::~HttpClientPipe() {
    // The pipe owns this descriptor. It stays open after the upload ends, until the next
    // WriteRequest or this point.
    if (body_fd_ >= 0) close(body_fd_);
    DebugLog(kLogCategory, "HTTP[%p][%S]: destroying", static_cast<void*>(this), Tag());
}

const char* HttpClientPipe::Tag() {
    // Kept in a member because the caller gets a bare pointer, which a temporary string would not
    // outlive. The next call may invalidate it.
    tag_ = request_.url.GetPathAndQuery();
    return tag_.c_str();
}

uint32_t HttpClientPipe::TimeoutSeconds() const {
    // Without a context or settings the limit is 120 seconds.
    const int32_t seconds =
        context_ && context_->settings ? context_->settings->Get<int>(TS_net_http_timeout) : 120;
    // 0 or less would leave an exchange without any end.
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 1;
}

void HttpClientPipe::ArmTimer() {
    SetTimeout(TimeoutSeconds());
}

void HttpClientPipe::Send(HttpRequest request, Callback callback) {
    // In any other phase the request is ignored and its callback is not kept.
    if (phase_ != kNew && phase_ != kIdle) return;
    response = HttpClientResponse();
    callback_ = std::move(callback);
    request_ = std::move(request);
    DebugLog(kLogCategory, "HTTP[%p][%S]: sending %S %S", static_cast<void*>(this), Tag(),
             request_.GetMethodName().c_str(), MaskedUrl(request_.url).c_str());
    if (phase_ == kNew) {
        Connect();
        return;
    }
    WriteRequest();
}

void HttpClientPipe::Connect() {
    const ParsedUrl& url = request_.url;
    phase_ = kConnecting;
    // Started before there is a connection, since a failure to open is also reported through
    // reader_.Finish.
    reader_.Start(request_.method == HTTP_HEAD);
    std::unique_ptr<DataPipe> stack;
    if (url.valid && context_) {
        OutgoingConnectionBuilder builder(context_, thread_config());
        const std::string host = ConnectHost(url.host);
        builder.SetHost(host, url.port, TRANSPORT_TCP);
        if (url.https) {
            std::string extra = context_->settings
                                    ? context_->settings->Get<std::string>(TS_net_http_ca_file)
                                    : std::string();
            auto handler = std::make_unique<FingerprintCheckTLSEncryptHandler>(
                host, context_->trusted_authorities, std::move(extra));
            builder.SetEncryptHandler(std::move(handler));
        }
        stack = builder.Build();
    }
    ArmTimer();
    if (stack) {
        // The unique_ptr gives up ownership here; the stack is now this pipe's lower layer.
        SetLower(stack.release());
        return;
    }
    // No stack could be made (an invalid URL, no network): the exchange ends
    // as one whose connection failed before the header, after Send returned.
    std::weak_ptr<HttpClientPipe> self = weak_from_this();
    // The posted function holds only a weak reference, so it does not keep a dropped pipe alive
    // and does nothing if the pipe is gone.
    auto fail = [self] {
        if (std::shared_ptr<HttpClientPipe> pipe = self.lock())
            pipe->DataPipeOnState(
                nullptr, FAILED,
                DataPipeError(SE_NET_TCP_ERROR, "HttpClient", "no connection to the URL's host"));
    };
    const std::shared_ptr<DataPipeThreadConfig>& config = thread_config();
    if (!config || !config->Post || !config->Post(fail)) phase_ = kFailed;
}

void HttpClientPipe::WriteRequest() {
    ArmTimer();
    reader_.Start(request_.method == HTTP_HEAD);
    std::string path = request_.url.GetPathAndQuery();
    // A request line needs a target: a URL with neither path nor query asks for "/".
    if (path.empty()) path = '/';
    std::vector<std::string> lines;
    // The 4 are the request line, User-Agent, Accept-Encoding and Connection.
    lines.reserve(request_.headers.size() + 4);
    lines.push_back(request_.GetMethodName() + " " + path + " HTTP/1.1");
    // Host and Content-Length are not added here, so the request's own headers must bring them.
    for (const std::string& header : request_.headers) lines.push_back(header);
    lines.push_back(std::string("User-Agent: ") + kUserAgent);
    lines.push_back("Accept-Encoding: gzip");
    lines.push_back(keep_alive_ ? "Connection: keep-alive" : "Connection: close");
    std::string head;
    for (const std::string& line : lines) {
        // Only the log gets the masked line; the head gets the line as it is.
        DebugLog(kLogCategory, "HTTP[%p][%S]: %S", static_cast<void*>(this), Tag(),
                 MaskedHeaderLine(line).c_str());
        head += line;
        head += "\r\n";
    }
    head += "\r\n";
    // The head and a body held in memory leave in one write: written apart,
    // the body would wait for the server's delayed acknowledgement of the
    // head, a pause on every request with a body.
    const ByteVector& body = request_.body;
    // The memory may start uninitialized because the two copies fill it exactly: a head of 200
    // bytes and a body of 1000 make 1200.
    unsent_head_ = ArenaSpan::Uninitialized(head.size() + body.size());
    memcpy(unsent_head_.data(), head.data(), head.size());
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!body.empty()) memcpy(unsent_head_.data() + head.size(), body.data(), body.size());
    if (body_fd_ >= 0) close(body_fd_);
    body_fd_ = -1;
    body_left_ = 0;
    if (!request_.body_path.empty() && request_.body_path_size > 0) {
        // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link. After a
        // failed open body_left_ stays set, so ReadBodySlice finds nothing to read and aborts the
        // exchange.
        body_fd_ = open(request_.body_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        body_left_ = request_.body_path_size;
    }
    // Set before the flush, which can end in Abort; set afterwards, it would overwrite the closed
    // phase.
    phase_ = kExchange;
    FlushOutput();
}

bool HttpClientPipe::ReadBodySlice() {
    if (body_left_ == 0) return false;
    // A file of 600 KiB leaves in slices of 256, 256 and 88 KiB.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(body_left_, kBodySlice));
    // Read straight into memory the stack takes as it is: recycled, so a
    // long upload neither zeroes nor faults in fresh pages for every slice.
    ArenaSpan slice = body_slices_.Take(want);
    size_t filled = 0;
    // One read may return less than asked, so the loop goes on until the slice is full. At the end
    // of the file or on an error, the bytes read so far still go out as a shorter slice, and the
    // next call, which reads nothing, aborts.
    while (filled < want && body_fd_ >= 0) {
        const ssize_t got = read(body_fd_, slice.data() + filled, want - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    slice.Truncate(filled);
    if (slice.empty()) {
        // The file went or shrank: the promised length cannot be sent.
        DebugLog(kLogCategory, "HTTP[%p][%S]: body file ended early", static_cast<void*>(this),
                 Tag());
        body_left_ = 0;
        // Ended from the thread's queue, never inside the caller's Send: the
        // reply handler may drop the last reference of whoever is sending.
        std::weak_ptr<HttpClientPipe> self = weak_from_this();
        const std::shared_ptr<DataPipeThreadConfig>& config = thread_config();
        auto abort = [self] {
            if (std::shared_ptr<HttpClientPipe> pipe = self.lock())
                pipe->Abort(SE_HTTP_CLIENT_ERROR);
        };
        if (!config || !config->Post || !config->Post(abort)) Abort(SE_HTTP_CLIENT_ERROR);
        return false;
    }
    body_left_ -= slice.size();
    unsent_body_ = std::move(slice);
    // A long upload that moves is not a stalled one.
    ArmTimer();
    return true;
}

void HttpClientPipe::FlushOutput() {
    DataPipe* below = lower();
    if (below == nullptr) return;
    for (;;) {
        // The head goes first, and a new slice is read only when both spans are empty, so unsent
        // body bytes are not overwritten.
        for (ArenaSpan* span : {&unsent_head_, &unsent_body_}) {
            if (span->empty()) continue;
            // The stack keeps what it takes; the rest waits for OnWritable.
            if (!below->Write(this, *span) && !span->empty()) return;
            span->Reset();
        }
        if (!ReadBodySlice()) return;
    }
}

void HttpClientPipe::OnWritable() {
    FlushOutput();
}

bool HttpClientPipe::Write(DataPipe* /*source*/, ArenaSpan& span) {
    span.Reset();
    return true;
}

void HttpClientPipe::SetState(DataPipe* /*caller*/, State /*state*/,
                              const DataPipeError& /*error*/) {}

void HttpClientPipe::CloseStack(const DataPipeError& error) {
    // The base class is named on purpose: this class's own SetState does nothing, so a plain call
    // would close nothing.
    DataPipe::SetState(this, CLOSED, error);
}

void HttpClientPipe::CloseConnection() {
    DebugLog(kLogCategory, "HTTP[%p][%S]: closing", static_cast<void*>(this), Tag());
    // Dropped before the stack closes, so nothing raised by the closing can call it.
    callback_ = nullptr;
    CloseStack(DataPipeError());
    phase_ = kClosed;
}

void HttpClientPipe::Abort(int32_t error) {
    DebugLog(kLogCategory, "HTTP[%p][%S]: aborting", static_cast<void*>(this), Tag());
    CloseStack(DataPipeError());
    phase_ = kClosed;
    // response was reset in Send, and what reader_ has parsed so far is not moved into it, unlike
    // in Fail.
    response.error = error;
    response.error_text = "aborted";
    if (Callback callback = std::move(callback_)) {
        callback_ = nullptr;
        // The callback may drop the last outside reference; this one keeps the pipe alive until
        // the call returns. lock() gives null, and does not throw, when no shared_ptr owns the
        // pipe.
        std::shared_ptr<HttpClientPipe> hold = weak_from_this().lock();
        callback(this);
    }
}

void HttpClientPipe::OnNetworkReset() {
    Abort(SE_NET_RESTART);
}

void HttpClientPipe::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    DataPipe::DataPipeOnState(source, state, error);
    if (state == OPEN) {
        if (phase_ != kConnecting) return;
        phase_ = kIdle;
        // A body read from a file is written while the stack takes it: each
        // layer below holds only its bound, whatever the server's pace.
        SetOpt(kPipeOptBoundedWrites, 1);
        if (request_.url.valid) WriteRequest();
        return;
    }
    // States are compared by order: FAILED and those after it mean that the connection has ended.
    if (state < FAILED) return;
    if (phase_ == kExchange || phase_ == kConnecting) {
        phase_ = kExchange;
        // The end of the connection can be the proper end of a reply that states no length, so the
        // reader judges: kFailed leads to Fail, anything else to Complete.
        reader_.Finish(error.code, error.message);
        if (reader_.state() == HttpReplyReader::kFailed) {
            Fail(reader_.failure());
            return;
        }
        Complete();
        return;
    }
    // A kept connection that the server ends is no longer usable.
    if (phase_ == kIdle || phase_ == kNew) phase_ = kClosed;
}

void HttpClientPipe::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    // Data that still arrives after the end is dropped without a second report.
    if (state() > OPEN || phase_ >= kClosed) return;
    if (phase_ != kExchange) {
        Fail("unexpected data");
        return;
    }
    // Not restarted while the head is read, so a server that dribbles header bytes still meets the
    // time-out. The test comes before Feed, so the data that completes the head does not restart
    // it either.
    if (!reader_.InHead()) ArmTimer();
    const HttpReplyReader::Step step = reader_.Feed(span.data(), static_cast<size_t>(span.size()));
    if (step == HttpReplyReader::kDone) {
        Complete();
    } else if (step == HttpReplyReader::kError) {
        Fail(reader_.failure());
    }
}

void HttpClientPipe::Complete() {
    std::shared_ptr<HttpClientPipe> hold = weak_from_this().lock();
    response = std::move(reader_.response);
    // The connection is kept only when the exchange had no error, keep-alive was asked for, the
    // server does not close and the stack is still open.
    if (response.error != 0 || !keep_alive_ || reader_.ServerCloses() || state() != OPEN) {
        CloseStack(DataPipeError());
        phase_ = kClosed;
    } else {
        // Idle before the callback runs, so the callback can call Send on this same pipe. The
        // timer stops, as waiting for a next request has no limit here.
        phase_ = kIdle;
        SetTimeout(0);
    }
    if (Callback callback = std::move(callback_)) {
        callback_ = nullptr;
        LogResponse();
        callback(this);
    }
    // Bytes beyond the response: the start of the next one when the callback
    // sent another request, else data no request asked for.
    if (reader_.pending() == 0 || phase_ >= kClosed) return;
    if (phase_ == kIdle) {
        Fail("unexpected data");
        return;
    }
    // No new bytes are passed: the reader goes on with those it already holds.
    const HttpReplyReader::Step step = reader_.Feed(nullptr, 0);
    if (step == HttpReplyReader::kDone) {
        Complete();
    } else if (step == HttpReplyReader::kError) {
        Fail(reader_.failure());
    }
}

void HttpClientPipe::LogResponse() {
    DebugLog(kLogCategory, "HTTP[%p][%S]: RESP_CODE: %d", static_cast<void*>(this), Tag(),
             response.status);
    for (const auto& [name, value] : response.headers) {
        const std::string shown = IsCredentialHeader(name) ? std::string(kMask) : value;
        DebugLog(kLogCategory, "HTTP[%p][%S]: RESP_HEADER: %S = \"%S\"", static_cast<void*>(this),
                 Tag(), name.c_str(), shown.c_str());
    }
    const ByteVector& body = response.body;
    size_t start = 0;
    // Skips a UTF-8 byte order mark, so that the test for '<' looks at the first real character.
    if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) start = 3;
    // Only a body that looks like markup is logged as text. "<ok/>" has 5 bytes, too few, and is
    // logged by size; "<yes/>" has 6 and is shown.
    if (body.size() > 5 && body.size() > start && body[start] == '<' && body.back() == '>') {
        const std::string text(body.begin() + static_cast<std::ptrdiff_t>(start), body.end());
        DebugLog(kLogCategory, "HTTP[%p][%S]: RESP_BODY: %S", static_cast<void*>(this), Tag(),
                 text.c_str());
    } else {
        DebugLog(kLogCategory, "HTTP[%p][%S]: RESP_BODY: {...} size %z", static_cast<void*>(this),
                 Tag(), body.size());
    }
}

void HttpClientPipe::Fail(const std::string& reason) {
    // Keeps the pipe alive past the callback, because the stack is closed only after it.
    std::shared_ptr<HttpClientPipe> hold = weak_from_this().lock();
    LogMessage(kLogCategory, "HTTP[%p][%S]: failed with reason %s", static_cast<void*>(this), Tag(),
               reason.c_str());
    // Set before the callback, so a Send made from inside it is ignored.
    phase_ = kFailed;
    // With no request pending, as when an idle connection gets stray data, the last response stays
    // untouched.
    if (callback_) {
        // What was read of the reply goes along with the error, so the callback may find a partial
        // response.
        response = std::move(reader_.response);
        response.error = SE_HTTP_CLIENT_ERROR;
        response.error_text = reason;
        Callback callback = std::move(callback_);
        callback_ = nullptr;
        callback(this);
    }
    CloseStack(DataPipeError(SE_HTTP_CLIENT_ERROR));
}

void HttpClientPipe::OnTimeout() {
    // Reached when a connect, an upload or a reply stalls; Complete turns the timer off for a kept
    // connection.
    RaiseError(DataPipeError(SE_NET_TIMEOUT, "HttpClientConnection", "timeout"));
    Fail("timeout");
}
