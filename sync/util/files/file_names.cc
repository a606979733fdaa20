#include "sync/util/files/file_names.h"

#include <cstring>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/util/string/utf8.h"
#include "sync/util/url_util.h"

namespace {

// One character of a name: where its bytes start, how many there are, and
// its width in the unit being counted (UTF-16 units or bytes).
struct NameChar {
    size_t begin;
    size_t bytes;
    size_t width;
};

enum class Measure { kUtf16Units, kBytes };

// A character starts at every byte that is not a UTF-8 continuation byte, so
// a cut between two of them never splits a character; in UTF-16 a four-byte
// character is a surrogate pair.
std::vector<NameChar> SplitChars(const std::string& name, Measure measure) {
    std::vector<NameChar> chars;
    for (size_t i = 0; i < name.size(); ++i) {
        if (!chars.empty() && !IsNotUtf8Continuation(static_cast<uint8_t>(name[i]))) {
            ++chars.back().bytes;
            continue;
        }
        chars.push_back(NameChar{i, 1, 0});
    }
    for (NameChar& c : chars) {
        c.width = measure == Measure::kBytes ? c.bytes : (c.bytes == 4 ? 2 : 1);
    }
    return chars;
}

size_t WidthOf(const std::vector<NameChar>& chars, size_t from, size_t to) {
    size_t width = 0;
    for (size_t i = from; i < to; ++i) width += chars[i].width;
    return width;
}

// The end of the longest run from `from` (not past `to`) whose width fits.
size_t PrefixEnd(const std::vector<NameChar>& chars, size_t from, size_t to, size_t budget) {
    size_t end = from;
    while (end < to && chars[end].width <= budget) budget -= chars[end++].width;
    return end;
}

// The start of the longest run that ends at `to` and whose width fits.
size_t SuffixStart(const std::vector<NameChar>& chars, size_t to, size_t budget) {
    size_t start = to;
    while (start > 0 && chars[start - 1].width <= budget) budget -= chars[--start].width;
    return start;
}

std::string Bytes(const std::string& name, const std::vector<NameChar>& chars, size_t from,
                  size_t to) {
    if (from >= to) return std::string();
    return name.substr(chars[from].begin,
                       chars[to - 1].begin + chars[to - 1].bytes - chars[from].begin);
}

size_t ExtensionLength(const std::string& name) {
    const char* extension = PathGetExtension(name.c_str());
    return extension ? strlen(extension) + 1 : 0;
}

// The cut itself, once the name (split into `chars`) is known to be too long.
std::string Shorten(const std::string& name, const std::vector<NameChar>& chars, size_t limit,
                    size_t extension) {
    const size_t count = chars.size();
    const size_t ext_start = SuffixStart(chars, count, extension);
    if (limit / 3 >= extension) {
        const size_t base_end = PrefixEnd(chars, 0, ext_start, limit - extension);
        return Bytes(name, chars, 0, base_end) + Bytes(name, chars, ext_start, count);
    }
    const size_t base_end = PrefixEnd(chars, 0, ext_start, limit * 2 / 3);
    const size_t room = limit - WidthOf(chars, 0, base_end);
    const size_t ext_end = PrefixEnd(chars, ext_start, count, room);
    return Bytes(name, chars, 0, base_end) + Bytes(name, chars, ext_start, ext_end);
}

}  // namespace

bool IsValidFileName(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsFileNameLengthValid(const std::string& name) {
    return name.size() <= kMaxFileNameBytes;
}

std::string TruncateFileName(const std::string& name, size_t limit, size_t extension_length) {
    if (name.size() <= limit) return name;
    if (extension_length > name.size()) {
        SOFT_ASSERT(false);
        extension_length = name.size();
    }
    if (extension_length == 0) extension_length = ExtensionLength(name);
    if (name.find('\0') != std::string::npos || !IsValidUtf8(name.c_str())) return name;
    const std::vector<NameChar> units = SplitChars(name, Measure::kUtf16Units);
    if (WidthOf(units, 0, units.size()) <= limit) return name;
    return Shorten(name, units, limit, extension_length);
}

std::string LimitFileNameLength(const std::string& name) {
    std::string limited = TruncateFileName(name, kMaxFileNameLength, 0);
    // Still too many bytes for the volume: characters beyond ASCII, or text
    // that is not UTF-8 at all, which the rule above leaves alone.
    if (limited.size() > kMaxFileNameLength) {
        limited = Shorten(limited, SplitChars(limited, Measure::kBytes), kMaxFileNameLength,
                          ExtensionLength(limited));
    }
    return limited;
}

void ReplaceTrailingDotsAndSpaces(std::string* name) {
    for (size_t i = name->size(); i > 0 && ((*name)[i - 1] == '.' || (*name)[i - 1] == ' '); --i) {
        (*name)[i - 1] = '_';
    }
}
