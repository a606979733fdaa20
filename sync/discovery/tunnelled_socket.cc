#include "sync/discovery/tunnelled_socket.h"

#include <utility>

#include "sync/core/run_context.h"
#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnel_packet.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_settings.h"

namespace {

constexpr uint32_t kDefaultTunnelTimeout = 300;

uint32_t TunnelTimeout(const std::shared_ptr<RunContext>& context) {
    if (!context || !context->settings) return kDefaultTunnelTimeout;
    const int seconds = context->settings->Get<int>(TS_net_tunnel_timeout);
    return seconds > 0 ? static_cast<uint32_t>(seconds) : kDefaultTunnelTimeout;
}

}  // namespace

TunnelledSocket::TunnelledSocket(std::shared_ptr<DataPipeThreadConfig> config,
                                 const std::shared_ptr<RunContext>& context)
    : DataPipe(config), timeout_seconds_(TunnelTimeout(context)) {
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(std::move(config)));
    RestartTimer();
}

TunnelledSocket::TunnelledSocket(std::shared_ptr<DataPipeThreadConfig> config,
                                 const std::shared_ptr<RunContext>& context, const PeerID& remote,
                                 uint32_t stream_id)
    : TunnelledSocket(std::move(config), context) {
    stream_id_ = stream_id;
    remote_ = remote;
}

TunnelledSocket::~TunnelledSocket() {
    // An attached stream is still in its tunnel's map, which holds it; this
    // only tells a tunnel that lost it without detaching it.
    if (lower() != nullptr) DataPipe::SetState(this, CLOSED, error());
}

ArenaSpan TunnelledSocket::AllocateSpan(uint64_t size) {
    constexpr uint32_t kRoom = TunnelPacketHeader::kMaxHeaderSize;
    ArenaSpan span =
        arena_ != nullptr ? arena_->Take(size + kRoom) : ArenaSpan::Uninitialized(size + kRoom);
    span.ReserveFront(kRoom);
    return span;
}

void TunnelledSocket::Send(ArenaSpan span) {
    RestartTimer();
    if (DataPipe* tunnel = lower()) tunnel->Write(this, span);
}

void TunnelledSocket::Close() {
    // The tunnel may hold the only other reference and drops it meanwhile.
    std::shared_ptr<TunnelledSocket> self = weak_from_this().lock();
    listener_ = nullptr;
    DataPipe::SetState(this, CLOSED, error());
}

void TunnelledSocket::FailTunnel(const DataPipeError& error) {
    // The tunnel's failure reaches this stream's user, who may let go of it.
    std::shared_ptr<TunnelledSocket> self = weak_from_this().lock();
    if (auto* tunnel = dynamic_cast<TunnelConnection*>(lower())) tunnel->Abort(error);
}

void TunnelledSocket::Attach(TunnelConnection* tunnel, SpanPool* arena) {
    SetLowerLink(tunnel);
    arena_ = arena;
}

void TunnelledSocket::Detach() {
    DetachLower();
    arena_ = nullptr;
    received_.Clear();
}

void TunnelledSocket::ReceiveData(BufferQueue& tunnel_queue, uint64_t n) {
    RestartTimer();
    tunnel_queue.MoveTo(received_, n);
    NotifyData();
}

void TunnelledSocket::SetState(DataPipe* /*caller*/, State /*state*/,
                               const DataPipeError& /*error*/) {}

void TunnelledSocket::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    RestartTimer();
    received_.Append(std::move(span));
    NotifyData();
}

void TunnelledSocket::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    if (state <= this->state()) return;
    DataPipe::DataPipeOnState(source, state, error);
    NotifyState();
}

void TunnelledSocket::OnTimeout() {
    const DataPipeError error(SE_NET_TIMEOUT, "TunnelledSocket", "timeout");
    DebugLog(kPipeLogCategory, "%S[%p]: raised error %s", TypeName().c_str(),
             static_cast<void*>(this), error.ToString().c_str());
    if (state() >= FAILED) return;
    if (!IsOutgoing() && state() == INITIAL && IsAttached()) {
        // Only its first data hands an incoming stream to a user: one that
        // never got any would otherwise hold a place among the tunnel's
        // streams for the tunnel's life.
        Adopt(FAILED, error);
        Close();
        return;
    }
    // Unlike a layer's failure, the stream's stays with it: the tunnel hears
    // of it only when the user closes the stream.
    Adopt(FAILED, error);
    NotifyState();
}

bool TunnelledSocket::Write(DataPipe* /*source*/, ArenaSpan& span) {
    span.Reset();
    return true;
}

uint64_t TunnelledSocket::GetUnsentBytes() const {
    const auto* tunnel = dynamic_cast<const TunnelConnection*>(lower());
    return tunnel != nullptr ? tunnel->GetUnsentBytes() : 0;
}

uint64_t TunnelledSocket::HandOnUnsent() {
    if (auto* tunnel = dynamic_cast<TunnelConnection*>(lower())) tunnel->HandOnWaiting();
    return GetUnsentBytes();
}

void TunnelledSocket::OnWritable() {
    if (listener_ != nullptr) listener_->OnSendRoom(this);
}

void TunnelledSocket::NotifyData() {
    if (listener_ != nullptr) listener_->OnDataReceived(this);
}

void TunnelledSocket::NotifyState() {
    if (listener_ != nullptr) listener_->OnStateChanged(this);
}
