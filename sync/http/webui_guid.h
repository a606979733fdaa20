// The identifier of a browser's web UI session: 20 characters of a
// 62-character alphabet, carried in the session cookie. Every server-side
// HTTP connection holds one (empty until its request names one or a new
// session gives it one); the web cache finds a browser's session by it.
//
// The record is 21 bytes and reads as zero-terminated text: a default
// identifier is 21 zero bytes, a set one 20 characters and a zero byte. No
// operation writes the last byte after construction; each checks it.
//
// Threads: a plain value with no lock, used by its connection's thread.
#pragma once

#include <cstddef>

class WebUIGuid {
public:
    static constexpr size_t kLength = 20;
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

    WebUIGuid();
    WebUIGuid(const WebUIGuid& other);
    ~WebUIGuid();

    // True when the kLength characters at `other` equal this identifier's;
    // a null pointer is a caller's fault and gives false.
    bool operator==(const char* other) const;
    bool operator==(const WebUIGuid& other) const { return *this == other.text_; }
    WebUIGuid& operator=(const WebUIGuid& other);

    // Takes the identifier from the start of a cookie value: kLength alphabet
    // characters, then the end of the text or ";" (the header's next
    // cookie). Any other text leaves the identifier as it was and gives
    // false. Reads no further than the first zero byte or the character
    // after the identifier.
    bool Parse(const char* text);
    // Sets kLength new characters drawn from the system's secure random
    // source; false, and the identifier unchanged, when it gives nothing.
    bool Generate();

    // The identifier as zero-terminated text ("" for the default).
    const char* c_str() const;

private:
    void CheckTerminator() const;

    char text_[kLength + 1];
};
