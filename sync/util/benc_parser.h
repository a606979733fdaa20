// Bencode tokenizer and parse driver, and the text forms of bencoded values:
// bencode, JSON, key=value text, XML and the log rendering that hides secrets.
//
// The parser reads the caller's buffer in place and never writes into it; it
// is iterative and refuses nesting deeper than kMaxBencNestingDepth, so hostile
// input can neither exhaust the stack here nor later, when the tree is freed or
// written. All functions are reentrant; values follow BencEntity's threading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/util/benc_entity.h"
#include "sync/util/string_serializable.h"

// Deepest nesting of lists and dictionaries the readers accept. Far beyond any
// record the system writes, and shallow enough for the recursive writers and
// destructors to run on any thread's stack.
constexpr int kMaxBencNestingDepth = 1000;

enum BencToken {
    BENC_TOKEN_ERROR = 0,
    BENC_TOKEN_INT = 1,
    BENC_TOKEN_STRING = 2,
    BENC_TOKEN_LIST = 3,
    BENC_TOKEN_DICT = 4,
    BENC_TOKEN_END = 5,
    BENC_TOKEN_EOF = 6,
};

class IBencParser {
public:
    virtual ~IBencParser() = default;
    // The next token; bytes/len receive the token's bytes (see BencToken).
    virtual BencToken NextToken(const uint8_t** bytes, size_t* len) = 0;
};

// Tokenizer over [begin, end) of the caller's buffer.
class BencParser : public IBencParser {
public:
    BencParser(const uint8_t* begin, const uint8_t* end) : cursor_(begin), end_(end) {}
    BencToken NextToken(const uint8_t** bytes, size_t* len) override;
    const uint8_t* Cursor() const { return cursor_; }

protected:
    const uint8_t* cursor_;
    const uint8_t* end_;
};

// Tokenizer that also finds where the value under one key lies in the input
// (the first value that follows a string token equal to the wanted key).
class BencParserElement : public BencParser {
public:
    BencParserElement(const uint8_t* begin, const uint8_t* end, const char* wanted_key);
    BencToken NextToken(const uint8_t** bytes, size_t* len) override;
    const uint8_t* SpanBegin() const { return span_begin_; }
    const uint8_t* SpanEnd() const { return span_end_; }

private:
    bool LastStringIsWanted() const;

    int depth_ = 0;
    int target_depth_ = 0;
    const uint8_t* span_begin_ = nullptr;
    const uint8_t* span_end_ = nullptr;
    const uint8_t* last_string_ = nullptr;
    size_t last_string_len_ = 0;
    const char* wanted_key_;
    size_t wanted_len_;
};

// Appends a JSON string literal of the bytes (UTF-8 passes through).
void JsonEscape(StringBuffer* out, const void* bytes, size_t len);
void JsonEscapeTo(std::string* out, const void* bytes, size_t len);

// Bytes of the bencode form, counted without writing them.
size_t BencodedSize(const BencEntity& entity);
// Writes the bencode form into memory that holds exactly size bytes, size
// being BencodedSize of the same, unchanged entity.
void WriteBencodeAt(uint8_t* out, const BencEntity& entity, size_t size);

// std::string forms of the writers (the StringBuffer forms append the same).
// The bencode form is sized before it is written: a string reused across
// calls (cleared, not freed) needs no new memory once it is large enough.
void WriteBencodeTo(std::string* out, const BencEntity& entity);
void WriteJsonTo(std::string* out, const BencEntity& entity);
void WriteTextTo(std::string* out, const BencEntity& entity, const char* prefix);
void WriteXmlTo(std::string* out, const char* element, const BencEntity& entity, int depth);

// Splits "path?query" (modifying the text) into a new heap dictionary
// {path: {key: value or [values...]}} owned by the caller.
BencodedDict* ParseUrlQuery(char* text, bool multi);

// Log text of a dictionary: secrets masked, binary identifiers in hex. Keeps
// the pointer, so the entity must outlive the emitter.
class DebugBencodedEmitter : public StringSerializable {
public:
    explicit DebugBencodedEmitter(const BencEntity* entity) : entity_(entity) {}
    ~DebugBencodedEmitter() override = default;
    std::string ToTString() const override { return ToString(); }
    std::string ToString() const override;

private:
    const BencEntity* entity_;
};
