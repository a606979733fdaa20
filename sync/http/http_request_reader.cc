/*
 * Turns the bytes of one connection into an HttpServerRequest, however they are split between
 * calls. Feed collects a line in line_ up to its line feed and hands it to TakeLine, which parses
 * the request line first and header lines after it. The blank line leads to EndOfHead, which
 * either ends the request or switches Feed to copying body bytes. Query and multipart fields land
 * in the same params under one shared count. Whatever ends a request, good or bad, leaves the
 * state at kDone, so the owner has to call Reset before feeding the next one.
 */
#include "sync/http/http_request_reader.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "sync/util/base64.h"
#include "sync/util/url_util.h"

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = strlen(prefix);
    return text.size() >= length && strncasecmp(text.data(), prefix, length) == 0;
}

// Returns text.size() when nothing but blanks is left, so callers can pass the result to substr or
// compare it with the size. This holds as long as `at` does not start beyond the end.
size_t SkipBlanks(const std::string& text, size_t at, bool tabs) {
    while (at < text.size() && (text[at] == ' ' || (tabs && text[at] == '\t'))) ++at;
    return at;
}

// A decimal number of at most 18 digits with nothing after it but blanks;
// false for anything else (a sign included).
bool ParseLength(const std::string& text, size_t at, uint64_t* value) {
    at = SkipBlanks(text, at, true);
    uint64_t result = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Eighteen digits make at most 999999999999999999, below 2^63, so the multiplication
        // cannot overflow. Leading zeros count as digits too.
        if (++digits > 18) return false;
        result = result * 10 + static_cast<uint64_t>(text[at++] - '0');
    }
    // "12 " passes; "12, 12" and "12a" stop short of the end, and an empty value has no digit.
    // `value` is written only on success.
    if (digits == 0 || SkipBlanks(text, at, true) != text.size()) return false;
    *value = result;
    return true;
}

// The leading decimal digits at `at` (none: 0), at most 18 of them.
int64_t LeadingNumber(const std::string& text, size_t at) {
    int64_t result = 0;
    // The digit limit keeps the result below 10^18, so a caller can add 1 for an exclusive end
    // without overflowing int64_t. Digits past the limit are left unread, not reported.
    for (size_t digits = 0; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 18;
         ++at, ++digits)
        result = result * 10 + (text[at] - '0');
    return result;
}

// Pairs a method's exact, case-sensitive spelling with its code. Codes must not be negative, since
// ParseRequestLine uses -1 for a method it did not find. A new method that carries a body also has
// to be named in EndOfHead.
struct MethodName {
    const char* name;
    int32_t code;
};
constexpr MethodName kMethods[] = {
    {"GET", kHttpGet},       {"POST", kHttpPost},   {"HEAD", kHttpHead},       {"PUT", kHttpPut},
    {"DELETE", kHttpDelete}, {"PATCH", kHttpPatch}, {"OPTIONS", kHttpOptions},
};

// Puts the one request object, which cannot be copied or assigned, back to its initial values
// field by field. A field added to HttpServerRequest needs a line here, or its value would carry
// over from one request to the next on the same connection.
void ClearRequest(HttpServerRequest& request) {
    request.method = kHttpGet;
    request.target.clear();
    request.close = false;
    request.has_authorization = false;
    request.user_name.clear();
    request.password.clear();
    request.content_type.clear();
    request.boundary.clear();
    request.has_boundary = false;
    request.body.clear();
    request.params.ResetToEmpty();
    request.if_none_match.clear();
    request.accept.clear();
    request.accept_encoding.clear();
    request.user_agent.clear();
    request.x_requested_with.clear();
    request.origin.clear();
    request.referer.clear();
    request.sec_fetch_site.clear();
    request.host.clear();
    request.has_host = false;
    request.has_range = false;
    request.range_first = 0;
    request.range_end = 0;
    request.session_id = WebUIGuid();
}

}  // namespace

// A name holds either one string, which answers to index 0 alone, or a list indexed by position.
// The type tests come before the cast, and a value of another type reads as absent.
const char* HttpServerRequest::GetParam(const char* name, size_t index) const {
    const BencEntity* value = params.Find(name);
    if (value == nullptr) return nullptr;
    if (value->IsString()) return index == 0 ? value->GetStringBytes() : nullptr;
    if (!value->IsList()) return nullptr;
    const auto* list = static_cast<const BencodedList*>(value);
    return index < list->GetCount() ? list->GetStringAt(index) : nullptr;
}

