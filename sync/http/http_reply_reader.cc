#include "sync/http/http_reply_reader.h"

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sync/settings/sync_error.h"
#include "sync/util/zip/gzip_body.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The white space of a header's separator: what "\s" takes within a line.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// A plain decimal number of at most 18 digits (no sign, no space); -1
// otherwise.
int64_t PlainDecimal(const std::string& text) {
    if (text.empty() || text.size() > 18) return -1;
    int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A body this long is reserved whole and asked to live on huge pages: each
// fresh small page costs a fault on first write, which on some virtual
// machines holds a download to a tenth of what the network gives.
constexpr size_t kHugeBodyBytes = 4 * 1024 * 1024;
constexpr uintptr_t kHugePageBytes = 2 * 1024 * 1024;

void AdviseHugePages(ByteVector* buffer) {
#ifdef MADV_HUGEPAGE
    if (buffer->capacity() < kHugeBodyBytes) return;
    const auto start = reinterpret_cast<uintptr_t>(buffer->data());
    const uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const uintptr_t end = (start + buffer->capacity()) & ~(kHugePageBytes - 1);
    // Only advice: where the kernel declines, the body is read as before.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)buffer;
#endif
}

// Appends without the element-by-element copy a vector's insert makes for
// a buffer whose allocator constructs.
void Append(ByteVector* into, const uint8_t* data, size_t length) {
    if (length == 0) return;
    const size_t at = into->size();
    into->resize(at + length);
    std::memcpy(into->data() + at, data, length);
}

constexpr char kInvalidReply[] = "invalid http reply";
constexpr char kInvalidEncoding[] = "invalid transfer encoding";
constexpr char kBodyTooLarge[] = "reply body too large";

}  // namespace

void HttpReplyReader::Start(bool head_request) {
    response = HttpClientResponse();
    state_ = kAwaitingStatus;
    head_request_ = head_request;
    chunked_ = false;
    gzip_ = false;
    server_close_ = false;
    chunk_size_ = 0;
    head_bytes_ = 0;
    chunks_.clear();
    failure_.clear();
}

HttpReplyReader::Step HttpReplyReader::Feed(const uint8_t* data, size_t length) {
    // Body bytes with nothing queued before them go straight into the body.
    if (queued_ == 0 && length > 0) {
        const size_t taken = TakeDirect(data, length);
        data += taken;
        length -= taken;
    }
    if (length > 0) {
        queue_.emplace_back(data, length);
        queued_ += length;
    }
    for (;;) {
        Step step = kNeedMore;
        const State before = state_;
        const size_t queued_before = queued_;
        switch (state_) {
            case kAwaitingStatus:
                step = ReadStatus();
                break;
            case kReadingHeader:
                step = ReadHeader();
                break;
            case kReadingBody:
                step = ReadBody();
                break;
            case kChunkSize:
                step = ReadChunkSize();
                break;
            case kChunkData:
                step = ReadChunkData();
                break;
            case kChunkEnd:
                step = ReadChunkEnd();
                break;
            case kComplete:
                return kDone;
            case kFailed:
                return kError;
        }
        if (step != kNeedMore) return step;
        // Nothing taken and no new state: the step waits for more bytes.
        if (state_ == before && queued_ == queued_before) return kNeedMore;
    }
}

