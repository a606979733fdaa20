/*
 * Reads and writes magnet links. Parsing cuts a private copy into parameters and hands each
 * decoded pair to ReadParameter, which fills the caller's outputs and records whether the latest
 * hash decoded. Building writes the hash and name first, then appends the two lists, passing the
 * used length from step to step.
 */
#include "sync/util/magnet_link.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/raw_array.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"
#include "sync/util/url_util.h"

namespace {

constexpr char kScheme[] = "magnet:";
constexpr char kUrn[] = "urn:pnih:";
constexpr size_t kHexHashLength = 2 * kMagnetHashSize;
// Base32 carries 5 bits a character: 32 * 5 = 160 bits, the same 20 bytes as 40 hexadecimal
// digits.
constexpr size_t kBase32HashLength = 32;

// The hash text after "urn:pnih:" (any case), or null.
const char* HashText(const char* value) {
    if (value == nullptr || !StrStartsWithNoCase(value, kUrn)) return nullptr;
    return value + sizeof(kUrn) - 1;
}

// The 20-byte folder hash: 1 decoded, 0 not decoded, -1 a text of another
// length, which is no folder hash and leaves the result as it was.
int ReadFolderHash(const char* text, uint8_t* hash, size_t hash_size) {
    size_t length = strlen(text);
    if (length != kHexHashLength && length != kBase32HashLength) return -1;
    // Tested after the length, so a well-sized hash with no room for it counts as a failed read
    // (0), not as an ignored text (-1).
    if (hash_size < kMagnetHashSize) return 0;
    if (length == kHexHashLength) return HexToBytes(hash, text, length, true) ? 1 : 0;
    return Base32DecodeBlock(hash, kMagnetHashSize, text, length) ? 1 : 0;
}

// A hash of any length that fits the caller's buffer. An empty hash is none:
// it would report success with nothing written.
bool ReadPieceHash(const char* text, uint8_t* hash, size_t hash_size, size_t* out_length) {
    size_t length = strlen(text);
    // Two digits make a byte: 40 digits need a hash_size of at least 20.
    if (length == 0 || length / 2 > hash_size) return false;
    if (!HexToBytes(hash, text, length, true)) return false;
    if (out_length) *out_length = length / 2;
    return true;
}

// The array element is the pointer itself, hence &copy and sizeof copy. The heap text then belongs
// to the array's user, who releases it with FreeTextArray; when the copy fails, the entry is left
// out.
void AppendCopy(RawArray* array, const char* text) {
    char* copy = StrDup(text);
    if (copy) array->Append(&copy, 1, sizeof copy);
}

// The caller's out pointers, borrowed for one parse so that ReadParameter can take them together.
struct MagnetOutputs {
    uint8_t* hash;
    size_t hash_size;
    char** name;
    char** fl;
    RawArray* trackers;
    RawArray* web_seeds;
    size_t* hash_length;
};

// One decoded parameter; updates *hash_read when it carried a hash.
void ReadParameter(const char* key, const char* value, const MagnetOutputs& out, bool* hash_read) {
    const char* hash_text = HashText(value);
    if (hash_text && StrStartsWithNoCase(key, "xt")) {
        int decoded = ReadFolderHash(hash_text, out.hash, out.hash_size);
        // A later hash overrides the result of an earlier one. After a good "xt", an "xt.1" of 40
        // characters that does not decode turns the result false, while one of 10 characters (-1)
        // leaves it true.
        if (decoded >= 0) *hash_read = decoded == 1;
        return;
    }
    if (hash_text && StrStartsWithNoCase(key, "pt")) {
        *hash_read = ReadPieceHash(hash_text, out.hash, out.hash_size, out.hash_length);
        return;
    }
    if (value == nullptr) return;
    if (StrStartsWithNoCase(key, "dn")) {
        if (out.name) StrAssignDup(out.name, value);
    } else if (StrStartsWithNoCase(key, "fl")) {
        if (out.fl) StrAssignDup(out.fl, value);
    } else if (StrStartsWithNoCase(key, "tr")) {
        if (out.trackers) AppendCopy(out.trackers, value);
    } else if (StrStartsWithNoCase(key, "ws")) {
        if (out.web_seeds) AppendCopy(out.web_seeds, value);
    }
}

const char* TextAt(const RawArray* texts, int64_t index) {
    // At gives the address of the element, and the element is a char*, so one more dereference
    // reaches the text.
    return *static_cast<const char* const*>(texts->At(index, sizeof(char*)));
}

// Appends "&<key>=<text>" for every text while the buffer has room.
size_t AppendTexts(char* buffer, size_t size, size_t used, const RawArray* texts, const char* key) {
    if (texts == nullptr) return used;
    // Two bytes are the least that hold one character and the NUL. used stays below size, so the
    // subtraction cannot wrap.
    for (int64_t i = 0; i < texts->count && size - used >= 2; ++i) {
        Strfmt_Snprintf(buffer + used, size - used, "&%s=%U", key, TextAt(texts, i));
        // Measures what really stands in the buffer. A text that was cut leaves used at size - 1,
        // which ends the loop.
        used += strlen(buffer + used);
    }
    return used;
}

}  // namespace

