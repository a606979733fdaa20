// Feeds arbitrary server replies to the HTTP client's reply reader, in pieces
// (head, chunked and gzip bodies alike), then ends the connection. Whatever
// arrives, the reader completes or fails with a reason, keeps its body within
// its bound, and leaves queued only bytes it was given. The input is one byte
// of choices (HEAD request, small body bound), one byte of piece size, then
// the server's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/http/http_reply_reader.h"

namespace {

fuzz_reach::Path g_reply_complete("reply complete without an error");
fuzz_reach::Path g_reply_failed("reply failed or incomplete, with its text");

}  // namespace

int HttpReplyFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const uint8_t choices = input.Byte();
    const size_t piece = input.Byte();
    const std::string reply = input.Rest();
    const uint64_t bound = (choices & 0x02) != 0 ? 64 : HttpReplyReader::kDefaultMaxBodyBytes;

    HttpReplyReader reader(bound);
    reader.Start((choices & 0x01) != 0);
    HttpReplyReader::Step step = HttpReplyReader::kNeedMore;
    size_t given = 0;
    while (step == HttpReplyReader::kNeedMore && given < reply.size()) {
        const size_t take =
            piece == 0 ? reply.size() - given : std::min(piece, reply.size() - given);
        step = reader.Feed(reinterpret_cast<const uint8_t*>(reply.data()) + given, take);
        given += take;
        if (reader.pending() > given) __builtin_trap();
    }
    if (step == HttpReplyReader::kNeedMore) reader.Finish(0, std::string());
    const HttpClientResponse& response = reader.response;
    if (reader.state() != HttpReplyReader::kComplete && reader.state() != HttpReplyReader::kFailed)
        __builtin_trap();
    if (response.body.size() > std::max<uint64_t>(bound, HttpReplyReader::kMaxInflatedBytes))
        __builtin_trap();
    if (response.error != 0 && response.error_text.empty()) __builtin_trap();
    if (response.error == 0) {
        g_reply_complete.Hit();
    } else {
        g_reply_failed.Hit();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return HttpReplyFuzzOne(data, size);
}
#endif
