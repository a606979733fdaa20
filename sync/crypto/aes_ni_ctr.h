// Counter-mode keystream straight on the processor's AES instructions: eight
// counter blocks in flight and the XOR fused in, so file data on the transfer
// path is encrypted in one pass. Same counter rule as AesCtrCrypt; used by it
// when the processor has the instructions. Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

bool AesNiAvailable();
// key and iv: 16 bytes each; offset: the stream position of data[0], a
// multiple of 16 (the caller checks).
void AesNiCtrCrypt(uint8_t* data, size_t length, const uint8_t* key, uint64_t offset,
                   const uint8_t* iv);
