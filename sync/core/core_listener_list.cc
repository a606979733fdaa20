/*
 * Keeps listener registrations in two vectors, one that walks iterate and one that holds additions
 * until no walk runs. Removal only nulls an entry; CommitPending later erases nulled entries and
 * moves waiting ones across, and it is tried after each Add, successful Remove and EndPass. The
 * walk counter decides whether that commit may touch the vectors.
 */
#include "sync/core/core_listener_list.h"

#include <algorithm>

#include "sync/keys/access_request.h"
#include "sync/util/strfmt.h"

std::atomic<const void*> g_last_used_callback{nullptr};

std::string GetLastUsedCallbackText() {
    const auto* entry = static_cast<const CoreListenerEntry*>(g_last_used_callback.load());
    if (entry == nullptr) return std::string();
    char text[256];
    // Only the low 32 bits of the pointer are printed: 0x7f0012345678 shows as 0x12345678.
    Strfmt_Snprintf(text, sizeof(text), "Last used callback is '%s' 0x%x", entry->GetName().c_str(),
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry->Get())));
    return text;
}

CoreListenerList& GetCoreListenerList() {
    static CoreListenerList* list = new CoreListenerList;
    return *list;
}

void CoreListenerList::Add(const CoreListenerEntry& entry) {
    // Duplicates are not checked here; a listener added twice is called twice and needs two Remove
    // calls.
    pending_.push_back(std::make_unique<CoreListenerEntry>(entry));
    CommitPending();
}

bool CoreListenerList::Contains(const SyncCoreListener* listener) const {
    auto holds = [listener](const std::unique_ptr<CoreListenerEntry>& entry) {
        return entry->Get() == listener;
    };
    return std::any_of(active_.begin(), active_.end(), holds) ||
           std::any_of(pending_.begin(), pending_.end(), holds);
}

bool CoreListenerList::Remove(const SyncCoreListener* listener) {
    if (listener == nullptr) return false;
    // An addition made during a running walk is still pending; leaving it
    // there would call a listener that its owner has already freed.
    for (auto* entries : {&active_, &pending_}) {
        for (auto& entry : *entries) {
            if (entry->Get() == listener) {
                // Nulling instead of erasing keeps the indexes of a running walk valid.
                entry->Clear();
                CommitPending();
                return true;
            }
        }
    }
    return false;
}

void CoreListenerList::CommitPending() {
    int32_t idle = 0;
    // Succeeds only at zero. With two nested walks the inner EndPass leaves 1, so this returns;
    // the outer one reaches 0 and commits.
    if (!walks_.compare_exchange_strong(idle, 1)) return;  // the running walk commits
    auto removed = [](const std::unique_ptr<CoreListenerEntry>& entry) {
        return entry->Get() == nullptr;
    };
    active_.erase(std::remove_if(active_.begin(), active_.end(), removed), active_.end());
    for (auto& entry : pending_) {
        // An addition removed while still waiting is skipped here and destroyed by the clear
        // below.
        if (entry->Get() != nullptr) active_.push_back(std::move(entry));
    }
    pending_.clear();
    walks_.store(0);
}

void CoreListenerList::EndPass() {
    // The count must drop first, or the commit would take this finished walk for a running one.
    walks_.fetch_sub(1);
    CommitPending();
}

void CoreListenerList::CopyTo(CoreListenerList& other) const {
    for (const auto* entries : {&active_, &pending_}) {
        for (const auto& entry : *entries) {
            if (entry->Get() != nullptr && !other.Contains(entry->Get())) other.Add(*entry);
        }
    }
}

void CoreListenerList::Clear() {
    // Entries are destroyed at once, not nulled, so no walk of this list may be running.
    active_.clear();
    pending_.clear();
}

std::vector<std::string> CoreListenerList::GetActiveNames() const {
    std::vector<std::string> names;
    for (const auto& entry : active_) {
        if (entry->Get() != nullptr) names.push_back(entry->GetName());
    }
    return names;
}

void CoreListenerList::NotifyAccessRequest(const std::shared_ptr<AccessRequest>& request,
                                           int32_t level) {
    // Set before the walk so that handlers already see the new level.
    request->SetGrantedPermissions(level);
    Notify(&SyncCoreListener::OnRequestStateChanged, request);
}
