// Engine sockets on an in-memory link, driven by one test thread with a
// test clock: each Step delivers the datagrams that are due, runs every
// socket's tick, acknowledgement pass and transmit step in the engine's
// order, puts what the send rings hold on the wire (where a share is lost
// and the rest arrives after a delay with jitter, so out of order) and moves
// the clock on by one millisecond.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sync/utp/utp3_socket.h"

namespace utp3_test {

class Link;

// One host on the link: the engine context of its sockets.
class Endpoint : public Utp3::IEngineContext {
public:
    Endpoint(Link* link, uint16_t port, Utp3::ContextConfig context = Utp3::ContextConfig())
        : link_(link), address_(Utp3::SockAddr::FromIPv4(0x7F000001, port)), context_(context) {}

    int64_t Now() override;
    bool SendReset(const Utp3::SockAddr& to, uint16_t conn_id) override;
    std::shared_ptr<Utp3::Socket> MakeAcceptedSocket(const Utp3::SockAddr& from, uint16_t conn_id,
                                                     const Utp3::SocketConfig& config) override {
        for (const auto& socket : sockets_) {
            if (!socket->listening() && socket->conn_id() == conn_id && socket->peer() == from) {
                return nullptr;
            }
        }
        return std::make_shared<Utp3::Socket>(context_, from, conn_id, this, config);
    }
    bool AddSocket(const std::shared_ptr<Utp3::Socket>& socket) override {
        sockets_.push_back(socket);
        return true;
    }
    InMemLog* Trace() override { return nullptr; }

    std::shared_ptr<Utp3::Socket> Open(const Utp3::SockAddr& peer, uint16_t conn_id,
                                       const Utp3::SocketConfig& config = Utp3::SocketConfig()) {
        auto socket = std::make_shared<Utp3::Socket>(context_, peer, conn_id, this, config);
        sockets_.push_back(socket);
        return socket;
    }
    std::shared_ptr<Utp3::Socket> Listener(
        const Utp3::SocketConfig& config = Utp3::SocketConfig()) {
        auto socket = Open(Utp3::SockAddr(), 0, config);
        socket->Listen();
        return socket;
    }

    // The receive path: the socket of the datagram's connection, else a
    // listener; the answer of the socket that took it, or -1.
    int Receive(const Utp3::SockAddr& from, const std::vector<uint8_t>& bytes) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& socket : sockets_) {
                if (socket->listening() != (pass == 1)) continue;
                ArenaSpan span = ArenaSpan::CopyOf(bytes.data(), bytes.size());
                Utp3::Socket::ReceiveContext context(socket.get());
                const int answer = socket->Deliver(context, from, std::move(span), Now());
                if (answer != Utp3::Socket::kNotThisSocket) return answer;
            }
        }
        return -1;
    }

    // The engine's passes over every socket. While `ticking` is off the
    // events loop that runs the context tick is held up (a loaded machine
    // does not schedule it), and only the service threads' passes run.
    void Tick() {
        const auto sockets = sockets_;
        for (const auto& socket : sockets) {
            if (!ticking) break;
            socket->DeliverData(Now());
            socket->ProcessServiceQueue(Now());
            socket->ProcessTimers(Now());
            socket->CheckWritable();
        }
        for (const auto& socket : sockets) socket->GenerateAcks(Now());
        for (const auto& socket : sockets) {
            Utp3::DispatchAssignment& assignment = assignments_[socket.get()];
            assignment.count = socket->send_ring_count();
            for (size_t i = 0; i < assignment.count; ++i) assignment.slots[i] = i;
            socket->ProcessAcks(Now(), assignment);
        }
    }
    // The send threads: empties every ring onto the wire.
    void Flush();

    const Utp3::SockAddr& address() const { return address_; }
    std::vector<std::shared_ptr<Utp3::Socket>>& sockets() { return sockets_; }
    bool ticking = true;
    void Forget(const Utp3::Socket* gone) {
        std::erase_if(sockets_, [gone](const auto& socket) { return socket.get() == gone; });
    }

private:
    Link* link_;
    Utp3::SockAddr address_;
    Utp3::ContextConfig context_;
    std::vector<std::shared_ptr<Utp3::Socket>> sockets_;
    std::map<const Utp3::Socket*, Utp3::DispatchAssignment> assignments_;
};

class Link {
public:
    struct Datagram {
        int64_t due = 0;
        uint64_t order = 0;
        Utp3::SockAddr from;
        Utp3::SockAddr to;
        std::vector<uint8_t> bytes;
    };

    explicit Link(double loss = 0.0, int64_t delay = 5000, int64_t jitter = 0, uint32_t seed = 1)
        : loss_(loss), delay_(delay), jitter_(jitter), random_(seed) {}

