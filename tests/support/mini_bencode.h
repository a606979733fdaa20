// A small bencode reader and writer of the test servers (tracker, relay),
// written apart from the product's codec so that a fault there cannot hide
// itself in both ends of a test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace minibenc {

// Holds a bencode value as a tree and turns it into text and back. One struct serves all four
// kinds: `kind` tells which of the other fields counts. Encode walks the tree recursively and
// returns the bytes; Decode runs DecodeAt, which moves one shared position through the input and
// recurses into lists and dictionaries. Dictionaries sit in a sorted map, so encoding gives the
// keys in byte order whatever order they were added or read in.
struct Value {
    enum Kind { kInt, kString, kList, kDict };
    Kind kind = kString;
    int64_t integer = 0;
    std::string text;
    std::vector<Value> list;
    std::map<std::string, Value> dict;

    static Value Int(int64_t v) {
        Value value;
        value.kind = kInt;
        value.integer = v;
        return value;
    }
    static Value Str(std::string v) {
        Value value;
        value.kind = kString;
        value.text = std::move(v);
        return value;
    }
    static Value List() {
        Value value;
        value.kind = kList;
        return value;
    }
    static Value Dict() {
        Value value;
        value.kind = kDict;
        return value;
    }
    // The dictionary entry, or null.
    const Value* Get(const std::string& key) const {
        if (kind != kDict) return nullptr;
        auto found = dict.find(key);
        return found == dict.end() ? nullptr : &found->second;
    }
    // An absent key, an entry of another kind and an empty string all give the empty string here;
    // Get tells them apart.
    std::string StrOf(const std::string& key) const {
        const Value* value = Get(key);
        return value != nullptr && value->kind == kString ? value->text : std::string();
    }
    int64_t IntOf(const std::string& key) const {
        const Value* value = Get(key);
        return value != nullptr && value->kind == kInt ? value->integer : 0;
    }
};

inline std::string Encode(const Value& value) {
    switch (value.kind) {
        case Value::kInt:
            return "i" + std::to_string(value.integer) + "e";
        case Value::kString:
            return std::to_string(value.text.size()) + ":" + value.text;
        case Value::kList: {
            std::string out = "l";
            for (const Value& item : value.list) out += Encode(item);
            return out + "e";
        }
        case Value::kDict: {
            std::string out = "d";
            for (const auto& [key, item] : value.dict)
                out += Encode(Value::Str(key)) + Encode(item);
            return out + "e";
        }
    }
    return {};
}

namespace detail {

// On success `at` stands just past the value, so that the caller can go on with the next one.
inline bool DecodeAt(const std::string& in, size_t& at, Value* out, int depth) {
    // The outermost value has depth 0, so 33 nested levels pass and the next is refused, which
    // bounds the recursion.
    if (at >= in.size() || depth > 32) return false;
    const char c = in[at];
    if (c == 'i') {
        const size_t end = in.find('e', at);
        if (end == std::string::npos || end == at + 1) return false;
        *out = Value::Int(std::stoll(in.substr(at + 1, end - at - 1)));
        at = end + 1;
        return true;
    }
    if (c == 'l' || c == 'd') {
        *out = c == 'l' ? Value::List() : Value::Dict();
        ++at;
        while (at < in.size() && in[at] != 'e') {
            if (c == 'l') {
                Value item;
                if (!DecodeAt(in, at, &item, depth + 1)) return false;
                out->list.push_back(std::move(item));
            } else {
                Value key, item;
                if (!DecodeAt(in, at, &key, depth + 1) || key.kind != Value::kString) return false;
                if (!DecodeAt(in, at, &item, depth + 1)) return false;
                // A key that comes twice keeps its last value; the order of the keys is not
                // checked.
                out->dict[key.text] = std::move(item);
            }
        }
        // The input ended before the closing 'e'.
        if (at >= in.size()) return false;
        ++at;
        return true;
    }
    if (c < '0' || c > '9') return false;
    const size_t colon = in.find(':', at);
    if (colon == std::string::npos) return false;
    // For "4:spam" at 0 the colon is at 1 and the length is 4, so the text starts at 2 and `at`
    // becomes 6. The length counts bytes, so the text may itself hold colons or binary data.
    const size_t length = std::stoul(in.substr(at, colon - at));
    if (colon + 1 + length > in.size()) return false;
    *out = Value::Str(in.substr(colon + 1, length));
    at = colon + 1 + length;
    return true;
}

}  // namespace detail

// The whole text must be one value.
inline bool Decode(const std::string& in, Value* out) {
    size_t at = 0;
    return detail::DecodeAt(in, at, out, 0) && at == in.size();
}

}  // namespace minibenc
