// Feeds arbitrary update-server replies to the updater as the HTTP client
// delivers them: the reply's bytes go through the client's reply reader, and
// the finished exchange reaches the updater's answer handler through a check
// it made itself. The input is one byte of check flags, one byte of piece
// size, then the server's bytes; a second check then gets the same reply
// with the other kind of flags, so that an answer replaces an earlier one.
//
// Whatever the server sends, the check ends answered or failed, never in
// flight; a failed or empty answer offers no version and points at the
// check page; an offered version is what the answer's "u.ver" says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/core/http/http_client.h"
#include "sync/gui/auto_updater.h"
#include "sync/http/http_reply_reader.h"

namespace {

fuzz_reach::Path g_answered("update answer taken");
fuzz_reach::Path g_offered("update answer offers a version");
fuzz_reach::Path g_failed("update answer refused");

class Exchange final : public HttpClientConnection {
public:
    void Close() override {}
};

// Answers every request at once with the reply read from the input, as the
// client does once the server's last byte came.
class ReplayClient final : public HttpClient {
public:
    ReplayClient(std::string reply, size_t piece) : reply_(std::move(reply)), piece_(piece) {}

    std::shared_ptr<HttpClientConnection> StartRequest(HttpRequest request,
                                                       HttpReplyHandler on_reply) override {
        if (!request.url.valid) __builtin_trap();
        auto exchange = std::make_shared<Exchange>();
        HttpReplyReader reader(HttpReplyReader::kDefaultMaxBodyBytes);
        reader.Start(false);
        HttpReplyReader::Step step = HttpReplyReader::kNeedMore;
        size_t given = 0;
        while (step == HttpReplyReader::kNeedMore && given < reply_.size()) {
            const size_t take =
                piece_ == 0 ? reply_.size() - given : std::min(piece_, reply_.size() - given);
            step = reader.Feed(reinterpret_cast<const uint8_t*>(reply_.data()) + given, take);
            given += take;
        }
        if (step == HttpReplyReader::kNeedMore) reader.Finish(0, std::string());
        exchange->response = std::move(reader.response);
        on_reply(exchange.get());
        return exchange;
    }

private:
    std::string reply_;
    size_t piece_;
};

void CheckOnce(AutoUpdater& updater, int32_t flags) {
    if (!updater.CheckNewVersion(flags)) __builtin_trap();
    const uint8_t state = updater.GetState();
    if (state != AutoUpdater::kAnswered && state != AutoUpdater::kFailed) __builtin_trap();
    const int32_t version = updater.GetVersion();
    if (state == AutoUpdater::kFailed) {
        g_failed.Hit();
        if (version != 0 || !updater.GetMessage().empty()) __builtin_trap();
        if (updater.GetUrl() != updater.GetCheckUrl()) __builtin_trap();
        return;
    }
    g_answered.Hit();
    if (version != 0) g_offered.Hit();
}

}  // namespace

int UpdateAnswerFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const uint8_t choice = input.Byte();
    const int32_t flags = ((choice & 0x01) != 0 ? AutoUpdater::kForced : 0) |
                          ((choice & 0x02) != 0 ? 0x4 : 0) | ((choice & 0x04) != 0 ? 0x100 : 0) |
                          ((choice & 0x08) != 0 ? 0x400 : 0) |
                          ((choice & 0x10) != 0 ? AutoUpdater::kSilentUpdate : 0);
    // As the updater reads them: an answer kept whole, or its "update" part.
    const bool plain = (flags & 0x104) != 0 || ((flags & 0x400) != 0 && (flags & 0x2) == 0);
    const size_t piece = input.Byte();
    auto client = std::make_shared<ReplayClient>(input.Rest(), piece);
    AutoUpdater::Sources sources;
    sources.client = [client] { return client; };
    sources.state_loaded = [] { return true; };
    sources.server = [] { return std::string("http://127.0.0.1:9/"); };
    int offers = 0;
    sources.notify_new_version = [&offers] { ++offers; };
    AutoUpdater updater(std::move(sources));
    CheckOnce(updater, flags);
    // The other kind of check: plain where the first was not, and forced.
    CheckOnce(updater, plain ? AutoUpdater::kForced : (0x4 | AutoUpdater::kForced));
    if (offers > 2) __builtin_trap();
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return UpdateAnswerFuzzOne(data, size);
}
#endif
