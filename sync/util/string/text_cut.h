// In-place cutting shared by the narrow and wide text functions (internal).
#pragma once

namespace text_cut {

template <typename C>
C* FindChar(C* text, C c) {
    for (; *text; ++text) {
        if (*text == c) return text;
    }
    return nullptr;
}

// Ends the text at its first '\n' (and a '\r' right before it); returns the
// next line or null when there is no '\n'.
template <typename C>
C* CutLine(C* text) {
    if (text == nullptr) return nullptr;
    C* p = FindChar(text, static_cast<C>('\n'));
    if (p == nullptr) return nullptr;
    *p = 0;
    if (p > text && p[-1] == '\r') p[-1] = 0;
    return p + 1;
}

template <typename C>
C* Sep(C** cursor, C delimiter) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    C* token = *cursor;
    C* p = delimiter ? FindChar(token, delimiter) : nullptr;
    if (p) {
        *p = 0;
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

template <typename C>
void ReplaceChar(C* text, C from, C to) {
    if (text == nullptr || from == 0) return;
    for (; *text; ++text) {
        if (*text == from) *text = to;
    }
}

}  // namespace text_cut
