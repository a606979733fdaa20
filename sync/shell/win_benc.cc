/*
 * Moves texts between the shell libraries' UTF-16 strings and bencoded values, and reads two
 * fields of a status record with fallbacks in place of errors.
 */
#ifdef _WIN32

#include "sync/shell/win_benc.h"

#include "sync/shell/win_text.h"

namespace shell {

void AppendText(BencodedList& list, const std::wstring& text) {
    const std::string bytes = WideToUtf8(text);
    list.AppendString(bytes.data(), bytes.size());
}

void SetText(BencodedDict& dict, const char* key, const std::wstring& text) {
    const std::string bytes = WideToUtf8(text);
    dict.SetString(key, bytes.data(), bytes.size());
}

// Accepts null, so the result of Find can be passed in unchecked, as GetRecordOwner does.
std::wstring ReadText(const BencEntity* value) {
    if (value == nullptr || !value->IsString()) return {};
    size_t length = 0;
    const char* bytes = value->GetStringBytes(&length);
    return DecodeBytesToWide(bytes, length);
}

// A stored 0 and a missing status look the same to the caller.
int64_t GetRecordStatus(const BencodedDict& record) {
    const BencEntity* status = record.Find("pns_status");
    return status != nullptr && status->IsInt() ? status->GetInt64() : 0;
}

std::wstring GetRecordOwner(const BencodedDict& record) {
    return ReadText(record.Find("owner"));
}

}  // namespace shell

#endif  // _WIN32
