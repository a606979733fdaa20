/*
 * Frames, sends and receives bencoded dictionaries above a new connection's encrypted stack, under
 * an inactivity time-out that sending and receiving restart. Connect builds the stack of an
 * outgoing connection, whose owner is known from the start; an incoming one gets its owner from
 * FindDiscovery, which matches the handshake's key against the registered folders. Bytes gather in
 * received_ until a message is whole, and once SetOwner was called they stay there for the owner
 * to take. A connection for which no owner is found is released.
 */
#include "sync/discovery/tunnel_check_pipe.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/packet_limit.h"
#include "sync/keys/folder_key.h"
#include "sync/logging/pnlog.h"
#include "sync/net/data_pipe_thread_config.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/encrypt_handler_factory.h"
#include "sync/net/encrypt_handler_pipe.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/outgoing_connection_builder.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"

namespace {

// Serves both as the tag of the log lines and as the source named in this layer's errors.
const char kClassName[] = "TunnelCheckConnection";

// A missing context or settings object and a setting of zero or less all give 30 seconds, so no
// negative number reaches the unsigned cast: -5 gives 30, 45 stays 45.
uint32_t TimeoutOf(const std::shared_ptr<RunContext>& context) {
    if (!context || !context->settings) return 30;
    const int seconds = context->settings->Get<int>(TS_net_default_timeout);
    return seconds > 0 ? static_cast<uint32_t>(seconds) : 30;
}

}  // namespace

// timeout_seconds_ is computed from the member context_, because the parameter has been moved from
// by then; this relies on context_ being declared before it. Only the timer, the last user of
// config, may move it.
TunnelCheckPipe::TunnelCheckPipe(std::shared_ptr<DataPipeThreadConfig> config,
                                 std::shared_ptr<RunContext> context)
    : DataPipe(config), context_(std::move(context)), timeout_seconds_(TimeoutOf(context_)) {
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(std::move(config)));
    LogLine("created incoming");
}

TunnelCheckPipe::TunnelCheckPipe(std::shared_ptr<DataPipeThreadConfig> config,
                                 std::shared_ptr<RunContext> context,
                                 TunnelCheckConnectionCallback* owner,
                                 std::shared_ptr<FolderKey> key, const PeerID& remote)
    : DataPipe(config),
      context_(std::move(context)),
      owner_(owner),
      key_(std::move(key)),
      remote_(remote),
      timeout_seconds_(TimeoutOf(context_)) {
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(std::move(config)));
    LogLine("created outgoing");
}

TunnelCheckPipe::~TunnelCheckPipe() {
    LogLine("destroyed");
}

void TunnelCheckPipe::LogLine(const char* what) {
    DebugLog(kCheckLogCategory, "%S[%p][%s] [%04X]: %s", kClassName, static_cast<void*>(this),
             Side(), remote_.GetShortId(), what);
}

void TunnelCheckPipe::StartTimeout() {
    SetTimeout(timeout_seconds_);
}

void TunnelCheckPipe::Connect(const SockAddr& address, TRANSPORT transport, bool encrypt) {
    // Started before the stack is built, so the time-out also covers the connecting itself.
    StartTimeout();
    DebugLog(kCheckLogCategory, "%S[%p][%s] [%04X]: %S to %A via %s", kClassName,
             static_cast<void*>(this), Side(), remote_.GetShortId(), "Connect", &address,
             TransportName(transport));
    OutgoingConnectionBuilder builder(context_, thread_config());
    if (transport == TRANSPORT_RELAY)
        builder.SetRelay(address, remote_);
    else
        builder.SetAddress(address, transport);
    // Without a folder key there is nothing to encrypt with, so no handler is set then either. The
    // encrypt flag is only passed on to the handler; it does not decide whether there is one.
    if (transport != TRANSPORT_INPROC && key_)
        builder.SetEncryptHandler(CreateEncryptHandler(context_, key_, remote_, encrypt,
                                                       EncryptHandler::kRoleConnecting));
    std::unique_ptr<DataPipe> stack = builder.Build();
    if (!stack) {
        // Nothing was built: the owner hears of it as of any failed stack.
        DataPipeOnState(
            nullptr, FAILED,
            DataPipeError(SE_NET_STREAM_ERROR, kClassName, "no connection could be built"));
        return;
    }
    SetLower(stack.release());
}

// With no stack below, the message is dropped, though the time-out has been restarted. A
// dictionary of 20 bytes becomes a span of 24: the bytes 00 00 00 14, then the text.
void TunnelCheckPipe::Send(const BencodedDict& message) {
    StartTimeout();
    DataPipe* below = lower();
    if (below == nullptr) return;
    const ByteVector bytes = BencEntity::SerializeToByteVector(message);
    ArenaSpan span = ArenaSpan::Uninitialized(bytes.size() + 4);
    PutUInt32BE(span.data(), static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), span.data() + 4);
    below->Write(this, span);
}

void TunnelCheckPipe::SendErrorAndClose(const DataPipeError& error) {
    if (lower() != nullptr) {
        BencodedDict message;
        message.SetText("m", "error");
        message.SetInt("code", error.code);
        const std::string text = error.message.empty()
                                     ? SyncErrorToText(static_cast<SYNC_ERROR>(error.code))
                                     : error.message;
        message.SetText("message", text.c_str());
        Send(message);
    }
    // The message must be written before Release, which closes the stack and clears owner_, so the
    // owner is already forgotten when RaiseError runs.
    Release();
    RaiseError(error);
}

void TunnelCheckPipe::SetOwner(TunnelCheckConnectionCallback* owner, int32_t ifp,
                               const SockAddr& address) {
    owner_ = owner;
    adopted_ = true;
    ifp_ = ifp;
    address_ = address;
}