HttpRequestReader::HttpRequestReader(std::string cookie_name, uint64_t max_body)
    : cookie_name_(std::move(cookie_name)), max_body_(max_body) {}

// Keeps the cookie name and the body limit, which belong to the connection, and drops what belongs
// to one request, including a partly collected line and the parameter count.
void HttpRequestReader::Reset() {
    state_ = State::kRequestLine;
    line_.clear();
    header_lines_ = 0;
    param_count_ = 0;
    has_content_length_ = false;
    content_remaining_ = 0;
    refused_status_ = 0;
    problem_.clear();
    ClearRequest(request_);
}

HttpRequestReader::Result HttpRequestReader::Feed(const char* data, size_t length, size_t* taken) {
    *taken = 0;
    while (*taken < length) {
        // The state can be kDone only on entry here, when Reset has not been called since the last
        // result. kNeedMore then does not mean the bytes were used: *taken stays 0, and the caller
        // still holds them.
        if (state_ == State::kDone) return Result::kNeedMore;
        if (state_ == State::kBody) {
            // Never takes more than the body still lacks, so bytes of a following request stay
            // with the caller. With 10 bytes left and 25 given, 10 are taken and the request
            // completes.
            const size_t part =
                static_cast<size_t>(std::min<uint64_t>(length - *taken, content_remaining_));
            request_.body.append(data + *taken, part);
            *taken += part;
            content_remaining_ -= part;
            if (content_remaining_ == 0) return FinishBody();
            continue;
        }
        const char* start = data + *taken;
        const size_t left = length - *taken;
        const void* end = memchr(start, '\n', left);
        const size_t part = end ? static_cast<size_t>(static_cast<const char*>(end) - start) : left;
        // Checked before appending, so line_ cannot outgrow the limit while no line feed comes.
        // The extra byte leaves room for a carriage return; a line of 8193 bytes without one
        // passes here and is refused by TakeLine.
        if (line_.size() + part > kMaxLineBytes + 1) {
            *taken += part;
            return state_ == State::kRequestLine ? Refuse(414, "request line too long")
                                                 : Refuse(431, "header line too long");
        }
        line_.append(start, part);
        *taken += part;
        if (end == nullptr) return Result::kNeedMore;
        ++*taken;  // the line feed
        // Done on the joined line, so a carriage return that arrived in an earlier call than its
        // line feed is still removed. A line ending in a line feed alone is accepted as well.
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        // The line is moved out and line_ cleared before parsing, because a moved-from string has
        // no specified content and the next line must start empty.
        std::string line = std::move(line_);
        line_.clear();
        Result result = TakeLine(line);
        if (result != Result::kNeedMore) return result;
    }
    if (state_ == State::kBody && content_remaining_ == 0) return FinishBody();
    return Result::kNeedMore;
}

// Parse methods return false for two different outcomes. If they called Refuse, the state is
// already kDone and the result is kRefused; otherwise the line is merely invalid, with the text in
// problem_ when the parser left one.
HttpRequestReader::Result HttpRequestReader::TakeLine(const std::string& line) {
    if (line.size() > kMaxLineBytes)
        return state_ == State::kRequestLine ? Refuse(414, "request line too long")
                                             : Refuse(431, "header line too long");
    // Later steps pass parts of the line on as C strings, the cookie value for one, and a NUL
    // would cut those short unnoticed.
    if (line.find('\0') != std::string::npos) return Invalid("NUL byte in the request head");
    if (state_ == State::kRequestLine) {
        if (!ParseRequestLine(line))
            return state_ == State::kDone ? Result::kRefused : Invalid("bad request line");
        state_ = State::kHeaders;
        return Result::kNeedMore;
    }
    if (line.empty()) return EndOfHead();
    // Counts header lines whether or not their name is known. The blank line was handled above, so
    // 100 header lines pass and the 101st is refused.
    if (++header_lines_ > kMaxHeaderLines) return Refuse(431, "too many header lines");
    if (!ParseHeaderLine(line))
        return state_ == State::kDone
                   ? Result::kRefused
                   : Invalid(problem_.empty() ? "bad header line" : problem_.c_str());
    return Result::kNeedMore;
}