bool HttpReplyReader::TakeLine(std::string* line, bool* too_long) {
    *too_long = false;
    size_t seen = 0;
    size_t offset = front_offset_;
    for (const ByteVector& block : queue_) {
        const uint8_t* begin = block.data() + offset;
        const size_t available = block.size() - offset;
        const void* lf = std::memchr(begin, '\n', available);
        if (lf != nullptr) {
            const size_t length =
                seen + static_cast<size_t>(static_cast<const uint8_t*>(lf) - begin);
            if (length > kMaxLineBytes) {
                *too_long = true;
                return false;
            }
            ByteVector bytes;
            TakeBytes(length + 1, &bytes);
            line->assign(bytes.begin(), bytes.end() - 1);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        seen += available;
        offset = 0;
        if (seen > kMaxLineBytes) {
            *too_long = true;
            return false;
        }
    }
    return false;
}

size_t HttpReplyReader::TakeDirect(const uint8_t* data, size_t length) {
    size_t take = 0;
    ByteVector* into = nullptr;
    if (state_ == kReadingBody && response.content_length >= 0) {
        take = static_cast<size_t>(std::min<uint64_t>(
            static_cast<uint64_t>(response.content_length) - response.body.size(), length));
        into = &response.body;
    } else if (state_ == kReadingBody) {
        // The queue's path fails a body past its bound.
        if (response.body.size() + length > max_body_bytes_) return 0;
        take = length;
        into = &response.body;
    } else if (state_ == kChunkData) {
        take = static_cast<size_t>(std::min<uint64_t>(chunk_size_, length));
        chunk_size_ -= take;
        if (chunk_size_ == 0) state_ = kChunkSize;
        into = &chunks_;
    }
    if (into != nullptr) Append(into, data, take);
    return take;
}

void HttpReplyReader::TakeBytes(size_t count, ByteVector* into) {
    count = std::min(count, queued_);
    while (count > 0) {
        ByteVector& block = queue_.front();
        const size_t available = block.size() - front_offset_;
        const size_t take = std::min(available, count);
        if (into != nullptr) Append(into, block.data() + front_offset_, take);
        count -= take;
        queued_ -= take;
        front_offset_ += take;
        if (front_offset_ == block.size()) {
            queue_.pop_front();
            front_offset_ = 0;
        }
    }
}

HttpReplyReader::Step HttpReplyReader::ReadStatus() {
    std::string line;
    bool too_long = false;
    if (!TakeLine(&line, &too_long)) return too_long ? Fail(kInvalidReply) : kNeedMore;
    head_bytes_ += line.size();
    // "HTTP/1." and one digit, a space, the code's digits, a space and a
    // reason of at least one character.
    constexpr size_t kCodeAt = 9;
    if (line.size() < kCodeAt + 3 || line.compare(0, 7, "HTTP/1.") != 0 || !IsDigit(line[7]) ||
        line[8] != ' ')
        return Fail(kInvalidReply);
    size_t at = kCodeAt;
    int64_t code = 0;
    while (at < line.size() && IsDigit(line[at])) {
        code = code * 10 + (line[at] - '0');
        if (++at - kCodeAt > 9) return Fail(kInvalidReply);
    }
    if (at == kCodeAt || at + 1 >= line.size() || line[at] != ' ') return Fail(kInvalidReply);
    std::string reason = line.substr(at + 1);
    if (reason.find('\r') != std::string::npos) return Fail(kInvalidReply);
    response.status = static_cast<int32_t>(code);
    response.status_text = std::move(reason);
    response.content_length = -1;
    chunked_ = false;
    server_close_ = false;
    state_ = kReadingHeader;
    return kNeedMore;
}

bool HttpReplyReader::StoreHeader(const std::string& line) {
    const size_t colon = line.find(':');
    // A name of at least one character, white space after the colon and a
    // value; any other line is passed over.
    if (colon == 0 || colon == std::string::npos || colon + 1 >= line.size() ||
        !IsSpace(line[colon + 1]))
        return true;
    size_t value_at = colon + 1;
    while (value_at < line.size() && IsSpace(line[value_at])) ++value_at;
    if (value_at == line.size() || line.find('\r', value_at) != std::string::npos) return true;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(value_at);
    if (EqualsIgnoringCase(name, "Content-Length")) {
        const int64_t length = PlainDecimal(value);
        if (length < 0) {
            Fail(kInvalidReply);
            return false;
        }
        // A HEAD reply's length is that of the resource, which sends no
        // body: a large object's size is no body to bound.
        if (!head_request_ && static_cast<uint64_t>(length) > max_body_bytes_) {
            Fail(kBodyTooLarge);
            return false;
        }
        response.content_length = length;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
        if (value != "chunked") {
            Fail(kInvalidEncoding);
            return false;
        }
        chunked_ = true;
    } else if (EqualsIgnoringCase(name, "Content-Encoding")) {
        if (value == "gzip") gzip_ = true;
    } else if (EqualsIgnoringCase(name, "Connection")) {
        if (value == "close") server_close_ = true;
    }
    response.headers.emplace_back(std::move(name), std::move(value));
    return true;
}

HttpReplyReader::Step HttpReplyReader::ReadHeader() {
    for (;;) {
        std::string line;
        bool too_long = false;
        if (!TakeLine(&line, &too_long)) return too_long ? Fail(kInvalidReply) : kNeedMore;
        head_bytes_ += line.size() + 2;
        if (head_bytes_ > kMaxHeadBytes) return Fail(kInvalidReply);
        if (line.empty()) return HeaderEnd();
        if (!StoreHeader(line)) return kError;
    }
}

HttpReplyReader::Step HttpReplyReader::HeaderEnd() {
    state_ = chunked_ ? kChunkSize : kReadingBody;
    if (head_request_ || response.content_length == 0 ||
        (response.content_length == -1 && !chunked_ && response.status == 204))
        return Complete();
    // The announced length is within the body's bound: reserved whole, the
    // body is written once and never moved.
    if (!chunked_ && response.content_length > 0) {
        response.body.reserve(static_cast<size_t>(response.content_length));
        AdviseHugePages(&response.body);
    }
    return kNeedMore;
}

HttpReplyReader::Step HttpReplyReader::ReadBody() {
    if (response.content_length < 0) {
        // Only the end of the connection ends this body.
        if (response.body.size() + queued_ > max_body_bytes_) return Fail(kBodyTooLarge);
        TakeBytes(queued_, &response.body);
        return kNeedMore;
    }
    const uint64_t wanted = static_cast<uint64_t>(response.content_length) - response.body.size();
    TakeBytes(static_cast<size_t>(std::min<uint64_t>(wanted, queued_)), &response.body);
    if (response.body.size() < static_cast<uint64_t>(response.content_length)) return kNeedMore;
    return Complete();
}

HttpReplyReader::Step HttpReplyReader::ReadChunkSize() {
    std::string line;
    bool too_long = false;
    if (!TakeLine(&line, &too_long)) return too_long ? Fail(kInvalidEncoding) : kNeedMore;
    // The line end after the previous chunk's data.
    if (line.empty()) return kNeedMore;
    uint64_t size = 0;
    size_t digits = 0;
    for (; digits < line.size(); ++digits) {
        const int value = HexValue(line[digits]);
        if (value < 0) break;
        size = size * 16 + static_cast<uint64_t>(value);
        if (size > max_body_bytes_) return Fail(kBodyTooLarge);
    }
    // Extensions after ";" are passed over; a line that opens with no digit
    // is no chunk size.
    if (digits == 0) return Fail(kInvalidEncoding);
    if (chunks_.size() + size > max_body_bytes_) return Fail(kBodyTooLarge);
    chunk_size_ = size;
    state_ = size == 0 ? kChunkEnd : kChunkData;
    return kNeedMore;
}

HttpReplyReader::Step HttpReplyReader::ReadChunkData() {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_size_, queued_));
    TakeBytes(take, &chunks_);
    chunk_size_ -= take;
    if (chunk_size_ == 0) state_ = kChunkSize;
    return kNeedMore;
}

