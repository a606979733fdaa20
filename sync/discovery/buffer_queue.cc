/*
 * Queues received bytes as spans and copies, drops or hands them on across span borders. total_ is
 * the sum of the queued span sizes and changes together with the list; the length checks made
 * against it let the loops below walk the spans without looking for the end. Read is Peek followed
 * by Skip, and MoveTo hands on whole spans before it cuts the last one with SplitFront.
 */
#include "sync/discovery/buffer_queue.h"

#include <cstring>
#include <utility>

void BufferQueue::Append(ArenaSpan span) {
    if (span.empty()) return;
    total_ += span.size();
    spans_.push_back(std::move(span));
}

bool BufferQueue::Peek(void* out, uint64_t n) const {
    if (n > total_) return false;
    auto* to = static_cast<uint8_t*>(out);
    for (const ArenaSpan& span : spans_) {
        if (n == 0) break;
        // With spans of 3 and 5 bytes and n = 4, this takes 3 bytes, then 1.
        const uint64_t take = span.size() < n ? span.size() : n;
        std::memcpy(to, span.data(), take);
        to += take;
        n -= take;
    }
    return true;
}

bool BufferQueue::Read(void* out, uint64_t n) {
    // Peek checks the length before it copies, so a failed read leaves both the queue and the
    // output untouched.
    if (!Peek(out, n)) return false;
    Skip(n);
    return true;
}

bool BufferQueue::ReadUInt32BE(uint32_t* out) {
    uint8_t bytes[4];
    if (!Read(bytes, sizeof bytes)) return false;
    *out = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
    return true;
}

void BufferQueue::Skip(uint64_t n) {
    while (n != 0 && !spans_.empty()) {
        ArenaSpan& head = spans_.front();
        if (head.size() > n) {
            head.Consume(n);
            total_ -= n;
            return;
        }
        n -= head.size();
        total_ -= head.size();
        spans_.pop_front();
    }
}

ArenaSpan BufferQueue::SplitFront(uint64_t n) {
    ArenaSpan& head = spans_.front();
    ArenaSpan piece = head.Share(0, n);
    if (piece.empty()) {
        // The smaller side is copied: of a 10-byte head, n = 3 copies those 3 bytes, while n = 8
        // copies the 2 that stay.
        const uint64_t rest = head.size() - n;
        if (n <= rest) {
            piece = ArenaSpan::CopyOf(head.data(), n);
        } else {
            // Most of the span goes: it goes itself, and the short rest
            // stays as a copy.
            ArenaSpan tail = ArenaSpan::CopyOf(head.data() + n, rest);
            piece = std::move(head);
            piece.Truncate(n);
            head = std::move(tail);
            total_ -= n;
            return piece;
        }
    }
    head.Consume(n);
    total_ -= n;
    return piece;
}

bool BufferQueue::MoveTo(BufferQueue& to, uint64_t n) {
    if (n > total_) return false;
    while (n != 0) {
        ArenaSpan& head = spans_.front();
        if (head.size() > n) {
            to.Append(SplitFront(n));
            return true;
        }
        // The size is read before the span is moved away.
        n -= head.size();
        total_ -= head.size();
        to.Append(std::move(head));
        spans_.pop_front();
    }
    return true;
}

ArenaSpan BufferQueue::TakeSpan(uint64_t n, uint32_t headroom) {
    if (n > total_ || n == 0) return ArenaSpan();
    if (headroom == 0 && spans_.front().size() == n) {
        ArenaSpan whole = std::move(spans_.front());
        spans_.pop_front();
        total_ -= n;
        return whole;
    }
    ArenaSpan span = ArenaSpan::Uninitialized(n + headroom);
    span.ReserveFront(headroom);
    // Cannot fail, since n was checked against total_ above.
    Read(span.data(), n);
    return span;
}

void BufferQueue::Clear() {
    spans_.clear();
    total_ = 0;
}
