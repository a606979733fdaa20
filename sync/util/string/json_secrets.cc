/*
 * Walks the text from string to string without building a JSON tree. A string followed by a colon
 * and a second string is taken as a field with its value; a value of another kind is simply walked
 * into, so fields of nested objects are reached too. A string that does not close ends the walk,
 * and masks already written stay.
 */
#include "sync/util/string/json_secrets.h"

#include <cctype>
#include <cstddef>

namespace {

constexpr const char* kSecretFields[] = {"secret", "folder", "password"};

size_t SkipSpace(const std::string& text, size_t at) {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// The index just past the string that opens at `at` (a '"'); npos when it
// does not end.
size_t StringEnd(const std::string& text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

}  // namespace

void MaskSecretsInJson(std::string* text) {
    size_t at = 0;
    while (at < text->size()) {
        if ((*text)[at] != '"') {
            ++at;
            continue;
        }
        const size_t end = StringEnd(*text, at);
        if (end == std::string::npos) return;
        // end lies past the closing quote: for "ab" at index 0 it is 4, which leaves 4 - 0 - 2 = 2
        // characters.
        const std::string name = text->substr(at + 1, end - at - 2);
        size_t next = SkipSpace(*text, end);
        at = end;
        if (next >= text->size() || (*text)[next] != ':') continue;
        next = SkipSpace(*text, next + 1);
        if (next >= text->size() || (*text)[next] != '"') continue;
        const size_t value_end = StringEnd(*text, next);
        if (value_end == std::string::npos) return;
        for (const char* field : kSecretFields) {
            if (name != field) continue;
            const std::string mask = "\"[" + name + "]\"";
            text->replace(next, value_end - next, mask);
            at = next + mask.size();
            break;
        }
        if (at == end) at = value_end;
    }
}
