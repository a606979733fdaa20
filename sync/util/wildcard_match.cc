#include "sync/util/wildcard_match.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// The pattern positions still alive, in ascending order without repeats. It
// starts in place and moves to the heap, doubling, when a long pattern needs
// more room.
class PositionSet {
public:
    PositionSet() = default;
    PositionSet(const PositionSet&) = delete;
    PositionSet& operator=(const PositionSet&) = delete;

    // Positions arrive in ascending order, a repeat right after the first of
    // its kind, so comparing with the last one keeps the set free of repeats.
    void Add(size_t position) {
        if (count_ > 0 && data_[count_ - 1] == position) return;
        if (count_ == capacity_) Grow();
        data_[count_++] = position;
    }
    void Clear() { count_ = 0; }
    bool Empty() const { return count_ == 0; }
    const size_t* begin() const { return data_; }
    const size_t* end() const { return data_ + count_; }

private:
    void Grow() {
        size_t capacity = capacity_ * 2;
        std::unique_ptr<size_t[]> bigger(new size_t[capacity]);
        std::memcpy(bigger.get(), data_, count_ * sizeof(size_t));
        heap_ = std::move(bigger);
        data_ = heap_.get();
        capacity_ = capacity;
    }

    static constexpr size_t kInPlace = 64;
    size_t in_place_[kInPlace];
    std::unique_ptr<size_t[]> heap_;
    size_t* data_ = in_place_;
    size_t count_ = 0;
    size_t capacity_ = kInPlace;
};

size_t SkipStars(const std::string& pattern, size_t position) {
    while (position < pattern.size() && pattern[position] == '*') ++position;
    return position;
}

// Where `position` goes when it meets the text byte `c`.
void Step(const std::string& pattern, size_t position, char c, PositionSet& next) {
    if (position == pattern.size()) return;
    char p = pattern[position];
    if (p == '*') {
        next.Add(position);  // the star takes the byte
        Step(pattern, SkipStars(pattern, position), c, next);
    } else if (p == '?' || p == c) {
        next.Add(position + 1);
    }
}

}  // namespace

bool WildcardMatch(const std::string& pattern, const std::string& text) {
    PositionSet sets[2];
    PositionSet* current = &sets[0];
    PositionSet* next = &sets[1];
    current->Add(0);
    for (char c : text) {
        next->Clear();
        for (size_t position : *current) Step(pattern, position, c, *next);
        if (next->Empty()) return false;
        std::swap(current, next);
    }
    for (size_t position : *current) {
        if (SkipStars(pattern, position) == pattern.size()) return true;
    }
    return false;
}
