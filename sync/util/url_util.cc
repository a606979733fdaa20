/*
 * Decodes, parses and cuts up links, addresses, paths and "key: value" texts. Ownership differs by
 * function: the ones returning char* from StrDup, StrNDup or malloc give the caller a heap text,
 * the in-place ones return their argument, and NextPathComponent returns a text held in the
 * calling thread's slot. The std::string versions wrap the heap ones and free the intermediate
 * result. ParseKeyValueText fills a record through a table of names and offsets, with
 * SetBoolFieldFromText usable as a setter for flags.
 */
#include "sync/util/url_util.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sync/logging/pnlog.h"
#include "sync/util/file_kinds.h"
#include "sync/util/files/env.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"
#include "sync/util/thread_local_state.h"
#include "sync/util/util_helpers.h"

namespace {

// Any character is accepted: the low four bits, plus 9 above '9' (which is
// right for hex letters of either case).
int LooseNibble(char c) {
    // 'a' is 0x61, so 1 + 9 = 10. Letters past F go beyond a nibble: 'G' gives 7 + 9 = 16.
    return (c & 0x0F) + (c > '9' ? 9 : 0);
}

bool IsKeyValueBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsRegularFile(const char* path) {
    struct stat info;
    // Lstat does not follow links, so a symbolic link does not count as a regular file.
    return Env::Default().Lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Writing never overtakes reading, because each step writes one byte and reads one or three.
// "a%20b+c" becomes "a b c" and returns 5. A '%' with fewer than two characters after it is copied
// as it is.
size_t UrlDecodeInPlace(char* text) {
    char* out = text;
    const char* in = text;
    while (*in) {
        if (*in == '+') {
            *out++ = ' ';
            ++in;
        } else if (*in == '%' && in[1] && in[2]) {
            int high = LooseNibble(in[1]);
            // Real hex digits are tried first and the loose rule is the fallback: "%4G" gives 4 *
            // 16 + 16 = 80, the letter P.
            int low = HexDigitValue(in[2]);
            if (low < 0) low = LooseNibble(in[2]);
            *out++ = static_cast<char>((high << 4) + low);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

size_t UrlDecode(std::string& text) {
    std::string copy = text;
    UrlDecodeInPlace(copy.data());
    // The copy still has its old size, with leftover bytes behind the new NUL. Assigning from
    // c_str() drops them, along with anything after a decoded %00.
    text.assign(copy.c_str());
    return text.size();
}

char* EscapeSpaces(const char* text, size_t* out_length) {
    std::string escaped = EscapeSpacesString(text ? text : "");
    if (out_length) *out_length = escaped.size();
    // The caller owns this text. A '%' already present is not escaped again, as only spaces are
    // replaced.
    return StrDup(escaped.c_str());
}

std::string EscapeSpacesString(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == ' ') {
            escaped += "%20";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

const char* IsWebLink(const char* text) {
    if (!text) return nullptr;
    for (const char* scheme : {"http://", "https://", "magnet:?"}) {
        // The result is the start of the whole link, not the part after the scheme.
        if (StrStartsWithNoCase(text, scheme)) return text;
    }
    return nullptr;
}

bool IsUdpLink(const char* text) {
    return text && StrStartsWithNoCase(text, "udp://");
}

// Needs length / 2 bytes at out and a text that ends exactly at length. Without strict, a bad
// digit counts as 0, so "g1" gives 0x01. Bytes before a failure have already been written.
bool HexToBytes(uint8_t* out, const char* text, size_t length, bool strict) {
    if (length % 2 != 0) return false;
    for (size_t i = 0; i < length; i += 2) {
        // A text shorter than `length` cannot succeed; stop before reading past it.
        if (text[i] == '\0' || text[i + 1] == '\0') return false;
        int high = HexDigitValue(text[i]);
        int low = HexDigitValue(text[i + 1]);
        if (strict && (high < 0 || low < 0)) return false;
        out[i / 2] = static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
    }
    return text[length] == '\0';
}

void* MemDup(const void* bytes, size_t size) {
    if (!bytes) return nullptr;
    // Size 0 still allocates one byte, so a null result means a null input or no memory.
    void* copy = malloc(size ? size : 1);
    if (copy) memcpy(copy, bytes, size);
    return copy;
}

char* TStrToUtf8N(const char* text, size_t* out_length, size_t length) {
    if (!text) return nullptr;
    // The largest size_t asks for the length to be measured; any other length is copied in full,
    // even across a NUL.
    if (length == static_cast<size_t>(-1)) length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    if (out_length) *out_length = length;
    return copy;
}

char* Strfmt_AsprintfLen(size_t* out_length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = Strfmt_VasprintfLen(format, out_length, args);
    va_end(args);
    return text;
}

uint32_t ParseIPv4(const char* text, bool* ok) {
    if (ok) *ok = false;
    if (!text) {
        SOFT_ASSERT(false);
        return 0xFFFFFFFF;
    }
    uint32_t address = 0;
    const char* part = text;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        // strtoul sets errno only on an error, so an old ERANGE would otherwise reject a good
        // part.
        errno = 0;
        unsigned long value = strtoul(part, &end, 10);
        if (errno == ERANGE || value > 255) return 0xFFFFFFFF;
        // The first three parts must stop at a dot, which also keeps part = end + 1 from stepping
        // past the NUL while the loop goes on.
        if (i < 3 ? *end != '.' : *end != '\0') return 0xFFFFFFFF;
        address = address << 8 | static_cast<uint32_t>(value);
        part = end + 1;
    }
    if (ok) *ok = true;
    return address;
}

std::array<uint8_t, 16> ParseIPv6(const char* text, bool* ok) {
    std::array<uint8_t, 16> bytes{};
    bool accepted = text && inet_pton(AF_INET6, text, bytes.data()) == 1;
    // "::" is accepted and is 16 zero bytes, so callers need the flag rather than the bytes.
    if (ok) *ok = accepted;
    return bytes;
}

const char* PathGetFileName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char* PathGetExtension(const char* path) {
    // Searching just the last component keeps "/a.b/file" from having an extension. "file." gives
    // an empty text, not null.
    const char* dot = strrchr(PathGetFileName(path), '.');
    return dot ? dot + 1 : nullptr;
}

char* PathStripExtension(const char* path) {
    const char* extension = PathGetExtension(path);
    if (!extension) return StrDup(path);
    // extension - 1 is the dot. For "/a/b.tar.gz" it lies at index 8, which leaves "/a/b.tar".
    return StrNDup(path, static_cast<size_t>(extension - 1 - path));
}

char* PathTrimTrailingSlashes(char* path) {
    size_t length = strlen(path);
    while (length > 3 && path[length - 1] == '/') path[--length] = '\0';
    return path;
}

char* PathCutLastComponent(char* path) {
    char* slash = strrchr(path, '/');
    if (!slash) return path;
    // A slash among the first three characters is kept: "/a/b" becomes "/a/" and "/a" becomes "/",
    // while "/abc/d" becomes "/abc".
    if (slash - path < 3) {
        slash[1] = '\0';
    } else {
        *slash = '\0';
    }
    return path;
}

// Repeated calls walk the path: "a//b" gives "a", then "b", then null. A leading slash first gives
// an empty component. Each result lasts until the thread's next SetThreadLocalText, so copy it to
// keep it.
const char* NextPathComponent(const char** cursor) {
    if (!cursor || !*cursor || !**cursor) return nullptr;
    const char* start = *cursor;
    const char* end = strchr(start, '/');
    if (!end) {
        *cursor = nullptr;
        return SetThreadLocalText(StrDup(start));
    }
    char* component = StrNDup(start, static_cast<size_t>(end - start));
    while (*end == '/') ++end;
    *cursor = *end ? end : nullptr;
    return SetThreadLocalText(component);
}

std::string GetCanonicalPathString(const std::string& path) {
    char* canonical = GetCanonicalPath(path.c_str());
    if (!canonical) return std::string();
    std::string result = canonical;
    free(canonical);
    return result;
}

std::string JoinCanonicalPath(const std::string& base, const std::string& name) {
    char* joined = PathJoin(base.c_str(), name.c_str());
    if (!joined) return std::string();
    std::string result = GetCanonicalPathString(joined);
    free(joined);
    return result;
}

char* MakeUniquePath(const char* base, const char* extension) {
    if (!base || !extension) {
        SOFT_ASSERT(false);
        return nullptr;
    }
    // Counts up from the current time plus one until no regular file has the name. Nothing is
    // created, so another process can still take it before the caller does. The result is a heap
    // text.
    for (unsigned n = static_cast<unsigned>(time(nullptr)) + 1;; ++n) {
        char* candidate = Strfmt_Asprintf("%s.%u.%s", base, n, extension);
        if (!candidate || !IsRegularFile(candidate)) return candidate;
        free(candidate);
    }
}

bool HasUtf8Bom(const char* text) {
    // The bytes are tested in order, so a shorter NUL-terminated text is not read past its end.
    return text && static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
           static_cast<uint8_t>(text[2]) == 0xBF;
}

// Parses "key: value" lines in a writable text: the colon is briefly replaced by NUL so that the
// key can be compared, then put back. Keys must match exactly, including case and any blank before
// the colon. Unknown keys are skipped, and parsing ends when no colon is left.
void ParseKeyValueText(const KeyValueField* fields, int count, char* text, size_t length,
                       void* record, KeyValueSetter setter) {
    char* end = text + length;
    char* line = text;
    if (length >= 3 && HasUtf8Bom(text)) line += 3;
    if (count < 1) return;
    while (line < end) {
        char* colon = static_cast<char*>(memchr(line, ':', static_cast<size_t>(end - line)));
        if (!colon) return;
        char* value = colon + 1;
        char* value_end = value;
        while (value_end < end && *value_end != '\n' && *value_end != '\0') ++value_end;
        // Saved before trimming moves value_end back. For "name: Bob \r\n" the value becomes "Bob"
        // with length 3, while the next line is still sought from the newline.
        char* next_line = value_end;
        while (value < value_end && IsKeyValueBlank(*value)) ++value;
        while (value_end > value && IsKeyValueBlank(value_end[-1])) --value_end;

        *colon = '\0';
        for (int i = 0; i < count; ++i) {
            if (strcmp(line, fields[i].name) != 0) continue;
            size_t value_length = static_cast<size_t>(value_end - value);
            if (setter) {
                // The value points into the text and has no NUL of its own, so a setter must go by
                // the length.
                setter(record, fields[i].offset, value, value_length);
            } else {
                char* copy = StrNDup(value, value_length);
                // Without a setter the field must be a char*; it receives a heap copy that the
                // record then owns.
                memcpy(static_cast<char*>(record) + fields[i].offset, &copy, sizeof copy);
            }
            break;
        }
        *colon = ':';

        line = next_line;
        while (line < end && IsKeyValueBlank(*line)) ++line;
    }
}

void SetBoolFieldFromText(void* record, size_t offset, const char* value, size_t length) {
    // The length is tested first because the value is not terminated. "TRUE" gives 1; "1" and
    // "yes" give 0. The field must be one byte wide.
    bool is_true = length == 4 && strncasecmp(value, "true", 4) == 0;
    static_cast<uint8_t*>(record)[offset] = is_true ? 1 : 0;
}
