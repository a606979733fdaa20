/*
 * Turns bencoded bytes into a BencEntity tree and renders such a tree as bencode, JSON, key=value
 * text, XML or a log line. It also splits a URL query into a dictionary. The tokenizer hands out
 * pointers into the caller's buffer, and ParseTokens builds the tree from them with an explicit
 * stack, emptying the target when the input is malformed. Bencode output measures the tree first
 * and then fills memory of exactly that size, so the tree must not change in between. The text
 * writers append to a std::string, which thin wrappers copy into a malloc block or a StringBuffer.
 */
#include "sync/util/benc_parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sync/logging/pnlog.h"
#ifndef _WIN32
// The Windows shell libraries carry the parser without the state files.
#include "sync/util/files/file_guard.h"
#endif
#include "sync/util/raw_array.h"
#include "sync/util/url_util.h"

namespace {

bool IsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// strtoll semantics over a counted text that need not be NUL-terminated: an
// optional '-', decimal digits, saturation at the 64-bit limits; an empty or
// sign-only text is 0.
int64_t DecimalValue(const uint8_t* text, size_t len) {
    // Parsing stops at the first byte that is not a digit, so "12x" gives 12.
    size_t i = 0;
    bool negative = false;
    if (i < len && text[i] == '-') {
        negative = true;
        ++i;
    }
    // The magnitude is collected unsigned because the negative side reaches one further than the
    // positive side: 2^63 against 2^63 - 1.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    for (; i < len && IsDigit(text[i]); ++i) {
        unsigned digit = text[i] - '0';
        // Testing before the multiplication keeps value from passing the limit. With the positive
        // limit 9223372036854775807 and value 922337203685477580, a next digit 7 gives (limit - 7)
        // / 10 = 922337203685477580 and is accepted. A digit 8 gives 922337203685477579, so the
        // result saturates.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    // 2^63 does not fit a positive int64_t, so the lowest value is returned directly instead of
    // being made by negation.
    if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

// Scalars that EmitBencode can write. Keep this in step with its switch: a type accepted here but
// not written there would leave a key without a value.
bool IsWritableScalar(BencType type) {
    return type == BENC_INT || type == BENC_INT64 || type == BENC_BOOL || type == BENC_STRING;
}

template <typename Integer>
void AppendDecimal(std::string* out, Integer value) {
    // The longest 64-bit integer text is 20 characters, so the conversion cannot run out of room
    // and res.ec needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out->append(buf, static_cast<size_t>(res.ptr - buf));
}

// Bytes other than ASCII letters, digits and "-./_~" become '%' and two
// lower-case hex digits.
void PercentEncodeTo(std::string* out, const char* bytes, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        // The unsigned type keeps c >> 4 within 0..15 for bytes from 0x80 up; a signed char could
        // index kHex with a negative number. Byte 0xE9 becomes "%e9".
        uint8_t c = static_cast<uint8_t>(bytes[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
                    c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) {
            out->push_back(static_cast<char>(c));
        } else {
            out->push_back('%');
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        }
    }
}

// Copies text into a malloc block that the caller releases with free. The block is NUL-terminated
// in either case; extra_nul just decides whether the reported length counts that NUL, so "{}"
// reports 3 with extra_nul 1 and 2 with 0. When allocation fails the result is null and *len_out
// keeps its old value.
char* DetachToHeap(const std::string& text, size_t extra_nul, size_t* len_out) {
    size_t n = text.size();
    char* mem = static_cast<char*>(malloc(n + 1));
    if (!mem) return nullptr;
    memcpy(mem, text.data(), n);
    mem[n] = 0;
    if (len_out) *len_out = n + extra_nul;
    return mem;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokenizer

BencToken BencParser::NextToken(const uint8_t** bytes, size_t* len) {
    *bytes = nullptr;
    *len = 0;
    if (cursor_ == end_) return BENC_TOKEN_EOF;
    if (cursor_ > end_) {
        SOFT_ASSERT(!"parser cursor past the end");
        return BENC_TOKEN_ERROR;
    }
    // The type byte is consumed before it is judged, so after an unknown byte the cursor already
    // stands behind it.
    uint8_t b = *cursor_++;
    switch (b) {
        case 'l':
            *bytes = cursor_;
            return BENC_TOKEN_LIST;
        case 'd':
            *bytes = cursor_;
            return BENC_TOKEN_DICT;
        case 'e':
            *bytes = cursor_;
            return BENC_TOKEN_END;
        case 'i': {
            // The token carries the integer's text, not its value: "i-42e" yields "-42" with
            // length 3, and DecimalValue converts it later. A closing 'e' is stepped over here, as
            // the next call would otherwise take it for the end of the enclosing container.
            const uint8_t* start = cursor_;
            if (cursor_ < end_ && *cursor_ == '-') ++cursor_;
            while (cursor_ < end_ && IsDigit(*cursor_)) ++cursor_;
            size_t n = static_cast<size_t>(cursor_ - start);
            if (cursor_ < end_) {
                if (*cursor_ == 'e') {
                    ++cursor_;
                } else if (*cursor_ == ':') {
                    // No writer produces this form; reading it would mean
                    // guessing where the integer ends.
                    return BENC_TOKEN_ERROR;
                }
            }
            *bytes = start;
            *len = n;
            return BENC_TOKEN_INT;
        }
        default:
            break;
    }
    if (!IsDigit(b)) return BENC_TOKEN_ERROR;
    // The first length digit was consumed as the type byte, so n starts from it: for "12:" n is 1
    // here and 1 * 10 + 2 = 12 after the loop's first round.
    uint64_t n = b - '0';
    for (;;) {
        if (cursor_ == end_) return BENC_TOKEN_ERROR;
        uint8_t c = *cursor_++;
        if (c == ':') break;
        if (!IsDigit(c)) return BENC_TOKEN_ERROR;
        // Any length this large runs past the input; stop before overflowing.
        if (n > (uint64_t{1} << 48)) return BENC_TOKEN_ERROR;
        n = n * 10 + (c - '0');
    }
    // Comparing n with the bytes left, rather than cursor_ + n with end_, avoids forming a pointer
    // outside the buffer. A string that ends exactly at end_ is accepted. The token points into
    // the input, so it stays valid no longer than the input does.
    if (n > static_cast<uint64_t>(end_ - cursor_)) return BENC_TOKEN_ERROR;
    *bytes = cursor_;
    *len = static_cast<size_t>(n);
    cursor_ += n;
    return BENC_TOKEN_STRING;
}

// The key is kept as a pointer and not copied, so its text must outlive the parser. A null key is
// treated as an empty one.
BencParserElement::BencParserElement(const uint8_t* begin, const uint8_t* end,
                                     const char* wanted_key)
    : BencParser(begin, end),
      wanted_key_(wanted_key ? wanted_key : ""),
      wanted_len_(strlen(wanted_key ? wanted_key : "")) {}

// The lengths are compared first, so memcmp never reads past the recorded token. Matching is by
// bytes, and a string that only starts with the wanted key does not count.
bool BencParserElement::LastStringIsWanted() const {
    return last_string_ && last_string_len_ == wanted_len_ &&
           memcmp(last_string_, wanted_key_, wanted_len_) == 0;
}

// Passes the base tokenizer's tokens through unchanged and, on the side, records the byte range of
// the value that follows the wanted string. The start is taken before the token is read, so the
// range includes the type byte or length prefix: with "a" wanted, "d1:a3:xyze" gives the span
// "3:xyz".
BencToken BencParserElement::NextToken(const uint8_t** bytes, size_t* len) {
    const uint8_t* start = cursor_;
    BencToken token = BencParser::NextToken(bytes, len);
    // The first match wins. Once its end is known the bookkeeping stops, while the tokens still
    // flow so that the parse can finish.
    if (span_end_) return token;
    switch (token) {
        case BENC_TOKEN_STRING:
        case BENC_TOKEN_INT:
            // The test must come before the current string is recorded below; the other way round,
            // the wanted key would match itself and be taken for its own value.
            if (!span_begin_ && LastStringIsWanted()) {
                span_begin_ = start;
                span_end_ = cursor_;
            }
            if (token == BENC_TOKEN_STRING) {
                last_string_ = *bytes;
                last_string_len_ = *len;
            }
            break;
        case BENC_TOKEN_LIST:
        case BENC_TOKEN_DICT:
            if (!span_begin_ && LastStringIsWanted()) {
                // A container's span stays open until its own END. The depth is noted before the
                // increment: if depth_ is 1 when the wanted list opens, target_depth_ is 1 and
                // depth_ becomes 2. Containers nested inside move depth_ between 2 and higher
                // values, and the END that brings it back to 1 closes the span.
                span_begin_ = start;
                target_depth_ = depth_;
            }
            ++depth_;
            break;
        case BENC_TOKEN_END:
            --depth_;
            if (span_begin_ && target_depth_ != 0 && depth_ == target_depth_) span_end_ = cursor_;
            break;
        default:
            break;
    }
    return token;
}

// ---------------------------------------------------------------------------
// Parse driver

namespace {
// Gives value the type and content of one token. For END, EOF and ERROR it returns false and
// leaves value as it was; ParseTokens sorts those tokens out before it calls.
bool MakeValue(BencToken token, const uint8_t* bytes, size_t len, BencEntity* value) {
    switch (token) {
        case BENC_TOKEN_INT:
            value->SetInt64(DecimalValue(bytes, len));
            return true;
        case BENC_TOKEN_STRING:
            value->SetStringBytes(bytes, len);
            return true;
        case BENC_TOKEN_LIST:
            value->MakeList();
            return true;
        case BENC_TOKEN_DICT:
            value->MakeDict();
            return true;
        default:
            return false;
    }
}

bool IsContainer(const BencEntity* e) {
    return e->IsList() || e->IsDict();
}
}  // namespace

namespace {
// The parse driver over any token source; next(&bytes, &len) yields tokens.
// input_bytes (0 when unknown) sizes the memory the tree is made in.
template <typename NextToken>
bool ParseTokens(BencEntity* target, size_t input_bytes, NextToken&& next) {
    // Clearing comes before the first token is read, so a parse that fails at once does not leave
    // the target's earlier content behind.
    target->FreeMembers();
    benc_detail::ValueArena arena(input_bytes);
    const uint8_t* bytes;
    size_t len;
    BencToken token = next(&bytes, &len);
    // The top level has to be a list or a dictionary; a lone "i5e" or "3:abc" is refused.
    if (token != BENC_TOKEN_LIST && token != BENC_TOKEN_DICT) return false;
    MakeValue(token, bytes, len, target);

    // The containers still open, outermost first. The pointers stay usable because just the
    // innermost container gets new members: a parent list cannot grow, and so cannot move the
    // element pointed to, until that element has been popped.
    std::vector<BencEntity*> open;
    open.reserve(16);
    open.push_back(target);
    while (!open.empty()) {
        BencEntity* top = open.back();
        BencEntity* value = nullptr;
        if (BencArray* list = top->ListPtr()) {
            token = next(&bytes, &len);
            if (token == BENC_TOKEN_END) {
                open.pop_back();
                continue;
            }
            if (token == BENC_TOKEN_EOF || token == BENC_TOKEN_ERROR) break;
            // The new element is still blank here; MakeValue fills it below from the token just
            // read.
            value = &list->emplace_back();
        } else {
            BencMap* map = top->DictPtr();
            token = next(&bytes, &len);
            if (token == BENC_TOKEN_END) {
                open.pop_back();
                continue;
            }
            // Dictionary keys must be strings, so "di1ei2ee" fails here.
            if (token != BENC_TOKEN_STRING) break;
            // Reading the value's token overwrites bytes and len, so the key is saved first. The
            // value's token is also checked before the insertion, so a key without a value never
            // enters the map.
            const uint8_t* key = bytes;
            size_t key_len = len;
            token = next(&bytes, &len);
            if (token == BENC_TOKEN_END || token == BENC_TOKEN_EOF || token == BENC_TOKEN_ERROR)
                break;
            size_t before = map->size();
            // Stored records come with keys in order: hint at the end.
            auto it = map->emplace_hint(
                map->end(), std::piecewise_construct,
                std::forward_as_tuple(reinterpret_cast<const char*>(key), key_len),
                std::forward_as_tuple());
            // emplace_hint does not report whether it inserted, but an unchanged size shows that
            // the key was already there. A repeated key fails the whole parse instead of picking
            // one of the two values.
            if (map->size() == before) break;  // duplicate key
            value = &it->second;
        }
        MakeValue(token, bytes, len, value);
        if (IsContainer(value)) {
            // open.size() counts the target too, so at most kMaxBencNestingDepth containers can be
            // open at once. One more fails the parse; the tree is not cut off at that level.
            if (open.size() >= static_cast<size_t>(kMaxBencNestingDepth)) break;
            open.push_back(value);
        }
    }
    // The loop ends with an empty stack only when the top-level container was closed. Each break
    // leaves at least one container open, which makes this the single place where a failed parse
    // is cleaned up.
    if (!open.empty()) {
        target->FreeMembers();
        return false;
    }
    return true;
}
}  // namespace

// Builds the tree from a tokenizer the caller supplies, through virtual calls. The input length is
// not known here, hence the 0.
bool BencEntity::ParseWith(BencEntity* target, IBencParser* parser) {
    return ParseTokens(target, 0,
                       [parser](const uint8_t** b, size_t* l) { return parser->NextToken(b, l); });
}

// Returns the position just behind the top-level value, or null on failure. Bytes after the value
// are no error: for "leXYZ" the result points at 'X'. A caller that wants the whole input used
// must compare the result with end, as ParseWholeBuffer does.
const uint8_t* BencEntity::Parse(const uint8_t* begin, BencEntity* target, const uint8_t* end) {
    if (!begin || !end || end < begin) {
        target->FreeMembers();
        return nullptr;
    }
    BencParser parser(begin, end);
    // The plain tokenizer called directly: no virtual call per token.
    bool ok = ParseTokens(
        target, static_cast<size_t>(end - begin),
        [&parser](const uint8_t** b, size_t* l) { return parser.BencParser::NextToken(b, l); });
    return ok ? parser.Cursor() : nullptr;
}

// Parses like Parse and also reports where the wanted key's value lies in the input, as span[0] up
// to but not including span[1]. The pointers refer to the caller's buffer. Both are null when the
// key was not found or the parse failed, so a non-null result alone does not mean there is a span.
// With a null span the call returns before it touches target.
const uint8_t* BencEntity::ParseElementSpan(const uint8_t* begin, BencEntity* target,
                                            const uint8_t* end, const char* wanted_key,
                                            const uint8_t** span) {
    if (!span) {
        SOFT_ASSERT(!"span out missing");
        return nullptr;
    }
    span[0] = span[1] = nullptr;
    if (!begin || !end || end < begin) {
        target->FreeMembers();
        return nullptr;
    }
    BencParserElement parser(begin, end, wanted_key);
    if (!ParseWith(target, &parser)) return nullptr;
    if (parser.SpanBegin() && parser.SpanEnd()) {
        span[0] = parser.SpanBegin();
        span[1] = parser.SpanEnd();
    }
    return parser.Cursor();
}

const uint8_t* BencEntity::ParseBytes(const ByteVector& bytes, BencEntity* target) {
    if (bytes.empty()) {
        target->FreeMembers();
        return nullptr;
    }
    return Parse(bytes.data(), target, bytes.data() + bytes.size());
}

// Unlike DecimalValue this needs a NUL-terminated text, and strtoll also accepts leading white
// space and a '+'. A null text sets 0.
void BencEntity::SetInt64FromDecimal(const char* text) {
    SetInt64(text ? strtoll(text, nullptr, 10) : 0);
}

#ifndef _WIN32
namespace {
// Content check of state files: exactly one list or dictionary fills the buffer.
bool ParseWholeBuffer(const uint8_t* data, size_t len, void* context) {
    BencEntity* target = static_cast<BencEntity*>(context);
    const uint8_t* end = data + len;
    // A complete value followed by extra bytes also parses, so the stop position is compared with
    // the end. On a mismatch the finished tree is dropped again, because it must not outlive a
    // failed check.
    const uint8_t* stop = BencEntity::Parse(data, target, end);
    if (stop == end) return true;
    target->FreeMembers();
    return false;
}
}  // namespace

// The target is cleared first, so it is empty even if loading ends before the content check is
// called. The check fills the target itself, through the context pointer.
int BencEntity::ParseFile(BencEntity* target, const char* path) {
    target->FreeMembers();
    return LoadGuardedFile(path, ParseWholeBuffer, target);
}
#endif

// ---------------------------------------------------------------------------
// Bencode writer
//
// Two walks over the tree with one emitter: the first counts the bytes, the
// second writes them into memory sized once. Growing a buffer as it fills
// copies a large record several times over and faults in fresh pages each
// time; counting first costs a walk that reads only lengths and numbers.

namespace {
// Entry n is 10^n, except that entry 0 is 0 instead of 1: that makes DecimalDigits count one digit
// for the value 0.
constexpr uint64_t kPowersOfTen[] = {0,
                                     10ULL,
                                     100ULL,
                                     1000ULL,
                                     10000ULL,
                                     100000ULL,
                                     1000000ULL,
                                     10000000ULL,
                                     100000000ULL,
                                     1000000000ULL,
                                     10000000000ULL,
                                     100000000000ULL,
                                     1000000000000ULL,
                                     10000000000000ULL,
                                     100000000000000ULL,
                                     1000000000000000ULL,
                                     10000000000000000ULL,
                                     100000000000000000ULL,
                                     1000000000000000000ULL,
                                     10000000000000000000ULL};

// Estimates the digits from the bit length, then corrects by one table lookup. 1000 has 10 bits,
// 10 * 1233 >> 12 is 3, and 1000 >= 10^3 adds one to make 4. 999 also has 10 bits but stays below
// 10^3, so it is 3. The largest value has 64 bits, which gives 19, the last index of the table.
size_t DecimalDigits(uint64_t value) {
    // 1233 / 4096 is just above log10(2): the guess is the digit count or one
    // more, and the table settles which.
    const size_t guess = static_cast<size_t>(64 - std::countl_zero(value | 1)) * 1233 >> 12;
    return guess + (value >= kPowersOfTen[guess] ? 1 : 0);
}

// The sign takes one character. Negating in unsigned arithmetic keeps INT64_MIN defined: it
// becomes 2^63, with 19 digits, and the width is 20.
size_t DecimalWidth(int64_t value) {
    if (value >= 0) return DecimalDigits(static_cast<uint64_t>(value));
    return 1 + DecimalDigits(0 - static_cast<uint64_t>(value));
}

// The measuring sink. Its members must add exactly as many bytes as the same members of
// BencodeMemoryWriter write, since the memory is sized from this count.
class BencodeCounter {
public:
    static constexpr bool kWrites = false;
    void Put(char) { ++size_; }
    void Put(const void*, size_t len) { size_ += len; }
    void PutInt(int64_t value) { size_ += DecimalWidth(value); }
    void PutLength(size_t value) { size_ += DecimalDigits(value); }
    size_t Size() const { return size_; }

private:
    size_t size_ = 0;
};

// Writes into memory already sized by BencodeCounter.
class BencodeMemoryWriter {
public:
    // EmitBencode raises its soft assertions only for the sink with kWrites set, so that a value
    // without a bencode form is not reported by both walks.
    static constexpr bool kWrites = true;
    explicit BencodeMemoryWriter(char* out) : out_(out) {}
    void Put(char c) { *out_++ = c; }
    void Put(const void* bytes, size_t len) {
        memcpy(out_, bytes, len);
        out_ += len;
    }
    // 20 bytes hold the longest results, "-9223372036854775808" here and "18446744073709551615"
    // for a length. The bound says nothing about the space left in the block; that rests on the
    // earlier count.
    void PutInt(int64_t value) { out_ = std::to_chars(out_, out_ + 20, value).ptr; }
    void PutLength(size_t value) { out_ = std::to_chars(out_, out_ + 20, value).ptr; }
    char* End() const { return out_; }

private:
    char* out_;
};

// Writes one value and recurses into containers. Whether something is written or skipped must
// depend on the tree alone and not on the sink, or the two walks would disagree about the size.
template <typename Sink>
void EmitBencode(Sink& sink, const BencEntity& entity) {
    switch (entity.GetType()) {
        case BENC_INT:
        case BENC_INT64:
            sink.Put('i');
            sink.PutInt(entity.GetInt64());
            sink.Put('e');
            return;
        // Bencode has no boolean, so true becomes "i1e" and false "i0e", and both read back as
        // integers.
        case BENC_BOOL:
            sink.Put('i');
            sink.Put(entity.GetBool() ? '1' : '0');
            sink.Put('e');
            return;
        case BENC_STRING: {
            const BencBytes& s = *entity.StringPtr();
            sink.PutLength(s.size());
            sink.Put(':');
            sink.Put(s.data(), s.size());
            return;
        }
        case BENC_LIST:
            sink.Put('l');
            if (const BencArray* list = entity.ListPtr())
                for (const BencEntity& e : *list) EmitBencode(sink, e);
            sink.Put('e');
            return;
        case BENC_DICT:
            sink.Put('d');
            if (const BencMap* map = entity.DictPtr()) {
                for (const auto& [key, value] : *map) {
                    // A key without a value would make the output unreadable.
                    if (!IsWritableScalar(value.GetType()) && !IsContainer(&value)) {
                        if (Sink::kWrites) SOFT_ASSERT(!"value without a bencode form");
                        continue;
                    }
                    sink.PutLength(key.size());
                    sink.Put(':');
                    sink.Put(key.data(), key.size());
                    EmitBencode(sink, value);
                }
            }
            sink.Put('e');
            return;
        // Nothing is written, so such an element vanishes from a list and the elements after it
        // move up. In a dictionary the check above has already skipped it along with its key.
        default:
            if (Sink::kWrites) SOFT_ASSERT(!"value without a bencode form");
            return;
    }
}

// Writes exactly BencodedSize(entity) bytes at out; returns the end.
char* WriteBencodeInto(char* out, const BencEntity& entity, size_t size) {
    // size must be the result of BencodedSize for this same tree, and out must have room for that
    // many bytes. The assertion below compares after the writing is done, so it does not guard the
    // memory beforehand.
    BencodeMemoryWriter writer(out);
    EmitBencode(writer, entity);
    // Both walks share one emitter, so only a tree changed between them (by
    // another thread, against the value's contract) could make them differ.
    HARD_ASSERT(writer.End() == out + size);
    return writer.End();
}
}  // namespace

size_t BencodedSize(const BencEntity& entity) {
    BencodeCounter counter;
    EmitBencode(counter, entity);
    return counter.Size();
}

void WriteBencodeTo(std::string* out, const BencEntity& entity) {
    const size_t size = BencodedSize(entity);
    const size_t old = out->size();
    // The output is appended and earlier text stays. The write position is taken after the resize,
    // which may move the string's storage.
    out->resize(old + size);
    WriteBencodeInto(out->data() + old, entity, size);
}

// The caller releases the block with free. Null means that the allocation failed; a value without
// a bencode form gives a valid block with length 0. No NUL is added, so the length is needed to
// read the result.
uint8_t* BencEntity::Serialize(const BencEntity& entity, size_t* len_out) {
    const size_t size = BencodedSize(entity);
    // One byte more than needed, so an empty output is still a valid block.
    char* mem = static_cast<char*>(malloc(size + 1));
    if (!mem) {
        if (len_out) *len_out = 0;
        return nullptr;
    }
    WriteBencodeInto(mem, entity, size);
    if (len_out) *len_out = size;
    return reinterpret_cast<uint8_t*>(mem);
}

std::string BencEntity::SerializeToString() const {
    std::string out;
    WriteBencodeTo(&out, *this);
    return out;
}

// ---------------------------------------------------------------------------
// JSON writer

void JsonEscapeTo(std::string* out, const void* data, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Null data is written as an empty string, "\"\"", whatever len says.
    if (!p) len = 0;
    // Start of the bytes not yet copied. Plain bytes are appended in whole runs when an escape or
    // the end is reached, not one at a time. For a"b the run "a" is copied at the quote, then the
    // escape, and "b" after the loop.
    size_t run = 0;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = p[i];
        if (c >= 32 && c != '"' && c != '\\') continue;
        out->append(reinterpret_cast<const char*>(p + run), i - run);
        run = i + 1;
        out->push_back('\\');
        switch (c) {
            case 8:
                out->push_back('b');
                break;
            case 9:
                out->push_back('t');
                break;
            case 10:
                out->push_back('n');
                break;
            case 12:
                out->push_back('f');
                break;
            case 13:
                out->push_back('r');
                break;
            case '"':
            case '\\':
                out->push_back(static_cast<char>(c));
                break;
            default:
                out->append("u00");
                out->push_back(kHex[c >> 4]);
                out->push_back(kHex[c & 15]);
                break;
        }
    }
    if (p) out->append(reinterpret_cast<const char*>(p + run), len - run);
    out->push_back('"');
}

namespace {
// Values with a JSON form; BENC_NONE has none, and as a dictionary value its
// key alone would make the text unreadable.
bool HasJsonForm(const BencEntity& e) {
    switch (e.GetType()) {
        case BENC_INT:
        case BENC_INT64:
        case BENC_STRING:
        case BENC_LIST:
        case BENC_DICT:
        case BENC_NULL:
        case BENC_BOOL:
        case BENC_DOUBLE:
            return true;
        default:
            return false;
    }
}

void AppendDouble(std::string* out, double value) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    // The shortest form of a large whole value has neither point nor exponent
    // ("111111121111111106560"), which a JSON reader takes for an integer that
    // overflows; the exponent form reads back as the same double.
    if (std::find_if(buf, res.ptr, [](char c) { return c == '.' || c == 'e' || c == 'n'; }) ==
        res.ptr) {
        // Small whole values take this path too: 5.0 first gives "5" and is then written as
        // "5e+00", so it reads back as a double and not as an integer.
        res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    }
    out->append(buf, static_cast<size_t>(res.ptr - buf));
}
}  // namespace

// Appends the compact JSON form of one value, recursing into containers. A BENC_NONE at the top
// adds nothing, which leaves an empty text.
void WriteJsonTo(std::string* out, const BencEntity& entity) {
    switch (entity.GetType()) {
        case BENC_INT:
        case BENC_INT64:
            AppendDecimal(out, entity.GetInt64());
            return;
        case BENC_STRING: {
            const BencBytes& s = *entity.StringPtr();
            JsonEscapeTo(out, s.data(), s.size());
            return;
        }
        case BENC_LIST: {
            out->push_back('[');
            // The comma depends on what was written, not on the position, so a skipped element at
            // the start or in the middle leaves no stray comma. Skipping also shifts the index of
            // the elements that follow.
            bool first = true;
            for (const BencEntity& e : *entity.ListPtr()) {
                if (!HasJsonForm(e)) continue;
                if (!first) out->push_back(',');
                first = false;
                WriteJsonTo(out, e);
            }
            out->push_back(']');
            return;
        }
        case BENC_DICT: {
            out->push_back('{');
            bool first = true;
            for (const auto& [key, value] : *entity.DictPtr()) {
                if (!HasJsonForm(value)) continue;
                if (!first) out->push_back(',');
                first = false;
                JsonEscapeTo(out, key.data(), key.size());
                out->push_back(':');
                WriteJsonTo(out, value);
            }
            out->push_back('}');
            return;
        }
        case BENC_NULL:
            out->append("null");
            return;
        case BENC_BOOL:
            out->append(entity.GetBool() ? "true" : "false");
            return;
        case BENC_DOUBLE: {
            double d = 0;
            entity.GetDouble(&d);
            AppendDouble(out, d);
            return;
        }
        case BENC_NONE:
            return;
        default:
            SOFT_ASSERT(!"value without a JSON form");
            return;
    }
}

// The reported length counts the terminating NUL, so it is one more than the text's length. The
// caller frees the block.
char* BencEntity::ToJson(const BencEntity& entity, size_t* len_out) {
    std::string out;
    out.reserve(4096);
    WriteJsonTo(&out, entity);
    return DetachToHeap(out, 1, len_out);
}

std::string BencEntity::ToJsonString(const BencEntity& entity) {
    std::string out;
    WriteJsonTo(&out, entity);
    return out;
}

// ---------------------------------------------------------------------------
// key=value text dump

namespace {
// Prefixes and "key=" texts are kept to 63 bytes.
constexpr size_t kTextLabelMax = 63;

// Builds either the prefix for the next level or the start of a line, depending on tail: prefix
// "a." and name "b" give "a.b." or "a.b=". The tail character counts towards the limit.
std::string Label(const char* prefix, const char* name, char tail) {
    std::string label(prefix);
    label.append(name);
    label.push_back(tail);
    if (label.size() > kTextLabelMax) label.resize(kTextLabelMax);
    return label;
}

// A container gets no line of its own; its members carry the path in their labels. So {a: {b: 1}}
// becomes the single line "a.b=1", and an empty container leaves no trace in the output.
void WriteTextValue(std::string* out, const BencEntity& value, const std::string& next_prefix,
                    const std::string& line_label) {
    if (IsContainer(&value)) {
        WriteTextTo(out, value, next_prefix.c_str());
        return;
    }
    out->append(line_label);
    WriteTextTo(out, value, "");
    out->append("\r\n");
}
}  // namespace

void WriteTextTo(std::string* out, const BencEntity& entity, const char* prefix) {
    if (!prefix) prefix = "";
    // Only members of a container get a label and a line end; a scalar passed in directly is
    // written as its bare value. WriteTextValue relies on this when it calls back for the part
    // behind the '='.
    switch (entity.GetType()) {
        case BENC_DICT:
            for (const auto& [key, value] : *entity.DictPtr())
                WriteTextValue(out, value, Label(prefix, key.c_str(), '.'),
                               Label(prefix, key.c_str(), '='));
            return;
        case BENC_LIST: {
            // List elements are named by their position, starting at 0: a list under "a" gives
            // "a.0=", "a.1=" and so on.
            unsigned index = 0;
            for (const BencEntity& value : *entity.ListPtr()) {
                std::string name = std::to_string(index++);
                WriteTextValue(out, value, Label(prefix, name.c_str(), '.'),
                               Label(prefix, name.c_str(), '='));
            }
            return;
        }
        case BENC_INT:
        case BENC_INT64:
            AppendDecimal(out, entity.GetInt64());
            return;
        case BENC_BOOL:
            out->append(entity.GetBool() ? "true" : "false");
            return;
        case BENC_STRING:
            for (char c : *entity.StringPtr()) {
                // The backslash is put in front and the line break itself stays, so a value can
                // span several lines. A reader has to take a line break after an unpaired
                // backslash as part of the value.
                if (c == '\n' || c == '\r' || c == '\\') out->push_back('\\');
                out->push_back(c);
            }
            return;
        default:
            SOFT_ASSERT(!"value without a text form");
            return;
    }
}

char* BencEntity::ToText(const BencEntity& entity, size_t* len_out) {
    std::string out;
    out.reserve(4096);
    WriteTextTo(&out, entity, "");
    return DetachToHeap(out, 1, len_out);
}

// ---------------------------------------------------------------------------
// XML writer

void WriteXmlTo(std::string* out, const char* element, const BencEntity& entity, int depth) {
    if (!element) element = "";
    // Two spaces per level, limited to 24, so the lines stop moving right from depth 12 on. A
    // negative depth counts as 0.
    size_t indent = depth > 0 ? std::min<size_t>(2 * static_cast<size_t>(depth), 24) : 0;
    out->append(indent, ' ');
    out->push_back('<');
    PercentEncodeTo(out, element, strlen(element));
    out->push_back('>');
    switch (entity.GetType()) {
        case BENC_INT:
        case BENC_INT64:
            AppendDecimal(out, entity.GetInt64());
            break;
        case BENC_STRING: {
            const BencBytes& s = *entity.StringPtr();
            // Markup characters are percent-encoded instead of written as XML entities: "a<b"
            // becomes "a%3cb". A reader has to undo the percent encoding, for element names as
            // well.
            PercentEncodeTo(out, s.data(), s.size());
            break;
        }
        case BENC_LIST:
            out->append("\r\n");
            for (const BencEntity& e : *entity.ListPtr()) WriteXmlTo(out, "item", e, depth + 1);
            // Members end with a line break, so the closing tag needs its own indentation; after a
            // scalar it follows directly on the same line.
            out->append(indent, ' ');
            break;
        case BENC_DICT:
            out->append("\r\n");
            for (const auto& [key, value] : *entity.DictPtr())
                WriteXmlTo(out, key.c_str(), value, depth + 1);
            out->append(indent, ' ');
            break;
        default:
            SOFT_ASSERT(!"value without an XML form");
            break;
    }
    out->append("</");
    PercentEncodeTo(out, element, strlen(element));
    out->append(">\r\n");
}

char* BencEntity::ToXml(const BencEntity& entity, const char* root, size_t* len_out) {
    std::string out;
    out.reserve(4096);
    WriteXmlTo(&out, root, entity, 0);
    return DetachToHeap(out, 1, len_out);
}

// ---------------------------------------------------------------------------
// HTTP reply rendering

namespace {
// A null text matches nothing, which is how RenderAs falls back to JSON when no type was
// requested. The comparison is case-sensitive.
bool StartsWith(const char* text, const char* prefix) {
    return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// A JSONP callback name ends up in script the browser runs: allow only a
// plain identifier.
bool IsIdentifier(const char* name) {
    // An empty name is refused, and a digit is accepted anywhere but in first place: "cb1" passes,
    // while "1cb" and "a.b" do not.
    if (!*name) return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
                  (p != name && IsDigit(static_cast<uint8_t>(c)));
        if (!ok) return false;
    }
    return true;
}
}  // namespace

// Renders a reply in the requested form, with JSON as the default. Types are matched by prefix, so
// trailing parameters do no harm. *content_type is set only for the types recognised here, so the
// caller must initialise it for plain JSON. The block is NUL-terminated, without a reported
// length, and is released with free.
char* BencEntity::RenderAs(const BencEntity& entity, const char* requested_type, const char* root,
                           const char** content_type, const char* callback) {
    std::string out;
    out.reserve(4096);
    if (StartsWith(requested_type, "text/xml")) {
        if (content_type) *content_type = "text/xml; charset=UTF-8";
        WriteXmlTo(&out, root, entity, 0);
    } else if (StartsWith(requested_type, "text/ascii")) {
        if (content_type) *content_type = "text/ascii; charset=UTF-8";
        WriteTextTo(&out, entity, "");
    } else {
        if (StartsWith(requested_type, "application/jsonrequest") && content_type)
            *content_type = "application/jsonrequest";
        if (callback) {
            // Null here means a refused callback name, but a failed allocation returns null as
            // well. A valid name cb turns {"a":1} into cb({"a":1}); while the XML and text forms
            // ignore the callback.
            if (!IsIdentifier(callback)) return nullptr;
            out.append(callback);
            out.push_back('(');
            WriteJsonTo(&out, entity);
            out.append(");");
        } else {
            WriteJsonTo(&out, entity);
        }
    }
    return DetachToHeap(out, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Log rendering

namespace {
// kHiddenTree: everything below the key is hidden whole, not even a first
// character shown: the private keys of a stored user identity.
enum StringKind { kPlain = 0, kHex = 1, kHidden = 2, kHiddenTree = 3 };

// Picks how a string under this key is shown, by exact, case-sensitive comparison. A key that is
// not listed is logged in plain form, so a new key with confidential content has to be added here.
StringKind KindOfKey(const char* key) {
    if (strcmp(key, "private_keys") == 0) return kHiddenTree;
    static const char* const kHexKeys[] = {
        "share", "peer", "tree_hash", "pieces_hash", "hash",
        "pk",    "p",    "sig",       "owner",       "have_pieces_hash"};
    static const char* const kHiddenKeys[] = {"secret", "accessID", "accessSecret", "key"};
    for (const char* k : kHexKeys)
        if (strcmp(k, key) == 0) return kHex;
    for (const char* k : kHiddenKeys)
        if (strcmp(k, key) == 0) return kHidden;
    return kPlain;
}

// The kind affects strings and is handed down by recursion; numbers and booleans are written the
// same way for each kind. The result resembles JSON but is meant for people to read.
void RenderForLog(std::string* out, const BencEntity& entity, StringKind kind) {
    static const char kHexUpper[] = "0123456789ABCDEF";
    switch (entity.GetType()) {
        case BENC_INT:
        case BENC_INT64:
            AppendDecimal(out, entity.GetInt64());
            return;
        case BENC_BOOL:
            out->append(entity.GetBool() ? "true" : "false");
            return;
        case BENC_NONE:
            return;
        case BENC_LIST: {
            out->append("[ ");
            bool first = true;
            for (const BencEntity& e : *entity.ListPtr()) {
                if (!first) out->append(", ");
                first = false;
                RenderForLog(out, e, kind == kHiddenTree ? kHiddenTree : kPlain);
            }
            out->append(" ]");
            return;
        }
        case BENC_DICT: {
            out->append("{ ");
            bool first = true;
            for (const auto& [key, value] : *entity.DictPtr()) {
                if (!first) out->append(", ");
                first = false;
                JsonEscapeTo(out, key.data(), key.size());
                out->append(": ");
                // kHiddenTree is passed on unchanged instead of asking KindOfKey again; otherwise
                // a key such as "hash" inside the hidden part would switch its string back to a
                // readable form.
                RenderForLog(out, value,
                             kind == kHiddenTree ? kHiddenTree : KindOfKey(key.c_str()));
            }
            out->append(" }");
            return;
        }
        case BENC_STRING: {
            const BencBytes& s = *entity.StringPtr();
            if (kind == kPlain) {
                JsonEscapeTo(out, s.data(), s.size());
            } else if (kind == kHex) {
                out->push_back('"');
                for (unsigned char c : s) {
                    if (c >> 4) out->push_back(kHexUpper[c >> 4]);
                    out->push_back(kHexUpper[c & 15]);
                }
                out->push_back('"');
            } else {
                out->push_back('"');
                // Under "secret", "abc" is logged as "a***" and an empty string as "***". In a
                // hidden tree both come out as "***", so not even emptiness shows.
                if (kind == kHidden && !s.empty()) out->push_back(s[0]);
                out->append("***\"");
            }
            return;
        }
        default:
            SOFT_ASSERT(!"value without a log form");
            return;
    }
}
}  // namespace

std::string DebugBencodedEmitter::ToString() const {
    // Only a dictionary is rendered; a null pointer or another type gives the fixed text.
    if (!entity_ || !entity_->IsDict()) return "<invalid>";
    std::string out;
    RenderForLog(&out, *entity_, kPlain);
    return out;
}

// ---------------------------------------------------------------------------
// URL query (not carried by the Windows shell libraries)

#ifndef _WIN32
BencodedDict* ParseUrlQuery(char* text, bool multi) {
    // Returns a dictionary with one entry, the path mapped to its parameters: "/gui?a=1&b=x%20y"
    // gives {"/gui": {"a": "1", "b": "x y"}}. The text is cut up and decoded in place, so it must
    // be writable and is altered afterwards. The caller owns the result, which is never null; a
    // null text gives an empty dictionary.
    auto* result = new BencodedDict();
    if (!text) return result;
    char* query = strchr(text, '?');
    if (query) *query++ = 0;
    BencodedDict params;
    for (char* part = query; part;) {
        // The part is cut off at '&' before '=' is looked for, so the search cannot run into the
        // next parameter. Parts without '=' are dropped, including the empty one after a trailing
        // '&'.
        char* amp = strchr(part, '&');
        if (amp) *amp = 0;
        if (char* eq = strchr(part, '=')) {
            *eq = 0;
            char* value = eq + 1;
            // Decoding comes after the splitting, so an encoded "%26" in a value cannot be
            // mistaken for a separator. Just the value is decoded; the key is used as it stands.
            size_t len = UrlDecodeInPlace(value);
            // Without multi the first value of a repeated key stays.
            if (!multi && params.Find(part)) {
                part = amp ? amp + 1 : nullptr;
                continue;
            }
            BencEntity* slot = params.AddString(part, multi);
            if (slot && slot->IsString()) static_cast<BencodedString*>(slot)->Assign(value, len);
        }
        part = amp ? amp + 1 : nullptr;
    }
    // The '?' was overwritten with NUL above, so text now ends with the path. Without a query the
    // path is still entered, with an empty dictionary.
    result->Insert(text, params);
    return result;
}
#endif

// ---------------------------------------------------------------------------
// StringBuffer forms

namespace {
void AppendToBuffer(StringBuffer* out, const std::string& text) {
    if (!text.empty()) out->AppendBytes(text.data(), static_cast<int64_t>(text.size()));
}
}  // namespace

// Writes straight into the space reserved in the buffer, without a string in between. That space
// is uninitialized, so the writer has to fill it completely, which the exact size ensures.
void BencEntity::WriteBencode(StringBuffer* out, const BencEntity& entity) {
    const size_t size = BencodedSize(entity);
    if (size == 0) return;
    auto* at = static_cast<char*>(out->AppendUninitialized(static_cast<int64_t>(size), 1));
    WriteBencodeInto(at, entity, size);
}

// The vector's length is exactly the encoded size; a value without a bencode form gives an empty
// vector.
ByteVector BencEntity::SerializeToByteVector(const BencEntity& entity) {
    const size_t size = BencodedSize(entity);
    ByteVector bytes;
    bytes.resize(size);
    if (size) WriteBencodeInto(reinterpret_cast<char*>(bytes.data()), entity, size);
    return bytes;
}

// For callers that provide the memory themselves: out needs room for size bytes, and size must
// come from BencodedSize for the same, unchanged tree. Any other size trips the hard assertion
// after the writing.
void WriteBencodeAt(uint8_t* out, const BencEntity& entity, size_t size) {
    WriteBencodeInto(reinterpret_cast<char*>(out), entity, size);
}

// Goes through a temporary string, so the JSON is held twice for a moment; in return both output
// forms share one writer. The escape, text and XML variants below work the same way.
void BencEntity::WriteJson(StringBuffer* out, const BencEntity& entity) {
    std::string text;
    WriteJsonTo(&text, entity);
    AppendToBuffer(out, text);
}

void JsonEscape(StringBuffer* out, const void* bytes, size_t len) {
    std::string text;
    JsonEscapeTo(&text, bytes, len);
    AppendToBuffer(out, text);
}

void BencEntity::WriteText(StringBuffer* out, const BencEntity& entity, const char* prefix) {
    std::string text;
    WriteTextTo(&text, entity, prefix);
    AppendToBuffer(out, text);
}

void BencEntity::WriteXml(StringBuffer* out, const char* element, const BencEntity& entity,
                          int depth) {
    std::string text;
    WriteXmlTo(&text, element, entity, depth);
    AppendToBuffer(out, text);
}
