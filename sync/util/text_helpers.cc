/*
 * Parses and builds short texts. Both integer parsers share one clamping routine and differ only
 * in how they view its 32 bits. SplitCommandLine collects arguments in a vector and then hands out
 * heap copies that FreeStringArray releases. BuildQueryString formats each parameter into a
 * temporary heap text and copies it only once it is known to fit.
 */
#include "sync/util/text_helpers.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"

namespace {

// Clamps in 64 bits, then keeps the low 32. "5000000000" becomes 4294967295, which ParseInt32
// returns as -1; "-3000000000" becomes -2147483648. Clamping does not clear *ok.
uint32_t ParseClamped(const char* text, bool* ok) {
    int64_t value = 0;
    bool parsed = text != nullptr && StrToInt64(text, &value) == kStrToIntOk;
    if (ok) *ok = parsed;
    if (!parsed) return 0;
    if (value < INT32_MIN) value = INT32_MIN;
    if (value > int64_t{UINT32_MAX}) value = UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// One argument starting at *cursor; advances the cursor past it.
std::string NextArgument(const char** cursor) {
    const char* p = *cursor;
    std::string argument;
    // Quotes count only at the start of an argument: a"b c" splits into a"b and c", with the
    // quotes kept.
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
            if (*p == '\\' && p[1] == '"') ++p;
            argument.push_back(*p);
        }
        // The closing quote ends the argument even without a blank after it, so "a"b gives a and
        // b. An unclosed quote takes the rest of the line.
        if (*p == '"') ++p;
    } else {
        while (*p && *p != ' ' && *p != '\t') argument.push_back(*p++);
    }
    *cursor = p;
    return argument;
}

}  // namespace

int32_t ParseInt32(const char* text, bool* ok) {
    return static_cast<int32_t>(ParseClamped(text, ok));
}

uint32_t ParseUInt32(const char* text, bool* ok) {
    return ParseClamped(text, ok);
}

char* HashToHex(char* buffer, size_t size, const uint8_t* hash) {
    // The whole text needs 41 bytes, the 40 digits and the NUL.
    Strfmt_Snprintf(buffer, size, "%H", hash);
    return buffer;
}

bool HasComOrNetSuffix(const char* text) {
    if (text == nullptr) return false;
    // Only the last dot counts: "a.com.org" and "a.com/x" are both refused.
    const char* dot = strrchr(text, '.');
    return dot != nullptr && (strcasecmp(dot, ".com") == 0 || strcasecmp(dot, ".net") == 0);
}

bool HasValidHashTag(const uint8_t* record) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is taken straight from OpenSSL: the foundation layer sits
    // below the cryptography wrappers.
    if (EVP_Digest(record, 18, digest, &length, EVP_sha1(), nullptr) != 1) return false;
    return memcmp(record + 18, digest, 2) == 0;
}

int MultiStringIndexOfExact(const char* text, const char* multi) {
    return MultiStringIndexOf(multi, text, true);
}

int SplitCommandLine(const char* command_line, char*** out_args) {
    *out_args = nullptr;
    if (command_line == nullptr) return 0;
    std::vector<std::string> arguments;
    const char* cursor = command_line;
    for (;;) {
        while (*cursor == ' ' || *cursor == '\t') ++cursor;
        if (*cursor == '\0') break;
        // An empty pair of quotes adds an empty argument, which is counted like the others.
        arguments.push_back(NextArgument(&cursor));
    }
    if (arguments.empty()) return 0;
    char** args = new char*[arguments.size()];
    // The texts are released with free and the array with delete[], so FreeStringArray must be
    // given this same count.
    for (size_t i = 0; i < arguments.size(); ++i) args[i] = StrDup(arguments[i].c_str());
    *out_args = args;
    return static_cast<int>(arguments.size());
}

void FreeStringArray(char** args, int count) {
    if (args == nullptr) return;
    for (int i = 0; i < count; ++i) free(args[i]);
    delete[] args;
}

size_t BuildQueryString(char* buffer, size_t size, const QueryParameter* parameters, int count,
                        uint32_t flags) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    size_t used = 0;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        const QueryParameter& parameter = parameters[i];
        // A skipped parameter leaves first unchanged, so the '?' goes to the first one actually
        // written.
        if (parameter.value == nullptr && !(flags & kQueryWriteNullValues)) continue;
        char separator = first && (flags & kQueryStartWithQuestionMark) ? '?' : '&';
        first = false;
        // The format comes from the caller's table, so it is checked only at run time.
        char* piece = Strfmt_Asprintf(parameter.format, parameter.value);
        size_t length = piece ? strlen(piece) : 0;
        // The separator, the piece and the NUL must all fit. With size 8 and the pieces "a=1" and
        // "b=2", the first brings used to 4; the second needs 4 + 1 + 3 = 8, so the call returns
        // 12 and leaves the first in place. A result below size therefore means that everything
        // fitted.
        if (piece == nullptr || used + 1 + length >= size) {
            free(piece);
            buffer[used] = '\0';
            return size + used;
        }
        buffer[used++] = separator;
        memcpy(buffer + used, piece, length);
        used += length;
        buffer[used] = '\0';
        free(piece);
    }
    return used;
}
