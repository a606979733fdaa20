// Feeds arbitrary bytes to the web server's request reader, as one piece and
// again in pieces of a size the first byte chooses, the way a client may
// split its request. Nothing may crash; both feeds must agree on the result,
// on the bytes taken and on the request read; and what a request keeps stays
// within the reader's bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/http/http_request_reader.h"
#include "sync/http/request_site.h"

namespace {

fuzz_reach::Path g_complete("request read whole, in one piece and split alike");
fuzz_reach::Path g_refused("request refused at a bound, in one piece and split alike");

struct Outcome {
    HttpRequestReader::Result result;
    size_t taken;
};

Outcome Feed(HttpRequestReader& reader, const char* data, size_t size, size_t step) {
    size_t total = 0;
    HttpRequestReader::Result result = HttpRequestReader::Result::kNeedMore;
    while (total < size) {
        const size_t piece = std::min(step, size - total);
        size_t taken = 0;
        result = reader.Feed(data + total, piece, &taken);
        if (taken > piece) __builtin_trap();
        total += taken;
        if (result != HttpRequestReader::Result::kNeedMore) break;
        if (taken < piece) __builtin_trap();
    }
    return {result, total};
}

void CheckBounds(const HttpServerRequest& request) {
    if (request.body.size() > HttpRequestReader::kDefaultMaxBody) __builtin_trap();
    if (request.target.size() > HttpRequestReader::kMaxLineBytes) __builtin_trap();
    size_t params = 0;
    for (const auto& entry : request.params) {
        const BencEntity& value = entry.second;
        params += value.IsList() ? static_cast<const BencodedList&>(value).GetCount() : 1;
    }
    if (params > HttpRequestReader::kMaxParams) __builtin_trap();
}

}  // namespace

int HttpRequestReaderFuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = static_cast<size_t>(data[0] % 16) + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    HttpRequestReader whole("GUID_00_8888");
    HttpRequestReader split("GUID_00_8888");
    const Outcome one = Feed(whole, text, length, length == 0 ? 1 : length);
    const Outcome many = Feed(split, text, length, step);
    if (one.result != many.result || one.taken != many.taken) __builtin_trap();
    CheckBounds(whole.request());
    if (one.result == HttpRequestReader::Result::kComplete) {
        const HttpServerRequest& a = whole.request();
        const HttpServerRequest& b = split.request();
        if (a.target != b.target || a.body != b.body || a.method != b.method ||
            a.close != b.close || a.user_name != b.user_name ||
            a.params.GetCount() != b.params.GetCount())
            __builtin_trap();
        if (ClassifyRequestSite(a) != ClassifyRequestSite(b)) __builtin_trap();
        // A callback name that may stand before an answer carries nothing
        // that ends the call or starts markup.
        if (const char* callback = a.GetParam("callback");
            callback && IsScriptCallbackName(callback)) {
            for (const char* c = callback; *c != '\0'; ++c)
                if (strchr("<>()'\";\r\n /\\=", *c) != nullptr) __builtin_trap();
        }
        g_complete.Hit();
        // The next request on the connection starts from nothing.
        whole.Reset();
        size_t taken = 0;
        if (whole.Feed(text + one.taken, length - one.taken, &taken) ==
                HttpRequestReader::Result::kNeedMore &&
            taken != length - one.taken)
            __builtin_trap();
    } else if (one.result == HttpRequestReader::Result::kRefused) {
        if (whole.refused_status() != split.refused_status() || !whole.request().close)
            __builtin_trap();
        g_refused.Hit();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return HttpRequestReaderFuzzOne(data, size);
}
#endif
