// A small JSON reader and writer of the test servers, written apart from the
// product's codec so that a fault there cannot hide itself in both ends of a
// test. Objects keep their keys sorted; numbers are integers or doubles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace minijson {

// Holds a JSON value as a tree, reads it from text and writes it back. `kind` tells which of the
// other fields counts. Parse makes a Reader for one text; its ReadValue picks the kind from the
// next character and calls itself for members and elements, while a single position moves forward
// through the text. In the other direction ToText starts an empty string and Write appends to it,
// recursing the same way. Any failed step of the reader's grammar checks returns false up through
// all its callers.
struct Value {
    enum Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };
    Kind kind = kNull;
    bool boolean = false;
    int64_t integer = 0;
    double number = 0;
    std::string text;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    static Value Str(std::string v) {
        Value value;
        value.kind = kString;
        value.text = std::move(v);
        return value;
    }
    static Value Int(int64_t v) {
        Value value;
        value.kind = kInt;
        value.integer = v;
        return value;
    }
    static Value Bool(bool v) {
        Value value;
        value.kind = kBool;
        value.boolean = v;
        return value;
    }
    static Value Object() {
        Value value;
        value.kind = kObject;
        return value;
    }
    // True also for a member whose value is null, which operator[] alone cannot tell from a
    // missing one.
    bool Has(const std::string& key) const { return kind == kObject && object.count(key) > 0; }
    // The member, or a null value.
    const Value& operator[](const std::string& key) const {
        // One shared null value gives a missing key something to refer to, so lookups can be
        // chained: value["a"]["b"] is null when "a" is missing or is no object.
        static const Value kNone;
        auto found = kind == kObject ? object.find(key) : object.end();
        return found == object.end() ? kNone : found->second;
    }
    Value& Set(const std::string& key, Value value) {
        // Makes an object of a value of any kind, so a default Value can be filled directly. A
        // member that exists is replaced, and the reference returned is to the stored member.
        kind = kObject;
        return object[key] = std::move(value);
    }
};

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}
    // False for anything but one whole JSON value (surrounding space aside).
    bool Read(Value* out) {
        pos_ = 0;
        // Strings, elements and members are added to what `out` already holds, so the caller
        // should pass a fresh Value. After a failure it may be partly filled.
        if (!ReadValue(out, 0)) return false;
        SkipSpace();
        return pos_ == text_.size();
    }