HttpReplyReader::Step HttpReplyReader::ReadChunkEnd() {
    std::string line;
    bool too_long = false;
    if (!TakeLine(&line, &too_long)) return too_long ? Fail(kInvalidEncoding) : kNeedMore;
    return Complete();
}

bool HttpReplyReader::Inflate() {
    size_t length = 0;
    uint8_t* inflated = GzipInflate(response.body.data(), response.body.size(), &length);
    if (inflated == nullptr) return false;
    response.body.assign(inflated, inflated + length);
    std::free(inflated);
    return true;
}

HttpReplyReader::Step HttpReplyReader::Complete() {
    const bool ended_in_head = InHead();
    const bool chunks_whole = state_ == kChunkEnd;
    state_ = kComplete;
    if (ended_in_head) {
        response.error = SE_HTTP_CLIENT_INCOMPLETE_HEADER;
        response.error_text = "Incomplete HTTP header";
        return kDone;
    }
    if (head_request_ || response.content_length == 0) {
        response.body.clear();
        return kDone;
    }
    bool whole = true;
    if (chunked_) {
        response.body = std::move(chunks_);
        chunks_ = ByteVector();
        whole = chunks_whole;
    } else if (response.content_length == -1 && response.status == 204) {
        response.body.clear();
    } else if (response.content_length > 0) {
        // The length counts the bytes on the wire, before any inflation.
        whole = response.body.size() >= static_cast<uint64_t>(response.content_length);
    }
    if (!whole) {
        response.error = SE_HTTP_CLIENT_INCOMPLETE_BODY;
        response.error_text = "Incomplete HTTP response body";
        return kDone;
    }
    // A body that does not inflate is no body the server meant; an empty one
    // in its place would read as a success.
    if (gzip_ && !response.body.empty() && !Inflate()) {
        response.body.clear();
        response.error = SE_HTTP_CLIENT_ERROR;
        response.error_text = "invalid gzip body";
    }
    return kDone;
}

void HttpReplyReader::Finish(int32_t transport_error, const std::string& transport_text) {
    if (state_ == kComplete || state_ == kFailed) return;
    response.error = transport_error;
    response.error_text = transport_error != 0 ? transport_text : std::string();
    // A body the end of the connection delimits keeps what came.
    if (state_ == kReadingBody && response.content_length < 0 && queued_ > 0) {
        if (response.body.size() + queued_ > max_body_bytes_) {
            Fail(kBodyTooLarge);
            return;
        }
        TakeBytes(queued_, &response.body);
    }
    Complete();
}

HttpReplyReader::Step HttpReplyReader::Fail(const char* reason) {
    state_ = kFailed;
    failure_ = reason;
    response.error = SE_HTTP_CLIENT_ERROR;
    response.error_text = reason;
    return kError;
}
