// The folder tree's side of availability: the records a tree builds for its
// peers, and a peer's record read against the own tree into the folder's
// FilesAvailability.
//
// A record describes every node of the tree in the order of the pre-order
// walk (children in name order, the root not visited), one item per node, so
// it can be read only against a tree with the same tree hash; the record
// carries that hash as its prefix.
//
// Threads: the core message thread, like the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sync/folder_status/availability_info.h"
#include "sync/folder_status/files_availability.h"

class SyncFileEntry;
class SyncFileEntryTree;
class SyncNode;
class TransferSettings;

// The entry's side of a comparison: its serial, total pieces, effective have
// count (0 but for a file or stream with content) and piece bitmap.
FilesAvailability::OwnCopy AvailabilityOwnCopy(const SyncFileEntry& entry);

// The record of `version` (1 to 4; null otherwise) for the tree: every node
// written once and its availability mark cleared. The folder's settings (the
// defaults when null) say whether partial copies are served and whether a
// file hash is still pending.
std::unique_ptr<AvailabilityInfo> BuildAvailabilityInfo(
    int version, SyncFileEntryTree& tree, const std::shared_ptr<TransferSettings>& settings);

// Reads a peer's record against the own tree (whose hash equals the record's
// prefix) into the peer's records. The whole record is checked first: at the
// first invalid item (the record ends early or holds an unknown code)
// nothing is stored, `bad_node` (may be null) receives the node it stood
// for, and the answer is false. `hash_awaited` (may be null) receives the
// files the peer waits for a hash of that this tree has none of either.
// `wanted` (may be null) is set when a file selected for sync still misses
// pieces.
bool ReadPeerAvailability(AvailabilityInfo& record, SyncFileEntryTree& tree, int32_t peer,
                          FilesAvailability& availability, SyncNode** bad_node,
                          std::vector<SyncFileEntry*>* hash_awaited = nullptr,
                          bool* wanted = nullptr);

// The entry's remote-copy flag from the records (and the ever-had flag once
// it is set).
void UpdateRemoteCopyFlags(SyncFileEntry& entry, const FilesAvailability& availability);
