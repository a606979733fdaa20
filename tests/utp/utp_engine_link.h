// Contexts of the callback-driven stream engines on an in-memory link, with a
// clock the test moves. Each host's send callback puts datagrams on the
// link, where a share is lost and the rest arrive after a delay with jitter
// (so out of order); Step moves the clock on, delivers what is due and runs
// every host's timeout pass and deferred acknowledgements, as the UDP socket
// manager's events loop does. Every datagram sent is also kept per host for
// the test to read. The random numbers the engines ask for come from the
// link's seeded generator, so a run repeats exactly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "sync/utp/utp_engine.h"

namespace utp_test {

// Which callback indexes carry the send, the clocks and the random numbers.
struct CallbackIndexes {
    int32_t send_to;
    int32_t milliseconds;
    int32_t microseconds;
    int32_t random;
};

inline constexpr CallbackIndexes kUtp1Indexes{UTP_SENDTO, UTP_GET_MILLISECONDS,
                                              UTP_GET_MICROSECONDS, UTP_GET_RANDOM};
inline constexpr CallbackIndexes kUtp2Indexes{UTP2_SENDTO, UTP2_GET_MILLISECONDS,
                                              UTP2_GET_MICROSECONDS, UTP2_GET_RANDOM};

inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    return address;
}

// The port of an IPv4 address, 0 for anything else.
inline uint16_t PortOf(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return 0;
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return ntohs(v4.sin_port);
}

struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t from_port = 0;
    uint16_t to_port = 0;
    uint32_t flags = 0;
    uint64_t sent_us = 0;
};

// What the socket makes of a send, before the link sees the datagram.
enum class SendFate { kSent, kWouldBlock, kFailed };

class Link {
public:
    explicit Link(uint32_t seed = 1) : random_(seed) {}

    // Share of datagrams lost, one-way delay and its jitter.
    double loss = 0;
    uint64_t delay_us = 10000;
    uint64_t jitter_us = 0;
    // Returns false to drop a datagram on its way (after loss is drawn).
    std::function<bool(const Datagram&)> filter;
    // Makes a send fail as a full socket or a broken one would; a datagram
    // that was not sent is neither kept nor carried.
    std::function<SendFate(const Datagram&)> send_fate;
    // Keep every datagram sent for SentBy; off for long transfers.
    bool record = true;
    // Datagrams lost at random or dropped by the filter.
    uint64_t lost = 0;

    uint64_t now_us = 1000000000ull;
    uint64_t now_ms() const { return now_us / 1000; }

    // Puts `context` on the link at 127.0.0.1:`port`; the link answers its
    // clock and random callbacks and carries what it sends.
    void Attach(UtpContext* context, uint16_t port, CallbackIndexes indexes = kUtp1Indexes) {
        hosts_[port] = context;
        context->SetCallback(indexes.milliseconds, [this](UtpCallbackArgs&) { return now_ms(); });
        context->SetCallback(indexes.microseconds, [this](UtpCallbackArgs&) { return now_us; });
        context->SetCallback(indexes.random,
                             [this](UtpCallbackArgs&) { return static_cast<uint64_t>(random_()); });
        context->SetCallback(indexes.send_to, [this, port](UtpCallbackArgs& args) -> uint64_t {
            Datagram datagram;
            datagram.bytes.assign(args.data, args.data + args.length);
            datagram.from_port = port;
            datagram.to_port = PortOf(args.address);
            datagram.flags = args.flags;
            datagram.sent_us = now_us;
            const SendFate fate = send_fate ? send_fate(datagram) : SendFate::kSent;
            if (fate != SendFate::kSent) {
                args.result = fate == SendFate::kWouldBlock ? 1 : 2;
                return 0;
            }
            args.result = 0;
            Carry(std::move(datagram));
            return args.length;
        });
    }
    void Detach(uint16_t port) { hosts_.erase(port); }

    // Everything `port` sent, oldest first.
    const std::vector<Datagram>& SentBy(uint16_t port) { return sent_[port]; }
    void ClearSent() { sent_.clear(); }

