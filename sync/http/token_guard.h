// Slows down the guessing of tokens: after a few wrong tokens from one client
// address, a request from it that carries a token waits before its token is
// checked, one such request per address at a time, the wait doubling with
// each further wrong token up to a bound. A sweep of guesses from one
// address, on one connection or many, then takes hours instead of seconds,
// while a client that holds its token meets no wait.
//
// Addresses are taken as a sender controls them: all of 127/8 is one
// address, an IPv6 address counts by its /64. The table and the requests
// held are bounded; an address is forgotten a while after its last wrong
// token.
//
// Threads: network lock held (the network thread, or the core thread's
// once-a-second tick).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sync/util/net/sock_addr.h"

class PendingWebRequest;

class TokenGuard {
public:
    // Wrong tokens answered without a wait.
    static constexpr uint32_t kFreeFailures = 5;
    static constexpr time_t kMaxWaitSeconds = 60;
    // An address without a wrong token for this long starts afresh.
    static constexpr time_t kForgetSeconds = 15 * 60;
    static constexpr size_t kMaxAddresses = 1024;
    static constexpr size_t kMaxHeldPerAddress = 8;

    using Resume = std::function<void(std::shared_ptr<PendingWebRequest>)>;
    struct Held {
        std::shared_ptr<PendingWebRequest> request;
        Resume resume;
    };

    // The address as the table keys it.
    static SockAddr KeyOf(const SockAddr& peer);
    // The wait after the given number of wrong tokens in a row.
    static time_t WaitAfter(uint32_t failures);

    // Seconds a token from `peer` waits before it is checked; 0: check now.
    time_t WaitSeconds(const SockAddr& peer, time_t now) const;
    // The check of a token from `peer` came out right or wrong.
    void Record(const SockAddr& peer, bool right, time_t now);
    // Keeps `request` until its address may have a token checked again;
    // false (nothing kept) when the address holds as many as it may.
    bool Hold(const SockAddr& peer, std::shared_ptr<PendingWebRequest> request, Resume resume,
              time_t now);
    // The held requests whose wait is over, one per address; the caller
    // resumes them (each then checks its token and records the result).
    std::vector<Held> TakeDue(time_t now);

    // Lets every held request go unanswered (their connections close).
    void DropHeld();

    uint32_t failures(const SockAddr& peer) const;
    size_t address_count() const { return entries_.size(); }
    size_t held_count() const;

private:
    struct Entry {
        uint32_t failures = 0;
        time_t last_failure = 0;
        // No token from the address is checked before this time.
        time_t next_check = 0;
        std::deque<Held> held;
    };

    // The entry of `key`, made when there is room (an old one without held
    // requests gives way); null when the table is full of held ones.
    Entry* EntryFor(const SockAddr& key, time_t now);
    void Forget(time_t now);

    std::map<SockAddr, Entry> entries_;
};
