// Reads one HTTP/1.1 response at a time from the bytes a server sends: the
// status line, the header, and a body delimited by "Content-Length", by the
// chunked transfer coding or by the end of the connection, inflated when the
// server sent it gzip-encoded. The client connection feeds it what arrives
// and tells it when the connection ended; a fuzz target feeds it alone.
//
// Everything a server sends is bounded before it is kept: a line of the head,
// the whole head, a chunk-size line, the body and the inflated body. Past a
// bound, or on text that is no HTTP, the reply fails with a reason instead
// of growing memory or being read as something else.
//
// A plain value with no lock: one connection's thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sync/core/http/http_client.h"
#include "sync/util/byte_vector.h"

class HttpReplyReader {
public:
    // The longest line of the head (status line or header line).
    static constexpr size_t kMaxLineBytes = 16 * 1024;
    // The whole head, status line and header lines together.
    static constexpr size_t kMaxHeadBytes = 256 * 1024;
    // The longest body kept, before inflation.
    static constexpr uint64_t kDefaultMaxBodyBytes = 256 * 1024 * 1024;
    // The longest inflated gzip body.
    static constexpr size_t kMaxInflatedBytes = 5 * 1024 * 1024;

    enum State {
        kAwaitingStatus,
        kReadingHeader,
        kReadingBody,
        kChunkSize,
        kChunkData,
        kChunkEnd,
        kComplete,
        kFailed,
    };

    enum Step {
        kNeedMore,  // every byte taken, the reply goes on
        kDone,      // the reply is complete (Finish was run)
        kError,     // the reply failed: failure() says why
    };

    explicit HttpReplyReader(uint64_t max_body_bytes = kDefaultMaxBodyBytes)
        : max_body_bytes_(max_body_bytes) {}

    // Starts reading the reply to a request; HEAD replies have no body.
    void Start(bool head_request);
    // Queues received bytes and reads as far as they go. After kDone, bytes
    // beyond the reply stay queued (pending()).
    Step Feed(const uint8_t* data, size_t length);
    // The connection ended (error 0 for an orderly close): completes the
    // reply as far as it came, setting the incomplete-header or -body error
    // where it ended too early, or the transport's error for a body that
    // only the end of the connection delimits.
    void Finish(int32_t transport_error, const std::string& transport_text);

    State state() const { return state_; }
    // Whether the reply is still before the end of its header.
    bool InHead() const { return state_ <= kReadingHeader; }
    bool ServerCloses() const { return server_close_; }
    // Bytes received and not yet read into the reply.
    size_t pending() const { return queued_; }
    const std::string& failure() const { return failure_; }

    HttpClientResponse response;

private:
    Step ReadStatus();
    Step ReadHeader();
    Step ReadBody();
    Step ReadChunkSize();
    Step ReadChunkData();
    Step ReadChunkEnd();
    Step HeaderEnd();
    Step Complete();
    Step Fail(const char* reason);
    // One line without its line end; false while no LF has come.
    bool TakeLine(std::string* line, bool* too_long);
    void TakeBytes(size_t count, ByteVector* into);
    // Takes from the start of newly received bytes what belongs to the body
    // (or the current chunk) while nothing is queued; returns how many.
    size_t TakeDirect(const uint8_t* data, size_t length);
    bool StoreHeader(const std::string& line);
    bool Inflate();

    State state_ = kAwaitingStatus;
    bool head_request_ = false;
    bool chunked_ = false;
    bool gzip_ = false;
    bool server_close_ = false;
    uint64_t chunk_size_ = 0;
    size_t head_bytes_ = 0;
    uint64_t max_body_bytes_;
    std::deque<ByteVector> queue_;
    size_t front_offset_ = 0;
    size_t queued_ = 0;
    ByteVector chunks_;
    std::string failure_;
};
