/*
 * Trace points claim ring slots through an atomic counter and store raw numbers without a lock;
 * text is built only when Dump walks the slots and hands lines to WriteLine. Toggle and the
 * counter's first overrun both end tracing with Dump, which dumping_ admits once per switch-on.
 * The sink has its own mutex, which Add takes only when it dumps.
 */
#include "sync/logging/in_mem_log.h"

#include <cstdio>

namespace {

void WriteToStandardOutput(const std::string& line) {
    // The engine's lines end without an end of line; the system log adds
    // one, and so does standard output here.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

InMemLog::InMemLog() : records_(new Record[kRecords]), sink_(WriteToStandardOutput) {}

void InMemLog::Add(const char* tag, const char* fields, uint64_t object, uint64_t value1,
                   uint64_t value2, uint64_t value3) {
    const uint64_t index = next_index_.fetch_add(1, std::memory_order_relaxed);
    // True for a single call in the object's life: the counter is never reset, so later indexes
    // just wrap, 65537 landing in slot 1.
    if (index == kRecords) {
        enabled_.exchange(false);
        Dump();
    }
    Record& record = records_[index % kRecords];
    record.fields.store(fields, std::memory_order_relaxed);
    record.object.store(object, std::memory_order_relaxed);
    record.value1.store(value1, std::memory_order_relaxed);
    record.value2.store(value2, std::memory_order_relaxed);
    record.value3.store(value3, std::memory_order_relaxed);
    // Stored last, with release: a dump that reads this tag also sees the values stored before it.
    record.tag.store(tag, std::memory_order_release);
}

void InMemLog::Toggle() {
    if (enabled_.load()) {
        WriteLine("UTP3 inmem logging off");
        enabled_.store(false);
        Dump();
        return;
    }
    WriteLine("UTP3 inmem logging enabled");
    // Cleared before tracing starts, or an early overrun could find it still set and skip its
    // dump.
    dumping_.store(false);
    enabled_.store(true);
}

void InMemLog::Dump() {
    bool expected = false;
    if (!dumping_.compare_exchange_strong(expected, true)) return;
    for (uint64_t i = 0; i < kRecords; ++i) {
        Record& record = records_[i];
        const char* tag = record.tag.load(std::memory_order_acquire);
        if (tag == nullptr) continue;
        const char* fields = record.fields.load(std::memory_order_relaxed);
        std::string line = tag;
        line += '\t';
        line += fields != nullptr ? fields : "";
        for (const std::atomic<uint64_t>* value :
             {&record.object, &record.value1, &record.value2, &record.value3}) {
            line += '\t';
            line += std::to_string(value->load(std::memory_order_relaxed));
        }
        WriteLine(line);
        record.tag.store(nullptr, std::memory_order_relaxed);
    }
    WriteLine("UTP3 inmem dump complete");
}

void InMemLog::SetSink(Sink sink) {
    std::lock_guard<std::mutex> hold(sink_mutex_);
    sink_ = sink ? std::move(sink) : Sink(WriteToStandardOutput);
}

void InMemLog::WriteLine(const std::string& line) {
    // Held while the sink runs, so a sink must not call WriteLine or SetSink: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> hold(sink_mutex_);
    sink_(line);
}
