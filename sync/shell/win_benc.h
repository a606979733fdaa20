// UTF-16 texts in and out of the bencoded values, for the Windows shell
// libraries: texts are stored as UTF-8 and read back through the UTF-8 (then
// ANSI code page) decoder; a value that is not a string reads as empty.
//
// Threads: as BencEntity (one thread at a time per value).
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"

namespace shell {

void AppendText(BencodedList& list, const std::wstring& text);
void SetText(BencodedDict& dict, const char* key, const std::wstring& text);
std::wstring ReadText(const BencEntity* value);

// The per-item status record's fields: "pns_status" as a signed 64-bit
// integer (0 when missing or not an integer) and "owner" as text.
int64_t GetRecordStatus(const BencodedDict& record);
std::wstring GetRecordOwner(const BencodedDict& record);

}  // namespace shell

#endif  // _WIN32
