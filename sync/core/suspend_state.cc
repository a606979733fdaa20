/*
 * Keeps one entry per source in an ordered map and lets Tick count the limits down and fire the
 * expired actions.
 */
#include "sync/core/suspend_state.h"

#include <utility>
#include <vector>

void SuspendState::Set(Source source, int32_t seconds, Action on_expiry) {
    entries_.try_emplace(source, Entry{seconds, std::move(on_expiry)});
}

void SuspendState::Remove(Source source) {
    entries_.erase(source);
}

bool SuspendState::IsSet(Source source) const {
    if (source == kAny) return !entries_.empty();
    return entries_.count(source) != 0;
}

bool SuspendState::IsOnlySource(Source source) const {
    if (entries_.size() != 1) return false;
    return source == kAny || entries_.begin()->first == source;
}

int32_t SuspendState::GetValue(Source source) const {
    auto found = entries_.find(source);
    if (found == entries_.end()) return -1;
    return found->second.remaining > 0 ? found->second.remaining : 0;
}

void SuspendState::Tick() {
    std::vector<std::pair<Source, Action>> due;
    for (auto& [source, entry] : entries_) {
        // Zero means no limit or one already run out, so an action cannot fire twice.
        if (entry.remaining <= 0) continue;
        if (--entry.remaining == 0 && entry.action) {
            // The action is moved out first, because one that calls Remove would otherwise erase
            // the entry being walked.
            due.emplace_back(source, std::move(entry.action));
            entry.action = nullptr;
        }
    }
    for (auto& [source, action] : due) action(source);
}
