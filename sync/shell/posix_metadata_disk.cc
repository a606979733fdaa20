/*
 * Reads metadata records from extended attributes or whole files and converts between wide text
 * and UTF-8 for the paths and owner names. Read turns the path into UTF-8 and then chooses by the
 * stream argument: null reads the file itself, a name reads that attribute. Both ways refuse
 * records above kMaxMetadataRecord and tell an item that could not be opened from one that could
 * not be read in full. The output is left empty whenever a read does not succeed.
 */
#ifndef _WIN32

#include "sync/shell/posix_metadata_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace shell {
namespace {

// Surrogates and values above 0x10FFFF have no UTF-8 form and are written as U+FFFD. The rest take
// one to four bytes, six bits in each byte after the first: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string* out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

MetadataDisk::ReadResult ReadAttribute(const std::string& path, const std::string& name,
                                       std::vector<uint8_t>* out) {
    // A null buffer of size 0 asks only for the length. The "l" variant looks at a symbolic link
    // itself, not its target. Any failure here, such as a missing attribute, counts as not opened.
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return MetadataDisk::ReadResult::kNotOpened;
    if (static_cast<size_t>(size) > kMaxMetadataRecord)
        return MetadataDisk::ReadResult::kUnreadable;
    out->resize(static_cast<size_t>(size));
    // An attribute that exists but is empty is a successful read. A second call with size 0 would
    // only ask for the length again.
    if (size == 0) return MetadataDisk::ReadResult::kRead;
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), out->data(), out->size());
    // The value can change between the two calls. A shorter one returns another count and a longer
    // one fails with -1; both are refused, so no partial record gets out.
    if (got != size) {
        out->clear();
        return MetadataDisk::ReadResult::kUnreadable;
    }
    return MetadataDisk::ReadResult::kRead;
}

MetadataDisk::ReadResult ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, which then
    // counts as not opened.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return MetadataDisk::ReadResult::kNotOpened;
    struct stat info {};
    auto result = MetadataDisk::ReadResult::kUnreadable;
    // The checks use the open descriptor, so they describe the very file that is read, even if the
    // path is renamed meanwhile.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) <= kMaxMetadataRecord) {
        out->resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < out->size()) {
            const ssize_t n = read(fd, out->data() + done, out->size() - done);
            // A read may return fewer bytes than asked or be interrupted by a signal, so the loop
            // goes on until the buffer is full. Zero means the file has shrunk since fstat; the
            // record is then incomplete and is refused.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == out->size()) result = MetadataDisk::ReadResult::kRead;
    }
    close(fd);
    if (result != MetadataDisk::ReadResult::kRead) out->clear();
    return result;
}

}  // namespace

// Takes each wchar_t as a whole code point, which fits Linux, where it has 32 bits. A UTF-16
// surrogate pair would come out as two U+FFFD.
std::string WideToUtf8Posix(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(&out, static_cast<uint32_t>(c));
    return out;
}

std::wstring Utf8ToWidePosix(const std::string& text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte tell how many bytes follow: 0xE2 >> 4 is 14, so two. The
        // 9 marks a byte that cannot start a character, and fails the test for at most 3 below.
        size_t extra = b < 0x80         ? 0
                       : (b >> 5) == 6  ? 1
                       : (b >> 4) == 14 ? 2
                       : (b >> 3) == 30 ? 3
                                        : 9;
        uint32_t c = extra == 0   ? b
                     : extra == 1 ? (b & 0x1F)
                     : extra == 2 ? (b & 0x0F)
                                  : (b & 0x07);
        bool valid = extra <= 3;
        for (size_t k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size()) {
                valid = false;
                break;
            }
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        // Skips only one byte, so decoding picks up again at the next possible start. A text cut
        // off after E2 82 gives two U+FFFD, one for each byte.
        if (!valid) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return out;
}

MetadataDisk::ReadResult PosixMetadataDisk::Read(const std::wstring& path, const wchar_t* stream,
                                                 std::vector<uint8_t>* out) const {
    out->clear();
    const std::string file = WideToUtf8Posix(path);
    if (stream == nullptr) return ReadWholeFile(file, out);
    return ReadAttribute(file, "user." + WideToUtf8Posix(stream), out);
}

// Everything that exists and is not a directory counts, a symbolic link included, since lstat does
// not follow it. A path that cannot be examined gives false.
bool PosixMetadataDisk::IsFile(const std::wstring& path) const {
    struct stat info {};
    return lstat(WideToUtf8Posix(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::wstring PosixMetadataDisk::DecodeOwner(const std::string& bytes) const {
    return Utf8ToWidePosix(bytes);
}

}  // namespace shell

#endif  // !_WIN32
