/*
 * Carries one stream of the three UDP stream engines as the bottom layer of a pipe stack. Engine
 * callbacks find the stream through its wrapper's `owner`; received bytes are queued and Deliver
 * hands them up within the download allowance, while Write passes bytes down within the upload
 * allowance. A periodic timer of the manager retries both directions, lets a held sender go and
 * refreshes the speeds. An accepted socket is wrapped, given a stream and a thread hop, and passed
 * to the triage. Stopping the stack cancels the deferred call and clears `owner` before the
 * wrapper goes.
 */
#include "sync/net/udp_stream_socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sync/logging/in_mem_log.h"
#include "sync/logging/pnlog.h"
#include "sync/net/tunnel_check_connection.h"
#include "sync/net/udp_socket_manager.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/net/address_list.h"
#include "sync/util/thread_timer.h"

namespace {

// The source every failure of a UDP stream names.
constexpr const char* kUdpStreamErrorSource = "UDPSocket";
// SetOpt's option that stops rate-limiting a connection.
constexpr int32_t kOptionExempt = 0;

// A steady clock, so that a change of the wall clock does not distort the speeds the meter derives
// from it.
uint64_t StreamSteadyMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

SockAddr FromSystem(const sockaddr_storage& system) {
    SockAddr address;
    address.FromSockaddr(&system);
    return address;
}

// The first- and second-generation error texts; other numbers have none,
// and the error shows its code's text instead.
const char* UtpErrorText(int32_t code, TRANSPORT transport) {
    switch (code) {
        case 1:
            return "connection aborted";
        case 2:
            return "connection declined";
        case 3:
            return "timeout";
        case 4:
            // For example, code 4 on TRANSPORT_UTP yields an empty text, which OnEngineError then
            // replaces with the text of SE_NET_UTP_ERROR.
            return transport == TRANSPORT_UTP2 ? "unsuccessful data sending" : "";
        default:
            return "";
    }
}

const char* Utp3ErrorText(int32_t code) {
    switch (code) {
        case Utp3::kErrorAborted:
            return "connection aborted";
        case Utp3::kErrorDeclined:
            return "connection declined";
        case Utp3::kErrorTimedOut:
            return "timeout";
        default:
            return "";
    }
}

int32_t ErrorCodeOf(TRANSPORT transport) {
    switch (transport) {
        case TRANSPORT_UTP2:
            return SE_NET_UTP2_ERROR;
        case TRANSPORT_UTP3:
            return SE_NET_UTP3_ERROR;
        default:
            return SE_NET_UTP_ERROR;
    }
}

// The engine's user data is the wrapper, not the stream, so the stream is looked up at each
// callback. The result is null once the wrapper has been destroyed, which clears the user data,
// and once the stream has stopped, which clears `owner`.
UDPStreamSocket* OwnerOf(UtpCallbackArgs& args) {
    if (args.socket == nullptr) return nullptr;
    auto* wrapper = static_cast<UTPSocketWrapper*>(args.socket->GetUserData());
    return wrapper != nullptr ? wrapper->owner : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTPSocketWrapper

UTPSocketWrapper::UTPSocketWrapper(UtpSocket* socket) {
    Adopt(socket);
}

UTPSocketWrapper::~UTPSocketWrapper() {
    if (socket_ == nullptr) return;
    // Cleared before Release, so that a callback the engine makes from then on finds no wrapper
    // instead of one being destroyed.
    socket_->SetUserData(nullptr);
    socket_->Release();
    socket_ = nullptr;
}

void UTPSocketWrapper::Adopt(UtpSocket* socket) {
    socket_ = socket;
    // The pointer is stored as a UTPSocketWrapper, also for the derived UTP2SocketWrapper, because
    // the callbacks cast the user data back to exactly that type.
    if (socket_ != nullptr) socket_->SetUserData(this);
}

// Drops the pointer without Release, as the engine is deleting the socket itself. Later calls such
// as Write or GetStats then take their null path, and the destructor leaves the socket alone.
void UTPSocketWrapper::ForgetSocket() {
    socket_ = nullptr;
}

// Goes through the user data of the engine's context, so the answer is null while the wrapper has
// no socket: before Connect, and again after ForgetSocket.
UDPSocketManager* UTPSocketWrapper::GetManager() {
    if (socket_ == nullptr || socket_->GetContext() == nullptr) return nullptr;
    return static_cast<UDPSocketManager*>(socket_->GetContext()->GetUserData());
}

UtpContext& UTPSocketWrapper::ContextOf(UDPSocketManager& manager) {
    return manager.utp();
}

UtpContext& UTP2SocketWrapper::ContextOf(UDPSocketManager& manager) {
    return manager.utp2();
}

SockAddr UTPSocketWrapper::GetPeerAddr() {
    sockaddr_storage system{};
    socklen_t length = sizeof system;
    if (socket_ == nullptr || socket_->GetPeerAddr(&system, &length) != 0) return SockAddr();
    return FromSystem(system);
}

SockAddr UTPSocketWrapper::GetLocalAddr() {
    sockaddr_storage system{};
    socklen_t length = sizeof system;
    if (socket_ == nullptr || socket_->GetLocalAddr(&system, &length) != 0) return SockAddr();
    return FromSystem(system);
}

SockAddr UTP2SocketWrapper::GetLocalAddr() {
    return SockAddr();
}

size_t UTPSocketWrapper::Write(const uint8_t* data, size_t length) {
    if (socket_ == nullptr) return 0;
    const int64_t taken = socket_->Write(data, length);
    // The engine's count is signed. Zero and negative results both read as nothing taken, so the
    // caller keeps its bytes and offers them again later.
    return taken > 0 ? static_cast<size_t>(taken) : 0;
}

int UTPSocketWrapper::Connect(UDPSocketManager* manager, const SockAddr& remote) {
    if (manager == nullptr) return 1;
    UtpSocket* socket = ContextOf(*manager).CreateSocket();
    if (socket == nullptr) return 1;
    // The wrapper is attached before the engine connects, so that a callback raised from inside
    // that call can already find it.
    Adopt(socket);
    sockaddr_storage system{};
    const socklen_t length = remote.ToSockaddr(&system);
    if (socket_->Connect(reinterpret_cast<const sockaddr*>(&system), length) != 0) {
        // The engine destroys a socket that could not start.
        socket_ = nullptr;
        return 1;
    }
    return 0;
}

void UTPSocketWrapper::ReadDrained() {
    if (socket_ != nullptr) socket_->ReadDrained();
}

void UTPSocketWrapper::HoldReceive(bool hold) {
    if (socket_ != nullptr) socket_->HoldReceive(hold);
}

void UTPSocketWrapper::GetStats(uint64_t* bytes_sent, uint64_t* bytes_received) {
    // The outputs go to the engine in the reverse order of this method's parameters. Without a
    // socket neither is written, so the caller must set both to zero first.
    if (socket_ != nullptr) socket_->GetStats(bytes_received, bytes_sent);
}

// ---------------------------------------------------------------------------
// UTP3SocketWrapper

UTP3SocketWrapper::UTP3SocketWrapper(UDPSocketManager* manager,
                                     std::shared_ptr<Utp3::ISocket> socket)
    : manager_(manager), socket_(std::move(socket)) {}

UTP3SocketWrapper::~UTP3SocketWrapper() {
    Detach();
}

std::shared_ptr<UTP3SocketWrapper> UTP3SocketWrapper::MakeListener(
    const std::shared_ptr<Utp3::IContext>& context, UDPSocketManager& manager,
    const SockAddr& /*address*/) {
    if (!context) return nullptr;
    auto wrapper = std::make_shared<UTP3SocketWrapper>(&manager);
    // The engine must not keep its listener alive: the manager owns it.
    std::shared_ptr<Utp3::ISocketEventHandler> handler(wrapper.get(),
                                                       [](Utp3::ISocketEventHandler*) {});
    wrapper->socket_ = context->Listen(handler, manager.socket_config());
    // On failure the wrapper is destroyed here with no socket in it, and its Detach has nothing to
    // do.
    if (!wrapper->socket_) return nullptr;
    wrapper->socket_->SetName("L");
    return wrapper;
}

void UTP3SocketWrapper::Detach() {
    // The member is emptied before the engine is called, so a nested call finds no socket. It also
    // lets Detach run twice, as it does when OnError has detached and the destructor follows.
    std::shared_ptr<Utp3::ISocket> socket = std::move(socket_);
    socket_.reset();
    if (!socket) return;
    // The handler is a non-owning pointer to this wrapper, so the engine has to let go of it
    // before the wrapper can die.
    socket->SetEventHandler(nullptr);
    if (manager_ != nullptr) manager_->RemoveUtp3Socket(std::move(socket));
}

SockAddr UTP3SocketWrapper::GetPeerAddr() {
    if (!socket_) return SockAddr();
    const Utp3::SockAddr peer = socket_->GetPeerAddress();
    if (peer.family() == 0) return SockAddr();
    SockAddr address(peer.get());
    return address;
}

SockAddr UTP3SocketWrapper::GetLocalAddr() {
    return SockAddr();
}

size_t UTP3SocketWrapper::Write(const uint8_t* data, size_t length) {
    if (!socket_) return 0;
    return socket_->Write(Utp3::UserData{data, length});
}

int UTP3SocketWrapper::Connect(UDPSocketManager* manager, const SockAddr& remote) {
    if (manager == nullptr) return 1;
    manager_ = manager;
    std::shared_ptr<Utp3::ISocketEventHandler> handler(this, [](Utp3::ISocketEventHandler*) {});
    std::shared_ptr<Utp3::ISocket> socket = manager->CreateUtp3Socket(remote, handler);
    if (!socket) return 1;
    // Any earlier socket is given up only once the new one exists; on a fresh wrapper this does
    // nothing.
    Detach();
    socket_ = std::move(socket);
    sockaddr_storage system{};
    const socklen_t length = remote.ToSockaddr(&system);
    // No outcome is returned from here: success shows later as the first OnWritable, and failure
    // as OnError. The 0 below only means that the engine made a socket.
    socket_->Connect(Utp3::SockAddr(reinterpret_cast<const sockaddr*>(&system), length));
    const std::string name = socket_->GetName();
    LogMessage(kUdpLogCategory, "UDP: UTP3 socket=%p %S connected to %A, pipe=%p",
               static_cast<void*>(socket_.get()), name.c_str(), &remote, static_cast<void*>(owner));
    return 0;
}

void UTP3SocketWrapper::HoldReceive(bool hold) {
    if (socket_) socket_->HoldReceive(hold);
}

void UTP3SocketWrapper::GetStats(uint64_t* bytes_sent, uint64_t* bytes_received) {
    if (socket_) socket_->GetCounters(bytes_received, bytes_sent);
}

std::string UTP3SocketWrapper::GetName() {
    return socket_ ? socket_->GetName() : std::string("<detached>");
}

void UTP3SocketWrapper::WantWritable() {
    if (socket_) socket_->RequestWritable();
}

void UTP3SocketWrapper::OnData(ArenaSpan* first, ArenaSpan* last) {
    uint64_t since_delivery = 0;
    for (; first != last; ++first) {
        if (owner != nullptr) {
            owner->OnEngineData(first->data(), first->size());
            since_delivery += first->size();
        }
        first->Reset();
        // Delivering every kDeliverEvery bytes, not just at the end, moves a large batch upward in
        // portions, so it does not pile up against the limit in OnEngineData.
        if (owner != nullptr && since_delivery >= UDPStreamSocket::kDeliverEvery) {
            owner->Deliver();
            since_delivery = 0;
        }
    }
    if (owner != nullptr) owner->Deliver();
}

void UTP3SocketWrapper::OnWritable() {
    if (owner == nullptr) return;
    // On this path the first writable report also stands for the connection being open. OPEN goes
    // up first, so the layers above know of it before they are asked for data; later reports only
    // ask for data.
    if (!reported_open_) {
        reported_open_ = true;
        owner->OnEngineState(DataPipe::OPEN);
    }
    owner->OnEngineWritable();
}

void UTP3SocketWrapper::OnError(int32_t code, const std::string& text) {
    LogMessage(kUdpLogCategory, "UDP: UTP3 socket=%p error=%S code=%d",
               static_cast<void*>(socket_.get()), text.c_str(), code);
    // The log line above reads socket_, so it has to come before this. The engine's own text goes
    // to the log only; the error raised below takes its text from the code.
    Detach();
    if (owner != nullptr) {
        owner->OnEngineError(
            DataPipeError(ErrorCodeOf(TRANSPORT_UTP3), kUdpStreamErrorSource, Utp3ErrorText(code)));
    }
}

void UTP3SocketWrapper::OnAccepted(const Utp3::SockAddr& from,
                                   std::shared_ptr<Utp3::ISocket> socket) {
    if (!socket) return;
    auto wrapper = std::make_unique<UTP3SocketWrapper>(manager_, socket);
    // fetch_add returns the old value, so with the counter starting at 0 the first accepted stream
    // is "I0" and the next "I1". The IPv4 and IPv6 managers draw from the same counter.
    const uint32_t number = manager_ != nullptr ? manager_->shared().next_accepted.fetch_add(1) : 0;
    std::string accepted_name(1, 'I');
    accepted_name.append(std::to_string(number));
    socket->SetName(accepted_name);
    std::shared_ptr<Utp3::ISocketEventHandler> handler(wrapper.get(),
                                                       [](Utp3::ISocketEventHandler*) {});
    // Set before the wrapper is handed over, because AcceptUdpStream may refuse the peer and
    // destroy it; its Detach then takes the handler back. The local `socket` keeps the object
    // alive for the log line, where a refused stream shows as a null pipe.
    socket->SetEventHandler(handler);
    const std::string name = socket->GetName();
    SockAddr from_address(from.get());
    UDPStreamSocket* stream = AcceptUdpStream(std::move(wrapper), TRANSPORT_UTP3);
    LogMessage(kUdpLogCategory, "UDP: UTP3 socket=%p %S accepted from %A, pipe=%p",
               static_cast<void*>(socket.get()), name.c_str(), &from_address,
               static_cast<void*>(stream));
}

void UTP3SocketWrapper::OnClosed() {
    LogMessage(kUdpLogCategory, "UDP: UTP3 socket=%p closed", static_cast<void*>(socket_.get()));
    if (owner != nullptr) owner->OnEngineState(DataPipe::CLOSED);
}

// ---------------------------------------------------------------------------
// UDPStreamSocket

UDPStreamSocket::UDPStreamSocket(const SockAddr& remote, TRANSPORT transport,
                                 BandwidthChannel* channel, bool exempt, bool incoming)
    : DataPipe(remote, transport, incoming),
      incoming_("UDPStreamSocket/incoming"),
      exempt_(exempt),
      channel_(channel),
      deliver_([this] { Deliver(); }) {}

UDPStreamSocket::~UDPStreamSocket() {
    // The deferred call captures this stream, so a pending one must not outlive it.
    // CancelDeferredCall belongs to the events loop, hence the thread check.
    if (timer_manager_ != nullptr && timer_manager_->IsEventsThread()) {
        timer_manager_->CancelDeferredCall(this);
    }
    manager_timer_.reset();
    wrapper_.reset();
    rate_.Reset();
}

void UDPStreamSocket::Link(std::unique_ptr<UDPSocketBase> wrapper) {
    wrapper_ = std::move(wrapper);
    if (wrapper_) wrapper_->owner = this;
}

void UDPStreamSocket::Register(const UDPSocketManager* manager) {
    // Without a channel rate_ stays empty, and Deliver and Write then skip their allowances
    // altogether.
    if (channel_ == nullptr) return;
    // A stream is registered while the manager that carries it runs, so its
    // core's settings are there to read; a stream without one reads the
    // process's.
    const GeneralSettings& general =
        manager != nullptr ? manager->general() : *ProcessGeneralSettings();
    // Needs the peer's address, so the wrapper must be linked and, for an outgoing stream,
    // connected before Register is called.
    const bool local_exempt =
        !general.rate_limit_local_peers.load() && IsLocalNetworkAddress(wrapper_->GetPeerAddr());
    rate_ = channel_->Register(exempt_ || local_exempt, true);
}

void UDPStreamSocket::StartTimer() {
    UDPSocketManager* manager = wrapper_ ? wrapper_->GetManager() : nullptr;
    if (manager == nullptr) return;
    // Kept apart from the wrapper's GetManager, which turns null once the engine has destroyed the
    // socket, while cancelling a deferred call still needs the manager.
    timer_manager_ = manager;
    // At 50000 microseconds a period, the step runs about 20 times a second.
    manager_timer_ = manager->AddTimer(std::make_shared<ThreadTimer>(
        [this] { OnManagerTimer(); }, UDPSocketManager::kSocketTimerUsec,
        UDPSocketManager::kSocketTimerUsec));
}

void UDPStreamSocket::Connect(UDPSocketManager* manager, const SockAddr& remote,
                              TRANSPORT transport) {
    std::unique_ptr<UDPSocketBase> wrapper;
    switch (transport) {
        case TRANSPORT_UTP:
            wrapper = std::make_unique<UTPSocketWrapper>();
            break;
        case TRANSPORT_UTP2:
            wrapper = std::make_unique<UTP2SocketWrapper>();
            break;
        case TRANSPORT_UTP3:
            wrapper = std::make_unique<UTP3SocketWrapper>(manager);
            break;
        default:
            HARD_ASSERT(false);
    }
    // Linked before connecting, so that a state or error reported during the connect already
    // reaches this stream. Registration and the timer wait until the connect has been started.
    Link(std::move(wrapper));
    timer_manager_ = manager;
    if (wrapper_->Connect(manager, remote) != 0) {
        // Nothing else would ever tell the layers above.
        RaiseError(DataPipeError(ErrorCodeOf(transport), kUdpStreamErrorSource,
                                 "connection could not be started"));
        return;
    }
    Register(manager);
    StartTimer();
}

void UDPStreamSocket::Accept(std::unique_ptr<UDPSocketBase> wrapper) {
    Link(std::move(wrapper));
    SetEndpoints(wrapper_->GetLocalAddr(), wrapper_->GetPeerAddr());
    Register(wrapper_->GetManager());
    // Calls the base class by name, because this class's own DataPipeOnState does nothing.
    DataPipe::DataPipeOnState(this, OPEN, DataPipeError());
    StartTimer();
}

// A span that arrives here with no layer above is lost, which is why Deliver checks for one before
// it takes anything from the queue.
void UDPStreamSocket::DataPipeOnData(DataPipe* /*source*/, ArenaSpan span) {
    if (DataPipe* above = upper()) above->DataPipeOnData(this, std::move(span));
}

// Nothing lies below this layer to report a state. Engine states go up through the base class
// instead, from OnEngineState and Accept.
void UDPStreamSocket::DataPipeOnState(DataPipe* /*source*/, State /*state*/,
                                      const DataPipeError& /*error*/) {}

void UDPStreamSocket::OnEngineState(State state) {
    DataPipe::DataPipeOnState(this, state, DataPipeError());
}

void UDPStreamSocket::OnEngineError(const DataPipeError& error) {
    DataPipeError raised = error;
    // An error without a text of its own reads as its code's text.
    if (raised.message.empty())
        raised.message = SyncErrorToText(static_cast<SYNC_ERROR>(raised.code));
    RaiseError(raised);
}

void UDPStreamSocket::OnEngineWritable() {
    if (DataPipe* above = upper()) above->OnWritable();
}

void UDPStreamSocket::OnEngineData(const uint8_t* data, size_t length) {
    // Relies on the order of the states: FAILED and those after it count as over, and late data is
    // ignored.
    if (length == 0 || state() >= FAILED) return;
    // Tested before appending, so the queue never grows past the limit. A block that brings the
    // total to exactly kMaxIncomingBytes is still taken; one byte more fails the stream.
    if (buffered_bytes_ + length > kMaxIncomingBytes) {
        // The engine would not stop for a reader that does not read.
        RaiseError(DataPipeError(ErrorCodeOf(wrapper_ ? wrapper_->GetTransport() : TRANSPORT_UTP),
                                 kUdpStreamErrorSource, "receive buffer overflow"));
        return;
    }
    incoming_.Append(data, length);
    buffered_bytes_ += length;
    if (!receive_held_ && buffered_bytes_ >= kHoldBytes && wrapper_) {
        // A reader that falls behind slows the sender instead of filling
        // memory. Letting go waits for the timer step: the engine may be
        // in the middle of handing data over now.
        receive_held_ = true;
        wrapper_->HoldReceive(true);
    }
}

// Deferring to the end of the tick lets several reads of one tick go up together, as a second call
// by the same owner leaves the pending one in place. Without a manager there is no loop to defer
// to.
void UDPStreamSocket::ScheduleDelivery() {
    UDPSocketManager* manager = wrapper_ ? wrapper_->GetManager() : nullptr;
    if (manager == nullptr) {
        Deliver();
        return;
    }
    manager->SetDeferredCall(this, deliver_);
}

// Finds the nearest hop to another thread above this stream and returns what that thread has not
// taken yet; 0 when the stack has no such hop.
uint64_t UDPStreamSocket::UpwardQueuedBytes() const {
    for (DataPipe* layer = upper(); layer != nullptr; layer = layer->upper()) {
        if (auto* hop = dynamic_cast<DataPipeToDifferentThread*>(layer)) {
            return hop->undelivered_bytes();
        }
    }
    return 0;
}

// Counts both places where a slow reader leaves data: 30000 bytes here and 20000 waiting at the
// hop give 50000. The first-generation engine asks for this figure.
uint64_t UDPStreamSocket::ReadBufferSize() const {
    return buffered_bytes_ + UpwardQueuedBytes();
}

InMemLog* UDPStreamSocket::Trace() const {
    UDPSocketManager* manager = wrapper_ ? wrapper_->GetManager() : nullptr;
    return manager != nullptr ? manager->shared().trace.get() : nullptr;
}

uint64_t UDPStreamSocket::Deliver() {
    if (incoming_.IsEmpty() || upper() == nullptr) return 0;
    // Data stays in this queue, where it counts towards holding the sender, until the thread above
    // catches up; the timer step tries again. The check is made once per call, so a single
    // delivery may go past the cap.
    if (UpwardQueuedBytes() >= kMaxUpwardBytes) return 0;
    std::optional<uint64_t> allowance;
    if (rate_) allowance = rate_->GetDownloadAvailable();
    const bool limited = allowance.has_value();
    uint64_t left = allowance.value_or(0);
    uint64_t delivered = 0;
    InMemLog* trace = Trace();
    while (ArenaSpan* span = incoming_.Front()) {
        const uint64_t size = span->size();
        // With 3000 bytes left and three spans of 1400, two go up whole and leave 200. The third
        // is split: 200 bytes go up and 1200 stay at the front for a later call. Without an
        // allowance spans always go whole.
        const uint64_t take = limited && left < size ? left : size;
        if (trace != nullptr && trace->enabled()) {
            trace->Add("U3:recv", "this;toDeliver;itemSize", reinterpret_cast<uintptr_t>(this),
                       take, size, 0);
        }
        if (take == 0) break;
        if (take == size) {
            ArenaSpan whole = std::move(*span);
            incoming_.RemoveFront(1);
            delivered += size;
            if (limited) left -= size;
            DataPipeOnData(this, std::move(whole));
            continue;
        }
        // Copied, because the rest of the span stays in the queue and only its start moves on.
        ArenaSpan part = ArenaSpan::CopyOf(span->data(), take);
        span->Consume(take);
        delivered += take;
        DataPipeOnData(this, std::move(part));
        break;
    }
    buffered_bytes_ -= delivered;
    if (rate_) rate_->AddDownloadBytes(delivered);
    bytes_delivered_ += delivered;
    // Comes after the subtraction above, so that an engine which asks for the buffer size in
    // response sees the room just made.
    if (wrapper_) wrapper_->ReadDrained();
    return delivered;
}

bool UDPStreamSocket::Write(DataPipe* /*source*/, ArenaSpan& span) {
    if (!wrapper_) return false;
    uint64_t offered = span.size();
    if (rate_) {
        std::optional<uint64_t> allowed = rate_->GetUploadAvailable(span.size());
        // No value and kUnlimited both leave the whole span on offer.
        if (allowed.has_value() && *allowed != SocketRate::kUnlimited) offered = *allowed;
    }
    const size_t accepted = offered == 0 ? 0 : wrapper_->Write(span.data(), offered);
    span.Consume(accepted);
    // Charges what the engine took, not what was offered. For a span of 4000 with 3000 allowed and
    // 2500 taken, 2500 are charged, 1500 stay in the span and the result is false; true means the
    // span is used up.
    if (rate_) rate_->AddUploadBytes(accepted);
    if (span.empty()) {
        span.Reset();
        return true;
    }
    return false;
}

// Called from above when data waits to be written. The third-generation wrapper asks its engine
// for a writable report, which comes back through OnEngineWritable as a request for that data.
void UDPStreamSocket::OnWritable() {
    if (wrapper_) wrapper_->WantWritable();
}

void UDPStreamSocket::ConnectionIdle() {
    incoming_.Trim();
    DataPipe::ConnectionIdle();
}

void UDPStreamSocket::SetOpt(int32_t option, int64_t value) {
    if (option == kOptionExempt) {
        // The value is ignored: setting the option in any way exempts the stream, and nothing here
        // reverses it.
        rate_ = rate_.MakeExempt();
        return;
    }
    DataPipe::SetOpt(option, value);
}

void UDPStreamSocket::OnManagerTimer() {
    // The retry for whatever a spent allowance or a full hop held back, in both directions.
    // Delivering first also means the release check below sees the current fill.
    if (DataPipe* above = upper()) above->OnWritable();
    Deliver();
    if (!wrapper_) return;
    // Held from kHoldBytes on and released only below kReleaseBytes, with the flag making sure
    // each change is passed to the engine once.
    if (receive_held_ && buffered_bytes_ < kReleaseBytes) {
        receive_held_ = false;
        wrapper_->HoldReceive(false);
    }
    uint64_t sent = 0;
    uint64_t received = 0;
    wrapper_->GetStats(&sent, &received);
    // The download speed is measured on bytes handed upward, so it reflects the rate limit; the
    // engine's own `received` count is not used.
    meter_.Update(StreamSteadyMicros(), sent, bytes_delivered_);
    SetStats(meter_.GetUpSpeed(), meter_.GetDownSpeed(), 1);
}

void UDPStreamSocket::StopStackWorkers(CleanupList& cleanups, Stack& stack) {
    // Runs on the events loop, where cancelling is allowed. The deferred call and the timer both
    // capture this stream, so they go first.
    if (timer_manager_ != nullptr) timer_manager_->CancelDeferredCall(this);
    if (wrapper_) {
        manager_timer_.reset();
        // Cleared before the wrapper is destroyed, so callbacks during its teardown do not reach a
        // stream that is stopping.
        wrapper_->owner = nullptr;
        wrapper_.reset();
    }
    DataPipe::StopStackWorkers(cleanups, stack);
    buffered_bytes_ = 0;
    // Data not yet delivered is not sent up any more; it leaves with the cleanups.
    cleanups.push_back(incoming_.ToCleanup());
}

// ---------------------------------------------------------------------------
// DataPipeUdpThread

DataPipeUdpThread::DataPipeUdpThread(UDPSocketManager* manager)
    : DataPipeFromDifferentThread(kInitialSpans, kMaxSpans), manager_(manager) {}

void DataPipeUdpThread::OnWritable() {
    Drain();
}

bool DataPipeUdpThread::PostToOtherThread(std::function<void()> task) {
    // A loop that does not run would never run the task.
    if (manager_ == nullptr || !manager_->IsLoopRunning()) return false;
    manager_->PostTask(std::move(task));
    return true;
}

bool DataPipeUdpThread::IsOtherThreadRunning() {
    return manager_ != nullptr && manager_->IsLoopRunning();
}

void DataPipeUdpThread::SignalData() {
    // Without a manager there is no other thread: the caller owns the stack.
    if (manager_ == nullptr || manager_->IsEventsThread()) {
        if (DataPipe* below = lower()) below->OnWritable();
        return;
    }
    // The stream below may not even be linked yet: it is made on the events
    // loop. Writes while a drain is on its way ride with it.
    if (drain_posted_.exchange(true, std::memory_order_acq_rel)) return;
    const bool posted = PostTask([this] {
        // An exchange, not a store: it reads the last writer's flag and so
        // sees what that writer queued.
        drain_posted_.exchange(false, std::memory_order_acq_rel);
        // Runs after the flag is down, so a writer that queues during the drain posts another one.
        // Lowering the flag afterwards could leave that writer's data waiting.
        Drain();
    });
    // A refused task never lowers the flag itself; left up, it would make every later signal
    // return early.
    if (!posted) drain_posted_.store(false, std::memory_order_release);
}

void DataPipeUdpThread::StopLowerStack(CleanupList& cleanups, Stack& stack) {
    SetTimer(nullptr);
    DataPipeFromDifferentThread::StopLowerStack(cleanups, stack);
}

// ---------------------------------------------------------------------------
// Accepting

UDPStreamSocket* AcceptUdpStream(std::unique_ptr<UDPSocketBase> wrapper, TRANSPORT transport) {
    UDPSocketManager* manager = wrapper->GetManager();
    const SockAddr peer = wrapper->GetPeerAddr();
    std::shared_ptr<TunnelCheckConnection> triage = manager ? manager->triage() : nullptr;
    // Returning here destroys the wrapper, which gives its socket back to the engine.
    if (triage == nullptr || triage->RefuseIncomingConnection(peer)) return nullptr;
    auto* stream = new UDPStreamSocket(peer, transport, manager->channel(), false, true);
    // The hop is attached only below, so data that arrives before then waits in the queue, as
    // Deliver does nothing without a layer above.
    stream->Accept(std::move(wrapper));
    auto* hop = new DataPipeUdpThread(manager);
    auto top = std::make_unique<DataPipeMessageThread>(manager->incoming_config());
    hop->SetLower(stream);
    top->SetLower(hop);
    triage->ProcessIncoming(std::move(top), false);
    // The stack now belongs to the triage, so this pointer is for logging only and must not be
    // kept or deleted by the caller.
    return stream;
}

UtpCallback UtpAcceptCallback(TRANSPORT transport) {
    // The arguments do not say which generation called, so each installed callback carries its
    // transport with it.
    return [transport](UtpCallbackArgs& args) -> uint64_t {
        if (args.socket == nullptr) return 0;
        std::unique_ptr<UTPSocketWrapper> wrapper =
            transport == TRANSPORT_UTP2 ? std::make_unique<UTP2SocketWrapper>(args.socket)
                                        : std::make_unique<UTPSocketWrapper>(args.socket);
        AcceptUdpStream(std::move(wrapper), transport);
        return 0;
    };
}

void InstallUtpStreamCallbacks(UtpContext& context, TRANSPORT transport) {
    const bool second = transport == TRANSPORT_UTP2;
    // The two generations number the same callbacks differently.
    auto index = [second](int32_t first, int32_t other) { return second ? other : first; };
    context.SetCallback(index(UTP_ON_READ, UTP2_ON_READ), [](UtpCallbackArgs& args) -> uint64_t {
        UDPStreamSocket* owner = OwnerOf(args);
        if (owner == nullptr) return 0;
        owner->OnEngineData(args.data, args.length);
        owner->ScheduleDelivery();
        return 0;
    });
    context.SetCallback(
        index(UTP_ON_STATE_CHANGE, UTP2_ON_STATE_CHANGE), [](UtpCallbackArgs& args) -> uint64_t {
            if (args.socket == nullptr) return 0;
            auto* wrapper = static_cast<UTPSocketWrapper*>(args.socket->GetUserData());
            if (wrapper == nullptr) return 0;
            // Tested before the owner, because a wrapper without a stream must also forget the
            // socket, or its destructor would touch a deleted one.
            if (args.value == UTP_STATE_DESTROYING) {
                // The engine deletes the socket after this.
                wrapper->ForgetSocket();
                return 0;
            }
            UDPStreamSocket* owner = wrapper->owner;
            if (owner == nullptr) return 0;
            if (args.value == UTP_STATE_CONNECT) owner->OnEngineState(DataPipe::OPEN);
            if (args.value == UTP_STATE_WRITABLE) owner->OnEngineWritable();
            if (args.value == UTP_STATE_EOF) owner->OnEngineState(DataPipe::CLOSED);
            return 0;
        });
    context.SetCallback(
        index(UTP_ON_ERROR, UTP2_ON_ERROR), [transport](UtpCallbackArgs& args) -> uint64_t {
            UDPStreamSocket* owner = OwnerOf(args);
            if (owner == nullptr) return 0;
            owner->OnEngineError(DataPipeError(ErrorCodeOf(transport), kUdpStreamErrorSource,
                                               UtpErrorText(args.value, transport)));
            return 0;
        });
    // Installed for the first generation alone. A socket without a stream reports an empty buffer.
    if (!second) {
        context.SetCallback(UTP_GET_READ_BUFFER_SIZE, [](UtpCallbackArgs& args) -> uint64_t {
            UDPStreamSocket* owner = OwnerOf(args);
            return owner != nullptr ? owner->ReadBufferSize() : 0;
        });
    }
}
