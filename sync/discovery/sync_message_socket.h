// The framed message stream: the top layer of a connection that cuts the
// byte stream into messages, each behind a 4-byte big-endian length. A
// length of 0 is a keep-alive and reaches nobody; a length above the packet
// limit (packet_limit.h) fails the connection. The tracker client and the
// management client talk through it.
//
// The owner registers the socket with the connection pool, links it above
// the connection stack, arms its inactivity time-out with SetTimeout, and
// calls Close before it lets go; after Close no event reaches the listener,
// and data that still arrives is consumed and dropped.
//
// Threads: the thread its lower layer delivers on and its timer fires on
// (the core message thread); the owner calls Send and Close there too.
// Only the connection pool's final Close of the stopped stack runs on the
// pool's cleanup thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sync/discovery/buffer_queue.h"
#include "sync/net/data_pipe.h"
#include "sync/util/byte_vector.h"

struct DataPipeThreadConfig;
struct GeneralSettings;

class SyncMessageSocket : public DataPipe {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void OnConnected(SyncMessageSocket* socket) = 0;
        // The payload is freed when the call returns.
        virtual void OnMessage(SyncMessageSocket* socket, const ByteVector& message) = 0;
        // Told once, for a failure or close from below, a frame over the
        // limit or the time-out.
        virtual void OnClosed(SyncMessageSocket* socket, const DataPipeError& error) = 0;
    };

    static constexpr size_t kLengthSize = 4;

    // The listener is not owned. `general` is the core's general settings
    // (the largest message taken); null: the process's.
    SyncMessageSocket(std::shared_ptr<DataPipeThreadConfig> config, Listener* listener,
                      std::shared_ptr<GeneralSettings> general = nullptr);
    ~SyncMessageSocket() override;

    // Frames and sends one message; an empty one is the keep-alive. Spans
    // with ArenaSpan::ReserveFront room of 4 bytes go down whole, others
    // behind a separate length span.
    void Send(ArenaSpan message);
    // Drops the listener, then closes the stack below with no error. Once
    // the connection pool stops the stack, its Close deletes the layers
    // below as every layer's does.
    void Close() override;
    // Seconds of the cached steady clock at the end of the last Send: owners
    // send a keep-alive when it grows old.
    int64_t GetLastSendTime() const { return last_send_time_; }

    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;
    // A state change from above is not acted on: the owner closes with Close.
    void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    void DataPipeOnState(DataPipe* source, State state, const DataPipeError& error) override;
    void OnTimeout() override;
    // Nothing sits above this layer: written data is dropped.
    bool Write(DataPipe* source, ArenaSpan& span) override;

private:
    void Fail(const DataPipeError& error);
    void ReportClosed(const DataPipeError& error);

    Listener* listener_;
    std::shared_ptr<GeneralSettings> general_;
    BufferQueue received_;
    // The length of the frame whose prefix is consumed; 0 when none is.
    uint64_t pending_length_ = 0;
    bool length_pending_ = false;
    bool closed_reported_ = false;
    int64_t last_send_time_ = 0;
    std::atomic<bool> stopping_{false};
};