private:
    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    // Moves on only when the whole word matches, so the caller can try one word after another from
    // the same place. What follows the word is left to the caller: "truex" fails because no
    // separator or end comes next.
    bool Literal(const char* word) {
        const std::string w(word);
        if (text_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }
    // Picks one to four bytes by the size of the code. For 0x20AC the third form applies: 0xE0 |
    // 2, 0x80 | 2 and 0x80 | 0x2C give the bytes E2 82 AC.
    static void AppendUtf8(std::string* out, uint32_t code) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    bool ReadHex4(uint32_t* code) {
        if (pos_ + 4 > text_.size()) return false;
        *code = 0;
        // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9; both letter
        // cases are accepted.
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            *code <<= 4;
            if (c >= '0' && c <= '9')
                *code |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                *code |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                *code |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool ReadString(std::string* out) {
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            // Control characters must come escaped. Without the cast, bytes from 0x80 up would be
            // negative where char is signed, and UTF-8 text would be refused.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out->push_back('"');
                    break;
                case '\\':
                    out->push_back('\\');
                    break;
                case '/':
                    out->push_back('/');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    uint32_t code = 0;
                    if (!ReadHex4(&code)) return false;
                    if (code >= 0xD800 && code < 0xDC00 && Literal("\\u")) {
                        uint32_t low = 0;
                        if (!ReadHex4(&low)) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    bool ReadValue(Value* out, int depth) {
        // Bounds the recursion: the outermost value has depth 0, so 65 nested levels pass and the
        // next is refused.
        if (depth > 64) return false;
        SkipSpace();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            out->kind = Value::kObject;
            SkipSpace();
            // The empty object is settled before the loop, because the loop demands a member on
            // each round. That also refuses a comma before the closing brace, as in {"a":1,}.
            if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, true;
            while (true) {
                SkipSpace();
                std::string key;
                if (!ReadString(&key)) return false;
                SkipSpace();
                if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
                Value member;
                if (!ReadValue(&member, depth + 1)) return false;
                // When a key comes twice, the last member wins.
                out->object[key] = std::move(member);
                SkipSpace();
                if (pos_ >= text_.size()) return false;
                if (text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (text_[pos_] == '}') return ++pos_, true;
                return false;
            }
        }
        if (c == '[') {
            ++pos_;
            out->kind = Value::kArray;
            SkipSpace();
            if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, true;
            // As with objects, an element must follow each comma: in "[1,]" ReadValue meets the
            // bracket, finds no value there and fails.
            while (true) {
                Value element;
                if (!ReadValue(&element, depth + 1)) return false;
                out->array.push_back(std::move(element));
                SkipSpace();
                if (pos_ >= text_.size()) return false;
                if (text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (text_[pos_] == ']') return ++pos_, true;
                return false;
            }
        }
        if (c == '"') {
            out->kind = Value::kString;
            return ReadString(&out->text);
        }
        if (Literal("true")) {
            out->kind = Value::kBool;
            out->boolean = true;
            return true;
        }
        if (Literal("false")) {
            out->kind = Value::kBool;
            out->boolean = false;
            return true;
        }
        if (Literal("null")) {
            out->kind = Value::kNull;
            return true;
        }
        const size_t start = pos_;
        // The leading minus is passed over here so that it does not count as a sign of a fraction:
        // "-12" stays an integer, while "1e3" and "1.5" become doubles.
        if (text_[pos_] == '-') ++pos_;
        bool fraction = false;
        while (pos_ < text_.size() &&
               (isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
                text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' ||
                text_[pos_] == '-')) {
            if (!isdigit(static_cast<unsigned char>(text_[pos_]))) fraction = true;
            ++pos_;
        }
        // Nothing was taken, so no value starts here; any character that opens no known value ends
        // up at this point.
        if (pos_ == start) return false;
        const std::string number = text_.substr(start, pos_ - start);
        if (fraction) {
            out->kind = Value::kDouble;
            out->number = std::stod(number);
        } else {
            out->kind = Value::kInt;
            out->integer = std::stoll(number);
        }
        return true;
    }

    // Only a reference: the text must outlive the reader, as it does in Parse, where the reader
    // lasts for one expression.
    const std::string& text_;
    size_t pos_ = 0;
};

inline bool Parse(const std::string& text, Value* out) {
    return Reader(text).Read(out);
}

inline void WriteString(const std::string& text, std::string* out) {
    out->push_back('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out->append(escaped);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

inline void Write(const Value& value, std::string* out) {
    switch (value.kind) {
        case Value::kNull:
            out->append("null");
            break;
        case Value::kBool:
            out->append(value.boolean ? "true" : "false");
            break;
        case Value::kInt:
            out->append(std::to_string(value.integer));
            break;
        case Value::kDouble:
            // Written with six decimals: 2.0 gives 2.000000, whose point makes the reader take it
            // for a double again.
            out->append(std::to_string(value.number));
            break;
        case Value::kString:
            WriteString(value.text, out);
            break;
        case Value::kArray: {
            out->push_back('[');
            for (size_t i = 0; i < value.array.size(); ++i) {
                if (i) out->push_back(',');
                Write(value.array[i], out);
            }
            out->push_back(']');
            break;
        }
        case Value::kObject: {
            out->push_back('{');
            bool first = true;
            // The map yields its keys sorted, so equal objects give the same text however they
            // were built.
            for (const auto& [key, member] : value.object) {
                if (!first) out->push_back(',');
                first = false;
                WriteString(key, out);
                out->push_back(':');
                Write(member, out);
            }
            out->push_back('}');
            break;
        }
    }
}

inline std::string ToText(const Value& value) {
    std::string out;
    Write(value, &out);
    return out;
}

}  // namespace minijson
