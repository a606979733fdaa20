#include "sync/fs/key_order_walk.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"

namespace {

// One step of a folder's walk: a child's own entry, or everything below it.
struct Step {
    const SyncNode* child;
    bool below;
};

struct Frame {
    const SyncNode* folder;
    // The path's length up to and including this folder's separator.
    size_t prefix;
    size_t next = 0;
    // Empty while the tree's order is the key order: each child, then what
    // is below it.
    std::vector<Step> steps;

    size_t Count() const { return steps.empty() ? 2u * folder->GetChildCount() : steps.size(); }
    Step At(size_t i) const {
        if (!steps.empty()) return steps[i];
        return {folder->GetChild(static_cast<uint32_t>(i / 2)), (i & 1) != 0};
    }
};

// A name followed by a byte below the separator sorts before the paths
// below a sibling whose name is its beginning. Sorted names put every name
// that begins with another right after it, so neighbours tell.
bool TreeOrderIsKeyOrder(const SyncNode* folder, unsigned char separator) {
    const uint32_t count = folder->GetChildCount();
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const auto* name = reinterpret_cast<const unsigned char*>(folder->GetChild(i)->GetName());
        const auto* following =
            reinterpret_cast<const unsigned char*>(folder->GetChild(i + 1)->GetName());
        while (*name && *name == *following) {
            ++name;
            ++following;
        }
        if (!*name && *following < separator) return false;
    }
    return true;
}

// The steps of a folder in key order: a child's own entry sorts by its name,
// what is below it by its name and the separator.
std::vector<Step> StepsInKeyOrder(const SyncNode* folder, char separator) {
    std::vector<std::pair<std::string, Step>> keyed;
    const uint32_t count = folder->GetChildCount();
    keyed.reserve(2u * count);
    for (uint32_t i = 0; i < count; ++i) {
        const SyncNode* child = folder->GetChild(i);
        keyed.push_back({child->GetName(), {child, false}});
        keyed.push_back({std::string(child->GetName()) + separator, {child, true}});
    }
    // std::string compares as unsigned bytes, as the key does.
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Step> steps;
    steps.reserve(keyed.size());
    for (const auto& item : keyed) steps.push_back(item.second);
    return steps;
}

}  // namespace

bool WalkEntriesInKeyOrder(const SyncNode* root, char separator,
                           const std::function<bool(SyncFileEntry&, const std::string&)>& visit) {
    if (!root) return true;
    if (!separator) separator = '/';
    const auto below = static_cast<unsigned char>(separator);
    std::string path;
    std::vector<Frame> stack;
    auto enter = [&](const SyncNode* folder) {
        Frame frame{folder, path.size(), 0, {}};
        if (!TreeOrderIsKeyOrder(folder, below)) frame.steps = StepsInKeyOrder(folder, separator);
        stack.push_back(std::move(frame));
    };
    enter(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.Count()) {
            stack.pop_back();
            continue;
        }
        const Step step = frame.At(frame.next++);
        path.resize(frame.prefix);
        path.append(step.child->GetName());
        if (!step.below) {
            SyncFileEntry* entry = step.child->GetEntry();
            if (entry && !visit(*entry, path)) return false;
        } else if (step.child->GetChildCount() != 0) {
            path.push_back(separator);
            enter(step.child);  // `frame` is not used past this point
        }
    }
    return true;
}