bool MagnetParse(const char* link, uint8_t* hash, size_t hash_size, char** out_name, char** out_fl,
                 RawArray* trackers, RawArray* web_seeds, size_t* out_hash_length) {
    // Cleared before the first return, so the caller may free both after any result. Only the name
    // is cleared again on failure: an "fl" value, trackers and web seeds already read stay with
    // the caller even when the result is false.
    if (out_name) *out_name = nullptr;
    if (out_fl) *out_fl = nullptr;
    if (link == nullptr) {
        LogAssertFailed(__FILE__, __LINE__);
        return false;
    }
    if (!StrStartsWithNoCase(link, kScheme)) return false;
    const char* rest = link + sizeof(kScheme) - 1;
    size_t length = strnlen(rest, kMagnetMaxLength);
    if (length >= kMagnetMaxLength) return false;

    // The loop below cuts and decodes in place, which the caller's const link does not allow.
    std::string copy(rest, length);
    char* cursor = copy.data();
    // The character is skipped without being checked. For a bare "magnet:" the cursor stays on the
    // NUL, and the loop runs once with an empty key and finds no hash.
    if (*cursor) ++cursor;  // the '?'
    const MagnetOutputs out{hash,     hash_size, out_name,       out_fl,
                            trackers, web_seeds, out_hash_length};
    bool hash_read = false;
    while (cursor) {
        char* key = cursor;
        // The order matters: '&' first, so that the search for '=' stays inside this parameter,
        // and decoding last, so that an encoded separator remains text. "dn=a%26b" gives the name
        // "a&b", not two parameters.
        cursor = StrCutAt(key, '&');
        char* value = StrCutAt(key, '=');
        UrlDecodeInPlace(key);
        if (value) UrlDecodeInPlace(value);
        ReadParameter(key, value, out, &hash_read);
    }
    if (!hash_read && out_name) FreeAndClear(out_name);
    return hash_read;
}

size_t MagnetBuild(char* buffer, size_t size, const uint8_t* hash, const char* name,
                   const RawArray* trackers, const RawArray* web_seeds) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (size <= kMagnetHashSize) return 0;
    // A heap text that may be null, in which case the link gets an empty name; freed once it has
    // been formatted.
    char* utf8_name = TStrToUtf8N(name ? name : "", nullptr, static_cast<size_t>(-1));
    Strfmt_Snprintf(buffer, size, "magnet:?xt=urn:pnih:%H&dn=%U", hash, utf8_name ? utf8_name : "");
    free(utf8_name);
    size_t used = strlen(buffer);
    // Trackers come first, so when space runs out the web seeds are the first to be lost.
    used = AppendTexts(buffer, size, used, trackers, "tr");
    return AppendTexts(buffer, size, used, web_seeds, "ws");
}

void FreeTextArray(RawArray* texts) {
    if (texts == nullptr) return;
    for (int64_t i = 0; i < texts->count; ++i)
        free(*static_cast<char**>(texts->At(i, sizeof(char*))));
    // Only the count is reset, which makes a second call harmless; the array's own storage is not
    // released here.
    texts->count = 0;
}
