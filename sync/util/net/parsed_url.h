// A URL split into scheme, credentials, host, port, path and an ordered list
// of parameters, and written back from those parts. The HTTP client takes its
// target from it, cloud connectors add query parameters to it, and share links
// read their parameters from it: a link carries them after '#', so the first
// '?' or '#' alike starts the parameter list.
//
// Threads: parsing keeps no shared state and runs on any thread, concurrently.
// A ParsedUrl has no lock; it belongs to the caller that holds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Why a text was refused. Every text the pattern rejects is kNoMatch; the
// others are texts it admits that would put a wrong port, an injected header
// line or a name no resolver or proxy takes into a request.
enum class UrlError {
    kNone,
    kNoMatch,
    kBadPort,           // 0, or above 65535
    kControlCharacter,  // NUL, CR or LF anywhere in the text
    kHostTooLong,       // more than kMaxUrlHostLength bytes
    kUserNameTooLong,   // more than kMaxUrlUserNameLength bytes
};

constexpr size_t kMaxUrlHostLength = 255;
constexpr size_t kMaxUrlUserNameLength = 255;

const char* UrlErrorText(UrlError error);

struct QueryParam {
    std::string name;
    std::string value;
    // Written without '=' in the text, and written back as the name alone.
    bool no_value = false;
};

// The matcher of the URL pattern (anchored at both ends):
//   ([a-zA-Z]+)://((([^/:]*):([^/:]*))@)?(\[[a-fA-F0-9\:]+\]|[^/\[\] \:]+)
//   (\:([0-9]+))?((/[^ #\?]*)?(\x3f([^ #]*))?(#([^ ]*))?)
// Groups: 1 scheme, 2 credentials with '@', 3 credentials, 4 user, 5
// password, 6 host, 7 ':' and port, 8 port digits, 9 path, query and
// fragment. The pattern is matched by hand rather than by std::regex, whose
// backtracking recurses once per character and overflows the stack on long
// texts; the sub-matches are those of the ECMAScript pattern.
class UrlRegex {
public:
    static constexpr int kGroupCount = 10;

    explicit UrlRegex(const std::string& text);

    bool Matched() const { return matched_; }
    // Group 0 is the whole text; a group that took no part gives "".
    std::string Group(int index) const;

private:
    using Span = std::pair<size_t, size_t>;  // begin, end; begin > end: unset

    void Prepare();
    bool Match();
    bool MatchFromHost(size_t at);
    bool MatchPortAndRest(size_t at);
    bool RestMatches(size_t at) const;
    void SetGroup(int index, size_t begin, size_t end);

    std::string text_;
    bool matched_ = false;
    std::array<Span, kGroupCount> groups_;
    // Tables made once per text so that every backtracking try costs a few
    // look-ups and the whole match stays linear in the text's length: where
    // the run of host, IPv6 and digit characters that starts at a position
    // ends, and the last '?' or '#' before a position.
    std::vector<size_t> host_run_end_;
    std::vector<size_t> hex_run_end_;
    std::vector<size_t> digit_run_end_;
    std::vector<size_t> last_mark_before_;
    size_t last_space_ = 0;  // npos when the text has no space
};

class ParsedUrl {
public:
    ParsedUrl() = default;
    // A text that does not match, or holds a NUL or a line break, leaves
    // every field empty and valid false; `error` says why.
    explicit ParsedUrl(const std::string& text);

    ParsedUrl(const ParsedUrl&) = default;
    ParsedUrl(ParsedUrl&&) = default;
    ParsedUrl& operator=(const ParsedUrl&) = default;
    ParsedUrl& operator=(ParsedUrl&&) = default;

    // scheme://[user_info@]host[:port]path[?query]; the port only when the
    // text named one.
    std::string ToString() const;
    // The path, then the separator ('?' when unset) and the query when there
    // is one.
    std::string GetPathAndQuery() const;
    // The parameters in order, joined by '&'; leading ones with neither name
    // nor value leave no mark.
    std::string GetQueryString() const;
    // scheme://[user_info@]host[:port], and "/" when there is a path.
    std::string GetBaseUrl() const;

    // The first parameter of exactly that name: its value (URL escapes decoded
    // when asked; a name-only parameter gives "") and true. False, with out
    // unchanged, when there is none.
    bool GetParam(const char* name, std::string& out, bool decode) const;
    // Replaces the value of the first parameter of that name in place (it is
    // then written with '='), or appends one; an empty name does nothing.
    // With encode, name and value are percent-encoded first.
    void AddParam(const std::string& name, const std::string& value, bool encode);
    // Marks the first parameter of that name name-only, or appends one.
    void AddFlag(const std::string& name, bool encode);
    // A ready "Authorization" credential; user_info stays as it is.
    void SetAuthorization(const std::string& text);

    std::string path;  // as written, never decoded
    std::string scheme;
    std::string host;
    std::string user_info;
    std::string authorization;  // Base64 of user_info; a credential, never logged
    // '?' or '#' of the text; the digit 0 when it had neither.
    static constexpr char kNoSeparator = '0';
    char query_separator = kNoSeparator;
    uint16_t port = 0;
    bool port_given = false;
    bool https = false;
    bool valid = false;
    bool has_credentials = false;
    UrlError error = UrlError::kNone;  // why valid is false
    std::vector<QueryParam> params;

private:
    void Parse(const std::string& text);
    void ParseParams(const std::string& text);
    QueryParam* FindParam(const std::string& name);
};
