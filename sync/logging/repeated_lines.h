// Lines that come back again and again (the same refusal of peer after peer,
// attempt after attempt): the first of a kind is written, the next ones
// within an interval are only counted, and the first one after the interval
// is written with how many were left out. Kinds are the caller's texts; the
// oldest kinds are forgotten past a bound, so that callers naming peers
// cannot grow it without end.
//
// Threads: any; one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class RepeatedLines {
public:
    static constexpr int64_t kDefaultIntervalSeconds = 60;
    static constexpr size_t kMaxKinds = 256;

    explicit RepeatedLines(int64_t interval_seconds = kDefaultIntervalSeconds)
        : interval_(interval_seconds) {}

    // True when the caller writes its line now, at `now` (seconds of any
    // steady clock); `*left_out` is then the number of lines of the kind
    // left out since the last one written.
    bool Admit(const std::string& kind, int64_t now, uint32_t* left_out);

private:
    struct Kind {
        int64_t written_at = 0;
        uint32_t left_out = 0;
        std::list<std::string>::iterator age;
    };

    const int64_t interval_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kind> kinds_;
    // Kinds, the most recently written last.
    std::list<std::string> ages_;
};