void TunnelCheckPipe::Release() {
    // Cleared first, so that the close below starts with no owner to call back.
    owner_ = nullptr;
    DataPipe::SetState(this, CLOSED, DataPipeError());
    if (context_ && context_->discovery) context_->discovery->TakePending(this);
}

ArenaSpan TunnelCheckPipe::TakeQueued() {
    return received_.TakeSpan(received_.size());
}

void TunnelCheckPipe::SetState(DataPipe* caller, State state, const DataPipeError& error) {
    DataPipe::SetState(caller, state, error);
}

bool TunnelCheckPipe::Write(DataPipe* /*source*/, ArenaSpan& span) {
    // The span is emptied and reported as taken, so a writer has no reason to try again.
    span.Reset();
    return true;
}

void TunnelCheckPipe::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (state() >= FAILED) return;
    StartTimeout();
    received_.Append(std::move(span));
    // After adoption the bytes are no longer parsed as framed messages; they wait in received_
    // until the owner calls TakeQueued.
    if (adopted_) {
        if (owner_ != nullptr) owner_->OnCheckData(this);
        return;
    }
    // length_pending_ means that the length was read and the body is incomplete. With a length of
    // 300 and 120 body bytes so far, this call returns at the size check below, and the next one
    // skips the length and tests the size again.
    if (!length_pending_) {
        if (!received_.ReadUInt32BE(&pending_length_)) return;
        if (pending_length_ == 0) return;
        length_pending_ = true;
    }
    if (pending_length_ > GetMaxPacketBytes(GeneralSettingsOf(context_.get()))) {
        // A length past what any message may be would only make us buffer.
        DebugLog(kCheckLogCategory, "%S[%p][%s] [%04X]: message length %u is too big", kClassName,
                 static_cast<void*>(this), Side(), remote_.GetShortId(), pending_length_);
        received_.Clear();
        Release();
        return;
    }
    if (received_.size() < pending_length_) return;
    ByteVector message(pending_length_);
    received_.Read(message.data(), pending_length_);
    // The framing state is reset before the message is handled, and nothing is touched afterwards,
    // since the owner may release the connection from inside its callback. Bytes behind the
    // message stay queued.
    length_pending_ = false;
    pending_length_ = 0;
    HandleMessage(message);
}

void TunnelCheckPipe::HandleMessage(const ByteVector& bytes) {
    BencEntity parsed;
    const uint8_t* end = BencEntity::ParseBytes(bytes, &parsed);
    // The dictionary belongs to the local parsed, so an owner must copy what it wants to keep. A
    // valid entity of another type is refused like unreadable bytes.
    const BencodedDict* dict = end != nullptr ? parsed.AsDict() : nullptr;
    if (dict == nullptr) {
        LogLine("received an invalid benc-packet");
        Release();
        return;
    }
    FindDiscovery();
    if (owner_ != nullptr)
        owner_->OnCheckPacket(this, *dict);
    else
        Release();
}

void TunnelCheckPipe::FindDiscovery() {
    if (owner_ != nullptr || lower() == nullptr || IsOutgoing()) return;
    // The proven key can be read only when the layer directly below is the encryption layer.
    auto* encryption = dynamic_cast<EncryptHandlerPipe*>(lower());
    if (encryption == nullptr) return;
    EncryptHandler* handler = encryption->handler();
    std::shared_ptr<FolderKey> key =
        handler != nullptr && handler->GetKey() ? handler->GetKey()->GetFolderKey() : nullptr;
    if (!key) {
        Release();
        return;
    }
    const SockAddr remote = GetDstAddr();
    DebugLog(kCheckLogCategory,
             "%S[%p][%s] [%04X]: Searching for discovery[%O] - incoming connection from %A/%s",
             kClassName, static_cast<void*>(this), Side(), remote_.GetShortId(), &key->GetId(),
             &remote, GetTransportStr());
    if (!context_ || !context_->discovery) return;
    for (SyncDiscoveryMember* member : context_->discovery->GetRegistry()) {
        const std::shared_ptr<FolderKey>& candidate = member->GetFolderKey();
        // Folders are compared by key id, not by pointer, and the first match ends the search.
        // Without a match owner_ stays null, on which both callers release the connection.
        if (!candidate || candidate->GetId() != key->GetId()) continue;
        owner_ = dynamic_cast<TunnelCheckConnectionCallback*>(member);
        return;
    }
}

void TunnelCheckPipe::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    // Read before the base class takes over the new state, so that a report which does not move
    // the state forward, such as a second OPEN, is ignored.
    const State before = this->state();
    DataPipe::DataPipeOnState(source, state, error);
    if (state <= before) return;
    if (state == OPEN) {
        if (owner_ != nullptr && IsOutgoing()) owner_->OnCheckConnected(this);
        return;
    }
    if (state < FAILED) return;
    // An incoming connection can end before its first message found it an owner, so the search is
    // made here too.
    FindDiscovery();
    if (owner_ == nullptr) {
        Release();
        return;
    }
    ReportEnd(error.code != 0);
}

// Needs a non-null owner_. On a clean end the connection lets go of the owner before calling it,
// hence the local copy.
void TunnelCheckPipe::ReportEnd(bool error) {
    TunnelCheckConnectionCallback* owner = owner_;
    if (error) {
        owner->OnCheckError(this);
        return;
    }
    owner_ = nullptr;
    owner->OnCheckPacket(this, BencodedDict());
}

void TunnelCheckPipe::OnTimeout() {
    RaiseError(DataPipeError(SE_NET_TIMEOUT, kClassName, "timeout"));
    if (owner_ == nullptr) {
        Release();
        return;
    }
    TunnelCheckConnectionCallback* owner = owner_;
    owner_ = nullptr;
    owner->OnCheckPacket(this, BencodedDict());
}
