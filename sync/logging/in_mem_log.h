// The in-memory trace of the network layers, and the log sink of the
// third-generation stream engine.
//
// Trace points record six numbers into a fixed ring of records instead of
// writing log lines; nothing is formatted until the ring is dumped. Tracing
// is off at first; Toggle switches it on, and off with a dump of the ring as
// log lines. The first time the record count passes the ring's size,
// tracing switches itself off and the ring is dumped.
//
// The sink takes every finished log line of the engine (the dump's among
// them): standard output until the engine's context has its host, then the
// host's log.
//
// One per core, owned by the manager and reached through the run context.
//
// Threads: Add from any thread (one atomic addition and six relaxed stores;
// a trace point tests enabled() first). Toggle and Dump from any thread; at
// most one dump runs at a time. SetSink and WriteLine from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class InMemLog {
public:
    static constexpr uint64_t kRecords = 65536;
    using Sink = std::function<void(const std::string&)>;

    InMemLog();
    InMemLog(const InMemLog&) = delete;
    InMemLog& operator=(const InMemLog&) = delete;

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // `tag` and `fields` are constant texts: the trace point's name and the
    // names of the values, starting with `object`, separated by ";".
    void Add(const char* tag, const char* fields, uint64_t object, uint64_t value1, uint64_t value2,
             uint64_t value3);
    // On: "UTP3 inmem logging enabled". Off: "UTP3 inmem logging off", then
    // the dump.
    void Toggle();
    // Writes every recorded entry in ring order and empties the ring; once
    // per switch-on.
    void Dump();

    // An empty sink restores standard output.
    void SetSink(Sink sink);
    // One line, without its end of line.
    void WriteLine(const std::string& line);

private:
    struct Record {
        std::atomic<const char*> tag{nullptr};
        std::atomic<const char*> fields{nullptr};
        std::atomic<uint64_t> object{0};
        std::atomic<uint64_t> value1{0};
        std::atomic<uint64_t> value2{0};
        std::atomic<uint64_t> value3{0};
    };

    std::unique_ptr<Record[]> records_;
    std::atomic<uint64_t> next_index_{0};
    std::atomic<bool> enabled_{false};
    std::atomic<bool> dumping_{false};
    std::mutex sink_mutex_;
    Sink sink_;
};
