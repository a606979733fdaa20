// Readers of the encrypted peer form of entries for code that holds no folder
// tree (offline decryption of a storage-only copy). Defined with the peer form
// (sync_file_entry_peer.cc), so both sides share one cipher.
#pragma once

#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"

// The plain name of one encrypted path component, up to its first zero byte.
// `iv` starts empty for each path and carries the chain to the next
// component. False (name untouched) when the text does not decrypt with the
// key.
bool DecryptEntryName(const std::string& text, const ByteVector& key, ByteVector& iv,
                      std::string* name);
// An entry's encrypted part decrypted and parsed; false unless it decrypts
// with the key to a bencoded dictionary.
bool DecryptEntryPart(const ByteVector& epart, const ByteVector& key, BencEntity* out);
