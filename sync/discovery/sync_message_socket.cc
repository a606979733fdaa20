/*
 * Turns a byte stream into length-prefixed messages and back. Send puts the length in front and
 * writes to the layer below; DataPipeOnData collects incoming bytes and calls the listener for
 * each complete message that is not empty. Failures found here go through Fail, those from below
 * through DataPipeOnState, and both end in ReportClosed, which tells the listener at most once.
 */
#include "sync/discovery/sync_message_socket.h"

#include <utility>

#include "sync/discovery/packet_limit.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/util_helpers.h"

namespace {

const char kMessageSocketSource[] = "MessageSocket";

}  // namespace

SyncMessageSocket::SyncMessageSocket(std::shared_ptr<DataPipeThreadConfig> config,
                                     Listener* listener, std::shared_ptr<GeneralSettings> general)
    : DataPipe(config),
      listener_(listener),
      general_(GeneralSettingsOrProcess(std::move(general))) {
    SetTimer(std::make_shared<DataPipeMsgThreadTimer>(std::move(config)));
}

SyncMessageSocket::~SyncMessageSocket() = default;

void SyncMessageSocket::Send(ArenaSpan message) {
    // Taken before Prepend, which makes the span 4 bytes longer; the prefix counts the payload
    // alone.
    const auto length = static_cast<uint32_t>(message.size());
    DataPipe* below = lower();
    if (below != nullptr) {
        if (message.Prepend(kLengthSize)) {
            PutUInt32BE(message.data(), length);
            below->Write(this, message);
        } else {
            uint8_t prefix[kLengthSize];
            PutUInt32BE(prefix, length);
            ArenaSpan head = ArenaSpan::CopyOf(prefix, sizeof prefix);
            below->Write(this, head);
            if (!message.empty()) below->Write(this, message);
        }
    }
    last_send_time_ = GetCachedSteadySeconds();
}

void SyncMessageSocket::Close() {
    // Once StopStackWorkers has run, only the base Close is left to do; the listener and the state
    // are not touched.
    if (stopping_.load(std::memory_order_acquire)) {
        DataPipe::Close();
        return;
    }
    // Cleared before the state change, so that closing the stack cannot call back into an owner
    // that is letting go.
    listener_ = nullptr;
    DataPipe::SetState(this, CLOSED, DataPipeError());
}

void SyncMessageSocket::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    stopping_.store(true, std::memory_order_release);
    DataPipe::StopStackWorkers(cleanups, stack);
}

void SyncMessageSocket::SetState(DataPipe* /*caller*/, State /*state*/,
                                 const DataPipeError& /*error*/) {}

bool SyncMessageSocket::Write(DataPipe* /*source*/, ArenaSpan& span) {
    span.Reset();
    return true;
}

// Keeps its place between calls: after the bytes 0 0 0 2 and one payload byte, the length 2 stays
// pending until the second byte arrives. One call may also deliver several messages.
void SyncMessageSocket::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    // Nothing after a failure or a close is read.
    if (state() >= FAILED) return;
    received_.Append(std::move(span));
    const uint64_t limit = GetMaxPacketBytes(*general_);
    for (;;) {
        if (!length_pending_) {
            uint32_t length = 0;
            if (!received_.ReadUInt32BE(&length)) return;
            pending_length_ = length;
            length_pending_ = true;
        }
        // Checked before waiting for the payload, so an oversized length is neither buffered for
        // nor allocated.
        if (pending_length_ > limit) {
            DebugLog(kPipeLogCategory, "%S[%p]: ERROR: packet size is too big, size = %Lu",
                     TypeName().c_str(), static_cast<void*>(this),
                     static_cast<unsigned long long>(pending_length_));
            received_.Clear();
            Fail(DataPipeError(SE_NET_STREAM_ERROR, kMessageSocketSource,
                               "received packet with invalid size"));
            return;
        }
        if (pending_length_ != 0) {
            if (received_.size() < pending_length_) return;
            ByteVector message(pending_length_);
            received_.Read(message.data(), pending_length_);
            if (listener_ != nullptr) listener_->OnMessage(this, message);
        }
        // Reset after a keep-alive too, so the next 4 bytes are read as a new length.
        length_pending_ = false;
        pending_length_ = 0;
        // The listener may have closed the socket meanwhile.
        if (state() >= FAILED) {
            received_.Clear();
            return;
        }
    }
}

void SyncMessageSocket::DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) {
    // Only a step forward is reported, and before the base class handles it, so the listener still
    // sees the earlier state during the call.
    if (state > this->state() && listener_ != nullptr) {
        if (state == OPEN) listener_->OnConnected(this);
        if (state >= FAILED) ReportClosed(error);
    }
    DataPipe::DataPipeOnState(source, state, error);
}

void SyncMessageSocket::OnTimeout() {
    Fail(DataPipeError(SE_NET_TIMEOUT, kMessageSocketSource, "timeout"));
}

void SyncMessageSocket::Fail(const DataPipeError& error) {
    RaiseError(error);
    ReportClosed(error);
}

void SyncMessageSocket::ReportClosed(const DataPipeError& error) {
    // The flag is set before the call, so a failure raised from within OnClosed is not reported
    // again.
    if (closed_reported_ || listener_ == nullptr) return;
    closed_reported_ = true;
    listener_->OnClosed(this, error);
}