    int64_t now() const { return now_; }
    void Advance(int64_t step) { now_ += step; }

    void Attach(Endpoint* endpoint) { endpoints_.push_back(endpoint); }

    // Onto the wire: lost at the link's rate, else due after the delay and
    // a jitter that reorders.
    void Send(const Utp3::SockAddr& from, const Utp3::SockAddr& to, const uint8_t* data,
              size_t length) {
        sent_.push_back(
            Datagram{now_, order_, from, to, std::vector<uint8_t>(data, data + length)});
        if (drop && drop(sent_.back())) return;
        if (loss_ > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < loss_) {
            return;
        }
        const int64_t jitter =
            jitter_ == 0 ? 0 : std::uniform_int_distribution<int64_t>(0, jitter_)(random_);
        wire_.push_back(Datagram{now_ + delay_ + jitter, order_++, from, to,
                                 std::vector<uint8_t>(data, data + length)});
    }

    // Delivers what is due, runs every endpoint's passes, sends, and moves
    // the clock on.
    void Step(int64_t step = 1000) {
        std::vector<Datagram> due;
        std::vector<Datagram> later;
        for (Datagram& datagram : wire_) {
            (datagram.due <= now_ ? due : later).push_back(std::move(datagram));
        }
        wire_ = std::move(later);
        std::sort(due.begin(), due.end(), [](const Datagram& a, const Datagram& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        for (const Datagram& datagram : due) {
            for (Endpoint* endpoint : endpoints_) {
                if (endpoint->address() == datagram.to)
                    endpoint->Receive(datagram.from, datagram.bytes);
            }
        }
        for (Endpoint* endpoint : endpoints_) endpoint->Tick();
        for (Endpoint* endpoint : endpoints_) endpoint->Flush();
        now_ += step;
    }

    // Decides, before the link's own loss, that a datagram is lost.
    std::function<bool(const Datagram&)> drop;

    // Every datagram put on the wire so far (lost ones included).
    const std::vector<Datagram>& sent() const { return sent_; }
    void ClearSent() { sent_.clear(); }

private:
    double loss_;
    int64_t delay_;
    int64_t jitter_;
    std::mt19937 random_;
    int64_t now_ = 1000000;
    uint64_t order_ = 0;
    std::vector<Datagram> wire_;
    std::vector<Datagram> sent_;
    std::vector<Endpoint*> endpoints_;
};

inline int64_t Endpoint::Now() {
    return link_->now();
}

inline bool Endpoint::SendReset(const Utp3::SockAddr& to, uint16_t conn_id) {
    uint8_t reset[Utp3::kHeaderSize];
    Utp3::PacketHeader::Reset(conn_id).Write(reset);
    link_->Send(address_, to, reset, sizeof(reset));
    return true;
}

inline void Endpoint::Flush() {
    for (const auto& socket : sockets_) {
        for (size_t i = 0; i < socket->send_ring_count(); ++i) {
            Utp3::SendRing& ring = socket->send_ring(i);
            for (int guard = 0; guard < 16; ++guard) {
                const Utp3::SendRing::Batch batch = ring.PeekBatch();
                if (batch.count == 0) break;
                for (size_t k = 0; k < batch.count; ++k) {
                    link_->Send(address_, socket->peer(), batch.first[k].data,
                                batch.first[k].length);
                }
                ring.MarkSent(batch.count);
            }
        }
    }
}

// Records what a socket reports; checks received bytes against the stream
// pattern as they come.
class Recorder : public Utp3::ISocketEventHandler {
public:
    static uint8_t Pattern(uint64_t offset) {
        return static_cast<uint8_t>((offset * 2654435761u) >> 13);
    }

    void OnData(ArenaSpan* first, ArenaSpan* last) override {
        for (; first != last; ++first) {
            for (uint64_t i = 0; i < first->size(); ++i) {
                if (first->data()[i] != Pattern(received + i)) ++mismatches;
            }
            received += first->size();
            first->Reset();
        }
    }
    void OnWritable() override { ++writable; }
    void OnError(int32_t code, const std::string& text) override {
        errors.emplace_back(code, text);
    }
    void OnAccepted(const Utp3::SockAddr& from, std::shared_ptr<Utp3::ISocket> socket) override {
        accepted_from.push_back(from);
        accepted.push_back(std::move(socket));
        if (on_accept) on_accept(accepted.back());
    }
    void OnClosed() override { ++closed; }

    uint64_t received = 0;
    uint64_t mismatches = 0;
    int writable = 0;
    int closed = 0;
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<Utp3::SockAddr> accepted_from;
    std::vector<std::shared_ptr<Utp3::ISocket>> accepted;
    std::function<void(const std::shared_ptr<Utp3::ISocket>&)> on_accept;
};

}  // namespace utp3_test
