// The metadata readers' disk on Linux: a named stream is the extended
// attribute "user.<name>" of the item, a file is read whole, and the owner
// bytes are kept as UTF-8. Paths are wide texts of code points, joined with
// "/". It lets the program's build run the same readers as the Windows
// libraries (tests, the fuzz target, the benchmark's reference).
//
// Threads: no state; any thread.
#pragma once

#ifndef _WIN32

#include <string>

#include "sync/shell/item_metadata.h"

namespace shell {

class PosixMetadataDisk : public MetadataDisk {
public:
    wchar_t Separator() const override { return L'/'; }
    ReadResult Read(const std::wstring& path, const wchar_t* stream,
                    std::vector<uint8_t>* out) const override;
    bool IsFile(const std::wstring& path) const override;
    std::wstring DecodeOwner(const std::string& bytes) const override;
};

// Code points to UTF-8 and back; what does not decode becomes U+FFFD.
std::string WideToUtf8Posix(const std::wstring& text);
std::wstring Utf8ToWidePosix(const std::string& text);

}  // namespace shell

#endif  // !_WIN32