// Splits at the first two spaces: in "GET /gui/?list=1 HTTP/1.1" they are at 3 and 16, so the
// target is the 12 characters from 4. Method and version are checked before the request is cleared
// and filled.
bool HttpRequestReader::ParseRequestLine(const std::string& line) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) return false;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) return false;
    const std::string method = line.substr(0, first);
    const std::string version = line.substr(second + 1);
    int32_t code = -1;
    for (const MethodName& known : kMethods)
        if (method == known.name) code = known.code;
    if (code < 0) return false;
    if (version.compare(0, 7, "HTTP/1.") != 0) return false;
    ClearRequest(request_);
    request_.method = code;
    // Sets the default by version: HTTP/1.0 closes after the answer, a later 1.x stays open. A
    // Connection header further down can change it either way.
    request_.close = version.compare(0, 8, "HTTP/1.0") == 0;
    request_.target = line.substr(first + 1, second - first - 1);
    const size_t query = request_.target.find('?');
    if (query != std::string::npos && !ParseQuery(request_.target.substr(query + 1))) {
        Refuse(400, "too many parameters");
        return false;
    }
    return true;
}

// Shared by the query and the multipart form, so the limit of 1000 covers both together. False
// means the limit was passed; a slot that is missing or not a string only loses its value.
bool HttpRequestReader::AddParam(const std::string& name, const char* value, size_t length) {
    if (++param_count_ > kMaxParams) return false;
    BencEntity* slot = request_.params.AddString(name.c_str(), true);
    if (slot != nullptr && slot->IsString())
        static_cast<BencodedString*>(slot)->Assign(value, length);
    return true;
}

bool HttpRequestReader::ParseQuery(const std::string& query) {
    size_t start = 0;
    // The bound includes query.size() because substr accepts that position; an empty query or a
    // trailing '&' then yields one empty pair, which is skipped for want of '='.
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            std::string value = pair.substr(eq + 1);
            // Decoding shortens the text in place, so the returned length goes to AddParam, not
            // value.size(). Only the value is decoded; the name is stored as sent.
            const size_t decoded = UrlDecodeInPlace(value.data());
            if (!AddParam(pair.substr(0, eq), value.data(), decoded)) return false;
        }
        start = amp + 1;
    }
    return true;
}

