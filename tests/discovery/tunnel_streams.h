// Many streams moving data both ways over two tunnels: each side opens some
// streams and writes a pattern on them in chunks of different sizes, round
// by round, and closes each once it wrote all of it; the other side checks
// every byte and the order, and records when each stream closed. Runs on
// the tunnels' message thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sync/discovery/tunnel_connection.h"
#include "sync/discovery/tunnelled_socket.h"

namespace tunneltest {

inline uint8_t PatternByte(uint32_t id, uint64_t offset) {
    return static_cast<uint8_t>(id * 131 + offset * 7 + (offset >> 12));
}

class StreamTraffic {
public:
    struct Sink : TunnelledSocket::Listener {
        StreamTraffic* traffic = nullptr;
        std::shared_ptr<TunnelledSocket> stream;
        uint64_t received = 0;
        bool corrupt = false;
        DataPipe::State final_state = DataPipe::INITIAL;
        // Bytes the whole run had received when this stream closed.
        uint64_t all_received_at_close = 0;

        void OnDataReceived(TunnelledSocket* s) override {
            BufferQueue& queue = s->received();
            uint8_t buffer[4096];
            while (!queue.empty()) {
                const uint64_t n = std::min<uint64_t>(queue.size(), sizeof buffer);
                queue.Read(buffer, n);
                for (uint64_t i = 0; i < n; ++i)
                    corrupt |= buffer[i] != PatternByte(s->stream_id(), received + i);
                received += n;
                traffic->all_received_ += n;
            }
        }
        void OnStateChanged(TunnelledSocket* s) override {
            if (s->state() < DataPipe::FAILED) return;
            final_state = s->state();
            all_received_at_close = traffic->all_received_;
            ++traffic->closed_;
        }
    };

    struct Flow {
        std::shared_ptr<TunnelledSocket> stream;
        uint64_t written = 0;
        uint64_t chunk = 0;
        bool closed = false;
    };

    StreamTraffic(uint64_t size, uint64_t window) : size_(size), window_(window) {}
    ~StreamTraffic() {
        for (auto& sink : sinks_) sink->stream->SetListener(nullptr);
    }

    // Takes the streams the tunnel's peer opens.
    void Serve(TunnelConnection* tunnel) {
        tunnel->SetIncomingStreamCallback(
            [this](TunnelConnection*, const std::shared_ptr<TunnelledSocket>& stream) {
                auto sink = std::make_unique<Sink>();
                sink->traffic = this;
                sink->stream = stream;
                stream->SetListener(sink.get());
                // The first data already waits in the stream.
                sink->OnDataReceived(stream.get());
                sinks_.push_back(std::move(sink));
            });
    }
    // Opens a stream whose chunks are `chunk` bytes.
    void Open(TunnelConnection* tunnel, std::shared_ptr<TunnelledSocket> stream, uint64_t chunk) {
        ASSERT_TRUE(tunnel->OpenStream(stream));
        flows_.push_back(Flow{std::move(stream), 0, chunk, false});
    }
    // One round: a chunk on every stream still writing, while less than the
    // window is on its way.
    void Step() {
        for (Flow& flow : flows_) {
            if (flow.closed) continue;
            if (all_written_ - all_received_ >= window_) return;
            const uint64_t n = std::min(flow.chunk, size_ - flow.written);
            ArenaSpan span = flow.stream->AllocateSpan(n);
            for (uint64_t i = 0; i < n; ++i)
                span.data()[i] = PatternByte(flow.stream->stream_id(), flow.written + i);
            flow.stream->Send(std::move(span));
            flow.written += n;
            all_written_ += n;
            if (flow.written == size_) {
                flow.stream->Close();
                flow.closed = true;
            }
        }
    }
    bool Done() const { return closed_ == flows_.size() && sinks_.size() == flows_.size(); }

    // Every stream arrived whole and in order and closed; streams closed one
    // by one while others still carried data.
    void Check() const {
        ASSERT_EQ(sinks_.size(), flows_.size());
        uint64_t first_close = ~uint64_t{0};
        for (const auto& sink : sinks_) {
            EXPECT_EQ(sink->received, size_);
            EXPECT_FALSE(sink->corrupt);
            EXPECT_EQ(sink->final_state, DataPipe::CLOSED);
            first_close = std::min(first_close, sink->all_received_at_close);
        }
        EXPECT_LT(first_close, size_ * flows_.size());
    }

    uint64_t all_received() const { return all_received_; }

private:
    uint64_t size_;
    uint64_t window_;
    std::vector<Flow> flows_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    uint64_t all_written_ = 0;
    uint64_t all_received_ = 0;
    size_t closed_ = 0;
};

// Waits with `wait_until` (true once the traffic is done, false when its
// deadline passed) for as long as bytes keep arriving: only a transfer that
// stands still for a whole deadline fails, so a slow machine or an
// instrumented build gets through all the same. `received` reads the bytes
// arrived so far, on the thread the traffic runs on.
template <typename WaitUntil, typename Received>
bool WhileMoving(WaitUntil wait_until, Received received) {
    uint64_t seen = received();
    for (;;) {
        if (wait_until()) return true;
        const uint64_t now = received();
        if (now == seen) return false;
        seen = now;
    }
}

}  // namespace tunneltest
