/*
 * Turns raw digest bytes into the inline form and back, the length choosing the kind. Becoming
 * none changes only the kind and leaves old bytes in place, so comparisons read no more than
 * size() bytes.
 */
#include "sync/fs/file_hash.h"

#include <cstring>

#include "sync/logging/pnlog.h"

void FileHash::Assign(const uint8_t* bytes, size_t length) {
    HARD_ASSERT(length == 0 || length == kSha1Size || length == kSha256Size);
    if (length == 0) {
        kind_ = kNone;
        return;
    }
    memcpy(bytes_, bytes, length);
    // Clears the 12 bytes an earlier SHA-256 digest may have left behind the 20 new ones.
    if (length == kSha1Size) memset(bytes_ + kSha1Size, 0, kSha256Size - kSha1Size);
    kind_ = length == kSha1Size ? kSha1 : kSha256;
}

bool FileHash::AssignChecked(const uint8_t* bytes, size_t length) {
    if (length == 0) {
        kind_ = kNone;
        return true;
    }
    if (length != kSha1Size && length != kSha256Size) return false;
    // Twenty zero bytes, the form ToByteVectorOrZero gives for none, thus read back as none.
    bool allZero = true;
    for (size_t i = 0; i < length && allZero; ++i) allZero = bytes[i] == 0;
    if (allZero) {
        kind_ = kNone;
        return true;
    }
    Assign(bytes, length);
    return true;
}

ByteVector FileHash::ToByteVectorOrZero() const {
    if (kind_ == kNone) return ByteVector(kSha1Size, 0);
    return ToByteVector();
}

bool FileHash::operator==(const FileHash& other) const {
    return kind_ == other.kind_ && memcmp(bytes_, other.bytes_, size()) == 0;
}

// None equals an empty vector but not 20 zero bytes, as sizes 0 and 20 differ.
bool FileHash::operator==(const ByteVector& bytes) const {
    return bytes.size() == size() && (bytes.empty() || memcmp(bytes_, bytes.data(), size()) == 0);
}
