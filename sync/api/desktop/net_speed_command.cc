/*
 * Runs at most one speed test at a time and turns the "action" of each request into a JSON reply.
 * A start checks the numbers, gives the test a key made from the secret, connects the test's
 * status signal to OnStatus and keeps the test in test_. Reports then gather in status_ and
 * complete_ until a pull hands them out. test_ alone decides whether a start or a stop is
 * accepted; mutex_ guards only the collected text and flag, so test_ and connection_ rely on the
 * caller's locks.
 */
#include "sync/api/desktop/net_speed_command.h"

#include <utility>

#include "sync/api/desktop/api_core.h"
#include "sync/api/desktop/sync_api.h"
#include "sync/core/run_context.h"
#include "sync/discovery/net_speed_test.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"

namespace {

int DirectionOf(const std::string& text) {
    if (text == "upload") return 2;
    if (text == "download") return 1;
    return 3;
}

// A number parameter; absent, zero or negative leave the test's default.
int64_t PositiveOrZero(const BencodedDict& params, const char* key) {
    const int64_t value = SyncApi::Integer(params, key, 0);
    return value > 0 ? value : 0;
}

}  // namespace

NetSpeedCommand::NetSpeedCommand() = default;

NetSpeedCommand::~NetSpeedCommand() {
    Stop();
}

// Disconnects before dropping the reference, so that a report made while the test goes away no
// longer reaches OnStatus. status_ and complete_ stay as they are.
void NetSpeedCommand::Stop() {
    connection_.disconnect();
    test_.reset();
}

void NetSpeedCommand::OnStatus(const std::string& text, bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ += text;
    status_ += '\n';
    // A later report without the flag does not take completion back; only the next start does.
    if (complete) complete_ = true;
}

std::string NetSpeedCommand::Run(ApiCore& core, const BencodedDict& params) {
    const std::string action = SyncApi::Text(params, "action");
    if (action == "start") return Start(core, params);
    if (action == "stop") {
        if (!test_) return SyncApi::ErrorReply(kTestState);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            status_.clear();
        }
        Stop();
        return SyncApi::ErrorReply(kOk);
    }
    if (action == "pull") {
        BencodedDict reply;
        // One lock covers reading and clearing, so a line that arrives meanwhile goes into the
        // next pull instead of being lost. No test is needed.
        std::lock_guard<std::mutex> lock(mutex_);
        reply.SetString("status", status_.data(), status_.size());
        reply.SetBool("complete", complete_);
        reply.SetInt("error", kOk);
        status_.clear();
        return ToJson(reply);
    }
    return SyncApi::ErrorReply(kOk);
}

std::string NetSpeedCommand::Start(ApiCore& core, const BencodedDict& params) {
    if (test_) return SyncApi::ErrorReply(kTestState);
    const int64_t duration = PositiveOrZero(params, "duration");
    const int64_t connect_timeout = PositiveOrZero(params, "connect_timeout");
    const int64_t packet_size = PositiveOrZero(params, "packet_size");
    const int64_t buffer_size = PositiveOrZero(params, "buffer_size");
    // A block is allocated whole, and the blocks in flight are sent at once:
    // sizes beyond these would exhaust memory or hold the core's thread.
    const int64_t block = packet_size != 0 ? packet_size : 1 << 20;
    // With neither size given this is 300 MiB in 1 MiB blocks, 300 in flight. A packet_size of
    // 65536 alone gives 314572800 / 65536 = 4800 blocks, above 4096, and is refused.
    const int64_t in_flight = buffer_size != 0 ? buffer_size : 300 << 20;
    if (packet_size > kMaxPacketSize || buffer_size > kMaxBufferSize ||
        in_flight / block > kMaxBlocksInFlight || duration > kMaxSeconds ||
        connect_timeout > kMaxSeconds) {
        LogMessage(LOG_API, "APIv1: speed test refused: sizes or times out of range\n");
        return SyncApi::ErrorReply(kCannotStart);
    }
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(SyncApi::Text(params, "secret"));
    if (!key) return SyncApi::ErrorReply(kCannotStart);
    std::shared_ptr<NetSpeedTest> test = core.NewNetSpeedTest();
    if (!test || !test->context || !test->context->settings)
        return SyncApi::ErrorReply(kCannotStart);
    // The transports are the test's alone, and only when the caller names
    // them: every other tunnel keeps the core's.
    if (SyncApi::Has(params, "proto"))
        test->context->settings->Set<std::string>(TS_tunnel_protocols,
                                                  SyncApi::Text(params, "proto"));
    key->SetPeerId(core.GetPeerId());
    test->folder_key = std::move(key);
    test->SetDuration(static_cast<uint64_t>(duration));
    test->direction = DirectionOf(SyncApi::Text(params, "direction"));
    if (connect_timeout != 0) test->connect_timeout = static_cast<uint64_t>(connect_timeout);
    if (packet_size != 0) test->packet_size = static_cast<uint64_t>(packet_size);
    if (buffer_size != 0) test->buffer_size = static_cast<uint64_t>(buffer_size);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        complete_ = false;
        status_.clear();
    }
    // Connected after the old text is cleared and before Start, so that a report made inside Start
    // is kept.
    connection_ = test->status.connect(this, &NetSpeedCommand::OnStatus);
    test_ = std::move(test);
    test_->Start();
    return SyncApi::ErrorReply(kOk);
}