// Handles one header line by its prefix, colon included. An unknown header is accepted and
// ignored, while false ends the request: as refused if Refuse was called, as invalid otherwise.
bool HttpRequestReader::ParseHeaderLine(const std::string& line) {
    if (StartsWithNoCase(line, "Authorization:")) {
        size_t at = SkipBlanks(line, 14, true);
        // A scheme other than Basic makes the line invalid.
        if (line.size() - at < 5 || strncasecmp(line.data() + at, "Basic", 5) != 0) return false;
        at = SkipBlanks(line, at + 5, true);
        if (at >= line.size()) return false;
        request_.has_authorization = true;
        request_.user_name.clear();
        request_.password.clear();
        const std::string encoded = line.substr(at);
        std::string decoded(encoded.size(), '\0');
        const int n = Base64Decode(decoded.data(), decoded.size(), encoded.data(), encoded.size());
        // Credentials that do not decode, or that lack a colon, still count as sent:
        // has_authorization stays true with an empty name and password, and whoever checks them
        // decides.
        if (n < 0) return true;
        decoded.resize(static_cast<size_t>(n));
        const size_t colon = decoded.find(':');
        if (colon == std::string::npos) return true;
        // The first colon separates the two, so a password may contain colons: "ann:a:b" gives
        // "ann" and "a:b".
        request_.user_name = decoded.substr(0, colon);
        request_.password = decoded.substr(colon + 1);
        return true;
    }
    if (StartsWithNoCase(line, "Content-Length:")) {
        // A length that is no plain number (a sign, text, a second value)
        // cannot be trusted to say where this request ends.
        if (!ParseLength(line, 15, &content_remaining_)) {
            Refuse(400, "malformed Content-Length");
            return false;
        }
        // Judged from the declared length, before a body byte is stored; a length equal to the
        // limit is accepted.
        if (content_remaining_ > max_body_) {
            Refuse(413, "body too large");
            return false;
        }
        has_content_length_ = true;
        return true;
    }
    if (StartsWithNoCase(line, "Content-Type:")) {
        size_t at = SkipBlanks(line, 13, false);
        const size_t end = line.find_first_of(" ;", at);
        request_.content_type =
            line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string rest = line.substr(13);
        // Looks for the parameter at any position, in any letter case. "multipart/form-data;
        // boundary=X; charset=utf-8" yields "X": the value ends at the next semicolon and loses
        // trailing spaces.
        for (size_t i = 0; i + 9 <= rest.size(); ++i) {
            if (strncasecmp(rest.data() + i, "boundary=", 9) != 0) continue;
            std::string boundary = rest.substr(i + 9);
            const size_t semicolon = boundary.find(';');
            if (semicolon != std::string::npos) boundary.resize(semicolon);
            while (!boundary.empty() && boundary.back() == ' ') boundary.pop_back();
            request_.boundary = boundary;
            request_.has_boundary = true;
            break;
        }
        return true;
    }
    if (StartsWithNoCase(line, "Connection: keep-alive")) {
        request_.close = false;
        return true;
    }
    if (StartsWithNoCase(line, "Connection: close")) {
        request_.close = true;
        return true;
    }
    if (StartsWithNoCase(line, "If-None-Match:")) {
        // Keeps at most 18 characters of the value; the rest is dropped.
        request_.if_none_match = line.substr(SkipBlanks(line, 14, false), 18);
        return true;
    }
    // Maps a header to the string field that receives its value, through a pointer to member. The
    // colon is part of the prefix, so "Accept:" does not match an "Accept-Encoding:" line.
    struct Kept {
        const char* prefix;
        std::string HttpServerRequest::*field;
    };
    static const Kept kKept[] = {
        {"Accept:", &HttpServerRequest::accept},
        {"Accept-Encoding:", &HttpServerRequest::accept_encoding},
        {"User-Agent:", &HttpServerRequest::user_agent},
        {"X-Requested-With:", &HttpServerRequest::x_requested_with},
        {"Origin:", &HttpServerRequest::origin},
        {"Referer:", &HttpServerRequest::referer},
        {"Sec-Fetch-Site:", &HttpServerRequest::sec_fetch_site},
    };
    for (const Kept& kept : kKept) {
        if (!StartsWithNoCase(line, kept.prefix)) continue;
        request_.*kept.field = line.substr(SkipBlanks(line, strlen(kept.prefix), false));
        return true;
    }
    if (StartsWithNoCase(line, "Range:")) {
        size_t at = SkipBlanks(line, 6, false);
        if (line.size() - at < 6 || strncasecmp(line.data() + at, "bytes=", 6) != 0) {
            problem_ = "Bad Range value";
            return false;
        }
        at += 6;
        // "bytes=0-499" gives first 0 and end 500, since the sent end is inclusive and the stored
        // one is not. "bytes=500-" gives 500 and -1, the open end.
        request_.range_first = at < line.size() && line[at] == '-' ? -1 : LeadingNumber(line, at);
        const size_t dash = line.find('-', at);
        if (dash == std::string::npos || dash + 1 >= line.size()) {
            request_.range_end = -1;
        } else {
            request_.range_end = LeadingNumber(line, dash + 1) + 1;
            if (request_.range_first >= 0)
                request_.range_end = std::max(request_.range_end, request_.range_first);
        }
        request_.has_range = true;
        return true;
    }
    if (StartsWithNoCase(line, "Cookie:")) {
        const std::string wanted = cookie_name_ + "=";
        const size_t at = line.find(wanted);
        if (at == std::string::npos) return true;
        if (!request_.session_id.Parse(line.c_str() + at + wanted.size())) {
            problem_ = "can't accept cookie - incorrect format";
            return false;
        }
        return true;
    }
    if (StartsWithNoCase(line, "Host:")) {
        request_.host = line.substr(SkipBlanks(line, 5, true));
        request_.has_host = true;
        return true;
    }
    return true;
}

