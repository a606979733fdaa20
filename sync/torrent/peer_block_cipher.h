// The cipher of the blocks exchanged with a peer that holds an encrypted
// folder only in its encrypted form: each block travels encrypted with the
// folder's data key, counting from its byte offset in the file, so that the
// peer stores exactly what this side's metadata builder hashed for it.
// Counter mode: the same call encrypts and decrypts.
//
// Threads: any; no state.
#pragma once

#include <cstdint>

#include "sync/util/byte_vector.h"

class FolderKey;

// Encrypts or decrypts in place `length` bytes that start `begin` bytes into
// `piece`, whose expected (plain) hash is `piece_hash`. False, with the data
// untouched, when the key holds no data key or the offsets do not suit the
// cipher.
bool CryptPeerBlock(const FolderKey& key, const ByteVector& piece_hash, uint64_t piece_size,
                    uint64_t piece, uint64_t begin, uint8_t* data, uint64_t length);
