/*
 * Admits a kind at most once per interval while it is remembered, counting refusals and handing
 * that count to the next admitted caller.
 */
#include "sync/logging/repeated_lines.h"

bool RepeatedLines::Admit(const std::string& kind, int64_t now, uint32_t* left_out) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = kinds_.find(kind);
    if (found != kinds_.end() && now - found->second.written_at < interval_) {
        ++found->second.left_out;
        return false;
    }
    if (found == kinds_.end()) {
        if (kinds_.size() >= kMaxKinds) {
            // The front is the kind admitted longest ago; its unreported count is lost with it.
            kinds_.erase(ages_.front());
            ages_.pop_front();
        }
        found = kinds_.emplace(kind, Kind()).first;
        found->second.age = ages_.insert(ages_.end(), kind);
    } else {
        // Splicing moves the node to the back without invalidating the iterator kept in age.
        ages_.splice(ages_.end(), ages_, found->second.age);
    }
    if (left_out != nullptr) *left_out = found->second.left_out;
    found->second.left_out = 0;
    found->second.written_at = now;
    return true;
}
