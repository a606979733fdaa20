/*
 * Hashes lie in one flat array, addressed as piece times hash length, beside an array of
 * checksums; two multimaps lead from a value back to its pieces. Reset fixes the piece count and
 * must come first, since the setters ignore a piece beyond it. Computed hashes live in a separate
 * map and touch neither index.
 */
#include "sync/torrent/piece_hash_table.h"

#include <algorithm>
#include <utility>

void PieceHashTable::Reset(uint64_t count) {
    hash_size_ = 0;
    hashes_.clear();
    checksums_.assign(count, 0);
    by_hash_.clear();
    by_checksum_.clear();
    computed_.clear();
}

void PieceHashTable::Set(uint64_t piece, const uint8_t* hash, size_t hash_size, uint32_t checksum) {
    if (piece >= checksums_.size() || hash_size == 0) return;
    // The first hash after Reset fixes the length and sizes the array: 10 pieces of 20 bytes take
    // 200 bytes, with piece 3 at bytes 60 to 79. Hashes of another length are then ignored.
    if (hash_size_ == 0) {
        hash_size_ = hash_size;
        hashes_.assign(checksums_.size() * hash_size_, 0);
    }
    if (hash_size != hash_size_) return;
    std::copy(hash, hash + hash_size, hashes_.begin() + piece * hash_size_);
    checksums_[piece] = checksum;
    by_hash_.emplace(ByteVector(hash, hash_size), piece);
    if (checksum != 0) by_checksum_.emplace(checksum, piece);
}

ByteVector PieceHashTable::GetHash(uint64_t piece) const {
    if (piece >= checksums_.size() || hash_size_ == 0) return ByteVector();
    return ByteVector(hashes_.data() + piece * hash_size_, hash_size_);
}

uint32_t PieceHashTable::GetChecksum(uint64_t piece) const {
    return piece < checksums_.size() ? checksums_[piece] : 0;
}

std::vector<uint64_t> PieceHashTable::FindByHash(const ByteVector& hash) const {
    std::vector<uint64_t> found;
    auto range = by_hash_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
    // Equal keys come out in insertion order, so the sort is what gives callers ascending piece
    // numbers.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<uint64_t> PieceHashTable::FindByChecksum(uint32_t checksum) const {
    std::vector<uint64_t> found;
    auto range = by_checksum_.equal_range(checksum);
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
    std::sort(found.begin(), found.end());
    return found;
}

void PieceHashTable::SetComputedHash(uint64_t piece, ByteVector hash) {
    if (piece >= checksums_.size()) return;
    if (hash.empty()) {
        computed_.erase(piece);
        return;
    }
    computed_[piece] = std::move(hash);
}

ByteVector PieceHashTable::GetComputedHash(uint64_t piece) const {
    auto it = computed_.find(piece);
    return it == computed_.end() ? ByteVector() : it->second;
}
