#include "sync/util/net/parsed_url.h"

#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/byte_vector.h"
#include "sync/util/url_util.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr size_t kNone = std::string::npos;

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsHostChar(char c) {
    return c != '/' && c != '[' && c != ']' && c != ' ' && c != ':';
}
bool IsIPv6Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}
bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsCredentialChar(char c) {
    return c != '/' && c != ':';
}

// Where the run of characters of one class that starts at each position ends
// (the position itself when its character is not of the class); one entry
// more than the text, for its end.
template <typename Pred>
std::vector<size_t> RunEnds(const std::string& text, Pred in_class) {
    std::vector<size_t> ends(text.size() + 1);
    ends[text.size()] = text.size();
    for (size_t i = text.size(); i-- > 0;) ends[i] = in_class(text[i]) ? ends[i + 1] : i;
    return ends;
}

size_t RunEnd(const std::string& text, size_t at, bool (*in_class)(char)) {
    while (at < text.size() && in_class(text[at])) ++at;
    return at;
}

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

const char* UrlErrorText(UrlError error) {
    switch (error) {
        case UrlError::kNone:
            return "valid URL";
        case UrlError::kNoMatch:
            return "not a URL";
        case UrlError::kBadPort:
            return "port outside 1..65535";
        case UrlError::kControlCharacter:
            return "NUL or line break in URL";
        case UrlError::kHostTooLong:
            return "host name too long";
        case UrlError::kUserNameTooLong:
            return "user name too long";
    }
    return "invalid URL";
}

// ---- UrlRegex -----------------------------------------------------------------

UrlRegex::UrlRegex(const std::string& text) : text_(text) {
    groups_.fill(Span(1, 0));
    Prepare();
    matched_ = Match();
    if (matched_) {
        SetGroup(0, 0, text_.size());
    } else {
        groups_.fill(Span(1, 0));
    }
    // The tables are only needed while matching.
    host_run_end_ = {};
    hex_run_end_ = {};
    digit_run_end_ = {};
    last_mark_before_ = {};
}

std::string UrlRegex::Group(int index) const {
    if (index < 0 || index >= kGroupCount) return std::string();
    const Span& span = groups_[index];
    if (span.first > span.second) return std::string();
    return text_.substr(span.first, span.second - span.first);
}

void UrlRegex::Prepare() {
    host_run_end_ = RunEnds(text_, IsHostChar);
    hex_run_end_ = RunEnds(text_, IsIPv6Char);
    digit_run_end_ = RunEnds(text_, IsAsciiDigit);
    last_mark_before_.assign(text_.size() + 1, kNone);
    for (size_t i = 1; i <= text_.size(); ++i) {
        const char c = text_[i - 1];
        last_mark_before_[i] = (c == '?' || c == '#') ? i - 1 : last_mark_before_[i - 1];
    }
    last_space_ = text_.rfind(' ');
}

void UrlRegex::SetGroup(int index, size_t begin, size_t end) {
    groups_[index] = Span(begin, end);
}

bool UrlRegex::Match() {
    const size_t scheme_end = RunEnd(text_, 0, IsSchemeChar);
    if (scheme_end == 0 || text_.compare(scheme_end, 3, "://") != 0) return false;
    SetGroup(1, 0, scheme_end);
    const size_t start = scheme_end + 3;

    // Credentials first (the group is greedy). The user name cannot hold ':',
    // so it ends where its run does; the password may hold '@', so every '@'
    // of its run is a candidate end, the last one first.
    const size_t user_end = RunEnd(text_, start, IsCredentialChar);
    if (user_end < text_.size() && text_[user_end] == ':') {
        const size_t password_start = user_end + 1;
        const size_t password_run_end = RunEnd(text_, password_start, IsCredentialChar);
        for (size_t at = password_run_end; at-- > password_start;) {
            if (text_[at] != '@' || !MatchFromHost(at + 1)) continue;
            SetGroup(2, start, at + 1);
            SetGroup(3, start, at);
            SetGroup(4, start, user_end);
            SetGroup(5, password_start, at);
            return true;
        }
    }
    return MatchFromHost(start);
}

bool UrlRegex::MatchFromHost(size_t at) {
    if (at >= text_.size()) return false;
    if (text_[at] == '[') {
        // The other alternative cannot begin with '['.
        const size_t hex_end = hex_run_end_[at + 1];
        if (hex_end == at + 1 || hex_end >= text_.size() || text_[hex_end] != ']') return false;
        if (!MatchPortAndRest(hex_end + 1)) return false;
        SetGroup(6, at, hex_end + 1);
        return true;
    }
    const size_t run_end = host_run_end_[at];
    if (run_end == at) return false;
    if (MatchPortAndRest(run_end)) {
        SetGroup(6, at, run_end);
        return true;
    }
    // A shorter host can only be followed by a query or a fragment, which
    // start with '?' or '#'; the longest such host is the one the pattern
    // takes, and if it fails every shorter one fails the same way.
    const size_t mark = last_mark_before_[run_end];
    if (mark == kNone || mark <= at || !MatchPortAndRest(mark)) return false;
    SetGroup(6, at, mark);
    return true;
}

bool UrlRegex::MatchPortAndRest(size_t at) {
    if (at < text_.size() && text_[at] == ':') {
        const size_t digits_end = digit_run_end_[at + 1];
        if (digits_end == at + 1 || !RestMatches(digits_end)) return false;
        SetGroup(7, at, digits_end);
        SetGroup(8, at + 1, digits_end);
        SetGroup(9, digits_end, text_.size());
        return true;
    }
    if (!RestMatches(at)) return false;
    SetGroup(7, 1, 0);
    SetGroup(8, 1, 0);
    SetGroup(9, at, text_.size());
    return true;
}

