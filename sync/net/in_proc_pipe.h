// The bottom layer of a connection whose two ends live in this process. Two
// pipes made for the same address find each other in their core's registry,
// open together, and hand every written span to the other end through the
// core message thread's queue, in order, without sockets or threads.
//
// Threads: everything runs on the core message thread (pairing, delivery,
// erasing, and the stacks on top); the registry has no lock of its own and
// relies on that. Only the constructor registers on the thread that builds
// the stack, which is the message thread too.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sync/net/data_pipe.h"

class ConnectionPool;
class InProcPipe;
struct RunContext;

// The in-process pipes of one core by address, in registration order.
class InProcPipeRegistry {
public:
    std::vector<InProcPipe*>* Find(const SockAddr& address);
    // The address's pipes after the new one.
    const std::vector<InProcPipe*>& Add(const SockAddr& address, InProcPipe* pipe);
    // Removes every occurrence; an address left with none is forgotten.
    void Erase(const SockAddr& address, const InProcPipe* pipe);
    size_t address_count() const { return pipes_.size(); }

private:
    // Family, then address bytes, then port.
    struct Less {
        bool operator()(const SockAddr& a, const SockAddr& b) const;
    };
    std::map<SockAddr, std::vector<InProcPipe*>, Less> pipes_;
};

class InProcPipe : public DataPipe {
public:
    InProcPipe(std::shared_ptr<RunContext> context, const SockAddr& address, bool incoming);
    ~InProcPipe() override;

    // Hands the span to the other live end; without one the pipe fails with
    // SE_NET_STREAM_ERROR and the span stays with the caller. Always true.
    bool Write(DataPipe* source, ArenaSpan& span) override;
    void DataPipeOnData(DataPipe* source, ArenaSpan span) override;
    // Leaves the registry on the message thread before the stack goes on.
    void StopStackWorkers(CleanupList& cleanups, Stack& stack) override;

private:
    class WriteCb;
    static void Pair(const std::shared_ptr<ConnectionPool>& pool, const SockAddr& address);

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ConnectionPool> pool_;
    SockAddr address_;
};