    // Delivers a datagram now, as if it came from `from_port`; the result of
    // ProcessUdp.
    int32_t Inject(uint16_t to_port, uint16_t from_port, const std::vector<uint8_t>& bytes) {
        auto host = hosts_.find(to_port);
        if (host == hosts_.end()) return 0;
        const sockaddr_in from = LoopbackAddress(from_port);
        const sockaddr_in local = LoopbackAddress(to_port);
        return host->second->ProcessUdp(bytes.data(), bytes.size(),
                                        reinterpret_cast<const sockaddr*>(&from), sizeof(from),
                                        reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    }

    // Moves the clock on by `step_us`, delivering what falls due on the way,
    // then runs each host's timeout pass and deferred acknowledgements.
    void Step(uint64_t step_us = 1000) {
        const uint64_t until = now_us + step_us;
        while (!in_flight_.empty() && in_flight_.begin()->first.first <= until) {
            auto next = in_flight_.begin();
            now_us = std::max(now_us, next->first.first);
            Datagram datagram = std::move(next->second);
            in_flight_.erase(next);
            Inject(datagram.to_port, datagram.from_port, datagram.bytes);
        }
        now_us = until;
        for (auto& [port, host] : hosts_) {
            uint64_t sent = 0;
            uint64_t acks = 0;
            if (host->CheckTimeouts(&sent) != 0) host->IssueDeferredAcks(&acks);
        }
    }
    // As the UDP socket manager's loop sleeps: moves the clock straight to
    // the next datagram's arrival or the soonest time-out a host asks for
    // (a host with data waiting to go: 1 ms on), at most `limit_us` ahead,
    // and runs the passes only then.
    void StepWhenDue(uint64_t limit_us) {
        uint64_t wait = limit_us;
        if (!in_flight_.empty()) {
            wait = std::min(wait, std::max(in_flight_.begin()->first.first, now_us) - now_us);
        }
        for (auto& [port, host] : hosts_) {
            const uint64_t ms = host->MillisecondsUntilDue();
            if (ms != UtpContext::kNothingDue) wait = std::min(wait, ms == 0 ? 1000 : ms * 1000);
        }
        Step(wait);
        ++passes;
    }
    // Steps of `step_us`, or when_due: only when something is due.
    void Run(uint64_t duration_us, uint64_t step_us = 1000) {
        const uint64_t end = now_us + duration_us;
        while (now_us < end) Next(end, step_us);
    }
    // Steps until `done` holds or `limit_us` of link time passed; whether
    // `done` held.
    bool RunUntil(const std::function<bool()>& done, uint64_t limit_us, uint64_t step_us = 1000) {
        const uint64_t end = now_us + limit_us;
        while (!done()) {
            if (now_us >= end) return false;
            Next(end, step_us);
        }
        return true;
    }
    size_t InFlight() const { return in_flight_.size(); }

    // Run and RunUntil step only when something is due, counting the
    // passes they make.
    bool when_due = false;
    uint64_t passes = 0;

private:
    void Next(uint64_t end, uint64_t step_us) {
        if (when_due) {
            StepWhenDue(end - now_us);
        } else {
            Step(step_us);
        }
    }

    void Carry(Datagram datagram) {
        if (record) sent_[datagram.from_port].push_back(datagram);
        if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss) {
            ++lost;
            return;
        }
        if (filter && !filter(datagram)) {
            ++lost;
            return;
        }
        uint64_t due = now_us + delay_us;
        if (jitter_us > 0) due += std::uniform_int_distribution<uint64_t>(0, jitter_us)(random_);
        in_flight_.emplace(std::make_pair(due, order_++), std::move(datagram));
    }

    std::mt19937 random_;
    std::map<uint16_t, UtpContext*> hosts_;
    std::map<uint16_t, std::vector<Datagram>> sent_;
    std::map<std::pair<uint64_t, uint64_t>, Datagram> in_flight_;
    uint64_t order_ = 0;
};

}  // namespace utp_test