// Path, query and fragment together accept every character but the space,
// provided they start with '/', '?' or '#' (or are empty).
bool UrlRegex::RestMatches(size_t at) const {
    if (at == text_.size()) return true;
    const char c = text_[at];
    if (c != '/' && c != '?' && c != '#') return false;
    return last_space_ == kNone || last_space_ < at;
}

// ---- ParsedUrl ------------------------------------------------------------------

ParsedUrl::ParsedUrl(const std::string& text) {
    Parse(text);
}

void ParsedUrl::Parse(const std::string& text) {
    // The pattern admits these anywhere; in a host, path or query they would
    // end a request line or header early and start one of the text's own.
    if (text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
        error = UrlError::kControlCharacter;
        return;
    }
    UrlRegex match(text);
    valid = match.Matched();
    if (!valid) {
        error = UrlError::kNoMatch;
        return;
    }

    scheme = LowerAscii(match.Group(1));
    https = scheme == "https";

    const std::string port_text = match.Group(8);
    if (port_text.empty()) {
        port = https ? 443 : 80;
    } else {
        // A port beyond 16 bits is refused rather than cut to its low bits,
        // which would reach some other service on the host.
        uint32_t value = 0;
        for (char digit : port_text) {
            value = value * 10 + static_cast<uint32_t>(digit - '0');
            if (value > 65535) break;
        }
        port_given = true;
        if (value == 0 || value > 65535) {
            valid = false;
            error = UrlError::kBadPort;
            return;
        }
        port = static_cast<uint16_t>(value);
    }

    if (match.Group(6).size() > kMaxUrlHostLength) {
        valid = false;
        error = UrlError::kHostTooLong;
        return;
    }
    if (match.Group(4).size() > kMaxUrlUserNameLength) {
        valid = false;
        error = UrlError::kUserNameTooLong;
        return;
    }
    host = match.Group(6);
    user_info = match.Group(3);
    if (!user_info.empty()) {
        has_credentials = true;
        authorization = Base64EncodeToString(ByteVector(user_info.data(), user_info.size()));
    }
    if (scheme == "http" || https) host = LowerAscii(host);

    const std::string rest = match.Group(9);
    const size_t mark = rest.find_first_of("#?");
    if (mark == std::string::npos) {
        path = rest;
        return;
    }
    query_separator = rest[mark];
    path = rest.substr(0, mark);
    // Whatever follows, later '?' and '#' included, belongs to the parameters.
    ParseParams(rest.substr(mark + 1));
}

void ParsedUrl::ParseParams(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string segment = text.substr(start, end - start);
        const size_t equals = segment.find('=');
        if (equals == std::string::npos) {
            params.push_back(QueryParam{segment, std::string(), true});
        } else {
            params.push_back(
                QueryParam{segment.substr(0, equals), segment.substr(equals + 1), false});
        }
        start = end + 1;
    }
}

std::string ParsedUrl::GetQueryString() const {
    std::string query;
    for (const QueryParam& param : params) {
        // Leading parameters with neither name nor value leave no trace.
        if (!query.empty()) query += '&';
        query += param.name;
        if (!param.no_value) {
            query += '=';
            query += param.value;
        }
    }
    return query;
}

std::string ParsedUrl::GetPathAndQuery() const {
    const std::string query = GetQueryString();
    if (query.empty()) return path;
    // A query straight after the host does not read back as the same URL.
    SOFT_ASSERT(!path.empty());
    return path + (query_separator == kNoSeparator ? '?' : query_separator) + query;
}

std::string ParsedUrl::GetBaseUrl() const {
    std::string url = scheme;
    url += "://";
    if (has_credentials) url += user_info + "@";
    url += host;
    if (port_given) {
        url += ':';
        url += std::to_string(port);
    }
    if (!path.empty()) url += "/";
    return url;
}

std::string ParsedUrl::ToString() const {
    std::string url = scheme;
    url += "://";
    if (has_credentials) url += user_info + "@";
    url += host;
    if (port_given) {
        url += ':';
        url += std::to_string(port);
    }
    return url + GetPathAndQuery();
}

bool ParsedUrl::GetParam(const char* name, std::string& out, bool decode) const {
    for (const QueryParam& param : params) {
        if (param.name != name) continue;
        out = param.no_value ? std::string() : param.value;
        if (decode) UrlDecode(out);
        return true;
    }
    return false;
}

QueryParam* ParsedUrl::FindParam(const std::string& name) {
    for (QueryParam& param : params) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

void ParsedUrl::AddParam(const std::string& name, const std::string& value, bool encode) {
    if (name.empty()) return;
    const std::string key = encode ? UrlEncodeUnreserved(name) : name;
    const std::string text = encode ? UrlEncodeUnreserved(value) : value;
    if (QueryParam* param = FindParam(key)) {
        param->value = text;
        param->no_value = false;
        return;
    }
    params.push_back(QueryParam{key, text, false});
}

void ParsedUrl::AddFlag(const std::string& name, bool encode) {
    if (name.empty()) return;
    const std::string key = encode ? UrlEncodeUnreserved(name) : name;
    if (QueryParam* param = FindParam(key)) {
        param->no_value = true;
        return;
    }
    params.push_back(QueryParam{key, std::string(), true});
}

void ParsedUrl::SetAuthorization(const std::string& text) {
    authorization = text;
    has_credentials = true;
}
