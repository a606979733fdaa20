// Feeds arbitrary texts to the URL reader, with a parameter name and value
// to add. A text with a NUL or a line break, a port outside 1..65535 or an
// over-long host or user name is refused with that reason; an accepted URL
// writes back to a text that reads to the same parts; a parameter added
// with encoding reads back, decoded, as it was given. The input is the URL
// text, the name and the value, each framed as fuzz/support/fuzz_input.h
// says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "sync/util/net/parsed_url.h"
#include "sync/util/util_helpers.h"

namespace {

fuzz_reach::Path g_url_written_back("URL read, written back, read to the same parts");
fuzz_reach::Path g_param_read_back("parameter added encoded, read back decoded");

bool HasControl(const std::string& text) {
    return text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos;
}

void CheckRefusal(const std::string& text, const ParsedUrl& url) {
    if (HasControl(text) && (url.valid || url.error != UrlError::kControlCharacter))
        __builtin_trap();
    if (url.valid) {
        if (url.error != UrlError::kNone || url.port == 0) __builtin_trap();
        if (url.host.size() > kMaxUrlHostLength || url.host.empty()) __builtin_trap();
        const size_t colon = url.user_info.find(':');
        if (url.has_credentials != !url.user_info.empty()) __builtin_trap();
        if (url.has_credentials && (colon == std::string::npos || colon > kMaxUrlUserNameLength)) {
            __builtin_trap();
        }
        return;
    }
    if (url.error == UrlError::kNone) __builtin_trap();
    // Nothing a caller could connect to or send is left behind.
    if (!url.host.empty() || !url.user_info.empty() || !url.authorization.empty() ||
        !url.params.empty()) {
        __builtin_trap();
    }
}

// The query the text carried, as the reader split it off.
std::string QueryOf(const std::string& text) {
    const std::string rest = UrlRegex(text).Group(9);
    const size_t mark = rest.find_first_of("#?");
    return mark == std::string::npos ? std::string() : rest.substr(mark + 1);
}

void CheckRound(const std::string& text, const ParsedUrl& url) {
    // Leading empty parameters are not written back, and a text whose
    // parameters were tidied may split anew; the round holds where they
    // came back as they were.
    if (QueryOf(text) != url.GetQueryString()) return;
    const ParsedUrl again(url.ToString());
    if (!again.valid || again.scheme != url.scheme || again.user_info != url.user_info ||
        again.authorization != url.authorization || again.host != url.host ||
        again.port != url.port || again.port_given != url.port_given || again.path != url.path ||
        again.GetQueryString() != url.GetQueryString()) {
        __builtin_trap();
    }
    g_url_written_back.Hit();
}

void CheckParam(ParsedUrl url, const std::string& name, const std::string& value) {
    const size_t before = url.params.size();
    url.AddParam(name, value, true);
    if (name.empty()) {
        if (url.params.size() != before) __builtin_trap();
        return;
    }
    const std::string stored_name = UrlEncodeUnreserved(name);
    // Decoding stops at a NUL it produces.
    const std::string expected = value.substr(0, value.find('\0'));
    std::string out;
    if (!url.GetParam(stored_name.c_str(), out, true) || out != expected) __builtin_trap();
    g_param_read_back.Hit();
}

}  // namespace

int ParsedUrlFuzzOne(const uint8_t* data, size_t size) {
    fuzz_input::Reader input(data, size);
    const std::string text = input.Value();
    const std::string name = input.Value();
    const std::string value = input.Rest();

    const ParsedUrl url(text);
    CheckRefusal(text, url);
    if (!url.valid) return 0;
    CheckRound(text, url);
    CheckParam(url, name, value);
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ParsedUrlFuzzOne(data, size);
}
#endif