// Only POST, PUT and PATCH go on to a body; with a length of 0 or none sent, they finish at once,
// as no further bytes may come to trigger it.
HttpRequestReader::Result HttpRequestReader::EndOfHead() {
    const int32_t method = request_.method;
    if (method == kHttpPost || method == kHttpPut || method == kHttpPatch) {
        state_ = State::kBody;
        if (content_remaining_ == 0) return FinishBody();
        // Reserves at most 64 KiB whatever length was announced; beyond that the body grows with
        // the bytes that really arrive.
        request_.body.reserve(static_cast<size_t>(std::min<uint64_t>(content_remaining_, 65536)));
        return Result::kNeedMore;
    }
    state_ = State::kDone;
    return Result::kComplete;
}

HttpRequestReader::Result HttpRequestReader::FinishBody() {
    state_ = State::kDone;
    // The boundary alone decides whether the body is parsed as a form. The only failure
    // ParseMultipart reports is too many parameters, hence the fixed text.
    if (request_.has_boundary && !ParseMultipart()) return Refuse(400, "too many parameters");
    return Result::kComplete;
}

// Walks the body by CRLF lines, alternating between part headers and data. A part is stored when
// the next delimiter is met, so one that no delimiter follows adds nothing. With boundary X, a
// delimiter line at 0, a 40-byte disposition line at 5 and the blank line at 47, data starts at
// 49; the value "1" then puts the closing delimiter at 52, and data ends at 50.
bool HttpRequestReader::ParseMultipart() {
    const std::string& body = request_.body;
    const std::string delimiter = "--" + request_.boundary;
    const std::string closing = delimiter + "--";
    bool in_headers = false;
    bool has_name = false;
    bool has_data = false;
    std::string name;
    size_t data_start = 0;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\r\n", at);
        const size_t next = end == std::string::npos ? body.size() : end + 2;
        if (end == std::string::npos) end = body.size();
        const std::string_view line(body.data() + at, end - at);
        if (!in_headers) {
            const bool is_closing = line == closing;
            if (line == delimiter || is_closing) {
                if (has_name && has_data) {
                    // The part's data ends before the line end that precedes
                    // the delimiter, and at its first NUL byte.
                    size_t data_end = at >= 2 ? at - 2 : 0;
                    // A delimiter directly after the blank line puts data_end two bytes before
                    // data_start; without this the unsigned length below would wrap around.
                    if (data_end < data_start) data_end = data_start;
                    std::string_view value(body.data() + data_start, data_end - data_start);
                    const size_t nul = value.find('\0');
                    if (nul != std::string_view::npos) value = value.substr(0, nul);
                    if (!AddParam(name, value.data(), value.size())) return false;
                }
                if (is_closing) return true;
                // Lines are part headers from here to the blank line. Forgetting the last name and
                // data keeps a part without a name from being stored under the previous one's.
                in_headers = true;
                has_name = false;
                has_data = false;
                name.clear();
            }
        } else if (line.empty()) {
            in_headers = false;
            has_data = true;
            data_start = next;
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos && colon == 19 &&
                strncasecmp(line.data(), "Content-Disposition", 19) == 0) {
                std::string_view rest = line.substr(colon + 1);
                while (!rest.empty()) {
                    const size_t semicolon = rest.find(';');
                    std::string_view token = rest.substr(0, semicolon);
                    rest = semicolon == std::string_view::npos ? std::string_view()
                                                               : rest.substr(semicolon + 1);
                    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
                    const size_t eq = token.find('=');
                    if (eq == std::string_view::npos) continue;
                    std::string_view value = token.substr(eq + 1);
                    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
                    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
                    // Requiring the '=' at 4 keeps "filename=" from being taken for "name=".
                    if (eq == 4 && strncasecmp(token.data(), "name", 4) == 0) {
                        name.assign(value);
                        has_name = true;
                    }
                }
            }
        }
        at = next;
    }
    return true;
}

// Sets kDone, which is how callers of the parse methods recognise a refusal, and marks the
// connection to be closed, since where the next request starts may be unknown.
HttpRequestReader::Result HttpRequestReader::Refuse(int status, const char* why) {
    state_ = State::kDone;
    refused_status_ = status;
    problem_ = why;
    request_.close = true;
    return Result::kRefused;
}

HttpRequestReader::Result HttpRequestReader::Invalid(const char* why) {
    // A more specific text set by ParseHeaderLine wins over the general one. refused_status() is
    // left as it was.
    if (problem_.empty()) problem_ = why;
    state_ = State::kDone;
    return Result::kInvalid;
}
