#include "sync/http/token_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

SockAddr TokenGuard::KeyOf(const SockAddr& peer) {
    SockAddr key = peer.IsV4Mapped() ? peer.ToIPv4() : peer;
    key.port = 0;
    if (key.family == AF_INET) {
        // Every address of 127/8 is this computer's: one sender.
        if ((key.GetIPv4() >> 24) == 127) key.SetIPv4(0x7F000001u, 0);
        return key;
    }
    // The rest of an IPv6 address is the sender's to choose.
    uint8_t bytes[16] = {};
    memcpy(bytes, key.address, 8);
    return SockAddr::FromIPv6(bytes, 0);
}

time_t TokenGuard::WaitAfter(uint32_t failures) {
    if (failures < kFreeFailures) return 0;
    const uint32_t doublings = std::min<uint32_t>(failures - kFreeFailures, 16);
    return std::min<time_t>(time_t{1} << doublings, kMaxWaitSeconds);
}

time_t TokenGuard::WaitSeconds(const SockAddr& peer, time_t now) const {
    const auto it = entries_.find(KeyOf(peer));
    if (it == entries_.end()) return 0;
    const Entry& entry = it->second;
    if (now - entry.last_failure >= kForgetSeconds && entry.held.empty()) return 0;
    // Held requests go first: a new one never overtakes them.
    if (!entry.held.empty()) return std::max<time_t>(entry.next_check - now, 1);
    return std::max<time_t>(entry.next_check - now, 0);
}

void TokenGuard::Record(const SockAddr& peer, bool right, time_t now) {
    const SockAddr key = KeyOf(peer);
    if (right) {
        // A right token says nothing of the guesses of others that share
        // the address: their count stays until it is forgotten.
        return;
    }
    Entry* entry = EntryFor(key, now);
    if (entry == nullptr) return;
    if (now - entry->last_failure >= kForgetSeconds) entry->failures = 0;
    if (entry->failures < UINT32_MAX) ++entry->failures;
    entry->last_failure = now;
    entry->next_check = std::max(entry->next_check, now + WaitAfter(entry->failures));
}

bool TokenGuard::Hold(const SockAddr& peer, std::shared_ptr<PendingWebRequest> request,
                      Resume resume, time_t now) {
    Entry* entry = EntryFor(KeyOf(peer), now);
    if (entry == nullptr || entry->held.size() >= kMaxHeldPerAddress) return false;
    entry->held.push_back(Held{std::move(request), std::move(resume)});
    return true;
}

std::vector<TokenGuard::Held> TokenGuard::TakeDue(time_t now) {
    std::vector<Held> due;
    for (auto& [key, entry] : entries_) {
        if (entry.held.empty() || now < entry.next_check) continue;
        due.push_back(std::move(entry.held.front()));
        entry.held.pop_front();
        // The next one waits at least a second: its predecessor's check
        // comes first, and with it the next wait when it was wrong.
        entry.next_check = std::max(entry.next_check, now + 1);
    }
    Forget(now);
    return due;
}

void TokenGuard::DropHeld() {
    std::vector<Held> dropped;
    for (auto& [key, entry] : entries_) {
        for (Held& held : entry.held) dropped.push_back(std::move(held));
        entry.held.clear();
    }
    // Destroyed after the table is consistent: closing a connection may
    // come back here.
    dropped.clear();
}

uint32_t TokenGuard::failures(const SockAddr& peer) const {
    const auto it = entries_.find(KeyOf(peer));
    return it == entries_.end() ? 0 : it->second.failures;
}

size_t TokenGuard::held_count() const {
    size_t count = 0;
    for (const auto& [key, entry] : entries_) count += entry.held.size();
    return count;
}

TokenGuard::Entry* TokenGuard::EntryFor(const SockAddr& key, time_t now) {
    auto it = entries_.find(key);
    if (it != entries_.end()) return &it->second;
    if (entries_.size() >= kMaxAddresses) Forget(now);
    if (entries_.size() >= kMaxAddresses) {
        // The address whose last wrong token is oldest gives way.
        auto oldest = entries_.end();
        for (auto candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
            if (!candidate->second.held.empty()) continue;
            if (oldest == entries_.end() ||
                candidate->second.last_failure < oldest->second.last_failure)
                oldest = candidate;
        }
        if (oldest == entries_.end()) return nullptr;
        entries_.erase(oldest);
    }
    return &entries_[key];
}

void TokenGuard::Forget(time_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.held.empty() && now - it->second.last_failure >= kForgetSeconds)
            it = entries_.erase(it);
        else
            ++it;
    }
}
