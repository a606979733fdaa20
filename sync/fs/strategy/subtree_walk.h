// Walks over the entries of a subtree of the folder tree, for the strategies
// that apply one step to everything below an entry. Parent first visits the
// subtree's root, then every parent before its children; children first
// visits every node's children before the node and the root last, so that a
// folder is marked only once everything in it was. Nodes without an entry
// are passed through. The walk keeps its own stack: folders can nest deeper
// than a thread's stack would allow recursion.
//
// Threads: as the tree (core message thread or under the core lock). The
// visitor may change entries but must not add or remove nodes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sync/fs/sync_file_entry.h"
#include "sync/fs/tree/sync_node.h"

namespace strategy_walk {

template <typename Visit>
void ParentFirst(SyncFileEntry* root, Visit&& visit) {
    SyncNode* node = root->GetNode();
    if (!node) {
        visit(root);
        return;
    }
    std::vector<SyncNode*> stack{node};
    while (!stack.empty()) {
        SyncNode* at = stack.back();
        stack.pop_back();
        if (SyncFileEntry* entry = at->GetEntry()) visit(entry);
        // Pushed last to first, so that siblings are visited in name order.
        for (uint32_t i = at->GetChildCount(); i > 0; --i) stack.push_back(at->GetChild(i - 1));
    }
}

template <typename Visit>
void ChildrenFirst(SyncFileEntry* root, Visit&& visit) {
    SyncNode* node = root->GetNode();
    if (!node) {
        visit(root);
        return;
    }
    // (node, index of the next child to descend into)
    std::vector<std::pair<SyncNode*, uint32_t>> stack{{node, 0}};
    while (!stack.empty()) {
        auto& [at, next] = stack.back();
        if (next < at->GetChildCount()) {
            SyncNode* child = at->GetChild(next++);
            stack.emplace_back(child, 0);
            continue;
        }
        SyncNode* done = at;
        stack.pop_back();
        if (SyncFileEntry* entry = done->GetEntry()) visit(entry);
    }
}

}  // namespace strategy_walk
